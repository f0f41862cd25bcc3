// The decoder: reads a record's data through the archive reader, rebuilds
// each code's string and writes the run-length expansion to the restored
// file (or the null device).
//
// read_code and emit_decoded_byte are the symbol-at-a-time forms;
// lzw_expand_file runs the bulk core of compress/lzw_core.h, which writes
// the same bytes and reads exactly the same data bytes.
#include "archive/archive.h"
#include "common/common.h"
#include "compress/compress.h"
#include "compress/lzw_core.h"
#include "platform/dos.h"

namespace {

lzw::DecoderTables decoder_tables;

void report_damage(DamageReason reason) {
    g_state.damage_reason = damage_text(reason);
    show_message(MSG_ARCHIVE_DAMAGED);
}

// Writes the held bytes of the output stream out. A full disk while
// restoring is reported (the message ends the program); any other failure
// has already been through the critical-error dialog. Either way the held
// bytes are given up, so that writing can go on.
void flush_output(dos::Stream* s) {
    if (dos::flush(s)) return;
    if (s->disk_full) show_message(MSG_RESTORE_NO_SPACE);
    dos::drop_held(s);
}

// One byte to a stream, through its buffer when it has one.
void put_output_byte(dos::Stream* s, uint8_t b) {
    if (!s) return;
    if (s->capacity == 0) {
        if (dos::write_block(s, &b, 1) != 1 && s->disk_full) show_message(MSG_RESTORE_NO_SPACE);
        return;
    }
    uint8_t* room;
    if (dos::fill(s, &room) == 0) {
        flush_output(s);
        if (dos::fill(s, &room) == 0) return;
    }
    *room = b;
    dos::commit(s, 1);
}

// The data from the archive reader; the output straight into the room of
// the output stream's buffer, flushed when full (for a stream that gives
// no room, through a staging area byte by byte); the progress step.
struct ArchiveOutputIo {
    dos::Stream* stream;
    uint8_t* region = nullptr; // where the room of the buffer began at resume
    bool staged = false;
    uint8_t stage[1024];

    explicit ArchiveOutputIo(dos::Stream* s) : stream(s) {}

    int read_word() {
        int low = read_archive_byte();
        if (low < 0) return -1;
        int high = read_archive_byte();
        if (high < 0) return -1;
        return low | high << 8;
    }
    // Two bytes waiting in the volume's buffer: the reader hands them over
    // without touching a disk or the screen.
    bool quiet() const {
        const dos::Stream* in = g_state.input_stream;
        const uint8_t* held;
        return in && dos::peek(in, &held) >= 2;
    }
    // The bytes waiting in the volume's buffer, read in bulk.
    size_t borrow(const uint8_t** data) const { return peek_archive_bytes(data); }
    void take(size_t n) { consume_archive_bytes(n); }
    // Verifying: the null device keeps nothing, so the bytes need only be
    // counted.
    bool discards() const { return !stream || stream->mode == dos::StreamMode::Null; }
    void park(uint8_t* out) {
        if (!staged) {
            dos::commit(stream, size_t(out - region));
            return;
        }
        for (const uint8_t* p = stage; p < out; ++p)
            put_output_byte(stream, *p);
    }
    void resume(uint8_t** out, uint8_t** end) {
        staged = !stream || stream->capacity == 0;
        if (staged) {
            *out = stage;
            *end = stage + sizeof stage;
        } else {
            const size_t room = dos::fill(stream, &region);
            *out = region;
            *end = region + room;
        }
    }
    void flush() {
        if (!staged) flush_output(stream);
    }
    void progress_step() { ::progress_step(); }
    bool piece_ends() const { return false; }
    void damaged(lzw::Damage damage) {
        switch (damage) {
        case lzw::Damage::ArchiveEnds:
            report_damage(DamageReason::DataEnds);
            break;
        case lzw::Damage::InvalidCode:
            report_damage(DamageReason::InvalidCode);
            break;
        case lzw::Damage::TooLong:
            report_damage(DamageReason::DataTooLong);
            break;
        }
    }
};

} // namespace

uint16_t read_code() {
    LzwState& lzw = g_state.lzw;
    uint16_t code = 0;
    for (uint8_t i = 0; i < lzw.code_width; ++i) {
        if (lzw.bit_count == 0) {
            int low = read_archive_byte();
            if (low < 0) {
                report_damage(DamageReason::DataEnds);
                return END_CODE;
            }
            int high = read_archive_byte();
            if (high < 0) {
                report_damage(DamageReason::DataEnds);
                return END_CODE;
            }
            lzw.bit_buffer = uint16_t(high << 8 | low);
            lzw.bit_count = 16;
        }
        code = uint16_t(code | (lzw.bit_buffer & 1u) << i);
        lzw.bit_buffer = uint16_t(lzw.bit_buffer >> 1);
        --lzw.bit_count;
    }
    return code;
}

void emit_decoded_byte(uint8_t symbol) {
    RunLengthState& run = g_state.run_length;
    ProgressMeter& meter = g_state.progress_meter;
    if (run.phase == 1) {
        for (uint16_t i = 0; i < symbol; ++i)
            put_output_byte(g_state.output_stream, uint8_t(run.run_byte));
        meter.processed += symbol;
        run.phase = 0;
    } else {
        ++meter.processed;
        if (symbol == 0x20 || symbol == 0x00) {
            run.run_byte = symbol;
            run.phase = 1;
        }
        put_output_byte(g_state.output_stream, symbol);
    }
    if (--meter.countdown == 0) {
        if (meter.processed - meter.file_start > g_state.size)
            report_damage(DamageReason::DataTooLong);
        progress_step();
    }
}

void lzw_expand_file() {
    ArchiveOutputIo io(g_state.output_stream);
    lzw::decode(decoder_tables, io, g_state.progress_meter, g_state.size, g_state.lzw,
                g_state.run_length);
}
