// The code walk against the decoder: where the data ends, which bytes the
// decoder reads before it stops at damage, how many symbols it counts, and
// that the pieces between the walk's cuts decode apart into exactly the
// original bytes; whatever buffers the data arrives in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "codec_test_util.h"
#include "compress/code_follower.h"
#include "reference_codec.h"

using namespace codec_test;
using lzw::CodeFollower;
using Step = CodeFollower::Step;

namespace {

struct Walk {
    Step step = Step::More;
    size_t stop = 0; // data offset where the walk stopped (End, Invalid)
    uint64_t symbols = 0;
    std::vector<size_t> cuts;          // data offsets of the cuts
    std::vector<uint64_t> cut_symbols; // symbols before each cut
};

// Follows `data` handed over in buffers of `buffer_bytes` (even), copied
// with the slack the walk reads beyond them, as the restore hands it over;
// with `empty_between`, a buffer of no word (filled with garbage) after
// each, which must change nothing.
Walk follow(const Bytes& data, size_t buffer_bytes, uint32_t piece_dictionaries = 0,
            bool empty_between = false) {
    auto follower = std::make_unique<CodeFollower>();
    follower->start(piece_dictionaries);
    Walk w;
    size_t at = 0;
    Bytes buffer;
    while (at < data.size() || at == 0) {
        size_t n = std::min(buffer_bytes, data.size() - at) & ~size_t(1);
        buffer.assign(n + CodeFollower::SLACK, 0xA5);
        std::copy(data.begin() + long(at), data.begin() + long(at + n), buffer.begin());
        uint32_t stop = 0;
        Step s = follower->run(buffer.data(), uint32_t(n), &stop);
        if (s == Step::Cut) {
            w.cuts.push_back(at + stop);
            w.cut_symbols.push_back(follower->symbols());
            at += stop;
            continue;
        }
        if (s != Step::More) {
            w.step = s;
            w.stop = at + stop;
            break;
        }
        follower->next_buffer(buffer.data(), uint32_t(n));
        if (empty_between) {
            uint8_t garbage[1 + CodeFollower::SLACK];
            std::memset(garbage, 0x01, sizeof garbage);
            uint32_t ignored = 0;
            EXPECT_EQ(follower->run(garbage, 0, &ignored), Step::More);
            follower->next_buffer(garbage, 0);
        }
        at += n;
        if (n == 0) break;
    }
    w.symbols = follower->symbols();
    return w;
}

// Symbols the decoder counted: its progress steps and what its countdown
// has left.
uint64_t decoded_symbols(const Decoded& d) {
    return uint64_t(d.steps.size()) * PROGRESS_INTERVAL + (PROGRESS_INTERVAL - d.meter.countdown);
}

const size_t BUFFER_SIZES[] = {2, 6, 10, 64, 8192, size_t(1) << 30};

struct SoundCase {
    const char* name;
    Bytes input;
};

std::vector<SoundCase> sound_cases() {
    std::mt19937 rng(21);
    std::vector<SoundCase> cases = {
        {"empty", {}},
        {"one byte", text("A")},
        {"a code equal to next_code", text("aaa")},
        {"one blank", text(" ")},
        {"300 blanks", repeat(0x20, 300)},
        {"records", records(rng, 50000)},
        {"runs", runs(rng, 200000)},
        // Widths up to 14 and several dictionaries.
        {"random bytes", random_bytes(rng, 120000)},
    };
    // Inputs that end just as a dictionary fills up or its width grows, so
    // that END_CODE is read in the next width or as a first code.
    for (size_t n : {size_t(256), size_t(768), size_t(16128)}) {
        Bytes b;
        for (size_t i = 0; i < n; ++i)
            b.push_back(uint8_t(i));
        cases.push_back({"distinct codes", b});
    }
    return cases;
}

TEST(CodeFollower, FindsTheEndAndCountsTheSymbolsAsTheDecoderDoes) {
    for (const SoundCase& c : sound_cases()) {
        SCOPED_TRACE(c.name);
        Bytes data = encode(c.input).data;
        Decoded dec = decode(data, 0xFFFFFFFFu, c.input.size() + 4096);
        ASSERT_FALSE(dec.damaged);
        ASSERT_EQ(dec.output, c.input);
        for (size_t buffer : BUFFER_SIZES) {
            Walk w = follow(data, buffer);
            EXPECT_EQ(w.step, Step::End) << buffer;
            EXPECT_EQ(w.stop, data.size()) << buffer;
            EXPECT_EQ(w.symbols, decoded_symbols(dec)) << buffer;
        }
        Walk gaps = follow(data, 6, 0, true);
        EXPECT_EQ(gaps.step, Step::End);
        EXPECT_EQ(gaps.stop, data.size());
    }
}

// Data the encoder never writes: where the walk stops must be where the
// decoder stops reading.
TEST(CodeFollower, StopsAtDamageWhereTheDecoderStops) {
    std::mt19937 rng(5);
    Bytes sound = encode(random_bytes(rng, 40000)).data;
    ASSERT_GT(sound.size(), 2 * CodeFollower::DICTIONARY_BYTES);
    // The first whole dictionary of `sound`, then the given codes.
    auto after_dictionary = [&](std::initializer_list<std::pair<unsigned, unsigned>> codes) {
        Bytes b(sound.begin(), sound.begin() + CodeFollower::DICTIONARY_BYTES);
        Bytes tail = pack_codes(codes);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes data;
        Step step;
    };
    const Case cases[] = {
        {"first code above 255", pack_codes({{300, 9}, {256, 9}}), Step::Invalid},
        {"a code above next_code", pack_codes({{'A', 9}, {'B', 9}, {259, 9}}), Step::Invalid},
        {"a code equal to next_code", pack_codes({{'A', 9}, {257, 9}, {256, 9}}), Step::End},
        {"first code after a reset above 255", after_dictionary({{300, 9}, {256, 9}}),
         Step::Invalid},
        {"END_CODE first after a reset", after_dictionary({{256, 9}}), Step::End},
        {"a later code above next_code after a reset",
         after_dictionary({{'x', 9}, {'y', 9}, {300, 9}}), Step::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded dec = decode(c.data);
        if (c.step == Step::Invalid) {
            ASSERT_TRUE(dec.damaged);
            EXPECT_EQ(dec.damage, lzw::Damage::InvalidCode);
        } else {
            ASSERT_FALSE(dec.damaged);
        }
        for (size_t buffer : BUFFER_SIZES) {
            Walk w = follow(c.data, buffer);
            EXPECT_EQ(w.step, c.step) << buffer;
            EXPECT_EQ(w.stop, dec.consumed) << buffer;
        }
    }

    // Cut short anywhere: the walk wants more, the decoder finds the end
    // of the archive there.
    Bytes data = encode(runs(rng, 3000)).data;
    for (size_t cut = 0; cut + 2 <= data.size(); cut += 2) {
        Bytes part(data.begin(), data.begin() + long(cut));
        Decoded dec = decode(part);
        ASSERT_TRUE(dec.damaged) << cut;
        EXPECT_EQ(dec.damage, lzw::Damage::ArchiveEnds) << cut;
        EXPECT_EQ(follow(part, 6).step, Step::More) << cut;
    }
}

// Where the data may be cut, from the reference encoder's own symbols: at
// every dictionary reset whose last symbol is neither a blank nor a zero
// byte, once the piece holds `piece` dictionaries.
std::vector<size_t> expected_cuts(const Bytes& input, uint32_t piece) {
    auto ref = std::make_unique<reference::Encoder>();
    ref->in = input.data();
    ref->size = input.size();
    ref->compress();
    constexpr size_t CODES = MAX_CODES - FIRST_FREE_CODE + 1;
    std::vector<size_t> cuts;
    uint32_t in_piece = 0;
    // The last code of a dictionary is written with the symbol that did
    // not match already delivered.
    for (size_t d = 1; d * CODES < ref->emissions.size(); ++d) {
        ++in_piece;
        uint16_t last = ref->symbols[ref->emissions[d * CODES - 1] - 2];
        if (in_piece >= piece && last != 0x20 && last != 0x00) {
            cuts.push_back(d * CodeFollower::DICTIONARY_BYTES);
            in_piece = 0;
        }
    }
    return cuts;
}

TEST(CodeFollower, PiecesBetweenCutsDecodeApartIntoTheOriginal) {
    std::mt19937 rng(33);
    struct Case {
        const char* name;
        Bytes input;
        bool refused; // some resets are no cuts
    };
    // Text with many blanks (dictionaries that end inside runs are not cut)
    // and bytes with many dictionaries.
    const Case cases[] = {{"records", records(rng, 1500000), true},
                          {"runs", runs(rng, 8000000), true},
                          {"random bytes", random_bytes(rng, 400000), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = encode(c.input).data;
        for (uint32_t piece : {1u, 3u}) {
            SCOPED_TRACE(piece);
            std::vector<size_t> want = expected_cuts(c.input, piece);
            ASSERT_FALSE(want.empty());
            // Text with blanks has dictionaries that end inside a run.
            if (c.refused && piece == 1) {
                EXPECT_LT(want.size(), data.size() / CodeFollower::DICTIONARY_BYTES);
            }
            Walk w = follow(data, 8192, piece);
            EXPECT_EQ(w.cuts, want);
            EXPECT_EQ(w.step, Step::End);
            EXPECT_EQ(w.stop, data.size());
            // The same cuts whatever the buffers.
            EXPECT_EQ(follow(data, 10, piece).cuts, want);

            // Each piece decodes on its own, with an idle run-length state
            // at its end, to the next part of the original.
            Bytes joined;
            size_t from = 0;
            uint64_t symbols_before = 0;
            for (size_t k = 0; k <= w.cuts.size(); ++k) {
                const bool last = k == w.cuts.size();
                const size_t to = last ? data.size() : w.cuts[k];
                Bytes piece_data(data.begin() + long(from), data.begin() + long(to));
                Decoded part;
                part.output.resize(c.input.size() + 4096);
                part.meter.countdown = PROGRESS_INTERVAL;
                lzw::MemoryDecoderIo io;
                io.in = piece_data.data();
                io.in_size = piece_data.size();
                io.out = part.output.data();
                io.out_capacity = part.output.size();
                io.on_step = record_step;
                io.context = &part.steps;
                io.meter = &part.meter;
                io.on_damage = throw_damage;
                io.piece = !last;
                LzwState lzw{};
                ASSERT_EQ(lzw::decode(decoder_tables(), io, part.meter, 0xFFFFFFFFu, lzw, part.run),
                          lzw::DecodeStatus::Complete)
                    << k;
                EXPECT_EQ(io.in_pos, piece_data.size()) << k;
                EXPECT_EQ(part.run.phase, 0) << k;
                if (!last) {
                    EXPECT_EQ(decoded_symbols(part), w.cut_symbols[k] - symbols_before) << k;
                    symbols_before = w.cut_symbols[k];
                }
                joined.insert(joined.end(), part.output.begin(),
                              part.output.begin() + long(io.produced));
                from = to;
            }
            EXPECT_TRUE(joined == c.input);
        }
    }
}

} // namespace
