// The tests' data: every generator takes a length and a seed and gives the
// same bytes for the same pair, so that a failure can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace testing_support {

// Bytes with no structure at all (they barely compress).
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// Bytes drawn from `alphabet` alone.
inline std::string small_alphabet(size_t n, uint32_t seed, const std::string& alphabet) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = alphabet[rng() % alphabet.size()];
    return s;
}

// Records of an accounting table: names, numbers, runs of blanks and zero
// bytes, line ends.
inline std::string table_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += "KOWALSKI JAN        ";
        s += std::to_string(rng() % 100000);
        s += std::string(rng() % 40, ' ');
        s += std::string(rng() % 9, '\0');
        s += "\r\n";
    }
    s.resize(n);
    return s;
}

// Runs of blanks and zero bytes of every length around the pre-pass's
// 255/256/257 limits, between short words.
inline std::string runs(size_t n, uint32_t seed) {
    static const size_t lengths[] = {1, 2, 3, 254, 255, 256, 257, 258, 511, 512, 513, 1000};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const char fill = (rng() & 1) ? ' ' : '\0';
        const size_t length = (rng() % 3 == 0) ? lengths[rng() % 12] : 1 + rng() % 40;
        s.append(length, fill);
        const size_t word = rng() % 6;
        for (size_t i = 0; i < word; ++i)
            s += char('a' + rng() % 26);
    }
    s.resize(n);
    return s;
}

// Long runs (200 to 5,199 bytes) of blanks or zero bytes between short
// texts: data that shrinks to a small fraction of its size.
inline std::string long_runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s.append(200 + rng() % 5000, (rng() & 1) ? ' ' : '\0');
        s += "SALDO " + std::to_string(rng() % 100000);
    }
    s.resize(n);
    return s;
}

} // namespace testing_support
