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

namespace codec_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list)
        b.push_back(uint8_t(v));
    return b;
}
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
    Bytes out;
    uint32_t bits = 0, nbits = 0;
    for (auto [code, width] : codes) {
        for (unsigned i = 0; i < width; ++i) {
            bits |= ((code >> i) & 1u) << nbits;
            if (++nbits == 16) {
                out.push_back(uint8_t(bits));
                out.push_back(uint8_t(bits >> 8));
                bits = 0;
                nbits = 0;
            }
        }
    }
    if (nbits) {
        out.push_back(uint8_t(bits));
        out.push_back(uint8_t(bits >> 8));
    }
    return out;
}

// The tables are large; the tests share one set of each.
inline lzw::EncoderTables& encoder_tables() {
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

inline void record_step(void* context, const ProgressMeter& meter) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(meter.processed);
}

inline Encoded encode(const Bytes& input, size_t block_size = 16384, uint16_t countdown = 4096,
                      uint32_t processed = 0) {
    Encoded result;
    result.meter = ProgressMeter{};
    result.meter.countdown = countdown;
    result.meter.processed = processed;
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
    if (io.overflow) throw std::runtime_error("encoded data exceeded its bound");
    result.data.resize(io.out_size);
    return result;
}

struct DamageReport {
    lzw::Damage damage;
};

inline void throw_damage(void*, lzw::Damage damage) {
    throw DamageReport{damage};
}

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
    result.output.resize(size_t(io.produced));
    result.consumed = io.in_pos;
    return result;
}

// ---------------------------------------------------------------- inputs

inline Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b)
        v = uint8_t(rng());
    return b;
}

// Bytes from a small alphabet, blanks and zero bytes among them.
inline Bytes small_alphabet(std::mt19937& rng, size_t n, const std::string& alphabet) {
    Bytes b(n);
    for (auto& v : b)
        v = uint8_t(alphabet[rng() % alphabet.size()]);
    return b;
}

// Runs of blanks and zero bytes of every length around the 255/256/257
// limits, between short words.
inline Bytes runs(std::mt19937& rng, size_t n) {
    static const size_t lengths[] = {1, 2, 3, 254, 255, 256, 257, 258, 511, 512, 513, 1000};
    Bytes b;
    while (b.size() < n) {
        uint8_t fill = (rng() & 1) ? 0x20 : 0x00;
        size_t len = (rng() % 3 == 0) ? lengths[rng() % 12] : 1 + rng() % 40;
        b.insert(b.end(), len, fill);
        size_t word = rng() % 6;
        for (size_t i = 0; i < word; ++i)
            b.push_back(uint8_t('a' + rng() % 26));
    }
    b.resize(n);
    return b;
}

// Text-like records: blank-padded fields, digits, line ends.
inline Bytes records(std::mt19937& rng, size_t n) {
    static const char* words[] = {"Kowalski",   "Nowak",  "Warszawa", "Faktura", "VAT",
                                  "Sp. z o.o.", "Krakow", "zaplata",  "1998",    "ul."};
    Bytes b;
    while (b.size() < n) {
        for (int field = 0; field < 5; ++field) {
            std::string w = words[rng() % 10];
            size_t width = 12 + rng() % 10;
            for (char ch : w)
                b.push_back(uint8_t(ch));
            for (size_t i = w.size(); i < width; ++i)
                b.push_back(' ');
        }
        for (int d = 0; d < 8; ++d)
            b.push_back(uint8_t('0' + rng() % 10));
        b.push_back('\r');
        b.push_back('\n');
    }
    b.resize(n);
    return b;
}

} // namespace codec_test
