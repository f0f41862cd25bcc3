// Fuzz target of the codec core.
//
// The input's first four bytes (little-endian) give a record size, the rest
// is fed to the decoder as a record's data: whatever it holds, decoding must
// end (completed or with a damage report) without a crash, a hang or an
// overrun, having read no more than it was given and written no more than
// the size guard lets through. Then the whole input is coded as a file and
// decoded again, and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void note_damage(void* context, lzw::Damage) {
    *static_cast<bool*>(context) = true;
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
        bool damaged = false;
        lzw::MemoryDecoderIo io;
        io.in = input + 4;
        io.in_size = size - 4;
        io.out = decoded;
        io.out_capacity = OUT_CAPACITY;
        io.on_damage = note_damage;
        io.context = &damaged;
        ProgressMeter meter{};
        meter.countdown = PROGRESS_INTERVAL;
        LzwState lzw{};
        RunLengthState run{};
        lzw::DecodeStatus status = lzw::decode(decoder_tables, io, meter, record_size, lzw, run);
        check((status == lzw::DecodeStatus::Damaged) == damaged, "status and report disagree");
        check(io.in_pos <= io.in_size, "read beyond the data");
        check(io.produced <= uint64_t(record_size) + GUARD_SLACK,
              "the size guard let too much through");
        check(meter.processed == uint32_t(io.produced), "processed differs from the bytes written");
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

        bool damaged = false;
        lzw::MemoryDecoderIo dec;
        dec.in = encoded;
        dec.in_size = enc.out_size;
        dec.out = decoded;
        dec.out_capacity = OUT_CAPACITY;
        dec.on_damage = note_damage;
        dec.context = &damaged;
        ProgressMeter dmeter{};
        dmeter.countdown = PROGRESS_INTERVAL;
        LzwState dlzw{};
        RunLengthState drun{};
        lzw::decode(decoder_tables, dec, dmeter, uint32_t(size), dlzw, drun);
        check(!damaged, "own data reported damaged");
        check(dec.in_pos == enc.out_size, "decoder did not read exactly the data");
        check(dec.produced == size && std::memcmp(decoded, input, size) == 0,
              "round trip changed the file");
        check(drun.phase == 0, "run-length state not idle after a record");
    }
    return 0;
}
