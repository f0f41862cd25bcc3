// The worked examples of the data format, both directions, and the code
// width bands with their word boundaries.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "codec_test_util.h"
#include "reference_codec.h"

using namespace codec_test;

namespace {

struct Example {
    const char* name;
    Bytes input;
    Bytes data;
};

std::vector<Example> worked_examples() {
    return {
        {"empty file", {}, bytes({0x00, 0x01})},
        {"A", text("A"), bytes({0x41, 0x00, 0x02, 0x00})},
        {"ABC", text("ABC"), bytes({0x41, 0x84, 0x0C, 0x01, 0x08, 0x00})},
        {"aaa", text("aaa"), bytes({0x61, 0x02, 0x02, 0x04})},
        {"one blank", text(" "), bytes({0x20, 0x00, 0x00, 0x04})},
        {"one zero byte", bytes({0x00}), bytes({0x00, 0x00, 0x00, 0x04})},
        {"two blanks", text("  "), bytes({0x20, 0x02, 0x00, 0x04})},
        {"300 blanks", repeat(0x20, 300), bytes({0x20, 0xFE, 0x81, 0x58, 0x01, 0x10})},
    };
}

TEST(WorkedExamples, EncoderWritesTheDocumentedData) {
    for (const Example& e : worked_examples()) {
        for (size_t block : {size_t(1), size_t(2), size_t(16384)}) {
            Encoded enc = encode(e.input, block);
            EXPECT_EQ(enc.data, e.data) << e.name << ", source blocks of " << block;
            EXPECT_EQ(enc.meter.processed, e.input.size()) << e.name;
        }
    }
}

TEST(WorkedExamples, DecoderRebuildsTheFileAndStopsAfterEndCode) {
    for (const Example& e : worked_examples()) {
        // The byte after the data is the record's trailing check: never read.
        Bytes stream = concat({e.data, bytes({0xC0, 0x55})});
        Decoded dec = decode(stream, uint32_t(e.input.size()));
        EXPECT_FALSE(dec.damaged) << e.name;
        EXPECT_EQ(dec.output, e.input) << e.name;
        EXPECT_EQ(dec.consumed, e.data.size()) << e.name;
        EXPECT_EQ(dec.meter.processed, e.input.size()) << e.name;
        EXPECT_EQ(dec.run.phase, 0) << e.name << ": the run-length state is idle after a record";
    }
}

TEST(WorkedExamples, TrailingCheckOfTheArchiveExamplesIsTheXorOfTheData) {
    // The 38-byte archive holds ABC with trailing check C0; an empty file's
    // record ends with 01. Either equals the exclusive-or of the data alone.
    struct Case {
        Bytes input;
        uint8_t trailing;
    } cases[] = {{text("ABC"), 0xC0}, {{}, 0x01}};
    for (const Case& c : cases) {
        uint8_t x = 0;
        for (uint8_t b : encode(c.input).data)
            x ^= b;
        EXPECT_EQ(x, c.trailing);
    }
}

// Where every pair of neighbouring symbols is new, each symbol becomes its
// own nine-bit code, so the data shows the pre-pass's symbols directly.
TEST(PrePass, SymbolsOfRunsAndTheCountAtTheEndOfAFile) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<unsigned> symbols;
    } cases[] = {
        {"256 blanks", repeat(0x20, 256), {0x20, 0xFF}},
        {"257 blanks", repeat(0x20, 257), {0x20, 0xFF, 0x20, 0x00}},
        {"300 blanks", repeat(0x20, 300), {0x20, 0xFF, 0x20, 0x2B}},
        {"AB and a blank", text("AB "), {0x41, 0x42, 0x20, 0x00}},
        {"a zero-byte run after a letter", concat({text("Q"), repeat(0, 10)}), {0x51, 0x00, 0x09}},
        {"a blank run ended by a zero byte",
         concat({repeat(0x20, 3), repeat(0, 2)}),
         {0x20, 0x02, 0x00, 0x01}},
        {"255 zero bytes then X", concat({repeat(0, 255), text("X")}), {0x00, 0xFE, 0x58}},
    };
    for (const Case& c : cases) {
        for (size_t block : {size_t(1), size_t(7), size_t(16384)}) {
            Encoded enc = encode(c.input, block);
            Bytes expected;
            switch (c.symbols.size()) {
            case 2:
                expected = pack_codes({{c.symbols[0], 9}, {c.symbols[1], 9}, {256, 9}});
                break;
            case 3:
                expected =
                    pack_codes({{c.symbols[0], 9}, {c.symbols[1], 9}, {c.symbols[2], 9}, {256, 9}});
                break;
            default:
                expected = pack_codes({{c.symbols[0], 9},
                                       {c.symbols[1], 9},
                                       {c.symbols[2], 9},
                                       {c.symbols[3], 9},
                                       {256, 9}});
            }
            EXPECT_EQ(enc.data, expected) << c.name << ", blocks of " << block;
            EXPECT_EQ(enc.meter.processed, c.input.size()) << c.name;
            EXPECT_EQ(decode(enc.data).output, c.input) << c.name;
        }
    }
}

// The width of the k-th code of a dictionary, from the band table.
unsigned band_width(unsigned k) {
    if (k <= 256) return 9;
    if (k <= 768) return 10;
    if (k <= 1792) return 11;
    if (k <= 3840) return 12;
    if (k <= 7936) return 13;
    return 14;
}

// A file ending just as next_code reaches code_limit: its last string code
// closes a width band (or the whole dictionary), END_CODE follows in the
// old width at the start of a fresh word, and the decoder, already in the
// next width (or back at nine bits), still reads it.
TEST(CodeWidths, FileEndingJustAsNextCodeReachesCodeLimit) {
    std::mt19937 rng(7);
    // Bytes without blanks and zero bytes: one symbol per byte.
    Bytes source(120000);
    for (auto& b : source) {
        do
            b = uint8_t(rng());
        while (b == 0x20 || b == 0x00);
    }
    auto ref = std::make_unique<reference::Encoder>();
    ref->in = source.data();
    ref->size = source.size();
    ref->compress();

    for (unsigned k : {256u, 768u, 1792u, 3840u, 7936u, 16128u}) {
        // The shortest prefix whose data holds exactly k string codes.
        size_t length = ref->emissions[k - 2];
        Bytes input(source.begin(), source.begin() + long(length));
        Encoded enc = encode(input);

        size_t bits = 0;
        for (unsigned i = 1; i <= k; ++i)
            bits += band_width(i);
        ASSERT_EQ(bits % 16, 0u) << "bands end on word boundaries";
        ASSERT_EQ(enc.data.size(), bits / 8 + 2) << k << " codes";
        EXPECT_EQ(enc.data[enc.data.size() - 2], 0x00) << k;
        EXPECT_EQ(enc.data[enc.data.size() - 1], 0x01) << k;

        Decoded dec = decode(concat({enc.data, bytes({0x77})}), uint32_t(length));
        EXPECT_FALSE(dec.damaged) << k;
        EXPECT_EQ(dec.consumed, enc.data.size()) << k;
        EXPECT_TRUE(dec.output == input) << k;
    }
}

// A hand-made stream of 16128 one-symbol codes in the band widths, then 'x'
// in nine bits (a first code, no entry) and 257 in nine bits, which is then
// the entry that the code after the reset makes: "xx".
TEST(CodeWidths, DecoderResetsAfterThe16128thCode) {
    Bytes data;
    uint64_t bits = 0;
    unsigned nbits = 0;
    auto put = [&](unsigned code, unsigned width) {
        bits |= uint64_t(code) << nbits;
        nbits += width;
        while (nbits >= 16) {
            data.push_back(uint8_t(bits));
            data.push_back(uint8_t(bits >> 8));
            bits >>= 16;
            nbits -= 16;
        }
    };
    Bytes expected;
    for (unsigned k = 1; k <= 16128; ++k) {
        unsigned symbol = 'a' + k % 26;
        put(symbol, band_width(k));
        expected.push_back(uint8_t(symbol));
    }
    ASSERT_EQ(nbits, 0u);
    put('x', 9);
    put(257, 9);
    put(256, 9);
    if (nbits) put(0, 16 - nbits);
    expected.push_back('x');
    expected.push_back('x');
    expected.push_back('x');

    Decoded dec = decode(data, uint32_t(expected.size()));
    EXPECT_FALSE(dec.damaged);
    EXPECT_EQ(dec.consumed, data.size());
    EXPECT_TRUE(dec.output == expected);
}

TEST(CodeWidths, EncoderRestartsAtNineBitsOnAWordBoundaryAfterTheReset) {
    std::mt19937 rng(11);
    Bytes source(200000);
    for (auto& b : source) {
        do
            b = uint8_t(rng());
        while (b == 0x20 || b == 0x00);
    }
    auto ref = std::make_unique<reference::Encoder>();
    ref->in = source.data();
    ref->size = source.size();
    ref->compress();
    // The 16129th code is written for the symbol that the 16128th code's
    // string could not be extended by; it is the one-symbol code of that
    // symbol, nine bits at byte 26400 of the data.
    size_t trigger = ref->emissions[16127]; // symbols delivered when code 16128 was written
    unsigned symbol = ref->symbols[trigger - 1];
    Encoded enc = encode(source);
    ASSERT_GT(enc.data.size(), 26402u);
    unsigned code = enc.data[26400] | (enc.data[26401] & 1u) << 8;
    EXPECT_EQ(code, symbol);
}

} // namespace
