// A file is replaced only by a record that passed every check: a restore
// over an existing file that meets a damaged record, a missing volume, an
// abort or a full disk leaves that file exactly as it was (and without one,
// leaves nothing of the record under any name), in the interactive
// program's restore and in the command line's pipeline alike. And a
// directory of 20,000 restored files is listed a few times, not per file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/program.h"
#include "operations/operations.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t ESC_KEY = 0x011B;

std::vector<uint16_t> g_messages;

// The dialogs as the program answers them: a volume prompt is taken, and
// every message that ends the program (damage, a missing volume given up,
// an abort confirmed, no room) ends it as the program does.
uint16_t answer(uint16_t code) {
    g_messages.push_back(code);
    if (code == MSG_VOLUME_PROMPT) return 0;
    quit_program();
}

class Replace : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        write_file(root / "C/DANE/A.DAT", table_like(3000, 1));
        write_file(root / "C/DANE/B.DAT", random_bytes(300000, 2));
        write_file(root / "C/DANE/C.DAT", table_like(2000, 3));
        write_file(root / "C/dorpak.ini",
                   "C:\\DANE\\A.DAT\r\nC:\\DANE\\B.DAT\r\nC:\\DANE\\C.DAT\r\n");
        for (const char* f : {"A.DAT", "B.DAT", "C.DAT"})
            sources[f] = read_file(root / ("C/DANE/" + std::string(f)));
        // The archive, by the interactive program's own archive operation,
        // into volumes of 60000 bytes: B.DAT spans several.
        fresh();
        ASSERT_TRUE(dos::map_drive('D', (root / "arch").c_str()));
        make_dirs(root / "arch");
        dos::set_free_space_override('D', 60000);
        g_state.operation_code = 'A';
        g_state.target_drive = '-';
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "D:\\");
        try {
            archive_all();
        } catch (const platform::ProgramTermination&) {
            FAIL() << "the archive did not complete";
        }
        dos::reset_platform();
        volumes = 0;
        while (fs::exists(root / ("arch/ARCHIWUM.A0" + std::to_string(volumes + 1))))
            ++volumes;
        ASSERT_GE(volumes, 3);
        fs::remove_all(root / "C/DANE");
    }

    void fresh() {
        console = &fresh_program();
        g_messages.clear();
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        dos::select_drive(2);
        testing_support::test_frontend().on_message = answer;
    }

    // Restores the archive in `dir` onto C: with the serial restore
    // (workers 0) or the pipeline, `meanwhile` set up just before; the
    // message that ended it, or 0.
    uint16_t restore(const std::string& dir, int workers,
                     const std::function<void()>& meanwhile = nullptr) {
        fresh();
        EXPECT_TRUE(dos::map_drive('D', dir.c_str()));
        g_state.operation_code = 'D';
        g_state.target_drive = '-';
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "D:\\");
        if (meanwhile) meanwhile();
        uint16_t ended = 0;
        try {
            if (workers == 0)
                restore_all();
            else
                restore_all_parallel(workers);
        } catch (const platform::ProgramTermination&) {
            ended = g_messages.empty() ? 0xFFFF : g_messages.back();
        }
        dos::reset_platform();
        return ended;
    }

    TempDir root;
    std::map<std::string, std::string> sources;
    int volumes = 0;
    bios::MemoryConsole* console = nullptr;
};

// Where B.DAT's record begins in the archive's stream, and in which volume.
struct Place {
    int volume;
    size_t offset;
};

Place record_of(const std::string& arch, const std::string& path, size_t past) {
    for (int v = 1;; ++v) {
        std::string name = arch + "/ARCHIWUM.A0" + std::to_string(v);
        if (!fs::exists(name)) return {0, 0};
        std::string bytes = read_file(name);
        size_t at = bytes.find(path + std::string(1, '\0'));
        if (at != std::string::npos && at + past < bytes.size()) return {v, at + past};
    }
}

TEST_F(Replace, AnExistingFileStaysAsItWasUnlessItsRecordPassedEveryCheck) {
    const std::string old_b(340, 'o');
    struct Case {
        const char* what;
        std::function<void(const std::string& arch)> spoil; // a copy of the archive
        std::function<void()> meanwhile;                    // set-up of the run itself
        uint16_t message;
    };
    const Case cases[] = {
        {"a damaged record",
         [](const std::string& arch) {
             Place p = record_of(arch, "C:\\DANE\\B.DAT", 2000);
             ASSERT_NE(p.volume, 0);
             std::string name = arch + "/ARCHIWUM.A0" + std::to_string(p.volume);
             std::string v = read_file(name);
             v[p.offset] ^= 0x21;
             write_file(name, v);
         },
         nullptr, MSG_ARCHIVE_DAMAGED},
        {"a volume missing inside the record",
         [this](const std::string& arch) {
             fs::remove(arch + "/ARCHIWUM.A0" + std::to_string(volumes - 1));
         },
         nullptr, MSG_ARCHIVE_NOT_FOUND},
        {"an abort while it is written", nullptr, [this] { console->push_key(ESC_KEY); },
         MSG_CONFIRM_ABORT},
        {"a full disk while it is written", nullptr, [] { dos::inject_disk_full('C', 150000); },
         MSG_RESTORE_NO_SPACE},
    };
    for (const Case& k : cases) {
        for (bool existing : {true, false}) {
            for (int workers : {0, 3}) {
                SCOPED_TRACE(std::string(k.what) + (existing ? ", over a file" : ", no file") +
                             (workers ? ", the pipeline" : ", the serial restore"));
                fs::remove_all(root / "spoilt");
                fs::copy(root / "arch", root / "spoilt");
                if (k.spoil) k.spoil(root / "spoilt");
                fs::remove_all(root / "C/DANE");
                make_dirs(root / "C/DANE");
                if (existing) {
                    write_file(root / "C/DANE/B.DAT", old_b);
                    struct utimbuf t = {826885800, 826885800};
                    ASSERT_EQ(utime((root / "C/DANE/B.DAT").c_str(), &t), 0);
                }
                const PathState before = state_of(root / "C/DANE/B.DAT");

                const uint16_t ended = restore(root / "spoilt", workers, k.meanwhile);
                EXPECT_EQ(ended, k.message);
                // The file before it is whole; B.DAT as it was (or none);
                // nothing after it, and nothing under another name.
                EXPECT_EQ(read_file(root / "C/DANE/A.DAT"), sources["A.DAT"]);
                EXPECT_EQ(state_of(root / "C/DANE/B.DAT"), before);
                EXPECT_EQ(names_in(root / "C/DANE"), existing
                                                         ? (std::set<std::string>{"A.DAT", "B.DAT"})
                                                         : (std::set<std::string>{"A.DAT"}));
            }
        }
    }
}

TEST_F(Replace, ARecordThatPassesReplacesTheFileWhole) {
    write_file(root / "C/DANE/B.DAT", std::string(340, 'o'));
    ASSERT_EQ(link((root / "C/DANE/B.DAT").c_str(), (root / "C/HARDLINK").c_str()), 0);
    for (int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(restore(root / "arch", workers), 0);
        for (const char* f : {"A.DAT", "B.DAT", "C.DAT"})
            EXPECT_EQ(read_file(root / ("C/DANE/" + std::string(f))), sources[f]) << f;
        EXPECT_EQ(names_in(root / "C/DANE"), (std::set<std::string>{"A.DAT", "B.DAT", "C.DAT"}));
        // The file at the other name of the old one was never written.
        EXPECT_EQ(read_file(root / "C/HARDLINK"), std::string(340, 'o'));
    }
}

TEST_F(Replace, TwentyThousandRecordsIntoOneDirectoryListItAFewTimes) {
    std::vector<std::string> paths;
    for (int i = 0; i < 20000; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "C:\\DANE\\F%05d.DAT", i);
        paths.push_back(path);
    }
    write_file(root / "many/ARCHIWUM.A01", archive_of_abc_records(paths));
    fs::remove_all(root / "C/DANE");
    for (int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        fs::remove_all(root / "C/DANE");
        const uint64_t before = dos::directory_listings();
        EXPECT_EQ(restore(root / "many", workers), 0);
        EXPECT_LE(dos::directory_listings() - before, 10u);
        EXPECT_EQ(names_in(root / "C/DANE").size(), 20000u);
        EXPECT_EQ(read_file(root / "C/DANE/F19999.DAT"), "ABC");
    }
}

} // namespace
