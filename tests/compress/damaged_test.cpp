// Damaged data: the archive ending inside it, codes that no encoder
// writes, data that grows past the record's size, and garbage. Every case
// ends in the damage report or completes; none crashes, loops or overruns.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"

using namespace codec_test;
using lzw::Damage;

namespace {

TEST(Damaged, TruncatedAtEveryPositionOfARecord) {
    std::mt19937 rng(8);
    Bytes input = concat({records(rng, 500), repeat(0x20, 300), random_bytes(rng, 200)});
    Bytes data = encode(input).data;
    ASSERT_GT(data.size(), 100u);
    for (size_t cut = 0; cut < data.size(); ++cut) {
        Bytes part(data.begin(), data.begin() + long(cut));
        Decoded dec = decode(part, uint32_t(input.size()));
        ASSERT_TRUE(dec.damaged) << "cut after " << cut << " bytes";
        EXPECT_EQ(dec.damage, Damage::ArchiveEnds) << "cut after " << cut << " bytes";
        EXPECT_EQ(dec.consumed, cut);
        // What was decoded before the end is the start of the file.
        ASSERT_LE(dec.output.size(), input.size());
        EXPECT_TRUE(std::equal(dec.output.begin(), dec.output.end(), input.begin())) << cut;
    }
}

struct InvalidCase {
    const char* name;
    Bytes data;
    Bytes written; // what is written before the report
};

TEST(Damaged, CodesThatNoEncoderWrites) {
    std::vector<InvalidCase> cases = {
        {"first code 257", pack_codes({{257, 9}, {256, 9}}), {}},
        {"first code 300", pack_codes({{300, 9}, {256, 9}}), {}},
        {"first code 511", pack_codes({{511, 9}, {256, 9}}), {}},
        {"a code above next_code", pack_codes({{'A', 9}, {258, 9}, {256, 9}}), text("A")},
        {"far above next_code", pack_codes({{'A', 9}, {'B', 9}, {'C', 9}, {400, 9}, {256, 9}}),
         text("ABC")},
    };
    // After a reset the first code must again be a single symbol: 16128
    // one-symbol codes in the band widths, then 300 in nine bits.
    {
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
        Bytes written;
        for (unsigned k = 1; k <= 16128; ++k) {
            unsigned width = k <= 256    ? 9
                             : k <= 768  ? 10
                             : k <= 1792 ? 11
                             : k <= 3840 ? 12
                             : k <= 7936 ? 13
                                         : 14;
            put('m', width);
            written.push_back('m');
        }
        put(300, 9);
        put(256, 9);
        put(0, 16 - nbits);
        cases.push_back({"first code after a reset 300", data, written});
    }
    for (const InvalidCase& c : cases) {
        Decoded dec = decode(c.data);
        ASSERT_TRUE(dec.damaged) << c.name;
        EXPECT_EQ(dec.damage, Damage::InvalidCode) << c.name;
        EXPECT_TRUE(dec.output == c.written) << c.name;
    }
}

TEST(Damaged, ValidOddities) {
    struct Case {
        const char* name;
        Bytes data;
        Bytes output;
        size_t consumed;
    } cases[] = {
        {"END_CODE first", bytes({0x00, 0x01, 0xAA, 0xBB}), {}, 2},
        {"code equal to next_code", pack_codes({{'z', 9}, {257, 9}, {256, 9}}), text("zzz"), 4},
    };
    for (const Case& c : cases) {
        Decoded dec = decode(c.data);
        EXPECT_FALSE(dec.damaged) << c.name;
        EXPECT_TRUE(dec.output == c.output) << c.name;
        EXPECT_EQ(dec.consumed, c.consumed) << c.name;
    }
}

// The size guard runs at the progress steps only: it reports data longer
// than the record at the first step after the excess; an excess with no
// step before END_CODE is left to the caller's length test.
TEST(Damaged, DataLongerThanTheRecordedSize) {
    std::mt19937 rng(4);
    Bytes input(8192);
    for (auto& b : input)
        b = uint8_t('A' + rng() % 20); // 8192 symbols
    Bytes data = encode(input).data;
    struct Case {
        uint32_t size;
        bool reported;
        size_t written;
    } cases[] = {
        {4000, true, 4096},                     // first step: 4096 > 4000
        {4095, true, 4096}, {4096, true, 8192}, // first step passes; the second finds 8192 > 4096
        {8191, true, 8192}, {8192, false, 8192}, {9000, false, 8192},
    };
    for (const Case& c : cases) {
        Decoded dec = decode(data, c.size);
        EXPECT_EQ(dec.damaged, c.reported) << "size " << c.size;
        if (c.reported) {
            EXPECT_EQ(dec.damage, Damage::TooLong) << "size " << c.size;
        }
        EXPECT_EQ(dec.output.size(), c.written) << "size " << c.size;
    }
    // 8100 bytes: the only step comes at 4096, within the size of 8000, so
    // the excess is not reported here.
    Bytes shorter(input.begin(), input.begin() + 8100);
    Decoded dec = decode(encode(shorter).data, 8000);
    EXPECT_FALSE(dec.damaged);
    EXPECT_EQ(dec.output.size(), 8100u);
}

TEST(Damaged, TheGuardMeasuresFromTheRecordsStart) {
    // processed - file_start, unsigned: a record that starts late in the
    // operation, and one whose start lies just below a wrap of the count.
    Bytes input = repeat('w', 5000);
    Bytes data = encode(input).data;
    for (uint32_t start : {0u, 123456u, 0xFFFFF000u}) {
        Decoded result;
        result.output.resize(1 << 16);
        lzw::MemoryDecoderIo io;
        io.in = data.data();
        io.in_size = data.size();
        io.out = result.output.data();
        io.out_capacity = result.output.size();
        io.on_damage = throw_damage;
        ProgressMeter meter{};
        meter.processed = start;
        meter.file_start = start;
        meter.countdown = 4096;
        LzwState lzw{};
        RunLengthState run{};
        EXPECT_NO_THROW(lzw::decode(decoder_tables(), io, meter, 5000, lzw, run)) << start;
        EXPECT_EQ(meter.processed, uint32_t(start + 5000u)) << start;
        meter.processed = start;
        meter.countdown = 4096;
        io.in_pos = 0;
        io.produced = 0;
        EXPECT_THROW(lzw::decode(decoder_tables(), io, meter, 4000, lzw, run), DamageReport)
            << start;
    }
}

// Garbage of every kind decodes to some end without a crash; run it under
// the sanitizer build as well.
TEST(Damaged, RandomGarbage) {
    std::mt19937 rng(12);
    int damaged = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        size_t n = rng() % 400;
        Bytes data(n);
        int kind = trial % 3;
        for (auto& b : data) {
            b = kind == 0   ? uint8_t(rng())
                : kind == 1 ? uint8_t(rng() & 0x81) // small codes, KwKwK-heavy
                            : uint8_t((rng() % 4) ? 0xFF : rng());
        }
        Decoded dec = decode(data, uint32_t(rng() % 100000), 1 << 21);
        if (dec.damaged) ++damaged;
        EXPECT_LE(dec.consumed, data.size());
    }
    EXPECT_GT(damaged, 0);
}

} // namespace
