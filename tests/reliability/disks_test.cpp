// Whole runs of the program, in-process through its menus, on floppy
// disks that are real small file systems (tmpfs of 1,474,560 bytes) with
// their real free space: disks swapped at every prompt, a disk
// write-protected or taken out in the middle of a volume, a disk filled by
// someone else after its free space was measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace reliability;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t ANY_KEY = 0x1C0D; // Enter: code 0x0D at a key prompt, "< Kontynuuj >" at buttons

// What the program shows while it waits for a key.
enum class Shown { DiskPrompt, WriteProtected, NotReady, NoSpace, ArchiveOk, Other };

struct Screen {
    Shown what;
    int disk; // for DiskPrompt
};

Screen what_is_shown() {
    // The texts and places of the dialogs for drive A:.
    if (screen_shows(26, 11, cp852("Włóż dysk nr "))) {
        int disk = std::atoi(screen_text(39, 11, 3).c_str());
        if (screen_shows(39 + (disk >= 10 ? 2 : 1), 11, " do stacji A:"))
            return {Shown::DiskPrompt, disk};
    }
    if (screen_shows(23, 11, "Dysk A: zabezpieczony przed zapisem"))
        return {Shown::WriteProtected, 0};
    if (screen_shows(28, 11, cp852("Napęd A: nie jest gotowy"))) return {Shown::NotReady, 0};
    if (screen_shows(27, 11, "Brak miejsca na dysku A: !")) return {Shown::NoSpace, 0};
    if (screen_shows(26, 11, cp852("Archiwum zapisane prawidłowo"))) return {Shown::ArchiveOk, 0};
    return {Shown::Other, 0};
}

std::string volume_name(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", n % 100);
    return name;
}

class RealFloppies : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        drive = std::make_unique<FloppyDrive>(base.path());
        std::string why;
        if (!drive->usable(&why)) GTEST_SKIP() << why;
        c_dir = base / "C";
        make_dirs(c_dir);
        // Colour screens and Polish letters, so that the dialogs show their Polish texts.
        write_file(c_dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
    }

    void TearDown() override {
        dos::set_write_hook(nullptr, nullptr);
        drive.reset();
    }

    void fresh() {
        console = &fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c_dir.c_str()));
        ASSERT_TRUE(dos::map_drive('A', drive->root().c_str())); // real free space
        console->before_key = &RealFloppies::before_key;
        console->before_key_context = this;
        writes = 0;
        dos::set_write_hook(&RealFloppies::write_hook, this);
    }

    // Answers what the program shows whenever it waits for a key that the
    // script has not given.
    static void before_key(bios::MemoryConsole& c, void* context) {
        auto* self = static_cast<RealFloppies*>(context);
        if (!c.keys.empty()) return;
        Screen s = what_is_shown();
        if (s.what == Shown::Other || !self->answer)
            throw std::runtime_error("unexpected screen:\n" + screen_dump());
        c.push_key(self->answer(s));
    }

    static void write_hook(void* context) {
        auto* self = static_cast<RealFloppies*>(context);
        ++self->writes;
        if (self->at_write) self->at_write(self->writes);
    }

    int run(std::initializer_list<uint16_t> keys) {
        console->push_keys(keys);
        return run_program({"C:\\DORPAK.EXE"});
    }
    int archive() { return run({keys::F10, keys::ENTER}); }
    int restore() { return run({keys::DOWN, keys::SPACE, keys::F10, keys::ENTER}); }
    int verify() { return run({keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER}); }

    void list_files(const std::vector<SourceFile>& files) {
        std::string list = "; dane\r\n";
        for (const SourceFile& f : files) {
            std::string dos = "C:\\" + f.path;
            for (char& ch : dos)
                if (ch == '/') ch = '\\';
            list += dos + "\r\n";
        }
        write_file(c_dir + "/dorpak.ini", list);
    }

    // A new disk for each volume prompt of an archive: the one in the
    // drive is taken out first.
    uint16_t new_disk_for(const Screen& s) {
        drive->take_out();
        int disk = drive->new_disk();
        drive->insert(disk);
        disk_of_volume[s.disk] = disk;
        return ANY_KEY;
    }

    // Verifies and then restores the archive whose volumes lie on the
    // disks of disk_of_volume, and compares the restored files.
    void verify_and_restore(const std::vector<SourceFile>& files) {
        int verified = 0;
        auto put_back = [&](const Screen& s) -> uint16_t {
            if (s.what == Shown::ArchiveOk) {
                ++verified;
                return ANY_KEY;
            }
            if (s.what != Shown::DiskPrompt || !disk_of_volume.count(s.disk))
                throw std::runtime_error("unexpected screen:\n" + screen_dump());
            drive->take_out();
            drive->insert(disk_of_volume[s.disk]);
            return ANY_KEY;
        };
        fresh();
        answer = put_back;
        EXPECT_EQ(verify(), 0) << screen_dump();
        EXPECT_EQ(verified, 1);

        remove_tree(c_dir, files);
        fresh();
        answer = put_back;
        EXPECT_EQ(restore(), 0) << screen_dump();
        EXPECT_EQ(compare_tree(c_dir, files), "");
    }

    // The volume file on the disk that took volume n.
    std::string volume_on_disk(int n) {
        return drive->medium(disk_of_volume.at(n)) + "/" + volume_name(n);
    }

    TempDir base;
    std::string c_dir;
    std::unique_ptr<FloppyDrive> drive;
    bios::MemoryConsole* console = nullptr;
    std::function<uint16_t(const Screen&)> answer;
    std::function<void(int)> at_write; // called with the number of the write
    int writes = 0;
    std::map<int, int> disk_of_volume;
};

std::vector<SourceFile> accounting_tree(size_t random_size) {
    return {
        {"FK/DANE/KONTA.DBF", table_like(900000, 1), false, sample_time(1)},
        {"FK/DANE/PUSTY.DAT", "", false, sample_time(2)},
        {"FK/DANE/STALE.DAT", random_bytes(random_size, 2), true, sample_time(3)},
        {"FK/DANE/ZERA.DAT", std::string(300000, '\0'), false, sample_time(4)},
        {"FK/KONFIG.CFG", "[konfiguracja]\r\n", false, sample_time(5)},
    };
}

} // namespace

TEST_F(RealFloppies, ArchiveFillsEachDiskToItsFreeSpaceThenVerifiesAndRestores) {
    // More than two disks' worth once compressed: the random file hardly
    // shrinks.
    std::vector<SourceFile> files = accounting_tree(2900000);
    write_tree(c_dir, files);
    list_files(files);
    int blank = drive->new_disk();
    const uint64_t free_on_blank = FloppyDrive::free_bytes(drive->medium(blank));
    ASSERT_EQ(free_on_blank, FloppyDrive::CAPACITY);

    fresh();
    answer = [&](const Screen& s) {
        if (s.what != Shown::DiskPrompt) throw std::runtime_error("unexpected:\n" + screen_dump());
        return new_disk_for(s);
    };
    ASSERT_EQ(archive(), 0) << screen_dump();
    drive->take_out();

    const int volumes = int(disk_of_volume.size());
    ASSERT_GE(volumes, 3);
    for (int n = 1; n <= volumes; ++n) {
        SCOPED_TRACE("volume " + std::to_string(n));
        // Every disk holds its volume and nothing else.
        int entries = 0;
        for (auto& e : fs::directory_iterator(drive->medium(disk_of_volume[n]))) {
            EXPECT_EQ(e.path().filename().string(), volume_name(n));
            ++entries;
        }
        EXPECT_EQ(entries, 1);
        std::string bytes = read_whole(volume_on_disk(n));
        ASSERT_FALSE(bytes.empty());
        if (n < volumes) {
            // A full volume is exactly as long as its blank disk had free.
            EXPECT_EQ(uint8_t(bytes[0]), 0);
            EXPECT_EQ(bytes.size(), free_on_blank);
        } else {
            EXPECT_EQ(uint8_t(bytes[0]), 1);
            EXPECT_LE(bytes.size(), free_on_blank);
        }
    }

    verify_and_restore(files);
}

TEST_F(RealFloppies, WriteProtectedInTheMiddleOfAVolumeAsksAndGoesOnWhenUnprotected) {
    std::vector<SourceFile> files = accounting_tree(400000);
    write_tree(c_dir, files);
    list_files(files);

    fresh();
    int protected_at = 0;
    int dialogs = 0;
    // The kernel refuses to make a file system read-only while a file on
    // it is open for writing, so the disk is taken out, write-protected
    // and put back between two writes of the volume, as with a floppy's
    // tab: the write that follows finds the protection.
    at_write = [&](int n) {
        if (n != 5 || drive->in_drive() == 0) return;
        protected_at = n;
        int disk = drive->in_drive();
        drive->take_out();
        drive->insert(disk);
        drive->write_protect(true);
    };
    answer = [&](const Screen& s) -> uint16_t {
        if (s.what == Shown::DiskPrompt) return new_disk_for(s);
        if (s.what != Shown::WriteProtected)
            throw std::runtime_error("unexpected:\n" + screen_dump());
        ++dialogs;
        // "< Kontynuuj >" again first while still protected: the dialog returns.
        if (dialogs >= 2) drive->write_protect(false);
        return ANY_KEY;
    };
    ASSERT_EQ(archive(), 0) << screen_dump();
    EXPECT_EQ(protected_at, 5);
    EXPECT_EQ(dialogs, 2);
    ASSERT_EQ(disk_of_volume.size(), 1u);
    EXPECT_EQ(uint8_t(read_whole(volume_on_disk(1))[0]), 1);

    at_write = nullptr;
    verify_and_restore(files);
}

TEST_F(RealFloppies, DiskTakenOutInTheMiddleOfAVolumeIsNotReadyUntilItIsBack) {
    struct Case {
        const char* name;
        bool blank_disk_first; // the user first puts in another disk
    };
    const Case cases[] = {
        {"the same disk comes back", false},
        {"a blank disk first, then the right one", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<SourceFile> files = accounting_tree(400000);
        write_tree(c_dir, files);
        list_files(files);
        disk_of_volume.clear();

        fresh();
        int taken_out = 0;
        at_write = [&](int n) {
            if (n == 6 && drive->in_drive() > 0) {
                taken_out = drive->in_drive();
                drive->take_out();
            }
        };
        int dialogs = 0;
        answer = [&](const Screen& s) -> uint16_t {
            if (s.what == Shown::DiskPrompt) return new_disk_for(s);
            if (s.what != Shown::NotReady)
                throw std::runtime_error("unexpected:\n" + screen_dump());
            ++dialogs;
            drive->take_out();
            if (k.blank_disk_first && dialogs == 1)
                drive->insert(drive->new_disk());
            else
                drive->insert(taken_out);
            return ANY_KEY;
        };
        ASSERT_EQ(archive(), 0) << screen_dump();
        EXPECT_NE(taken_out, 0);
        EXPECT_EQ(dialogs, k.blank_disk_first ? 2 : 1);
        ASSERT_EQ(disk_of_volume.size(), 1u);
        at_write = nullptr;
        verify_and_restore(files);
        drive->take_out();
    }
}

TEST_F(RealFloppies, DiskThatCannotComeBackIsReportedNotLostSilently) {
    // A disk mounted straight onto the drive and taken out: only the file
    // the program holds open keeps it alive, and once that is closed what
    // was written on it is gone. The program must not carry on as if the
    // volume were safe.
    std::vector<SourceFile> files = accounting_tree(400000);
    write_tree(c_dir, files);
    list_files(files);

    fresh();
    bool taken_out = false;
    at_write = [&](int n) {
        if (n == 6 && drive->in_drive() == -1) {
            drive->take_out();
            taken_out = true;
        }
    };
    int prompts = 0, dialogs = 0;
    answer = [&](const Screen& s) -> uint16_t {
        if (s.what == Shown::DiskPrompt && ++prompts == 1) {
            drive->insert_loose_disk();
            return ANY_KEY;
        }
        if (s.what != Shown::NotReady) throw std::runtime_error("unexpected:\n" + screen_dump());
        ++dialogs;
        if (dialogs == 1) {
            drive->insert(drive->new_disk()); // another disk is no help
            return ANY_KEY;
        }
        console->push_key(keys::ESC); // to "< Przerwij >"
        return keys::ENTER;
    };
    EXPECT_EQ(archive(), platform::EXIT_CRITICAL_ABORT) << screen_dump();
    EXPECT_TRUE(taken_out);
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(prompts, 1);
}

TEST_F(RealFloppies, DiskFilledFromOutsideClosesTheVolumeEarlyAndLosesNoByte) {
    std::vector<SourceFile> files = accounting_tree(1000000);
    write_tree(c_dir, files);
    list_files(files);

    fresh();
    const size_t filler = 700000;
    at_write = [&](int n) {
        // After volume 1 was created on its measured free space.
        if (n == 1) write_file(drive->root() + "/INNY.DAT", std::string(filler, 'x'));
    };
    answer = [&](const Screen& s) {
        if (s.what != Shown::DiskPrompt) throw std::runtime_error("unexpected:\n" + screen_dump());
        return new_disk_for(s);
    };
    ASSERT_EQ(archive(), 0) << screen_dump();
    ASSERT_GE(disk_of_volume.size(), 2u);
    std::string first = read_whole(volume_on_disk(1));
    EXPECT_EQ(uint8_t(first[0]), 0); // closed as full
    EXPECT_LT(first.size(), FloppyDrive::CAPACITY);
    EXPECT_LE(first.size() + filler, FloppyDrive::CAPACITY);
    // The filler stays, nothing else was put on that disk.
    EXPECT_EQ(read_whole(drive->medium(disk_of_volume[1]) + "/INNY.DAT").size(), filler);

    at_write = nullptr;
    verify_and_restore(files);
}
