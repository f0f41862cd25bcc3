// Counting only (the output thrown away, as verify does) against expanding:
// on every input, sound or damaged, the same status and damage report, the
// same `processed` at every progress step, the same final meter, code and
// run-length states, the same data consumed, and the bytes counted equal
// to the bytes written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace {

using namespace codec_test;

struct Outcome {
    lzw::DecodeStatus status = lzw::DecodeStatus::Complete;
    bool damaged = false;
    lzw::Damage damage = lzw::Damage::ArchiveEnds;
    std::vector<uint32_t> steps;
    ProgressMeter meter{};
    LzwState lzw{};
    RunLengthState run{};
    size_t consumed = 0;
    uint64_t produced = 0;
};

struct Context {
    Outcome* run;
};

void note_step(void* context, const ProgressMeter& meter) {
    static_cast<Context*>(context)->run->steps.push_back(meter.processed);
}

void note_damage(void* context, lzw::Damage damage) {
    Outcome& r = *static_cast<Context*>(context)->run;
    EXPECT_FALSE(r.damaged) << "a second damage report";
    r.damaged = true;
    r.damage = damage;
}

struct Conditions {
    uint32_t size = 0xFFFFFFFFu; // the record's size, for the guard
    uint16_t countdown = 4096;
    uint32_t processed = 0; // the meter before the record
    RunLengthState run{};   // the run-length state carried in
    size_t borrow = SIZE_MAX;
};

Bytes output(1 << 21);

Outcome decode_once(const Bytes& data, const Conditions& s, bool discard) {
    Outcome r;
    Context context{&r};
    r.meter.countdown = s.countdown;
    r.meter.processed = s.processed;
    r.meter.file_start = s.processed;
    r.run = s.run;
    lzw::MemoryDecoderIo io;
    io.in = data.data();
    io.in_size = data.size();
    io.out = output.data();
    io.out_capacity = output.size();
    io.borrow_limit = s.borrow;
    io.discard = discard;
    io.on_step = note_step;
    io.on_damage = note_damage;
    io.context = &context;
    io.meter = &r.meter;
    r.status = lzw::decode(decoder_tables(), io, r.meter, s.size, r.lzw, r.run);
    r.consumed = io.in_pos;
    r.produced = io.produced;
    return r;
}

// Expanding (e) against counting (c) of the same data; true when they
// agree (failures say where).
bool agree_with(const Outcome& e, const Outcome& c, const Conditions& s, const std::string& what) {
    const testing::AssertionResult same = [&]() -> testing::AssertionResult {
        if (c.status != e.status) return testing::AssertionFailure() << "status";
        if (c.damaged != e.damaged || (e.damaged && c.damage != e.damage))
            return testing::AssertionFailure() << "damage report";
        if (c.steps != e.steps)
            return testing::AssertionFailure()
                   << "progress steps (" << c.steps.size() << " vs " << e.steps.size() << ")";
        if (c.meter.processed != e.meter.processed || c.meter.countdown != e.meter.countdown)
            return testing::AssertionFailure()
                   << "meter " << c.meter.processed << "/" << c.meter.countdown << " vs "
                   << e.meter.processed << "/" << e.meter.countdown;
        if (c.run.phase != e.run.phase || c.run.run_byte != e.run.run_byte)
            return testing::AssertionFailure() << "run-length state";
        if (c.lzw.code_width != e.lzw.code_width || c.lzw.next_code != e.lzw.next_code ||
            c.lzw.code_limit != e.lzw.code_limit || c.lzw.bit_buffer != e.lzw.bit_buffer ||
            c.lzw.bit_count != e.lzw.bit_count)
            return testing::AssertionFailure() << "code state";
        if (c.consumed != e.consumed) return testing::AssertionFailure() << "data consumed";
        if (c.produced != 0) return testing::AssertionFailure() << "counting wrote bytes";
        if (e.meter.processed - s.processed != uint32_t(e.produced))
            return testing::AssertionFailure() << "expanding: processed differs from the bytes";
        return testing::AssertionSuccess();
    }();
    EXPECT_TRUE(same) << what;
    return bool(same);
}

// The forms of counting this processor has: the 256-bit one where it may
// run, and the other one always.
std::vector<bool> counting_forms() {
#if LZW_WIDE_COUNT
    if (lzw::detail::WIDE_COUNT_SUPPORTED) return {true, false};
#endif
    return {false};
}

void use_wide_count(bool wide) {
#if LZW_WIDE_COUNT
    lzw::detail::wide_count_allowed.store(wide);
#else
    (void)wide;
#endif
}

// Expanding against counting in each form; true when they agree (failures
// say where).
bool agree(const Bytes& data, const Conditions& s, const std::string& what) {
    const Outcome e = decode_once(data, s, false);
    bool all = true;
    for (const bool wide : counting_forms()) {
        use_wide_count(wide);
        const Outcome c = decode_once(data, s, true);
        use_wide_count(true);
        all = agree_with(e, c, s, what + (wide ? " (256-bit counting)" : " (counting)")) && all;
    }
    return all;
}

// Inputs whose strings hold runs in every position: blanks and zero bytes
// alone (count 0), in runs that fill a count (255) or go past it, runs
// beside each other and runs of a count's own value.
std::vector<std::pair<std::string, Bytes>> inputs() {
    std::mt19937 rng(17);
    std::vector<std::pair<std::string, Bytes>> all = {
        {"one blank", text(" ")},
        {"one zero byte", bytes({0})},
        {"words", text("ala ma kota a kot ma ale, ala ma kota a kot ma ale ")},
        {"runs of every length", {}},
        {"256 blanks (count 255)", repeat(0x20, 256)},
        {"257 zero bytes", repeat(0x00, 257)},
        {"blank then zero byte", bytes({0x20, 0x00, 0x00, 0x20, 0x20, 0x00, 0x41, 0x20})},
        {"counts that look like runs", {}},
        {"aaaa (codes equal to next_code)", repeat('a', 5000)},
        {"abab", {}},
        {"records", records(rng, 60000)},
        {"runs", runs(rng, 60000)},
        {"two dictionaries and more", small_alphabet(rng, 150000, std::string("ab \0c", 5))},
        {"random", random_bytes(rng, 40000)},
    };
    for (auto& [name, b] : all) {
        if (name == "runs of every length") {
            for (int n = 1; n <= 600; n += (n < 40 ? 1 : 37)) {
                b.push_back('x');
                b.insert(b.end(), size_t(n), uint8_t(n % 2 ? 0x20 : 0x00));
            }
        } else if (name == "counts that look like runs") {
            // Runs of 33 blanks (count 32, a blank) and of one zero byte
            // (count 0) between them.
            for (int k = 0; k < 200; ++k) {
                b.insert(b.end(), 33, 0x20);
                b.push_back(k % 3 ? 0x00 : 0x20);
                b.push_back('q');
            }
        } else if (name == "abab") {
            for (int k = 0; k < 3000; ++k)
                b.push_back(k % 2 ? 'b' : 'a');
        }
    }
    return all;
}

TEST(Counting, AgreesWithExpandingOnSoundData) {
    for (const auto& [name, input] : inputs()) {
        const Bytes data = encode(input).data;
        for (uint16_t countdown : {4096, 1, 2, 3, 77, 4095}) {
            for (size_t borrow : {SIZE_MAX, size_t(0), size_t(6)}) {
                Conditions s;
                s.size = uint32_t(input.size());
                s.countdown = countdown;
                s.processed = 12345;
                s.borrow = borrow;
                agree(data, s,
                      name + ", countdown " + std::to_string(countdown) + ", borrow " +
                          std::to_string(borrow));
            }
        }
    }
}

// A progress step at every symbol of the first strings (and so inside
// strings at every position): each starting countdown from 1 on.
TEST(Counting, AStepAtEveryPositionOfAString) {
    std::mt19937 rng(3);
    const std::vector<std::pair<std::string, Bytes>> sources = {
        {"long strings of runs", concat({repeat(0x20, 3000), text("ab  cd"), repeat(0, 900),
                                         repeat('z', 4000), bytes({0x20, 0, 0x20, 0, 0x20})})},
        {"records", records(rng, 20000)},
        {"aaaa", repeat('a', 20000)},
    };
    for (const auto& [name, input] : sources) {
        const Bytes data = encode(input).data;
        for (uint32_t countdown = 1; countdown <= 700; ++countdown) {
            Conditions s;
            s.countdown = uint16_t(countdown);
            if (!agree(data, s, name + ", countdown " + std::to_string(countdown))) break;
        }
    }
}

// A record that starts with a run's count pending from the one before.
TEST(Counting, ARunLengthStateCarriedIn) {
    std::mt19937 rng(8);
    const Bytes data = encode(records(rng, 20000)).data;
    for (int16_t run_byte : {0x20, 0x00}) {
        Conditions s;
        s.run.phase = 1;
        s.run.run_byte = run_byte;
        agree(data, s, "pending count of " + std::to_string(run_byte));
    }
}

// The size guard at the progress steps: every record size around the
// steps, and from a meter that does not start at zero.
TEST(Counting, TheSizeGuardStopsBothAtTheSameStep) {
    std::mt19937 rng(12);
    const Bytes input = concat({records(rng, 30000), repeat(0x20, 20000), runs(rng, 20000)});
    const Bytes data = encode(input).data;
    int too_long = 0;
    for (uint32_t size = 0; size < input.size(); size += 997) {
        for (uint16_t countdown : {4096, 1, 300}) {
            Conditions s;
            s.size = size;
            s.countdown = countdown;
            s.processed = 4000000000u; // wraps past 2^32 while decoding
            agree(data, s,
                  "size " + std::to_string(size) + ", countdown " + std::to_string(countdown));
            const Outcome r = decode_once(data, s, true);
            too_long += r.damaged && r.damage == lzw::Damage::TooLong;
        }
    }
    EXPECT_GT(too_long, 0);
}

// Data cut at every length, and codes that no encoder writes.
TEST(Counting, TruncatedAndInvalidData) {
    std::mt19937 rng(21);
    const Bytes input = concat({records(rng, 6000), repeat(0, 700), text("  x  ")});
    const Bytes data = encode(input).data;
    for (size_t n = 0; n < data.size(); ++n) {
        const Bytes cut(data.begin(), data.begin() + std::ptrdiff_t(n));
        for (size_t borrow : {SIZE_MAX, size_t(0)}) {
            Conditions s;
            s.countdown = uint16_t(1 + n % 97);
            s.borrow = borrow;
            if (!agree(cut, s, "cut at " + std::to_string(n))) return;
        }
    }
    const std::vector<std::pair<std::string, Bytes>> invalid = {
        {"first code 257", pack_codes({{257, 9}})},
        {"first code 511", pack_codes({{511, 9}})},
        {"code above next_code", pack_codes({{'a', 9}, {' ', 9}, {0, 9}, {300, 9}})},
        {"code equal to next_code, then above it",
         pack_codes({{' ', 9}, {257, 9}, {258, 9}, {300, 9}})},
        {"end after a code equal to next_code", pack_codes({{' ', 9}, {257, 9}, {256, 9}})},
    };
    for (const auto& [name, bad] : invalid)
        agree(bad, Conditions{}, name);
}

// Wrong bits at many places of sound data: wherever the damage shows, both
// stop there alike.
TEST(Counting, FlippedBits) {
    std::mt19937 rng(5);
    const Bytes input = concat({records(rng, 40000), runs(rng, 30000)});
    const Bytes data = encode(input).data;
    int invalid = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Bytes bad = data;
        const size_t bit = rng() % (bad.size() * 8);
        bad[bit / 8] = uint8_t(bad[bit / 8] ^ (1u << (bit % 8)));
        Conditions s;
        s.size = trial % 2 ? uint32_t(input.size()) : 0xFFFFFFFFu;
        s.countdown = uint16_t(1 + rng() % 4096);
        s.borrow = trial % 3 == 0 ? 0 : SIZE_MAX;
        if (!agree(bad, s, "trial " + std::to_string(trial))) break;
        const Outcome r = decode_once(bad, s, true);
        invalid += r.damaged && r.damage == lzw::Damage::InvalidCode;
    }
    EXPECT_GT(invalid, 0);
}

} // namespace
