// The program's own entry points on real streams: the pre-pass and the
// codes of the symbol-at-a-time functions, and lzw_compress_file and
// lzw_expand_file between files of mapped drives and the archive stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec_test_util.h"
#include "common/common.h"
#include "compress/compress.h"
#include "platform/dos.h"
#include "reference_codec.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace codec_test;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::vector<uint16_t> messages;
void record_messages() {
    messages.clear();
    testing_support::test_frontend().on_message = [](uint16_t code) -> uint16_t {
        messages.push_back(code);
        return 1;
    };
}

std::string as_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes as_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class StreamFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
        record_messages();
        g_state.video_segment = 0xB800;
        g_state.bar_cell = 0x07DB;
        ProgressMeter& m = g_state.progress_meter;
        m.total = 1u << 30;
        m.processed = 0;
        m.file_start = 0;
        m.countdown = PROGRESS_INTERVAL;
    }
    void TearDown() override {
        for (dos::Stream** s : {&g_state.input_stream, &g_state.output_stream}) {
            if (*s) dos::close(*s);
            *s = nullptr;
        }
    }

    // The source file, open as archive_all leaves it for the encoder.
    void open_source(const Bytes& contents) {
        write_file(c / "SRC.DAT", as_string(contents));
        g_state.input_stream = dos::open_read("C:\\SRC.DAT", false);
        ASSERT_NE(g_state.input_stream, nullptr);
        dos::set_buffer(g_state.input_stream, g_state.file_buffer, STREAM_BUFFER_SIZE);
        dos::set_exact_length(g_state.input_stream, uint32_t(contents.size()));
    }

    // A volume being written, with room to spare, as the writer keeps it
    // between two disks.
    void open_volume_for_writing() {
        g_state.output_stream = dos::create_write("C:\\VOL.BIN");
        ASSERT_NE(g_state.output_stream, nullptr);
        dos::set_buffer(g_state.output_stream, g_state.volume_buffer, STREAM_BUFFER_SIZE);
        g_state.volume_bytes_left = 1 << 30;
    }
    Bytes written_volume() {
        EXPECT_TRUE(dos::close(g_state.output_stream));
        g_state.output_stream = nullptr;
        return as_bytes(read_file(c / "VOL.BIN"));
    }

    // Volume 1 being read, positioned at a record's data: the final one
    // (flag 1), or one that the volume ARCHIWUM.A02 in C:\\ follows (flag 0).
    void open_volume_for_reading(const Bytes& stream, int16_t flag = 1) {
        write_file(c / "VOL.BIN", as_string(stream));
        g_state.input_stream = dos::open_read("C:\\VOL.BIN", false);
        ASSERT_NE(g_state.input_stream, nullptr);
        dos::set_buffer(g_state.input_stream, g_state.volume_buffer, STREAM_BUFFER_SIZE);
        g_state.last_volume_flag = flag;
        g_state.volume_number = 1;
        std::strcpy(g_state.archive_dir, "C:\\");
    }
    // The record's data (and what follows it) cut after `first` bytes into
    // volume 1 and the final volume 2.
    void open_two_volumes(const Bytes& stream, size_t first) {
        write_file(
            c / "ARCHIWUM.A02",
            as_string(concat({bytes({1}), Bytes(stream.begin() + long(first), stream.end())})));
        open_volume_for_reading(Bytes(stream.begin(), stream.begin() + long(first)), 0);
    }
    void open_output(const char* dos_path) {
        g_state.output_stream = dos::create_write(dos_path);
        ASSERT_NE(g_state.output_stream, nullptr);
        dos::set_buffer(g_state.output_stream, g_state.file_buffer, STREAM_BUFFER_SIZE);
    }

    TempDir c;
};

TEST_F(StreamFunctions, NextSourceSymbolDeliversRunsAndCounts) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<int> symbols;
    } cases[] = {
        {"256 blanks", repeat(0x20, 256), {0x20, 0xFF}},
        {"257 blanks", repeat(0x20, 257), {0x20, 0xFF, 0x20, 0x00}},
        {"300 blanks", repeat(0x20, 300), {0x20, 0xFF, 0x20, 0x2B}},
        {"AB and a blank", text("AB "), {0x41, 0x42, 0x20, 0x00}},
        {"one zero byte", bytes({0}), {0x00, 0x00}},
        {"two blanks then a zero", bytes({0x20, 0x20, 0}), {0x20, 0x01, 0x00, 0x00}},
    };
    for (const Case& k : cases) {
        SetUp();
        open_source(k.input);
        g_state.run_length = RunLengthState{};
        std::vector<int> got;
        for (int s = next_source_symbol(); s >= 0; s = next_source_symbol())
            got.push_back(s);
        EXPECT_EQ(got, k.symbols) << k.name;
        EXPECT_EQ(next_source_symbol(), -1) << k.name;
        EXPECT_EQ(g_state.run_length.phase, 0) << k.name;
        EXPECT_EQ(g_state.progress_meter.processed, k.input.size()) << k.name;
        TearDown();
    }
}

TEST_F(StreamFunctions, EmitCodeWritesCompletedWordsOnly) {
    open_volume_for_writing();
    LzwState& lzw = g_state.lzw;
    lzw.code_width = 9;
    lzw.bit_count = 16;
    emit_code(0x41);
    EXPECT_EQ(g_state.output_stream->pos, 0u) << "nine bits make no word yet";
    emit_code(0x42);
    EXPECT_EQ(g_state.output_stream->pos, 2u);
    emit_code(0x43);
    emit_code(END_CODE);
    // 36 bits: two words written, four bits waiting.
    EXPECT_EQ(lzw.bit_count, 12);
    Bytes data = written_volume();
    EXPECT_EQ(data, bytes({0x41, 0x84, 0x0C, 0x01}));
}

TEST_F(StreamFunctions, CompressFileWritesTheRecordsData) {
    std::mt19937 rng(31);
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"ABC", text("ABC")},
        {"empty", {}},
        {"300 blanks", repeat(0x20, 300)},
        {"records over several buffers", records(rng, 70000)},
        {"runs", runs(rng, 50000)},
    };
    for (const Case& k : cases) {
        SetUp();
        open_source(k.input);
        open_volume_for_writing();
        g_state.running_check = 0;
        lzw_compress_file();
        Bytes data = written_volume();
        EXPECT_TRUE(data == encode(k.input).data) << k.name;
        EXPECT_EQ(g_state.progress_meter.processed, k.input.size()) << k.name;
        uint8_t x = 0;
        for (uint8_t b : data)
            x ^= b;
        EXPECT_EQ(g_state.running_check, x) << k.name << ": every byte went through the writer";
        TearDown();
    }
}

// The progress step of the encoder draws the bar and polls the keyboard: an
// Esc typed before the 4096th byte brings the question at that byte.
TEST_F(StreamFunctions, CompressFileRunsTheProgressStep) {
    bios::MemoryConsole& console = testing_support::fresh_program();
    ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    record_messages();
    g_state.video_segment = 0xB800;
    g_state.bar_cell = 0x07DB;
    ProgressMeter& m = g_state.progress_meter;
    m.total = 8192;
    m.processed = 0;
    m.countdown = PROGRESS_INTERVAL;
    console.push_key(keys::ESC);
    open_source(repeat('A', 5000));
    open_volume_for_writing();
    lzw_compress_file();
    EXPECT_EQ(messages, std::vector<uint16_t>{MSG_CONFIRM_ABORT});
    // processed 4095 of 8192 at the step: 24 cells.
    EXPECT_EQ(g_screen.bar.cells_drawn, 24);
    EXPECT_EQ(m.countdown, PROGRESS_INTERVAL - (5000 - 4096));
    written_volume();
}

TEST_F(StreamFunctions, ReadCodeTakesBitsFromWordsOfTheArchive) {
    open_volume_for_reading(bytes({0x41, 0x84, 0x0C, 0x01, 0x08, 0x00, 0xC0}));
    g_state.lzw.code_width = 9;
    g_state.lzw.bit_count = 0;
    std::vector<int> codes;
    for (int i = 0; i < 4; ++i)
        codes.push_back(read_code());
    EXPECT_EQ(codes, (std::vector<int>{0x41, 0x42, 0x43, 0x100}));
    EXPECT_EQ(read_archive_byte(), 0xC0) << "the word of END_CODE was read whole, nothing more";
    EXPECT_TRUE(messages.empty());
}

TEST_F(StreamFunctions, ReadCodeReportsAnArchiveEndingInsideAWord) {
    open_volume_for_reading(bytes({0x41}));
    g_state.lzw.code_width = 9;
    g_state.lzw.bit_count = 0;
    read_code();
    EXPECT_EQ(messages, std::vector<uint16_t>{MSG_ARCHIVE_DAMAGED});
}

TEST_F(StreamFunctions, EmitDecodedByteExpandsRunsAndGuardsTheSize) {
    open_output("C:\\OUT.DAT");
    g_state.run_length = RunLengthState{};
    g_state.size = 8;
    for (uint8_t s : {0x41, 0x20, 0x05, 0x00, 0x00, 0x42})
        emit_decoded_byte(s);
    EXPECT_EQ(g_state.progress_meter.processed, 9u);
    EXPECT_EQ(g_state.run_length.phase, 0);
    EXPECT_TRUE(messages.empty()) << "no progress step yet";
    ASSERT_TRUE(dos::close(g_state.output_stream));
    g_state.output_stream = nullptr;
    EXPECT_EQ(read_file(c / "OUT.DAT"), std::string("A      ") + std::string(1, '\0') + "B");

    // At a step, more bytes than the record's size are reported.
    open_output("C:\\OUT2.DAT");
    g_state.progress_meter.countdown = 1;
    g_state.progress_meter.file_start = g_state.progress_meter.processed;
    g_state.size = 0;
    emit_decoded_byte('z');
    EXPECT_EQ(messages, std::vector<uint16_t>{MSG_ARCHIVE_DAMAGED});
    EXPECT_EQ(g_state.progress_meter.countdown, PROGRESS_INTERVAL);
}

TEST_F(StreamFunctions, ExpandFileRestoresTheFileAndLeavesTheTrailingCheck) {
    std::mt19937 rng(32);
    Bytes input = concat({records(rng, 90000), repeat(0, 3000), runs(rng, 40000)});
    Bytes data = encode(input).data;
    open_volume_for_reading(concat({data, bytes({0x99, 0x42})}));
    open_output("C:\\OUT.DAT");
    g_state.size = uint32_t(input.size());
    g_state.running_check = 0;
    lzw_expand_file();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(g_state.progress_meter.processed, input.size());
    EXPECT_EQ(read_archive_byte(), 0x99) << "the decoder read exactly the data";
    ASSERT_TRUE(dos::close(g_state.output_stream));
    g_state.output_stream = nullptr;
    EXPECT_TRUE(as_bytes(read_file(c / "OUT.DAT")) == input);
}

// Events as the outside world sees them: the messages, and the progress
// steps (STEP, with the processed count at each).
constexpr uint32_t STEP = 0x10000;
std::vector<std::pair<uint32_t, uint32_t>> events;
void record_events() {
    events.clear();
    testing_support::test_frontend().on_message = [](uint16_t code) -> uint16_t {
        messages.push_back(code);
        events.push_back({code, 0});
        return 1;
    };
    testing_support::test_frontend().on_progress = [](const ProgressMeter& m) {
        events.push_back({STEP, m.processed});
    };
}

// What the symbol-at-a-time decoder shows for `data` when reading its byte
// number `prompt_at` asks for the next volume: the steps, that prompt in
// its place, the damage report at the end when the data is cut short.
std::vector<std::pair<uint32_t, uint32_t>> expected_events(const Bytes& data, uint32_t size,
                                                           size_t prompt_at) {
    auto ref = std::make_unique<reference::Decoder>();
    ref->in = data.data();
    ref->size = data.size();
    ref->record_size = size;
    ref->expand();
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t byte = 0;
    for (const reference::LogEntry& e : ref->log) {
        if (e.event == reference::Event::Read && byte++ == prompt_at)
            out.push_back({MSG_VOLUME_PROMPT, 0});
        if (e.event == reference::Event::Step) out.push_back({STEP, e.processed});
        if (e.event == reference::Event::Damaged) out.push_back({MSG_ARCHIVE_DAMAGED, 0});
    }
    return out;
}

// A record's data cut between two volumes anywhere, also inside a word and
// where volume 1's buffer runs out: the same file, every data byte in the
// running check, the next volume asked for when its first byte is wanted
// (after the progress steps due before that read), and the trailing check
// byte left to be read.
TEST_F(StreamFunctions, ExpandFileReadsDataSplitBetweenTwoVolumes) {
    std::mt19937 rng(34);
    Bytes input = concat({records(rng, 60000), random_bytes(rng, 30000), runs(rng, 40000)});
    Bytes data = encode(input).data;
    ASSERT_GT(data.size(), 2 * STREAM_BUFFER_SIZE + 2);
    uint8_t check = 0;
    for (uint8_t b : data)
        check ^= b;
    const Bytes stream = concat({data, bytes({0x99, 0x42})});
    for (size_t first :
         {size_t(1), size_t(2), size_t(3), size_t(STREAM_BUFFER_SIZE - 1),
          size_t(STREAM_BUFFER_SIZE), size_t(STREAM_BUFFER_SIZE + 1),
          size_t(2 * STREAM_BUFFER_SIZE + 2), data.size() - 1, data.size(), data.size() + 1}) {
        SetUp();
        record_events();
        open_two_volumes(stream, first);
        open_output("C:\\OUT.DAT");
        g_state.size = uint32_t(input.size());
        g_state.running_check = 0;
        lzw_expand_file();
        EXPECT_TRUE(events == expected_events(data, g_state.size, first)) << first;
        EXPECT_EQ(g_state.running_check, check) << first;
        EXPECT_EQ(g_state.progress_meter.processed, input.size()) << first;
        EXPECT_EQ(read_archive_byte(), 0x99) << first << ": the decoder read exactly the data";
        EXPECT_EQ(read_archive_byte(), 0x42) << first;
        ASSERT_TRUE(dos::close(g_state.output_stream));
        g_state.output_stream = nullptr;
        EXPECT_TRUE(as_bytes(read_file(c / "OUT.DAT")) == input) << first;
        TearDown();
    }
}

// The archive ends inside the data at the end of a volume, inside a word or
// at a word, where a buffer runs out or not, in volume 1 or in volume 2:
// the damage is reported once, with everything decoded before it written.
TEST_F(StreamFunctions, ExpandFileReportsAnArchiveEndingAtAVolumesEnd) {
    std::mt19937 rng(35);
    Bytes input = concat({random_bytes(rng, 30000), records(rng, 60000)});
    Bytes data = encode(input).data;
    ASSERT_GT(data.size(), 2 * STREAM_BUFFER_SIZE + 2);
    struct Case {
        size_t first; // bytes in volume 1, when there are two
        size_t end;   // where the archive ends
    } cases[] = {{0, STREAM_BUFFER_SIZE - 1},
                 {0, STREAM_BUFFER_SIZE},
                 {0, STREAM_BUFFER_SIZE + 1},
                 {0, 2 * STREAM_BUFFER_SIZE + 2},
                 {0, 1},
                 {0, data.size() - 1},
                 {STREAM_BUFFER_SIZE + 1, STREAM_BUFFER_SIZE + 1},
                 {STREAM_BUFFER_SIZE + 1, STREAM_BUFFER_SIZE + 2},
                 {3, 2 * STREAM_BUFFER_SIZE + 3},
                 {100, data.size() - 2}};
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.first) + "/" + std::to_string(k.end);
        SetUp();
        record_events();
        const Bytes part(data.begin(), data.begin() + long(k.end));
        if (k.first > 0)
            open_two_volumes(part, k.first);
        else
            open_volume_for_reading(part);
        open_output("C:\\OUT.DAT");
        g_state.size = uint32_t(input.size());
        lzw_expand_file();
        EXPECT_TRUE(events ==
                    expected_events(part, g_state.size, k.first > 0 ? k.first : ~size_t(0)))
            << what;
        EXPECT_EQ(std::string(g_state.damage_reason ? g_state.damage_reason : ""),
                  damage_text(DamageReason::DataEnds))
            << what;
        Decoded reference = decode(part, uint32_t(input.size()));
        ASSERT_TRUE(reference.damaged) << what;
        ASSERT_TRUE(dos::close(g_state.output_stream));
        g_state.output_stream = nullptr;
        EXPECT_TRUE(as_bytes(read_file(c / "OUT.DAT")) == reference.output) << what;
        TearDown();
    }
}

// The archive ends inside the data: the damage is reported with everything
// decoded before it in the output stream.
TEST_F(StreamFunctions, ExpandFileReportsATruncatedArchive) {
    Bytes input = repeat('k', 50000);
    for (size_t i = 0; i < input.size(); i += 7)
        input[i] = uint8_t('a' + i % 13);
    Bytes data = encode(input).data;
    Bytes part(data.begin(), data.begin() + long(data.size() / 2));
    open_volume_for_reading(part);
    open_output("C:\\OUT.DAT");
    g_state.size = uint32_t(input.size());
    lzw_expand_file();
    EXPECT_EQ(messages, std::vector<uint16_t>{MSG_ARCHIVE_DAMAGED});
    ASSERT_NE(g_state.damage_reason, nullptr);
    Decoded reference = decode(part, uint32_t(input.size()));
    ASSERT_TRUE(reference.damaged);
    ASSERT_TRUE(dos::close(g_state.output_stream));
    g_state.output_stream = nullptr;
    Bytes restored = as_bytes(read_file(c / "OUT.DAT"));
    EXPECT_EQ(restored.size(), reference.output.size());
    EXPECT_TRUE(restored == reference.output);
}

// A disk that fills up while a file is restored: the flush that finds it
// full brings MSG_RESTORE_NO_SPACE.
TEST_F(StreamFunctions, ExpandFileReportsAFullDisk) {
    TempDir small;
    ASSERT_TRUE(dos::map_drive('D', small.path().c_str()));
    dos::inject_disk_full('D', 40000);
    std::mt19937 rng(33);
    Bytes input = random_bytes(rng, 200000);
    open_volume_for_reading(concat({encode(input).data, bytes({0})}));
    open_output("D:\\BIG.DAT");
    g_state.size = uint32_t(input.size());
    lzw_expand_file();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), MSG_RESTORE_NO_SPACE);
    // The disk took what it had room for, the start of the file.
    std::string kept = read_file(small / "BIG.DAT");
    EXPECT_EQ(kept.size(), 40000u);
    EXPECT_TRUE(as_bytes(kept) == Bytes(input.begin(), input.begin() + 40000));
    dos::inject_disk_full('D', -1);
}

// Verifying writes to the null device through the same buffer.
TEST_F(StreamFunctions, ExpandFileToTheNullDevice) {
    Bytes input = repeat(0x20, 100000);
    open_volume_for_reading(concat({encode(input).data, bytes({0x17})}));
    g_state.output_stream = dos::open_null();
    ASSERT_NE(g_state.output_stream, nullptr);
    dos::set_buffer(g_state.output_stream, g_state.file_buffer, STREAM_BUFFER_SIZE);
    g_state.size = uint32_t(input.size());
    lzw_expand_file();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(g_state.progress_meter.processed, input.size());
    EXPECT_EQ(read_archive_byte(), 0x17);
}

} // namespace
