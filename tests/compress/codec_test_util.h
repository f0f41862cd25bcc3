// Helpers of the codec tests: running the core encoder and decoder on
// memory buffers, packing codes by hand, and input generators.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"
#include "support/test_data.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// Takes ints so that literals need no casts; each value is cut to its low eight bits, so 256 would
// become 0.
inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list)
        b.push_back(uint8_t(v));
    return b;
}
// A literal passed here is first converted to std::string, which stops at its first zero byte;
// data holding zero bytes has to come from bytes() or repeat().
inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes repeat(uint8_t value, size_t count) {
    return Bytes(count, value);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Codes of given widths packed lowest bit first into 16-bit little-endian
// words, the last word filled up with zero bits.
inline Bytes pack_codes(std::initializer_list<std::pair<unsigned, unsigned>> codes) {
    // For {0x41, 9}, {256, 9}: the first code takes bits 0 to 8 and the low seven bits of 256, all
    // zero, fill the word, giving 41 00. Its top two bits open the next word as 0 then 1, giving
    // 02 00.
    Bytes out;
    uint32_t bits = 0, nbits = 0;
    for (auto [code, width] : codes) {
        for (unsigned i = 0; i < width; ++i) {
            // Going bit by bit lets a code straddle two words without a special case; code bits at
            // or above the width are dropped.
            bits |= ((code >> i) & 1u) << nbits;
            if (++nbits == 16) {
                out.push_back(uint8_t(bits));
                out.push_back(uint8_t(bits >> 8));
                bits = 0;
                nbits = 0;
            }
        }
    }
    // Codes that end exactly on a word boundary, and an empty list, add no padding word.
    if (nbits) {
        out.push_back(uint8_t(bits));
        out.push_back(uint8_t(bits >> 8));
    }
    return out;
}

// The tables are large; the tests share one set of each.
inline lzw::EncoderTables& encoder_tables() {
    // Built on the first call and kept until the program ends, so each run gets the tables as the
    // previous one left them.
    static lzw::EncoderTables tables;
    return tables;
}
inline lzw::DecoderTables& decoder_tables() {
    static lzw::DecoderTables tables;
    return tables;
}

struct Encoded {
    Bytes data;
    ProgressMeter meter;
    std::vector<uint32_t> steps; // `processed` at every progress step
};

// The cast is unchecked: whoever installs this hook must set the context to a vector of uint32_t,
// as encode() and decode() do.
inline void record_step(void* context, const ProgressMeter& meter) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(meter.processed);
}

inline Encoded encode(const Bytes& input, size_t block_size = 16384, uint16_t countdown = 4096,
                      uint32_t processed = 0) {
    Encoded result;
    result.meter = ProgressMeter{};
    result.meter.countdown = countdown;
    result.meter.processed = processed;
    // Sized to the bound before io.out takes its pointer, since a later growth could move the
    // buffer.
    result.data.resize(lzw::max_encoded_size(input.size()));
    lzw::MemoryEncoderIo io;
    io.in = input.data();
    io.in_size = input.size();
    io.block_size = block_size;
    io.out = result.data.data();
    io.out_capacity = result.data.size();
    io.on_step = record_step;
    io.context = &result.steps;
    io.meter = &result.meter;
    LzwState lzw{};
    RunLengthState run{};
    lzw::encode(encoder_tables(), io, result.meter, lzw, run);
    // Tested before the buffer is trimmed, so that cut-off data is never returned as a result.
    if (io.overflow) throw std::runtime_error("encoded data exceeded its bound");
    result.data.resize(io.out_size);
    return result;
}

struct DamageReport {
    lzw::Damage damage;
};

// The exception unwinds out of lzw::decode to the catch in decode(), or to the test that installed
// the hook.
inline void throw_damage(void*, lzw::Damage damage) {
    throw DamageReport{damage};
}

// Look at `damaged` first: after a report `status` still holds its initial Complete, and without
// one `damage` is only a placeholder.
struct Decoded {
    Bytes output;
    size_t consumed = 0;
    lzw::DecodeStatus status = lzw::DecodeStatus::Complete;
    bool damaged = false;
    lzw::Damage damage = lzw::Damage::ArchiveEnds;
    ProgressMeter meter{};
    std::vector<uint32_t> steps;
    RunLengthState run{};
};

// Decodes `data` with a damage hook that throws, as the program's message
// never returns. `capacity` bounds the kept output.
inline Decoded decode(const Bytes& data, uint32_t size = 0xFFFFFFFFu, size_t capacity = 1 << 20,
                      uint16_t countdown = 4096) {
    // Both this and io live outside the try block, so the output, position and steps reached
    // before a damage report survive it. The default size is the largest 32-bit value, which no
    // 32-bit count can exceed.
    Decoded result;
    result.meter.countdown = countdown;
    result.output.resize(capacity);
    lzw::MemoryDecoderIo io;
    io.in = data.data();
    io.in_size = data.size();
    io.out = result.output.data();
    io.out_capacity = result.output.size();
    io.on_step = record_step;
    io.on_damage = throw_damage;
    io.context = &result.steps;
    io.meter = &result.meter;
    LzwState lzw{};
    try {
        result.status = lzw::decode(decoder_tables(), io, result.meter, size, lzw, result.run);
    } catch (const DamageReport& report) {
        result.damaged = true;
        result.damage = report.damage;
    }
    if (io.overflow) throw std::runtime_error("decoded output exceeded the test's buffer");
    // Drops the unused part of the buffer; the overflow test must come first, as resizing past the
    // capacity would pad with zeros.
    result.output.resize(size_t(io.produced));
    result.consumed = io.in_pos;
    return result;
}

// ---------------------------------------------------------------- inputs

// The generators of support/test_data.h as Bytes, each seeded from `rng`.
inline Bytes as_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Draws exactly one value from `rng` whatever `n` is, so the order of generator calls in a test
// decides its data.
inline Bytes random_bytes(std::mt19937& rng, size_t n) {
    return as_bytes(testing_support::random_bytes(n, rng()));
}
// The alphabet may contain a zero byte if the string is built with an explicit length.
inline Bytes small_alphabet(std::mt19937& rng, size_t n, const std::string& alphabet) {
    return as_bytes(testing_support::small_alphabet(n, rng(), alphabet));
}
inline Bytes runs(std::mt19937& rng, size_t n) {
    return as_bytes(testing_support::runs(n, rng()));
}
inline Bytes records(std::mt19937& rng, size_t n) {
    return as_bytes(testing_support::table_like(n, rng()));
}

} // namespace codec_test
