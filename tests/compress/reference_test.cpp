// The fast codec against the plain transcription: identical data, output,
// processed counts, progress steps, and the same order of source reads,
// data writes, data reads and progress steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "codec_test_util.h"
#include "reference_codec.h"

using namespace codec_test;
using reference::Event;
using reference::LogEntry;

namespace {

// Encoder I/O that logs what the outside world would see.
struct LoggingEncoderIo {
    const Bytes* input = nullptr;
    size_t block_size = 16384;
    size_t pos = 0;
    Bytes out;
    std::vector<LogEntry> log;
    ProgressMeter* meter = nullptr;

    bool next_block(const uint8_t** begin, const uint8_t** end) {
        if (pos >= input->size()) {
            log.push_back({Event::EndOfFile, out.size(), 0});
            return false;
        }
        log.push_back({Event::Refill, out.size(), 0});
        size_t n = std::min(block_size, input->size() - pos);
        *begin = input->data() + pos;
        *end = *begin + n;
        pos += n;
        return true;
    }
    void write(const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); }
    void progress_step() { log.push_back({Event::Step, out.size(), meter->processed}); }
};

struct LoggingDecoderIo {
    const Bytes* data = nullptr;
    size_t pos = 0;
    Bytes out;
    uint8_t buffer[600];
    size_t held = 0;
    std::vector<LogEntry> log;
    ProgressMeter* meter = nullptr;
    bool damaged_called = false;
    // Not quiet: every read counts as visible, so the output must be up to
    // date at each one, as in the reference.
    bool quiet_reads = false;

    // With `buffer_size`, the data comes through a buffer of that many
    // bytes, as from a volume's stream: only a read that refills it (or
    // finds the end) is seen outside, and the bytes it holds are quiet and
    // may be borrowed and taken in bulk.
    size_t buffer_size = 0;
    size_t loaded_end = 0; // end of the bytes the buffer holds

    // Output thrown away, as to the null device: only counted.
    bool discard = false;
    bool discards() const { return discard; }

    bool quiet() const { return buffer_size ? loaded_end - pos >= 2 : quiet_reads; }
    int read_byte() {
        if (buffer_size == 0 || pos == loaded_end) {
            log.push_back({Event::Read, out.size(), 0});
            if (buffer_size) loaded_end = std::min(pos + buffer_size, data->size());
        }
        return pos < data->size() ? (*data)[pos++] : -1;
    }
    size_t borrow(const uint8_t** p) const {
        *p = data->data() + pos;
        return buffer_size ? loaded_end - pos : 0;
    }
    void take(size_t n) {
        EXPECT_LE(n, loaded_end - pos);
        pos += n;
    }
    int read_word() {
        int low = read_byte();
        if (low < 0) return -1;
        int high = read_byte();
        return high < 0 ? -1 : low | high << 8;
    }
    // A deliberately small buffer, so that flushes fall everywhere.
    void park(uint8_t* p) {
        out.insert(out.end(), buffer, p);
        held = 0;
    }
    void resume(uint8_t** p, uint8_t** end) {
        *p = buffer;
        *end = buffer + sizeof buffer;
    }
    void flush() {}
    void progress_step() { log.push_back({Event::Step, out.size(), meter->processed}); }
    bool piece_ends() const { return false; }
    void damaged(lzw::Damage) {
        damaged_called = true;
        log.push_back({Event::Damaged, out.size(), 0});
    }
};

void compare_encoders(const Bytes& input, size_t block_size, uint16_t countdown,
                      const std::string& what) {
    auto ref = std::make_unique<reference::Encoder>();
    ref->in = input.data();
    ref->size = input.size();
    ref->block_size = block_size;
    ref->countdown = countdown;
    ref->processed = 1000;
    ref->compress();

    ProgressMeter meter{};
    meter.countdown = countdown;
    meter.processed = 1000;
    LoggingEncoderIo io;
    io.input = &input;
    io.block_size = block_size;
    io.meter = &meter;
    LzwState lzw{};
    RunLengthState run{};
    lzw::encode(encoder_tables(), io, meter, lzw, run);

    ASSERT_EQ(io.out.size(), ref->out.size()) << what;
    EXPECT_TRUE(io.out == ref->out) << what;
    EXPECT_EQ(meter.processed, ref->processed) << what;
    EXPECT_EQ(meter.processed, 1000 + input.size()) << what;
    EXPECT_EQ(meter.countdown, ref->countdown) << what;
    EXPECT_EQ(lzw.code_width, ref->code_width) << what;
    EXPECT_EQ(lzw.next_code, ref->next_code) << what;
    EXPECT_EQ(run.phase, 0) << what;
    EXPECT_TRUE(io.log == ref->log) << what << ": order of reads, writes and steps";
}

struct Input {
    std::string name;
    Bytes bytes;
};

std::vector<Input> inputs() {
    std::mt19937 rng(2024);
    std::vector<Input> v;
    v.push_back({"random 300 KB", random_bytes(rng, 300000)});
    v.push_back({"alphabet ab blank", small_alphabet(rng, 250000, "ab ")});
    v.push_back({"alphabet with zero bytes", small_alphabet(rng, 120000, std::string("xy\0 ", 4))});
    v.push_back({"runs", runs(rng, 400000)});
    v.push_back({"records", records(rng, 500000)});
    v.push_back({"blanks only", repeat(0x20, 1 << 20)});
    v.push_back({"zero bytes only", repeat(0x00, 70000)});
    v.push_back({"one letter", repeat('q', 200000)});
    v.push_back({"runs of 255, 256 and 257",
                 concat({repeat(0x20, 255), text("a"), repeat(0x20, 256), text("b"),
                         repeat(0x20, 257), repeat(0, 255), repeat(0x20, 256), repeat(0, 257)})});
    Bytes mixed;
    for (int i = 0; i < 40; ++i) {
        Bytes part = (i % 3 == 0)   ? random_bytes(rng, 5000 + rng() % 20000)
                     : (i % 3 == 1) ? records(rng, 10000 + rng() % 30000)
                                    : runs(rng, 3000 + rng() % 9000);
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    v.push_back({"mixed", mixed});
    for (int i = 0; i < 30; ++i) {
        size_t n = rng() % 3000;
        v.push_back({"small " + std::to_string(i),
                     i % 2 ? runs(rng, n) : small_alphabet(rng, n, std::string("a \0", 3))});
    }
    return v;
}

TEST(AgainstReference, EncoderDataIsByteIdentical) {
    for (const Input& in : inputs())
        compare_encoders(in.bytes, 16384, 4096, in.name);
}

TEST(AgainstReference, EncoderOverOddSourceBlocksAndCountdowns) {
    std::mt19937 rng(99);
    Bytes runs_input = runs(rng, 60000);
    Bytes records_input = records(rng, 60000);
    for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(255), size_t(256), size_t(4097)}) {
        for (uint16_t countdown : {uint16_t(1), uint16_t(2), uint16_t(4096), uint16_t(0)}) {
            std::string what =
                "blocks " + std::to_string(block) + ", countdown " + std::to_string(countdown);
            compare_encoders(runs_input, block, countdown, "runs, " + what);
            compare_encoders(records_input, block, countdown, "records, " + what);
        }
    }
}

// The pre-pass scans 64 bytes at a time where the block, the symbol room
// and the countdown leave room for it: runs of blanks and zero bytes of
// every length around the ends of those windows (ending at a window's last
// byte, reaching into the next window, going on past 255 bytes), begun at
// every offset in a window, with blocks and countdowns that cut the scan
// short at different places.
TEST(AgainstReference, EncoderRunsAtEveryPlaceOfTheScanWindows) {
    Bytes input;
    const size_t lengths[] = {1, 2, 3, 62, 63, 64, 65, 66, 127, 128, 129, 254, 255, 256, 257, 320};
    for (size_t offset = 0; offset < 66; ++offset) {
        for (size_t length : lengths) {
            for (size_t k = 0; k < offset; ++k)
                input.push_back(uint8_t('a' + (k + length) % 23));
            const uint8_t run = (offset + length) % 2 ? 0x20 : 0x00;
            input.insert(input.end(), length, run);
        }
    }
    for (size_t block : {size_t(16384), size_t(129), size_t(200), size_t(1000)}) {
        for (uint16_t countdown : {uint16_t(4096), uint16_t(66), uint16_t(67), uint16_t(130)}) {
            compare_encoders(input, block, countdown,
                             "blocks " + std::to_string(block) + ", countdown " +
                                 std::to_string(countdown));
        }
    }
}

Bytes reference_data(const Bytes& input) {
    auto ref = std::make_unique<reference::Encoder>();
    ref->in = input.data();
    ref->size = input.size();
    ref->compress();
    return ref->out;
}

// Decodes with both decoders and expects the same everything: output,
// bytes consumed, the log of reads and steps, and the way it ended.
// With `buffer_size` the reads come through a buffer of that size (and in
// bulk), and the reads compared are those that refill it.
void compare_decoders(const Bytes& data, uint32_t size, uint16_t countdown, const std::string& what,
                      bool quiet_reads = false, size_t buffer_size = 0) {
    auto ref = std::make_unique<reference::Decoder>();
    ref->in = data.data();
    ref->size = data.size();
    ref->record_size = size;
    ref->countdown = countdown;
    ref->processed = 5000;
    ref->file_start = 5000;
    ref->expand();

    ProgressMeter meter{};
    meter.countdown = countdown;
    meter.processed = 5000;
    meter.file_start = 5000;
    LoggingDecoderIo io;
    io.data = &data;
    io.meter = &meter;
    io.quiet_reads = quiet_reads;
    io.buffer_size = buffer_size;
    LzwState lzw{};
    RunLengthState run{};
    lzw::DecodeStatus status = lzw::decode(decoder_tables(), io, meter, size, lzw, run);

    bool ref_damaged = ref->outcome != reference::Outcome::Complete;
    EXPECT_EQ(status == lzw::DecodeStatus::Damaged, ref_damaged) << what;
    EXPECT_EQ(io.damaged_called, ref_damaged) << what;
    ASSERT_EQ(io.out.size(), ref->out.size()) << what;
    EXPECT_TRUE(io.out == ref->out) << what;
    EXPECT_EQ(io.pos, ref->pos) << what << ": bytes consumed";
    EXPECT_EQ(meter.processed, ref->processed) << what;
    if (buffer_size) {
        // The k-th read of the reference reads byte k - 1: those at the start
        // of a buffer, or at the end of the data, refill.
        std::vector<LogEntry> expected;
        size_t byte = 0;
        for (const LogEntry& e : ref->log) {
            if (e.event == Event::Read) {
                const size_t b = byte++;
                if (b % buffer_size != 0 && b < data.size()) continue;
            }
            expected.push_back(e);
        }
        EXPECT_TRUE(io.log == expected) << what << ": order of refills, steps and the report";
    } else if (quiet_reads) {
        // Reads are then not events; steps and the report keep their place
        // in the output.
        std::vector<LogEntry> expected;
        for (const LogEntry& e : ref->log)
            if (e.event != Event::Read) expected.push_back(e);
        std::vector<LogEntry> seen;
        for (const LogEntry& e : io.log)
            if (e.event != Event::Read) seen.push_back(e);
        EXPECT_TRUE(seen == expected) << what << ": steps and the report";
    } else {
        EXPECT_TRUE(io.log == ref->log) << what << ": order of reads, steps and the report";
    }
    if (!ref_damaged) {
        EXPECT_EQ(meter.countdown, ref->countdown) << what;
        EXPECT_EQ(run.phase, ref->phase) << what;
    }
}

TEST(AgainstReference, DecoderOutputReadsAndSteps) {
    for (const Input& in : inputs()) {
        Bytes data = concat({reference_data(in.bytes), bytes({0x5A})});
        compare_decoders(data, uint32_t(in.bytes.size()), 4096, in.name);
        compare_decoders(data, uint32_t(in.bytes.size()), 1, in.name + ", countdown 1");
        compare_decoders(data, uint32_t(in.bytes.size()), 4096, in.name + ", quiet reads", true);
    }
}

// Reading in bulk through a stream's buffer: words split between two
// buffers (odd sizes), buffers that end at a word, progress steps that fall
// where a buffer runs out, and the end of the data at a buffer's end.
TEST(AgainstReference, DecoderReadingInBulkThroughABuffer) {
    std::vector<Input> all = inputs();
    for (size_t buffer : {size_t(1), size_t(2), size_t(7), size_t(8), size_t(9), size_t(601),
                          size_t(4096), size_t(16383), size_t(16384)}) {
        for (size_t i = 0; i < all.size(); i += buffer < 100 ? 4 : 1) {
            const Input& in = all[i];
            const std::string what = in.name + ", buffer " + std::to_string(buffer);
            Bytes data = reference_data(in.bytes);
            compare_decoders(concat({data, bytes({0x5A})}), uint32_t(in.bytes.size()), 4096, what,
                             false, buffer);
            compare_decoders(concat({data, bytes({0x5A})}), uint32_t(in.bytes.size()), 1,
                             what + ", countdown 1", false, buffer);
            // The data cut at a buffer's end, inside a word and at a word.
            for (size_t cut : {data.size() / 2 / buffer * buffer, data.size() - 1}) {
                if (cut == 0) continue;
                compare_decoders(Bytes(data.begin(), data.begin() + long(cut)),
                                 uint32_t(in.bytes.size()), 4096,
                                 what + ", cut at " + std::to_string(cut), false, buffer);
            }
        }
    }
}

// Output that is thrown away is only counted: the same processed counts at
// the same steps, the same reads, the same bytes consumed, the same ending
// (also for damaged data), and nothing written.
TEST(AgainstReference, DecoderCountingOutputThatIsThrownAway) {
    std::mt19937 rng(6);
    std::vector<Input> all = inputs();
    const Bytes records_data = reference_data(records(rng, 60000));
    for (int trial = 0; trial < 40; ++trial) {
        Bytes bad = records_data;
        const size_t bit = rng() % (bad.size() * 8);
        bad[bit / 8] = uint8_t(bad[bit / 8] ^ (1u << (bit % 8)));
        all.push_back({"flipped bit " + std::to_string(trial), bad});
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const Input& in = all[i];
        const bool damaged_input = i >= all.size() - 40;
        const Bytes data =
            damaged_input ? in.bytes : concat({reference_data(in.bytes), bytes({0x5A})});
        const uint32_t size = damaged_input ? 60000 : uint32_t(in.bytes.size());
        for (uint16_t countdown : {uint16_t(4096), uint16_t(1), uint16_t(77)}) {
            auto ref = std::make_unique<reference::Decoder>();
            ref->in = data.data();
            ref->size = data.size();
            ref->record_size = size;
            ref->countdown = countdown;
            ref->expand();
            std::vector<LogEntry> expected = ref->log;
            for (LogEntry& e : expected)
                e.written = 0;

            ProgressMeter meter{};
            meter.countdown = countdown;
            LoggingDecoderIo io;
            io.data = &data;
            io.meter = &meter;
            io.discard = true;
            io.buffer_size = i % 2 ? 16384 : 0;
            LzwState lzw{};
            RunLengthState run{};
            lzw::DecodeStatus status = lzw::decode(decoder_tables(), io, meter, size, lzw, run);
            const std::string what = in.name + ", countdown " + std::to_string(countdown);
            const bool ref_damaged = ref->outcome != reference::Outcome::Complete;
            EXPECT_EQ(status == lzw::DecodeStatus::Damaged, ref_damaged) << what;
            EXPECT_TRUE(io.out.empty()) << what;
            EXPECT_EQ(io.pos, ref->pos) << what << ": bytes consumed";
            EXPECT_EQ(meter.processed, ref->processed) << what;
            if (io.buffer_size == 0) {
                EXPECT_TRUE(io.log == expected) << what << ": reads, steps and the report";
            }
            if (!ref_damaged) {
                EXPECT_EQ(run.phase, ref->phase) << what;
            }
        }
    }
}

// Wrong bits inside the data: both decoders write the same wrong bytes and
// stop at the same place, whether the stream then ends early, holds a code
// that no encoder writes, or grows past the record's size.
TEST(AgainstReference, DecoderOnFlippedBits) {
    std::mt19937 rng(5);
    std::vector<Input> sources = {{"records", records(rng, 40000)},
                                  {"runs", runs(rng, 40000)},
                                  {"random", random_bytes(rng, 30000)},
                                  {"blanks", repeat(0x20, 100000)}};
    int damaged = 0, complete = 0;
    for (const Input& in : sources) {
        Bytes data = reference_data(in.bytes);
        for (int trial = 0; trial < 150; ++trial) {
            Bytes bad = data;
            int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; ++f) {
                size_t bit = rng() % (bad.size() * 8);
                bad[bit / 8] = uint8_t(bad[bit / 8] ^ (1u << (bit % 8)));
            }
            auto ref = std::make_unique<reference::Decoder>();
            ref->in = bad.data();
            ref->size = bad.size();
            ref->record_size = uint32_t(in.bytes.size());
            ref->expand();
            (ref->outcome == reference::Outcome::Complete ? complete : damaged)++;
            compare_decoders(bad, uint32_t(in.bytes.size()), 4096,
                             in.name + ", trial " + std::to_string(trial), trial % 2 == 1,
                             trial % 3 == 2 ? 16384 - size_t(trial) : 0);
        }
    }
    // Both kinds of ending were met.
    EXPECT_GT(damaged, 0);
    EXPECT_GT(complete, 0);
}

} // namespace
