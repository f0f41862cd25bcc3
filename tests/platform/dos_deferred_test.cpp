// Deferred output: an output file's writes, time stamp and commit carried
// out by the background threads. The files must come out exactly as
// written directly, a file read back right after its commit must have all
// of its bytes, and a write the host refuses must be reported, naming the
// files in the order given, with nothing of them left under any name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Failure {
    std::string path;
    dos::OutputFailure failure;
};
std::vector<Failure> g_failures;

void record_failure(void*, const char* dos_path, dos::OutputFailure failure, uint8_t, int) {
    g_failures.push_back({dos_path, failure});
}

class DeferredOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        g_failures.clear();
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }
    void TearDown() override { dos::finish_deferred(nullptr, nullptr); }

    // Writes `data` through a deferred output file with a small buffer, so
    // that it goes out in many pieces, stamps and commits it.
    static bool write_deferred(const char* path, const std::string& data, uint16_t time_word,
                               uint16_t date_word, uint8_t flags = dos::OUTPUT_REPLACE) {
        dos::Stream* s = dos::create_output(path, flags, nullptr);
        if (!s || !dos::defer_writes(s)) return false;
        static uint8_t buffer[1000];
        dos::set_buffer(s, buffer, sizeof buffer);
        dos::write_block(s, data.data(), data.size());
        if (!dos::set_time_date(s, time_word, date_word)) return false;
        return dos::commit_output(s, dos::ATTR_ARCHIVE);
    }
    TempDir c;
};

TEST_F(DeferredOutput, FilesComeOutAsWrittenWithTheirTimes) {
    // More bytes than the thread's pool holds, over more files than it
    // keeps in flight, so that the writer waits for room on the way.
    std::vector<std::string> contents;
    for (int i = 0; i < 90; ++i)
        contents.push_back(random_bytes(size_t(i % 7 == 0 ? 300000 : 40 * i), uint32_t(i + 1)));
    const uint16_t time_word = uint16_t(10 << 11 | 30 << 5 | 7); // 10:30:14
    const uint16_t date_word = uint16_t((1998 - 1980) << 9 | 3 << 5 | 15);
    for (size_t i = 0; i < contents.size(); ++i) {
        std::string path = "C:\\F" + std::to_string(i) + ".DAT";
        ASSERT_TRUE(write_deferred(path.c_str(), contents[i], time_word, date_word)) << path;
    }
    EXPECT_TRUE(dos::finish_deferred(record_failure, nullptr));
    EXPECT_TRUE(g_failures.empty());
    const time_t expected = dos::dos_to_unix_time(time_word, date_word);
    for (size_t i = 0; i < contents.size(); ++i) {
        std::string host = c / ("F" + std::to_string(i) + ".DAT");
        EXPECT_EQ(read_file(host), contents[i]) << host;
        struct stat st;
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, expected) << host;
    }
}

TEST_F(DeferredOutput, AFileReadBackAfterItsCommitHasAllOfItsBytes) {
    // Made in the background where the host allows it, directly otherwise.
    dos::set_deferred_creation(true);
    const std::string data = random_bytes(200000, 7);
    ASSERT_TRUE(write_deferred("C:\\AGAIN.DAT", data, 0, 0x21));
    // Read back at once, and replaced at once (the bytes of the first
    // writing must not land in the second).
    dos::Stream* in = dos::open_read("C:\\AGAIN.DAT", false);
    ASSERT_NE(in, nullptr);
    std::string back;
    for (int b; (b = dos::get_byte(in)) >= 0;)
        back.push_back(char(b));
    dos::close(in);
    EXPECT_EQ(back, data);
    ASSERT_TRUE(write_deferred("C:\\AGAIN.DAT", "short", 0, 0x21));
    EXPECT_TRUE(dos::finish_deferred(record_failure, nullptr));
    dos::set_deferred_creation(false);
    EXPECT_EQ(read_file(c / "AGAIN.DAT"), "short");
    EXPECT_EQ(names_in(c.path()), (std::set<std::string>{"AGAIN.DAT"}));
}

TEST_F(DeferredOutput, RefusedWritesAreReportedInTheOrderTheFilesWereGiven) {
    // The host refuses bytes beyond 4096 of a file, as a full disk would.
    std::optional<FileSizeLimit> limit(std::in_place, 4096);

    ASSERT_TRUE(write_deferred("C:\\SMALL.DAT", std::string(100, 'a'), 0, 0x21));
    ASSERT_TRUE(write_deferred("C:\\BIG1.DAT", std::string(10000, 'b'), 0, 0x21));
    ASSERT_TRUE(write_deferred("C:\\FITS.DAT", std::string(4096, 'c'), 0, 0x21));
    ASSERT_TRUE(write_deferred("C:\\BIG2.DAT", std::string(9000, 'd'), 0, 0x21));
    bool none = dos::finish_deferred(record_failure, nullptr);
    limit.reset();

    EXPECT_FALSE(none);
    ASSERT_EQ(g_failures.size(), 2u);
    EXPECT_EQ(g_failures[0].path, "C:\\BIG1.DAT");
    EXPECT_EQ(g_failures[1].path, "C:\\BIG2.DAT");
    EXPECT_EQ(g_failures[0].failure, dos::OutputFailure::DiskFull);
    EXPECT_EQ(read_file(c / "SMALL.DAT"), std::string(100, 'a'));
    EXPECT_EQ(read_file(c / "FITS.DAT"), std::string(4096, 'c'));
    // Nothing of the files that did not fit is left, under any name.
    EXPECT_EQ(names_in(c.path()), (std::set<std::string>{"FITS.DAT", "SMALL.DAT"}));
    // Nothing is left to report afterwards.
    g_failures.clear();
    EXPECT_TRUE(dos::poll_deferred(record_failure, nullptr));
    EXPECT_TRUE(g_failures.empty());
}

TEST_F(DeferredOutput, FilesMadeInTheBackgroundAreThereForEveryService) {
    if (!dos::set_deferred_creation(true))
        GTEST_SKIP() << "the host gives no directory notifications: files are made directly";
    make_dirs(c / "SUB");
    // Many new files in one directory, each made in the background.
    for (int i = 0; i < 200; ++i) {
        std::string path = "C:\\SUB\\N" + std::to_string(i) + ".DAT";
        dos::OutputFailure failure = dos::OutputFailure::Exists;
        dos::Stream* s = dos::create_output(path.c_str(), 0, &failure);
        ASSERT_NE(s, nullptr) << path;
        EXPECT_EQ(failure, dos::OutputFailure::None);
        std::string text = "file " + std::to_string(i);
        dos::write_block(s, text.data(), text.size());
        ASSERT_TRUE(dos::commit_output(s, dos::ATTR_ARCHIVE));
    }
    // Another program's file in another case: replaced under its own
    // spelling, not made beside it.
    write_file(c / "SUB/kontrahe.dbf", "theirs");
    ASSERT_TRUE(write_deferred("C:\\SUB\\KONTRAHE.DBF", "ours", 0, 0x21));
    // The same name again: it exists now.
    dos::OutputFailure failure = dos::OutputFailure::None;
    EXPECT_EQ(dos::create_output("C:\\SUB\\N7.DAT", 0, &failure), nullptr);
    EXPECT_EQ(failure, dos::OutputFailure::Exists);
    // Attributes, a listing and reading right after the making.
    ASSERT_TRUE(write_deferred("C:\\SUB\\RO.DAT", "kept", 0, 0x21));
    EXPECT_TRUE(dos::set_attributes("C:\\SUB\\RO.DAT", dos::ATTR_READ_ONLY | dos::ATTR_ARCHIVE));
    dos::FindRecord found;
    EXPECT_TRUE(dos::find_first("C:\\SUB\\N199.DAT", 0, &found));
    ASSERT_TRUE(write_deferred("C:\\SUB\\READ.DAT", "read back", 0, 0x21));
    dos::Stream* in = dos::open_read("C:\\SUB\\READ.DAT", false);
    ASSERT_NE(in, nullptr);
    std::string back;
    for (int b; (b = dos::get_byte(in)) >= 0;)
        back.push_back(char(b));
    dos::close(in);
    EXPECT_EQ(back, "read back");

    EXPECT_TRUE(dos::finish_deferred(record_failure, nullptr));
    dos::set_deferred_creation(false);
    EXPECT_TRUE(g_failures.empty());
    for (int i = 0; i < 200; i += 13)
        EXPECT_EQ(read_file(c / ("SUB/N" + std::to_string(i) + ".DAT")),
                  "file " + std::to_string(i));
    EXPECT_EQ(read_file(c / "SUB/kontrahe.dbf"), "ours");
    EXPECT_FALSE(file_exists(c / "SUB/KONTRAHE.DBF")) << "a second spelling was made";
    uint8_t attribute = 0;
    ASSERT_TRUE(dos::get_attributes("C:\\SUB\\RO.DAT", &attribute));
    EXPECT_EQ(attribute, dos::ATTR_READ_ONLY | dos::ATTR_ARCHIVE);
    EXPECT_EQ(read_file(c / "SUB/RO.DAT"), "kept");
}

} // namespace

namespace {

TEST_F(DeferredOutput, FilesWhoseNamesAreTakenMeanwhileNeverHoldUpTheOthers) {
    // Far more files than the background keeps in flight, each of whose
    // names another program takes before it is committed: every one is
    // reported, in order, and none of them holds up the files after it.
    make_dirs(c / "SUB");
    const int FILES = 300;
    for (int i = 0; i < FILES; ++i) {
        std::string path = "C:\\SUB\\T" + std::to_string(i) + ".DAT";
        dos::Stream* s = dos::create_output(path.c_str(), 0, nullptr);
        ASSERT_NE(s, nullptr) << path;
        ASSERT_TRUE(dos::defer_writes(s));
        write_file(c / ("SUB/T" + std::to_string(i) + ".DAT"), "theirs");
        dos::write_block(s, "ours", 4);
        ASSERT_TRUE(dos::commit_output(s, dos::ATTR_ARCHIVE));
    }
    EXPECT_FALSE(dos::finish_deferred(record_failure, nullptr));
    ASSERT_EQ(g_failures.size(), size_t(FILES));
    for (int i = 0; i < FILES; ++i) {
        EXPECT_EQ(g_failures[size_t(i)].path, "C:\\SUB\\T" + std::to_string(i) + ".DAT");
        EXPECT_EQ(g_failures[size_t(i)].failure, dos::OutputFailure::Exists);
        EXPECT_EQ(read_file(c / ("SUB/T" + std::to_string(i) + ".DAT")), "theirs");
    }
    EXPECT_EQ(names_in(c / "SUB").size(), size_t(FILES));
}

} // namespace
