// Restores of archives made to attack the machine: record paths that climb
// out of their drive, name drives that do not exist, or never end. The
// files must land inside the mapped drives (".." stops at a drive's root,
// as in DOS) and nothing outside them may appear or change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// One record of the three bytes ABC under `path`.
std::string abc_record(const std::string& path) {
    return record_of(Entry{path, "ABC"}).bytes();
}

// Volume 1 of a final archive holding `stream`, with total size `total`.
std::string volume(const std::string& stream, uint32_t total) {
    return volume_header(1, true, total) + stream;
}

struct Ended {
    uint16_t code;
};

std::vector<uint16_t> messages;

uint16_t answer(uint16_t code) {
    messages.push_back(code);
    if (code == MSG_VOLUME_PROMPT || code == MSG_RESTORE_SKIPPED) return 0;
    throw Ended{code};
}

class HostileArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(root / "CANARY.TXT", "canary");
        write_file(root / "SIDE/S.TXT", "canary");
        write_file(root / "N1/CANARY.TXT", "canary");
        make_dirs(c_dir);
        make_dirs(a_dir);
        fresh_program();
        messages.clear();
    }

    // Restores the archive `volume_bytes` from A: onto the current drive C:;
    // the code of the message that ended it, or 0 when it ran to its end.
    uint16_t restore(const std::string& volume_bytes) {
        write_file(a_dir + "/ARCHIWUM.A01", volume_bytes);
        EXPECT_TRUE(dos::map_drive('A', a_dir.c_str()));
        EXPECT_TRUE(dos::map_drive('C', c_dir.c_str()));
        dos::select_drive(2);
        testing_support::test_frontend().on_message = answer;
        g_state.operation_code = 'D';
        g_state.target_drive = '-';
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "A:\\");
        uint16_t ended = 0;
        try {
            restore_all();
        } catch (const Ended& e) {
            ended = e.code;
        } catch (const platform::ProgramTermination&) {
            ended = 0xFFFF;
        }
        dos::reset_platform();
        return ended;
    }

    // Every file below the sandbox, relative to it.
    std::set<std::string> all_files() {
        std::set<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (!e.is_directory()) files.insert(e.path().string().substr(root.path().size() + 1));
        return files;
    }

    void expect_canaries_intact() {
        for (const char* p : {"CANARY.TXT", "SIDE/S.TXT", "N1/CANARY.TXT"})
            EXPECT_EQ(read_file(root / p), "canary") << p;
    }

    TempDir root;
    const std::string c_dir = root / "N1/N2/C";
    const std::string a_dir = root / "N1/N2/A";
};

TEST_F(HostileArchive, ClimbingPathsStayInsideTheirDrive) {
    struct Case {
        const char* path;
        const char* lands; // below the sandbox, or nullptr: passed over
    } cases[] = {
        {"C:\\..\\..\\X", "N1/N2/C/X"},
        {"..\\..\\..\\Y.DAT", "N1/N2/C/Y.DAT"},
        {"\\..\\..\\ROOT.DAT", "N1/N2/C/ROOT.DAT"},
        {"C:\\DANE\\..\\..\\..\\..\\SIDE\\S.TXT", "N1/N2/C/SIDE/S.TXT"},
        {"C:/../../N1/X.TXT", nullptr}, // its directory is not made: no backslash
        {"C:/../../N1.TXT", "N1/N2/C/N1.TXT"},
        {"C:\\.\\..\\Z\\..\\W.DAT", "N1/N2/C/W.DAT"},
        {"A:\\..\\C.DAT", "N1/N2/A/C.DAT"},
        {"Q:\\..\\Q.DAT", nullptr}, // no such drive
    };
    std::string stream;
    for (const Case& k : cases)
        stream += abc_record(k.path);
    EXPECT_EQ(restore(volume(stream, 3 * uint32_t(std::size(cases)))), 0);

    std::set<std::string> expected = {"CANARY.TXT", "SIDE/S.TXT", "N1/CANARY.TXT",
                                      "N1/N2/A/ARCHIWUM.A01"};
    for (const Case& k : cases) {
        if (!k.lands) continue;
        expected.insert(k.lands);
        EXPECT_EQ(read_file(root / k.lands), "ABC") << k.path;
    }
    EXPECT_EQ(all_files(), expected);
    expect_canaries_intact();
    // The records without a place were passed over, the others restored.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), MSG_RESTORE_SKIPPED), 2);
}

TEST_F(HostileArchive, PathsThatDoNotEndAreDamageAndWriteNothing) {
    const std::string endless = "C:\\" + std::string(300, 'A');
    struct Case {
        const char* what;
        std::string stream;
    } cases[] = {
        {"a path of 256 characters", abc_record("C:\\" + std::string(253, 'B'))},
        {"a path that the archive's end cuts off", endless},
        {"a long path after a sound record", abc_record("C:\\OK.DAT") + endless},
    };
    for (const Case& k : cases) {
        fs::remove_all(c_dir);
        make_dirs(c_dir);
        fresh_program();
        messages.clear();
        EXPECT_EQ(restore(volume(k.stream, 3)), MSG_ARCHIVE_DAMAGED) << k.what;
        std::set<std::string> files = all_files();
        files.erase("N1/N2/A/ARCHIWUM.A01");
        files.erase("N1/N2/C/OK.DAT");
        EXPECT_EQ(files, (std::set<std::string>{"CANARY.TXT", "SIDE/S.TXT", "N1/CANARY.TXT"}))
            << k.what;
    }
    expect_canaries_intact();
}

} // namespace
