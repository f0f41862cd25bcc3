// Whole runs of the program, in-process: archive, verify and restore from
// the menu to the end, on drives mapped to temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "common/common.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string ARCHIVE_EXAMPLE("\x01\x03\x00\x00\x00\x03"
                                  "C:\\DANE\\A.DAT\x00"
                                  "\x20\xC0\x53\x6F\x20\x03\x00\x00\x00\x00"
                                  "\xB6"
                                  "\x41\x84\x0C\x01\x08\x00"
                                  "\xC0",
                                  38);

// 15 March 1996, 10:30:00 local time (the tests run with TZ=UTC).
time_t example_time() {
    struct tm t = {};
    t.tm_year = 96;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_min = 30;
    t.tm_isdst = -1;
    return mktime(&t);
}

void set_mtime(const std::string& path, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

time_t mtime_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtime;
}

bool is_read_only(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

// A DOS machine of temporary directories: C: holds the program directory
// C:\ with dorpak.ini and INST.DTA; A: is a floppy drive.
class Machine : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        make_dirs(root / "C");
        make_dirs(root / "A");
        // Colour and Polish letters, so that the dialogs show their Polish texts.
        write_file(root / "C/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        fresh();
    }

    void fresh(uint64_t floppy_capacity = 0) {
        bios::MemoryConsole& c = fresh_program();
        console = &c;
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        ASSERT_TRUE(dos::map_drive('A', (root / "A").c_str(), floppy_capacity));
        c.before_key = &Machine::before_key_trampoline;
        c.before_key_context = this;
    }

    static void before_key_trampoline(bios::MemoryConsole&, void* context) {
        auto* self = static_cast<Machine*>(context);
        if (self->at_key) self->at_key();
    }

    int run(std::initializer_list<uint16_t> keys) {
        console->push_keys(keys);
        return run_program({"C:\\DORPAK.EXE"});
    }

    // The volume prompt of floppy A: for disk n is on the screen.
    static int prompted_disk() {
        std::string line = screen_text(26, 11, 28);
        // "Włóż dysk nr %u do stacji %c:" in code page 852.
        const std::string head("W\x88\xA2\xBE dysk nr ", 13);
        if (line.compare(0, head.size(), head) != 0) return 0;
        return std::atoi(line.c_str() + head.size());
    }

    TempDir root;
    bios::MemoryConsole* console = nullptr;
    std::function<void()> at_key;
};

constexpr uint16_t ANY_KEY = 0x1C0D; // Enter: its character code 0x0D answers a key prompt

} // namespace

TEST_F(Machine, ArchivesTheWorkedExampleByteForByteThenVerifiesAndRestoresIt) {
    write_file(root / "C/dorpak.ini", "C:\\DANE\\A.DAT\r\n");
    write_file(root / "C/DANE/A.DAT", "ABC");
    set_mtime(root / "C/DANE/A.DAT", example_time());

    // Archive to A: from the main menu: F10, Enter; the disk prompt; done.
    EXPECT_EQ(run({keys::F10, keys::ENTER, ANY_KEY}), 0) << screen_dump();
    EXPECT_EQ(read_file(root / "A/ARCHIWUM.A01"), ARCHIVE_EXAMPLE);
    EXPECT_EQ(read_file(root / "C/dorpak.cfg").size(), 48u);
    EXPECT_EQ(read_file(root / "C/dorpak.cfg")[0], 'A');

    // Verify: nothing is written, and the run ends with the confirmation.
    fs::remove_all(root / "C/DANE");
    fresh();
    bool confirmed = false;
    at_key = [&] {
        // "Archiwum zapisane prawidłowo"
        if (screen_text(26, 11, 28) == std::string("Archiwum zapisane prawid\x88owo"))
            confirmed = true;
    };
    EXPECT_EQ(run({keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER, ANY_KEY, ANY_KEY}),
              0)
        << screen_dump();
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(file_exists(root / "C/DANE"));

    // Restore: C:\DANE is made, the file gets its contents, time and attribute.
    fresh();
    at_key = nullptr;
    EXPECT_EQ(run({keys::DOWN, keys::SPACE, keys::F10, keys::ENTER, ANY_KEY}), 0) << screen_dump();
    EXPECT_EQ(read_file(root / "C/DANE/A.DAT"), "ABC");
    EXPECT_EQ(mtime_of(root / "C/DANE/A.DAT"), example_time());
    EXPECT_FALSE(is_read_only(root / "C/DANE/A.DAT"));
}

namespace {

// A tree of files of several kinds, archived across several small floppies
// that the test swaps like a user.
struct TreeFile {
    std::string host; // below C/
    std::string contents;
    bool read_only;
};

} // namespace

TEST_F(Machine, TreeAcrossSeveralFloppiesRestoresByteForByteWithTimesAndAttributes) {
    std::vector<TreeFile> files = {
        {"FK/DANE/KONTA.DBF", table_like(70000, 1), false},
        {"FK/DANE/PUSTY.DAT", "", false},
        {"FK/DANE/STALE.DAT", random_bytes(30000, 2), true},
        {"FK/ROK1996/BILANS.TXT", table_like(50000, 3), false},
        {"FK/ROK1996/ZERA.DAT", std::string(40000, '\0'), false},
        {"FK/KONFIG.CFG", "[konfiguracja]\r\n", false},
    };
    time_t when = example_time();
    for (size_t i = 0; i < files.size(); ++i) {
        write_file(root / ("C/" + files[i].host), files[i].contents);
        set_mtime(root / ("C/" + files[i].host), when + time_t(i) * 3600 * 24 + 2 * time_t(i));
        if (files[i].read_only) chmod((root / ("C/" + files[i].host)).c_str(), 0444);
    }
    // KONFIG.CFG is listed twice: it is archived twice.
    write_file(
        root / "C/dorpak.ini",
        "; kopia danych\r\nC:\\FK\\DANE\\*.*\r\nC:\\FK\\ROK1996\\*.*\r\nC:\\FK\\KONFIG.CFG\r\n"
        "C:\\FK\\NIEMA.DAT\r\nc:\\fk\\konfig.cfg\r\n");

    // Archive to A: with a capacity that needs several disks (20000 bytes); at each disk
    // prompt the finished volumes go to the shelf, as a user swaps disks.
    fresh(20000);
    make_dirs(root / "shelf");
    int prompts = 0;
    at_key = [&] {
        if (prompted_disk() == 0) return;
        ++prompts;
        for (auto& entry : fs::directory_iterator(root / "A"))
            fs::rename(entry.path(), fs::path(root / "shelf") / entry.path().filename());
    };
    console->push_keys({keys::F10, keys::ENTER});
    for (int i = 0; i < 20; ++i)
        console->push_key(ANY_KEY);
    EXPECT_EQ(run_program({"C:\\DORPAK.EXE"}), 0) << screen_dump();
    for (auto& entry : fs::directory_iterator(root / "A"))
        fs::rename(entry.path(), fs::path(root / "shelf") / entry.path().filename());
    EXPECT_GE(prompts, 3);
    std::map<int, std::string> volumes;
    for (auto& entry : fs::directory_iterator(root / "shelf")) {
        std::string name = entry.path().filename().string();
        ASSERT_EQ(name.substr(0, 10), "ARCHIWUM.A");
        volumes[std::stoi(name.substr(10))] = read_file(entry.path().string());
    }
    ASSERT_EQ(int(volumes.size()), prompts);
    for (auto& [number, bytes] : volumes) {
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(uint8_t(bytes[0]), number == prompts ? 1 : 0) << "volume " << number;
        if (number < prompts) {
            // A full volume is as long as its disk had free: 20000 rounded down to 512.
            EXPECT_EQ(bytes.size(), 19968u) << "volume " << number;
        }
    }

    // Restore into an emptied tree, the volumes put back one at a time.
    fs::permissions(root / "C/FK/DANE/STALE.DAT", fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(root / "C/FK");
    make_dirs(root / "C/FK"); // only the last level of a directory is made
    fresh(20000);
    at_key = [&] {
        int disk = prompted_disk();
        if (disk == 0) return;
        for (auto& entry : fs::directory_iterator(root / "A"))
            fs::remove(entry.path());
        char name[16];
        std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", disk);
        fs::copy_file(fs::path(root / "shelf") / name, fs::path(root / "A") / name);
    };
    console->push_keys({keys::DOWN, keys::SPACE, keys::F10, keys::ENTER});
    for (int i = 0; i < 20; ++i)
        console->push_key(ANY_KEY);
    EXPECT_EQ(run_program({"C:\\DORPAK.EXE"}), 0) << screen_dump();
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = root / ("C/" + files[i].host);
        ASSERT_TRUE(file_exists(path)) << files[i].host;
        EXPECT_EQ(read_file(path), files[i].contents) << files[i].host;
        EXPECT_EQ(mtime_of(path), when + time_t(i) * 3600 * 24 + 2 * time_t(i)) << files[i].host;
        EXPECT_EQ(is_read_only(path), files[i].read_only) << files[i].host;
    }
}

TEST_F(Machine, DamagedArchivesStopWithTheRightMessage) {
    struct Case {
        const char* name;
        size_t offset;    // byte of ARCHIWUM.A01 to change
        uint8_t xor_mask; // 0: set to `value`
        uint8_t value;
        const char* message; // first line of the dialog that ends the run
        int message_column;
    };
    const Case cases[] = {
        {"header bit", 20, 0x01, 0, "Archiwum jest uszkodzone !", 27},
        {"path bit", 8, 0x40, 0, "Archiwum jest uszkodzone !", 27},
        {"data bit (trailing check)", 32, 0x10, 0, "Archiwum jest uszkodzone !", 27},
        {"size (length check)", 25, 0x01, 0, "Archiwum jest uszkodzone !", 27},
        {"method 1", 29, 0, 1, "Nieznana metoda archiwizacji !", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = ARCHIVE_EXAMPLE;
        if (c.xor_mask)
            archive[c.offset] = char(uint8_t(archive[c.offset]) ^ c.xor_mask);
        else
            archive[c.offset] = char(c.value);
        // Keep the header check consistent where the case is about later checks.
        if (std::string(c.name) == "size (length check)" || std::string(c.name) == "method 1") {
            uint8_t check = 0;
            for (size_t i = 6; i < 30; ++i)
                check ^= uint8_t(archive[i]);
            archive[30] = char(check);
        }
        write_file(root / "A/ARCHIWUM.A01", archive);
        fresh();
        std::string seen;
        at_key = [&] {
            std::string line = screen_text(c.message_column, 11, int(std::strlen(c.message)));
            if (line == c.message) seen = line;
        };
        EXPECT_EQ(
            run({keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER, ANY_KEY, ANY_KEY}), 0)
            << screen_dump();
        EXPECT_EQ(seen, c.message);
    }
}

TEST_F(Machine, RestoreNeverWritesOutsideTheMappedDrive) {
    make_dirs(root / "outside");
    make_dirs(root / "C/DANE");
    fs::create_directory_symlink(root / "outside", root / "C/LINK");
    write_file(root / "A/ARCHIWUM.A01",
               archive_of_abc_records({"C:\\..\\..\\OUT1.DAT", "C:\\DANE\\..\\..\\..\\OUT2.DAT",
                                       "..\\..\\OUT3.DAT", "C:\\LINK\\OUT4.DAT", "Q:\\OUT5.DAT",
                                       "C:\\KEPT.DAT"}));
    int skipped = 0;
    at_key = [&] {
        // "Nie można utworzyć pliku" on the passed-over dialog.
        if (screen_text(14, 10, 52).find("utworzy\x86 pliku") != std::string::npos) ++skipped;
    };
    console->push_keys({keys::DOWN, keys::SPACE, keys::F10, keys::ENTER});
    for (int i = 0; i < 10; ++i)
        console->push_key(ANY_KEY);
    EXPECT_EQ(run_program({"C:\\DORPAK.EXE"}), 0) << screen_dump();

    // Climbing above the root stays at the root, as in DOS.
    EXPECT_EQ(read_file(root / "C/OUT1.DAT"), "ABC");
    EXPECT_EQ(read_file(root / "C/OUT2.DAT"), "ABC");
    EXPECT_EQ(read_file(root / "C/OUT3.DAT"), "ABC");
    EXPECT_EQ(read_file(root / "C/KEPT.DAT"), "ABC");
    // Nothing went through the link or to an unmapped drive; both were
    // passed over with a message, and the restore went on.
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(skipped, 2);
    for (auto& entry : fs::recursive_directory_iterator(root.path())) {
        std::string p = entry.path().string();
        if (p.find("/C/") == std::string::npos && p.find("/A/") == std::string::npos &&
            p.find("/outside") == std::string::npos && p != root / "C" && p != root / "A")
            ADD_FAILURE() << "written outside the drives: " << p;
    }
}
