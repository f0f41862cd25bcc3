// The count of byte symbols made without the symbols: the same count as
// the pre-pass's progress countdown takes, whatever the runs and however
// the bytes are cut into pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compress/lzw_core.h"
#include "support/test_data.h"

namespace {

// The byte symbols by the pre-pass itself, fed in `pieces`.
uint64_t pre_pass_count(const std::string& data, const std::vector<size_t>& pieces) {
    static uint8_t symbols[lzw::SYMBOL_CHUNK + 16];
    lzw::PrePass pre;
    pre.countdown = UINT32_MAX;
    size_t at = 0;
    for (size_t piece : pieces) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
        const uint8_t* end = p + piece;
        while (p != end) {
            size_t n = 0;
            pre.fill(p, end, symbols, lzw::SYMBOL_CHUNK, &n);
        }
        at += piece;
    }
    return UINT32_MAX - pre.countdown;
}

uint64_t counter_count(const std::string& data, const std::vector<size_t>& pieces) {
    lzw::ByteSymbolCounter counter;
    size_t at = 0;
    for (size_t piece : pieces) {
        counter.add(reinterpret_cast<const uint8_t*>(data.data()) + at, piece);
        at += piece;
    }
    counter.finish();
    return counter.symbols;
}

// Runs of blanks and zero bytes of every length that matters (around the
// 64-byte windows and the 256 bytes that one symbol covers), back to back,
// between plain bytes, and at both ends.
std::string runs(uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t lengths[] = {1,   2,   63,  64,  65,  127, 128, 255,  256,
                              257, 511, 512, 513, 767, 768, 769, 1000, 5000};
    std::string s;
    while (s.size() < 200000) {
        const size_t n = lengths[rng() % std::size(lengths)];
        switch (rng() % 4) {
        case 0:
            s += std::string(n, ' ');
            break;
        case 1:
            s += std::string(n, '\0');
            break;
        case 2:
            s += std::string(n, char('A' + rng() % 3));
            break; // a plain run
        default:
            for (size_t k = 0; k < n % 70; ++k)
                s += char(rng() % 4 == 0 ? ' ' : 'a' + rng() % 26);
        }
    }
    return s;
}

std::vector<size_t> cut(size_t size, uint32_t seed, size_t largest) {
    std::mt19937 rng(seed);
    std::vector<size_t> pieces;
    while (size > 0) {
        size_t n = 1 + rng() % largest;
        if (n > size) n = size;
        pieces.push_back(n);
        size -= n;
    }
    return pieces;
}

} // namespace

TEST(ByteSymbolCounter, CountsWhatThePrePassCountsInAnyPieces) {
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one blank", " "},
        {"256 zero bytes", std::string(256, '\0')},
        {"257 zero bytes", std::string(257, '\0')},
        {"a window of blanks then zeros", std::string(64, ' ') + std::string(64, '\0')},
        {"blanks to the end of a window", std::string(63, 'x') + std::string(450, ' ')},
        {"runs", runs(1)},
        {"runs again", runs(2)},
        {"table", testing_support::table_like(300000, 3)},
        {"random", testing_support::random_bytes(100000, 4)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<size_t> whole =
            k.data.empty() ? std::vector<size_t>{} : std::vector<size_t>{k.data.size()};
        const uint64_t expected = pre_pass_count(k.data, whole);
        EXPECT_EQ(counter_count(k.data, whole), expected);
        for (size_t largest : {1, 7, 64, 200, 70000}) {
            SCOPED_TRACE("pieces of up to " + std::to_string(largest));
            const std::vector<size_t> pieces = cut(k.data.size(), uint32_t(largest), largest);
            EXPECT_EQ(counter_count(k.data, pieces), expected);
        }
    }
}
