// Round trips through the codec core, the processed counts, the place of
// every progress step, and dictionaries reused over many files.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "codec_test_util.h"
#include "reference_codec.h"

using namespace codec_test;

namespace {

void expect_round_trip(const Bytes& input, const std::string& what, size_t block = 16384) {
    Encoded enc = encode(input, block);
    EXPECT_EQ(enc.meter.processed, input.size()) << what;
    EXPECT_EQ(enc.data.size() % 2, 0u) << what;
    Bytes stream = concat({enc.data, bytes({0xEE})});
    Decoded dec = decode(stream, uint32_t(input.size()), input.size() + 1024);
    EXPECT_FALSE(dec.damaged) << what;
    EXPECT_EQ(dec.consumed, enc.data.size()) << what;
    EXPECT_EQ(dec.meter.processed, input.size()) << what;
    ASSERT_EQ(dec.output.size(), input.size()) << what;
    EXPECT_TRUE(dec.output == input) << what;
}

TEST(RoundTrip, InputsAcrossEveryWidthBandAndSeveralResets) {
    std::mt19937 rng(1);
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        // About one code per byte: a reset every 16 KB or so.
        {"random 1 MB", random_bytes(rng, 1 << 20)},
        {"alphabet of three", small_alphabet(rng, 600000, "abc")},
        {"alphabet with blanks and zero bytes",
         small_alphabet(rng, 600000, std::string("q \0", 3))},
        {"long runs", runs(rng, 2 << 20)},
        {"records", records(rng, 3 << 20)},
        {"blanks", repeat(0x20, 3 << 20)},
        {"zero bytes", repeat(0x00, 3 << 20)},
        {"exactly 255 blanks", repeat(0x20, 255)},
        {"exactly 256 blanks", repeat(0x20, 256)},
        {"exactly 257 blanks", repeat(0x20, 257)},
        {"exactly 255 zero bytes", repeat(0x00, 255)},
        {"exactly 256 zero bytes", repeat(0x00, 256)},
        {"exactly 257 zero bytes", repeat(0x00, 257)},
        {"blank and zero runs alternating",
         concat({repeat(0x20, 256), repeat(0, 256), repeat(0x20, 255), repeat(0, 257),
                 repeat(0x20, 1), repeat(0, 1)})},
    };
    for (const Case& c : cases)
        expect_round_trip(c.input, c.name);
}

// The decoder keeps recent output in a window; a dictionary whose output
// outgrows it (long strings: a letter repeated a million times) and then
// uses entries made before (the same records again) must rebuild those.
TEST(RoundTrip, EntriesWhoseStringsLeftTheDecodersWindow) {
    std::mt19937 rng(6);
    Bytes records_part = records(rng, 20000);
    Bytes other = small_alphabet(rng, 20000, "klmnop");
    Bytes input = concat({records_part, other, repeat('q', 1100000), records_part, other,
                          records_part, repeat('z', 2500000), other, records_part});
    expect_round_trip(input, "records, long runs of one letter, the records again");
}

TEST(RoundTrip, SourceBlocksOfEverySize) {
    std::mt19937 rng(3);
    Bytes input = runs(rng, 50000);
    for (size_t block = 1; block <= 300; block += 37)
        expect_round_trip(input, "runs", block);
    expect_round_trip(input, "runs", 255);
    expect_round_trip(input, "runs", 256);
}

// Every file starts a new generation of the hash table; after 63 of them
// the tags are cleared. Files coded one after another must each come out
// exactly as on their own.
TEST(RoundTrip, ManyFilesInARowReuseTheTables) {
    std::mt19937 rng(17);
    auto ref = std::make_unique<reference::Encoder>();
    for (int file = 0; file < 2200; ++file) {
        Bytes input =
            (file % 2) ? small_alphabet(rng, rng() % 600, "abcd ") : records(rng, rng() % 800);
        *ref = reference::Encoder{};
        ref->in = input.data();
        ref->size = input.size();
        ref->compress();
        Encoded enc = encode(input);
        ASSERT_TRUE(enc.data == ref->out) << "file " << file;
    }
}

// The encoder counts byte symbols only; the step runs before the byte
// that reaches the count is itself counted.
TEST(ProgressSteps, EncoderStepsAtEvery4096thByteSymbol) {
    struct Case {
        const char* name;
        Bytes input;
        uint16_t countdown;
        std::vector<uint32_t> steps;
    } cases[] = {
        {"4095 letters", repeat('A', 4095), 4096, {}},
        {"4096 letters", repeat('A', 4096), 4096, {4095}},
        {"8192 letters", repeat('A', 8192), 4096, {4095, 8191}},
        {"countdown 1: the first byte", text("xyz"), 1, {0}},
        // A run of 256 blanks is one byte symbol and its count.
        {"4096 runs of 256 blanks", repeat(0x20, 4096 * 256), 4096, {4095 * 256}},
        {"4095 letters, then 300 blanks and B",
         concat({repeat('A', 4095), repeat(0x20, 300), text("B")}),
         4096,
         {4095}},
        {"4094 letters, then 300 blanks and B",
         concat({repeat('A', 4094), repeat(0x20, 300), text("B")}),
         4096,
         // The blank run gives two byte symbols: the first blank and the
         // one held back after 255 more.
         {4094 + 256}},
    };
    for (const Case& c : cases) {
        for (size_t block : {size_t(16384), size_t(5)}) {
            Encoded enc = encode(c.input, block, c.countdown);
            EXPECT_EQ(enc.steps, c.steps) << c.name << ", blocks of " << block;
            EXPECT_EQ(enc.meter.processed, c.input.size()) << c.name;
        }
    }
}

// The decoder counts every symbol, counts included, and steps after it.
TEST(ProgressSteps, DecoderStepsAtEvery4096thSymbol) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<uint32_t> steps;
    } cases[] = {
        {"4095 letters", repeat('A', 4095), {}},
        {"4096 letters", repeat('A', 4096), {4096}},
        {"8192 letters", repeat('A', 8192), {4096, 8192}},
        // 256 blanks are two symbols.
        {"2048 runs of 256 blanks", repeat(0x20, 2048 * 256), {2048 * 256}},
        {"4095 letters and a blank", concat({repeat('A', 4095), text(" ")}), {4096}},
        {"4094 letters and 10 blanks", concat({repeat('A', 4094), repeat(0x20, 10)}), {4104}},
    };
    for (const Case& c : cases) {
        Decoded dec = decode(encode(c.input).data, uint32_t(c.input.size()), 1 << 20);
        EXPECT_FALSE(dec.damaged) << c.name;
        EXPECT_EQ(dec.steps, c.steps) << c.name;
        EXPECT_TRUE(dec.output == c.input) << c.name;
    }
}

TEST(ProgressSteps, CountsRunOnAcrossFiles) {
    // Two files of 3000 letters: the step comes with the second file's
    // 1096th byte, processed counting on from the first file.
    Encoded first = encode(repeat('A', 3000));
    EXPECT_TRUE(first.steps.empty());
    Encoded second = encode(repeat('B', 3000), 16384, first.meter.countdown, first.meter.processed);
    EXPECT_EQ(second.steps, std::vector<uint32_t>{4095});
    EXPECT_EQ(second.meter.processed, 6000u);
}

} // namespace
