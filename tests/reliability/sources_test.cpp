// What an archive is made of, at the limits: files too large for the
// 32-bit size of a record, a list whose sizes sum to a multiple of 4 GiB,
// and listed files that are gone by the time they are to be archived.
// None of them may end in a wrong archive or in a quiet gap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/common.h"
#include "filelist/filelist.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace reliability;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t GIB = uint64_t(1) << 30;
constexpr uint16_t ANY_KEY = 0x1C0D;

// A file of `size` bytes that takes no room: a hole.
void sparse_file(const std::string& path, uint64_t size) {
    make_dirs(fs::path(path).parent_path().string());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0) << path;
    ASSERT_EQ(close(fd), 0);
}

uint32_t header_total(const std::string& volume) {
    std::string v = read_whole(volume);
    if (v.size() < 6) return 0xDEADBEEF;
    uint32_t total = 0;
    for (int i = 0; i < 4; ++i)
        total |= uint32_t(uint8_t(v[1 + size_t(i)])) << (8 * i);
    return total;
}

class Sources : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        make_dirs(c_dir);
        make_dirs(a_dir);
        write_file(c_dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
    }

    void fresh() {
        console = &fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c_dir.c_str()));
        ASSERT_TRUE(dos::map_drive('A', a_dir.c_str()));
        console->before_key = &Sources::before_key;
        console->before_key_context = this;
    }

    static void before_key(bios::MemoryConsole& c, void* context) {
        auto* self = static_cast<Sources*>(context);
        if (self->on_key) self->on_key(c);
        if (!c.keys.empty()) return;
        if (!self->answer) throw std::runtime_error("unexpected screen:\n" + screen_dump());
        c.push_key(self->answer());
    }

    int run(std::initializer_list<uint16_t> keys) {
        console->push_keys(keys);
        return run_program({"C:\\DORPAK.EXE"});
    }

    static bool disk_prompt() { return screen_shows(26, 11, cp852("Włóż dysk nr ")); }
    static bool no_data() {
        return screen_shows(30, 11, "Nie znaleziono danych") &&
               screen_shows(32, 12, "do archiwizacji !");
    }

    TempDir base;
    const std::string c_dir = base / "C";
    const std::string a_dir = base / "A";
    bios::MemoryConsole* console = nullptr;
    std::function<uint16_t()> answer;
    std::function<void(bios::MemoryConsole&)> on_key;
};

} // namespace

TEST_F(Sources, FilesOfFourGiBOrMoreAreLeftOutByNameAndTheArchiveStaysSound) {
    struct Huge {
        const char* name;
        uint64_t size;
    };
    const Huge huge[] = {{"ROWNE4G.DAT", 4 * GIB}, {"PONAD4G.DAT", 4 * GIB + 1}};
    for (const Huge& h : huge)
        sparse_file(c_dir + "/DANE/" + h.name, h.size);
    write_file(c_dir + "/DANE/MALY.DAT", "ABC");
    write_file(c_dir + "/dorpak.ini", "C:\\DANE\\*.DAT\r\n");

    std::vector<std::string> named; // the paths the too-large dialog named
    fresh();
    answer = [&]() -> uint16_t {
        if (disk_prompt()) return ANY_KEY;
        if (screen_contains(cp852("Plik jest za duży do archiwizacji"))) {
            for (const Huge& h : huge)
                if (screen_contains(std::string("C:\\DANE\\") + h.name)) named.push_back(h.name);
            return ANY_KEY;
        }
        throw std::runtime_error("unexpected screen:\n" + screen_dump());
    };
    EXPECT_EQ(run({keys::F10, keys::ENTER}), 0) << screen_dump();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], "PONAD4G.DAT"); // handed out in the order of their 8.3 names
    EXPECT_EQ(named[1], "ROWNE4G.DAT");
    // Only what the archive holds is counted in its total.
    EXPECT_EQ(header_total(a_dir + "/ARCHIWUM.A01"), 3u);

    // The archive verifies and restores the one file it holds.
    bool verified = false;
    fresh();
    answer = [&]() -> uint16_t {
        if (screen_shows(26, 11, cp852("Archiwum zapisane prawidłowo"))) verified = true;
        return ANY_KEY;
    };
    EXPECT_EQ(run({keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER}), 0)
        << screen_dump();
    EXPECT_TRUE(verified);
    fs::remove_all(c_dir + "/DANE");
    fresh();
    answer = [] { return ANY_KEY; };
    EXPECT_EQ(run({keys::DOWN, keys::SPACE, keys::F10, keys::ENTER}), 0) << screen_dump();
    EXPECT_EQ(read_whole(c_dir + "/DANE/MALY.DAT"), "ABC");
    for (const Huge& h : huge)
        EXPECT_FALSE(fs::exists(c_dir + "/DANE/" + h.name)) << h.name;
}

TEST_F(Sources, AFileOfJustUnderFourGiBIsCountedAndHandedOut) {
    // Archivable in principle (too slow to compress here): it must be
    // counted and handed out like any other file.
    sparse_file(c_dir + "/DANE/DUZY.DAT", 4 * GIB - 1);
    write_file(c_dir + "/DANE/A.DAT", std::string(10, 'a'));
    write_file(c_dir + "/dorpak.ini", "C:\\DANE\\*.DAT\r\n");
    fresh();
    // The 32-bit sum wraps, as the archive format keeps it.
    EXPECT_EQ(total_source_size(), uint32_t(0xFFFFFFFFull + 10));
    EXPECT_EQ(g_state.listed_bytes, 0xFFFFFFFFull + 10);
    ASSERT_EQ(first_source_file(), 1);
    EXPECT_STREQ(g_state.source_find_record.name(), "A.DAT");
    dos::close(g_state.input_stream);
    ASSERT_EQ(next_source_file(), 1);
    EXPECT_STREQ(g_state.source_find_record.name(), "DUZY.DAT");
    EXPECT_EQ(g_state.source_find_record.size(), 0xFFFFFFFFu);
    EXPECT_FALSE(dos::find_record_too_large(&g_state.source_find_record));
    EXPECT_STREQ(g_state.source_path, "C:\\DANE\\DUZY.DAT");
    ASSERT_NE(g_state.input_stream, nullptr);
    dos::close(g_state.input_stream);
    EXPECT_EQ(next_source_file(), 0);
}

TEST_F(Sources, DataThatSumsToExactlyFourGiBIsNotTakenForNoData) {
    sparse_file(c_dir + "/DANE/POL1.DAT", 2 * GIB);
    sparse_file(c_dir + "/DANE/POL2.DAT", 2 * GIB);
    write_file(c_dir + "/dorpak.ini", "C:\\DANE\\*.DAT\r\n");
    bool asked_to_abort = false, no_data_shown = false;
    fresh();
    answer = [&]() -> uint16_t {
        if (no_data()) {
            no_data_shown = true;
            return ANY_KEY;
        }
        if (disk_prompt()) {
            // The archive has begun; Esc at the first look at the keyboard
            // stops it (4 GiB would take a while).
            console->push_key(ANY_KEY);
            return keys::ESC;
        }
        if (screen_shows(27, 11, cp852("Na pewno chcesz przerwać ?"))) {
            asked_to_abort = true;
            console->push_key(keys::ESC); // to "< Przerwij >"
            return keys::ENTER;
        }
        throw std::runtime_error("unexpected screen:\n" + screen_dump());
    };
    EXPECT_EQ(run({keys::F10, keys::ENTER}), 0) << screen_dump();
    EXPECT_FALSE(no_data_shown);
    EXPECT_TRUE(asked_to_abort);
    // Volume 1 was begun; its total is the sum as 32 bits keep it.
    ASSERT_TRUE(fs::exists(a_dir + "/ARCHIWUM.A01"));
    EXPECT_EQ(header_total(a_dir + "/ARCHIWUM.A01"), 0u);
}

TEST_F(Sources, FilesCountedButGoneBeforeTheyAreArchivedEndWithNoData) {
    write_file(c_dir + "/DANE/A.DAT", "abc");
    write_file(c_dir + "/DANE/B.DAT", "def");
    write_file(c_dir + "/dorpak.ini", "C:\\DANE\\*.DAT\r\n");
    bool armed = false, no_data_shown = false;
    int failures = 0;
    fresh();
    on_key = [&](bios::MemoryConsole& c) {
        // Before the key that starts the archive: its second search (the
        // first hands the files out, after they were counted) fails.
        if (!armed && c.keys.size() == 1) {
            dos::inject_fault(dos::Service::FindFirst, 2, dos::ERR_GENERAL_FAILURE);
            armed = true;
        }
    };
    answer = [&]() -> uint16_t {
        if (screen_shows(34, 11, cp852("Błąd sprzętowy"))) {
            // Meanwhile the files are deleted; then "< Kontynuuj >".
            ++failures;
            fs::remove_all(c_dir + "/DANE");
            return ANY_KEY;
        }
        if (no_data()) {
            no_data_shown = true;
            return ANY_KEY;
        }
        throw std::runtime_error("unexpected screen:\n" + screen_dump());
    };
    EXPECT_EQ(run({keys::F10, keys::ENTER}), 0) << screen_dump();
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(no_data_shown);
    EXPECT_FALSE(fs::exists(a_dir + "/ARCHIWUM.A01"));
}
