// Fuzz target of the codec core.
//
// The input's first four bytes (little-endian) give a record size, the rest
// is fed to the decoder as a record's data: whatever it holds, decoding must
// end (completed or with a damage report) without a crash, a hang or an
// overrun, having read no more than it was given and written no more than
// the size guard lets through. Then the whole input is coded as a file and
// decoded again, and must come back unchanged. The code walk beside the
// decoder must agree with the decoder on the first block: where the data
// ends, where an invalid code stops it, how many symbols it decodes,
// whatever buffers the data comes in and with cuts or without.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress/code_follower.h"
#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"

namespace {

lzw::EncoderTables encoder_tables;
lzw::DecoderTables decoder_tables;

// Output kept for comparison; what a damaged stream writes beyond it is
// counted and dropped by the memory I/O.
constexpr size_t OUT_CAPACITY = 4u << 20;
uint8_t decoded[OUT_CAPACITY];
uint8_t encoded[lzw::max_encoded_size(1u << 20)];

// The size guard stops a stream at the first progress step past the
// record's size: at most a step's worth of symbols (each up to 255 bytes)
// and one longest string later.
constexpr uint64_t GUARD_SLACK = uint64_t(PROGRESS_INTERVAL + lzw::MAX_STRING) * 256;

struct Report {
    bool damaged = false;
    lzw::Damage damage = lzw::Damage::ArchiveEnds;
    uint64_t steps = 0;
    uint64_t processed_sum = 0; // of `processed` at every step
    LzwState lzw{};
    RunLengthState run{};
};

void note_damage(void* context, lzw::Damage damage) {
    Report& r = *static_cast<Report*>(context);
    r.damaged = true;
    r.damage = damage;
}

void note_step(void* context, const ProgressMeter& meter) {
    Report& r = *static_cast<Report*>(context);
    ++r.steps;
    r.processed_sum = r.processed_sum * 31 + meter.processed;
}

lzw::CodeFollower follower;
uint8_t walk_buffer[256 + lzw::CodeFollower::SLACK];

// Follows data[0, size) in buffers of `buffer_bytes` (even, at most 256);
// the result and *stop as a data offset.
lzw::CodeFollower::Step walk(const uint8_t* data, size_t size, size_t buffer_bytes,
                             uint32_t piece_dictionaries, size_t* stop) {
    follower.start(piece_dictionaries);
    size_t at = 0;
    for (;;) {
        size_t n = size - at < buffer_bytes ? (size - at) & ~size_t(1) : buffer_bytes;
        std::memcpy(walk_buffer, data + at, n);
        uint32_t end = 0;
        const lzw::CodeFollower::Step step = follower.run(walk_buffer, uint32_t(n), &end);
        if (step == lzw::CodeFollower::Step::Cut) {
            at += end;
            continue;
        }
        if (step != lzw::CodeFollower::Step::More) {
            *stop = at + end;
            return step;
        }
        if (n == 0) return step;
        follower.next_buffer(walk_buffer, uint32_t(n));
        at += n;
    }
}

uint8_t decoded_again[OUT_CAPACITY];

// Decodes data[0, size) as a record's data of `record_size` bytes into
// `out`, with bulk reads of at most `borrow` bytes, or only counting the
// output when `discard`.
lzw::DecodeStatus decode_data(const uint8_t* data, size_t size, uint32_t record_size, size_t borrow,
                              bool discard, uint8_t* out, lzw::MemoryDecoderIo& io,
                              ProgressMeter& meter, Report& report) {
    io.in = data;
    io.in_size = size;
    io.out = out;
    io.out_capacity = OUT_CAPACITY;
    io.borrow_limit = borrow;
    io.discard = discard;
    io.on_damage = note_damage;
    io.on_step = note_step;
    io.context = &report;
    meter = ProgressMeter{};
    meter.countdown = PROGRESS_INTERVAL;
    io.meter = &meter;
    return lzw::decode(decoder_tables, io, meter, record_size, report.lzw, report.run);
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_decoder: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 4 || size > (1u << 20)) return 0;
    // Sizes up to 1 MiB keep each run short.
    uint32_t record_size = (uint32_t(input[0]) | uint32_t(input[1]) << 8 |
                            uint32_t(input[2]) << 16 | uint32_t(input[3]) << 24) &
                           0xFFFFF;

    {
        Report report;
        lzw::MemoryDecoderIo io;
        ProgressMeter meter{};
        const lzw::DecodeStatus status = decode_data(input + 4, size - 4, record_size, SIZE_MAX,
                                                     false, decoded, io, meter, report);
        const bool damaged = report.damaged;
        check((status == lzw::DecodeStatus::Damaged) == damaged, "status and report disagree");
        check(io.in_pos <= io.in_size, "read beyond the data");
        check(io.produced <= uint64_t(record_size) + GUARD_SLACK,
              "the size guard let too much through");
        check(meter.processed == uint32_t(io.produced), "processed differs from the bytes written");

        // The same data through small bulk reads (as a stream's buffer
        // hands them out, down to none), and counted only, as verify does:
        // the same end, damage, progress, bytes and final states.
        {
            Report again;
            lzw::MemoryDecoderIo io2;
            ProgressMeter meter2{};
            const size_t borrow = input[2] % 8 == 0 ? 0 : size_t(1) << (input[2] % 16);
            const bool discard = input[3] & 1;
#if LZW_WIDE_COUNT
            // Either form of counting (where the processor has the wide one).
            lzw::detail::wide_count_allowed.store((input[3] & 2) == 0);
#endif
            const lzw::DecodeStatus status2 =
                decode_data(input + 4, size - 4, record_size, borrow, discard, decoded_again, io2,
                            meter2, again);
#if LZW_WIDE_COUNT
            lzw::detail::wide_count_allowed.store(true);
#endif
            check(status2 == status, "bulk reads or counting change the result");
            check(again.damaged == damaged && (!damaged || again.damage == report.damage),
                  "bulk reads or counting report other damage");
            check(io2.in_pos == io.in_pos, "bulk reads or counting end the data elsewhere");
            // Counting leaves the output empty: its length is the meter's.
            check(meter2.processed == meter.processed && (discard || io2.produced == io.produced),
                  "bulk reads or counting give another length");
            check(again.steps == report.steps && meter2.countdown == meter.countdown &&
                      again.processed_sum == report.processed_sum,
                  "bulk reads or counting step progress elsewhere");
            check(again.run.phase == report.run.phase && again.run.run_byte == report.run.run_byte,
                  "bulk reads or counting end in another run-length state");
            check(again.lzw.code_width == report.lzw.code_width &&
                      again.lzw.next_code == report.lzw.next_code &&
                      again.lzw.bit_buffer == report.lzw.bit_buffer &&
                      again.lzw.bit_count == report.lzw.bit_count,
                  "bulk reads or counting end in another code state");
            const size_t kept = size_t(io.produced < OUT_CAPACITY ? io.produced : OUT_CAPACITY);
            check(discard || std::memcmp(decoded, decoded_again, kept) == 0,
                  "bulk reads change the bytes");
        }

        // The walk, unless the size guard stopped the decoder first.
        if (!damaged || report.damage != lzw::Damage::TooLong) {
            const size_t buffer = 2 * (1 + input[0] % 128);
            const uint32_t pieces = input[1] % 3;
            size_t stop = 0;
            const lzw::CodeFollower::Step step = walk(input + 4, size - 4, buffer, pieces, &stop);
            using Step = lzw::CodeFollower::Step;
            if (!damaged) {
                check(step == Step::End, "the walk missed the end of the data");
                check(stop == io.in_pos, "the walk ends the data elsewhere");
                const uint64_t symbols =
                    report.steps * PROGRESS_INTERVAL + (PROGRESS_INTERVAL - meter.countdown);
                check(follower.symbols() == symbols, "the walk counts other symbols");
            } else if (report.damage == lzw::Damage::InvalidCode) {
                check(step == Step::Invalid, "the walk missed an invalid code");
                check(stop == io.in_pos, "the walk stops at another invalid code");
            } else {
                check(step == Step::More, "the walk ended data that the decoder ran out of");
            }
        }
    }

    {
        ProgressMeter meter{};
        meter.countdown = PROGRESS_INTERVAL;
        lzw::MemoryEncoderIo enc;
        enc.in = input;
        enc.in_size = size;
        enc.block_size = 1 + input[size - 1] % 64 * 257; // odd source blocks too
        enc.out = encoded;
        enc.out_capacity = sizeof encoded;
        LzwState lzw{};
        RunLengthState run{};
        lzw::encode(encoder_tables, enc, meter, lzw, run);
        check(!enc.overflow, "encoded data beyond its bound");
        check(enc.out_size % 2 == 0 && enc.out_size >= 2, "data not made of whole words");
        check(meter.processed == size, "processed differs from the file length");

        Report report;
        lzw::MemoryDecoderIo dec;
        dec.in = encoded;
        dec.in_size = enc.out_size;
        dec.out = decoded;
        dec.out_capacity = OUT_CAPACITY;
        dec.on_damage = note_damage;
        dec.context = &report;
        ProgressMeter dmeter{};
        dmeter.countdown = PROGRESS_INTERVAL;
        LzwState dlzw{};
        RunLengthState drun{};
        lzw::decode(decoder_tables, dec, dmeter, uint32_t(size), dlzw, drun);
        check(!report.damaged, "own data reported damaged");
        check(dec.in_pos == enc.out_size, "decoder did not read exactly the data");
        check(dec.produced == size && std::memcmp(decoded, input, size) == 0,
              "round trip changed the file");
        check(drun.phase == 0, "run-length state not idle after a record");
    }
    return 0;
}
