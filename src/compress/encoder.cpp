// The encoder: the run-length pre-pass over the source file and the LZW
// coder that writes a record's data through the archive writer.
//
// next_source_symbol and emit_code are the symbol-at-a-time forms;
// lzw_compress_file runs the bulk core of compress/lzw_core.h, which gives
// the same bytes, in the same order relative to the source reads and the
// progress steps.
#include "archive/archive.h"
#include "common/common.h"
#include "compress/compress.h"
#include "compress/lzw_core.h"
#include "platform/dos.h"

namespace {

lzw::EncoderTables encoder_tables;

// The source file in blocks straight from its stream buffer, the data to
// the archive writer, the progress step.
struct SourceArchiveIo {
    dos::Stream* stream;

    bool next_block(const uint8_t** begin, const uint8_t** end) {
        dos::Stream* s = stream;
        if (!s) return false;
        const uint8_t* held;
        size_t n = dos::peek(s, &held);
        if (n == 0) {
            if (dos::refill(s) == 0) return false;
            n = dos::peek(s, &held);
        }
        *begin = held;
        *end = held + n;
        dos::consume(s, n);
        return true;
    }
    void write(const uint8_t* data, size_t size) { write_archive_bytes(data, size); }
    void progress_step() { ::progress_step(); }
};

int source_byte() {
    dos::Stream* s = g_state.input_stream;
    return s ? dos::get_byte(s) : -1;
}

} // namespace

int16_t next_source_symbol() {
    RunLengthState& run = g_state.run_length;
    ProgressMeter& meter = g_state.progress_meter;
    if (run.phase == 2) {
        run.phase = 1;
        return int16_t(run.run_count);
    }
    int c;
    if (run.phase == 1) {
        run.phase = 0;
        c = run.run_byte;
    } else {
        c = source_byte();
    }
    if (c < 0) return -1;
    if (--meter.countdown == 0) progress_step();
    ++meter.processed;
    if (c == 0x20 || c == 0x00) {
        // Look ahead: the run of equal bytes after this one, at most 255;
        // the byte that ends it (or the end of the file) is held back.
        run.run_count = 0;
        int b;
        for (;;) {
            b = source_byte();
            if (b != c || run.run_count == MAX_RUN_COUNT) break;
            ++run.run_count;
        }
        run.run_byte = int16_t(b);
        meter.processed += run.run_count;
        run.phase = 2;
    }
    return int16_t(c);
}

void emit_code(uint16_t code) {
    LzwState& lzw = g_state.lzw;
    for (uint8_t i = 0; i < lzw.code_width; ++i) {
        lzw.bit_buffer = uint16_t(lzw.bit_buffer >> 1 | ((code >> i) & 1u) << 15);
        if (--lzw.bit_count == 0) {
            write_archive_byte(uint8_t(lzw.bit_buffer));
            write_archive_byte(uint8_t(lzw.bit_buffer >> 8));
            lzw.bit_count = 16;
        }
    }
}

void lzw_compress_file() {
    SourceArchiveIo io{g_state.input_stream};
    lzw::encode(encoder_tables, io, g_state.progress_meter, g_state.lzw, g_state.run_length);
}
