// Start-up of a run up to the display set-up, and the orderly end.
//
// Without INST.DTA the installation warning comes up inside the display
// set-up; answering P there ends the run through quit_program before any
// menu is drawn, so these runs show everything start-up settles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "main/program.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Global because the command hook is a plain function; start() empties it, so each run is judged
// by its own commands.
std::vector<std::string> commands_run;
int record_command(const char* command_line) {
    commands_run.push_back(command_line);
    return 0;
}

// Fills `s` with zero bytes to the 48 bytes of a dorpak.cfg record. `s` must not be longer than
// that, or the unsigned subtraction wraps to a huge length.
std::string padded(const std::string& s) {
    return s + std::string(48 - s.size(), '\0');
}

// Holds the host directories that stand for C: and D: and runs the whole program against them.
// Tests with several cases call start() again for each: it renews the machine but leaves the files
// under `root` as the last run left them.
class StartUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        start();
        testing_support::test_frontend().on_command = record_command;
    }
    // The front end outlives the fixture, so the hook is taken off again for the tests that
    // follow.
    void TearDown() override { testing_support::test_frontend().on_command = nullptr; }

    // A fresh machine: C: and D: mapped, program in C:\FK, D: current.
    void start() {
        console = &fresh_program();
        make_dirs(root / "C/FK");
        make_dirs(root / "D");
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        ASSERT_TRUE(dos::map_drive('D', (root / "D").c_str()));
        dos::select_drive(3);
        commands_run.clear();
    }

    // Runs the program and answers P at the installation warning.
    int run_to_warning(const std::vector<std::string>& arguments) {
        // The key has to be queued before the run, because run_program comes back only after the
        // warning has been answered.
        console->push_key(bios::ascii_key_word('P'));
        return run_program(arguments);
    }

    std::string host(const std::string& relative) { return root / relative; }

    TempDir root;
    bios::MemoryConsole* console = nullptr;
};

const std::string PROGRAM = "C:\\FK\\DORPAK.EXE";

// ---------------------------------------------------------------- floppy drives

struct EquipmentCase {
    uint16_t word;
    char saved; // 0: no dorpak.cfg
    uint8_t a, b;
    char target;
};

TEST_F(StartUpTest, EquipmentWordDecidesDrivesAndTarget) {
    // Bit 0 says that there are floppy drives and bits 6-7 hold their number less one: 0x0041
    // means two, 0x0081 three and 0x00C1 four. More than two still give just A: and B:. A saved
    // target is kept only if its drive exists or it is '-'; with nothing valid saved, A: is taken.
    const EquipmentCase cases[] = {
        // no floppy drive at all: '-' whatever was saved
        {0x0000, 0, 0, 0, '-'},
        {0x0000, 'A', 0, 0, '-'},
        {0x0000, 'B', 0, 0, '-'},
        {0x00C0, 'A', 0, 0, '-'}, // bits 6-7 count only with bit 0
        // one drive: A: only; a saved B becomes '-', never 'A'
        {0x0001, 0, 1, 0, 'A'},
        {0x0001, 'A', 1, 0, 'A'},
        {0x0001, 'B', 1, 0, '-'},
        {0x0001, '-', 1, 0, '-'},
        // two or more drives
        {0x0041, 'B', 1, 1, 'B'},
        {0x0081, 'B', 1, 1, 'B'},
        {0x00C1, 'B', 1, 1, 'B'},
        {0x0041, 0, 1, 1, 'A'},
        {0x0041, '-', 1, 1, '-'},
        // an invalid saved target is not taken
        {0x0041, 'b', 1, 1, 'A'},
    };
    for (const EquipmentCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "word " << std::hex << c.word << " saved " << (c.saved ? c.saved : '0'));
        start();
        bios::set_equipment_word_override(c.word);
        std::string cfg = c.saved ? padded(std::string(1, c.saved)) : "";
        // start() does not empty the directory, so the record written at the end of the case
        // before would otherwise be read as this one's saved target.
        std::remove(host("C/FK/dorpak.cfg").c_str());
        if (c.saved) write_file(host("C/FK/dorpak.cfg"), cfg);

        EXPECT_EQ(run_to_warning({PROGRAM}), platform::EXIT_ORDERLY);
        EXPECT_EQ(g_state.drive_a_present, c.a);
        EXPECT_EQ(g_state.drive_b_present, c.b);
        EXPECT_EQ(g_state.target_drive, c.target);
        // No operation ran: the record goes back exactly as read.
        EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")), c.saved ? cfg : std::string(48, '\0'));
    }
}

// ---------------------------------------------------------------- program directory

TEST_F(StartUpTest, ProgramDirectoryBecomesCurrentBeforeSettingsAreRead) {
    // The two records differ, so the target shows which one was read. The equipment word gives two
    // drives, with which a saved B would be accepted; '-' can therefore come only from the file in
    // C:\FK.
    write_file(host("C/FK/dorpak.cfg"), padded("-C:\\KOPIA\\"));
    write_file(host("D/dorpak.cfg"), padded("B"));
    bios::set_equipment_word_override(0x0041);

    EXPECT_EQ(run_to_warning({PROGRAM}), platform::EXIT_ORDERLY);

    // Both calls ask about C:, but get_current_drive counts from 0 and get_current_directory from
    // 1, hence 2 here and 3 below.
    EXPECT_EQ(dos::get_current_drive(), 2);
    char directory[80] = {};
    ASSERT_TRUE(dos::get_current_directory(3, directory, sizeof directory));
    EXPECT_STREQ(directory, "FK");
    EXPECT_EQ(g_state.config_loaded, 1);
    EXPECT_EQ(g_state.target_drive, '-');
    EXPECT_EQ(read_file(host("D/dorpak.cfg")), padded("B")); // left alone
}

struct DirectoryCase {
    const char* name;
    std::string argument0;
    uint8_t drive;           // current drive afterwards
    const char* c_directory; // current directory of C: afterwards
    std::string cfg_written; // where dorpak.cfg ends up
};

TEST_F(StartUpTest, ArgumentZeroCases) {
    // The program's directory is what stands before the last backslash, so "C:\DORPAK.EXE" leaves
    // "C:" and "DORPAK" leaves nothing, with D: still current. For the missing C:\BRAK the drive
    // changes but the directory does not, and the settings land in the root, where C: stood.
    const DirectoryCase cases[] = {
        {"sub-directory", "C:\\FK\\DORPAK.EXE", 2, "FK", "C/FK/dorpak.cfg"},
        {"lower case", "c:\\fk\\dorpak.exe", 2, "FK", "C/FK/dorpak.cfg"},
        {"root directory gives just C:", "C:\\DORPAK.EXE", 2, "", "C/dorpak.cfg"},
        {"no backslash: nothing changes", "DORPAK", 3, "", "D/dorpak.cfg"},
        {"missing directory: drive still selected", "C:\\BRAK\\DORPAK.EXE", 2, "", "C/dorpak.cfg"},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh; // a clean tree for each case
        console = &fresh_program();
        make_dirs(fresh / "C/FK");
        make_dirs(fresh / "D");
        ASSERT_TRUE(dos::map_drive('C', (fresh / "C").c_str()));
        ASSERT_TRUE(dos::map_drive('D', (fresh / "D").c_str()));
        dos::select_drive(3);

        EXPECT_EQ(run_to_warning({c.argument0}), platform::EXIT_ORDERLY);
        EXPECT_EQ(dos::get_current_drive(), c.drive);
        char directory[80] = {};
        ASSERT_TRUE(dos::get_current_directory(3, directory, sizeof directory));
        EXPECT_STREQ(directory, c.c_directory);
        // There was no file to read, so the record written at the end is 48 zero bytes; its place
        // shows which directory was current.
        EXPECT_EQ(read_file(fresh / c.cfg_written), std::string(48, '\0'));
    }
}

TEST_F(StartUpTest, RootProgramKeepsTheDirectoryOfItsDrive) {
    // "C:" names the current directory of C:, so a run from C:\ while C:
    // stands in \FK reads its settings in \FK.
    dos::select_drive(2);
    // The path names no drive and so applies to the current one, which is why C: is selected for
    // this step. D: is then made current again, so that the run itself has to switch to C:.
    ASSERT_TRUE(dos::change_directory("\\FK"));
    dos::select_drive(3);
    EXPECT_EQ(run_to_warning({"C:\\DORPAK.EXE"}), platform::EXIT_ORDERLY);
    EXPECT_EQ(dos::get_current_drive(), 2);
    EXPECT_TRUE(file_exists(host("C/FK/dorpak.cfg")));
    EXPECT_FALSE(file_exists(host("C/dorpak.cfg")));
}

// ---------------------------------------------------------------- argument 1

TEST_F(StartUpTest, ArgumentBeginningWithAChoosesTheTargetMenu) {
    struct Case {
        std::vector<std::string> arguments;
        uint8_t target_menu;
    };
    // Only the first letter of argument 1 counts, in either case: "archiwum" chooses the menu,
    // while "xA" and an A in second place do not.
    const Case cases[] = {
        {{PROGRAM, "A"}, 1},        {{PROGRAM, "a"}, 1},      {{PROGRAM, "Abc"}, 1},
        {{PROGRAM, "archiwum"}, 1}, {{PROGRAM, "A", "B"}, 1}, {{PROGRAM}, 0},
        {{PROGRAM, "B"}, 0},        {{PROGRAM, "W"}, 0},      {{PROGRAM, ""}, 0},
        {{PROGRAM, "xA"}, 0},       {{PROGRAM, "B", "A"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
        start();
        EXPECT_EQ(run_to_warning(c.arguments), platform::EXIT_ORDERLY);
        EXPECT_EQ(g_state.show_target_menu_first, c.target_menu);
        // The same in every case: the argument chooses the first menu and not the operation.
        EXPECT_EQ(g_state.operation_code, 'A');
    }
}

// ---------------------------------------------------------------- the run as a whole

TEST_F(StartUpTest, StartUpSwitchesVerifyOnAndEndsOrderly) {
    // Switched off first, so that finding it on afterwards can only be the work of the run.
    dos::set_verify_flag(false);
    EXPECT_EQ(run_to_warning({PROGRAM}), platform::EXIT_ORDERLY);
    EXPECT_TRUE(dos::verify_flag()); // stays on after the run
    EXPECT_EQ(console->waits, 1);
    EXPECT_TRUE(commands_run.empty());
    for (int row = 0; row < bios::SCREEN_ROWS; ++row)
        EXPECT_EQ(screen_text(0, row, 80), std::string(80, ' ')) << "row " << row;
    EXPECT_EQ(bios::cursor_column(), 0);
    EXPECT_EQ(bios::cursor_row(), 0);
}

TEST_F(StartUpTest, LetterDriverResidentAtStartIsRemembered) {
    // Static, so that the handler can use it without a capture and the pointer it hands out stays
    // valid after it returns.
    static const uint8_t signature[] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '1'};
    bios::set_multiplex_handler([](uint8_t id) {
        return id == 0xC0 ? bios::MultiplexAnswer{0xFF, signature}
                          : bios::MultiplexAnswer{0, nullptr};
    });
    EXPECT_EQ(run_to_warning({PROGRAM}), platform::EXIT_ORDERLY);
    EXPECT_EQ(g_state.driver_resident, 1);

    // The new machine has no such handler, so the flag has to come back as 0 and not keep the
    // answer of the first run.
    start();
    EXPECT_EQ(run_to_warning({PROGRAM}), platform::EXIT_ORDERLY);
    EXPECT_EQ(g_state.driver_resident, 0);
}

TEST_F(StartUpTest, QuitProgramFlushesOpenFilesAndClearsTheScreen) {
    dos::select_drive(2);
    ASSERT_TRUE(dos::change_directory("\\FK"));
    static uint8_t buffer[64];
    dos::Stream* open_file = dos::create_write("C:\\FK\\OTWARTY.DAT");
    ASSERT_NE(open_file, nullptr);
    dos::set_buffer(open_file, buffer, sizeof buffer);
    // The 8 bytes fit in the 64-byte buffer and can wait there unwritten. Finding them in the file
    // afterwards shows that the end of the program flushed a stream nobody had closed.
    ASSERT_EQ(dos::write_block(open_file, "zapisane", 8), 8u);
    g_state.config.saved_target = 'B';
    // Fills the screen with a letter in another colour, so that the blanks checked below (0x20
    // with attribute 0x07) must have been written by quit_program.
    for (uint16_t& cell : bios::video_memory)
        cell = 0x1741;

    int code = -1;
    // quit_program ends by throwing and not by returning; if it did return, code would stay -1 and
    // the check would fail.
    try {
        quit_program();
    } catch (const platform::ProgramTermination& end) {
        code = end.exit_code;
    }
    EXPECT_EQ(code, platform::EXIT_ORDERLY);
    EXPECT_EQ(read_file(host("C/FK/OTWARTY.DAT")), "zapisane");
    EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")), padded("B"));
    for (uint16_t cell : bios::video_memory)
        ASSERT_EQ(cell, 0x0720);
}

TEST(IsVerify, OnlyTheVerifyOperation) {
    // The comparison minds the case: a small w is not the verify operation.
    const std::pair<char, uint16_t> cases[] = {{'W', 1}, {'A', 0}, {'D', 0}, {'w', 0}};
    for (auto [operation, expected] : cases) {
        g_state.operation_code = operation;
        EXPECT_EQ(is_verify(), expected) << operation;
    }
}

} // namespace
