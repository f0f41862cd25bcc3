// Whole runs through the menu: cancel, the menu chosen by the argument,
// the display set-up as the menu shows it, and runs that reach an operation.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/program.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "settings/settings.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::vector<std::string> commands_run;
int record_command(const char* command_line) {
    commands_run.push_back(command_line);
    return 0;
}

// What the screen showed each time the program waited for a key.
struct Snapshot {
    std::vector<uint16_t> cells;
    std::vector<std::string> commands; // driver commands run so far
    std::string text(int column, int row, int count) const {
        std::string s;
        for (int i = 0; i < count; ++i)
            s.push_back(char(cells[row * 80 + column + i] & 0xFF));
        return s;
    }
    uint8_t attr(int column, int row) const { return uint8_t(cells[row * 80 + column] >> 8); }
    bool rows_contain(int first, int last, const std::string& needle) const {
        for (int row = first; row <= last; ++row)
            if (text(0, row, 80).find(needle) != std::string::npos) return true;
        return false;
    }
};
std::vector<Snapshot> snapshots;
// Keys given only when the program waits with an empty keyboard and the
// dialog rows show `answer_text`: a key pushed in advance could be taken
// by the abort poll of a running operation instead.
std::string answer_text;
uint16_t answer_key = 0;
void take_snapshot(bios::MemoryConsole& console, void*) {
    snapshots.push_back(
        {std::vector<uint16_t>(bios::video_memory, bios::video_memory + 80 * 25), commands_run});
    if (console.keys.empty() && !answer_text.empty() &&
        snapshots.back().rows_contain(8, 14, answer_text)) {
        console.push_key(answer_key);
        answer_text.clear();
    }
}

std::string padded(const std::string& s) {
    return s + std::string(48 - s.size(), '\0');
}
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

const std::string PROGRAM = "C:\\FK\\DORPAK.EXE";
const std::string COLOUR_PLAIN = bytes({1, 0, 0, 0});
const std::string COLOUR_POLISH = bytes({1, 0, 1, 0});

class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        start();
        testing_support::test_frontend().on_command = record_command;
    }
    void TearDown() override { testing_support::test_frontend().on_command = nullptr; }

    // C:\FK holds the program; A: is a 1.44 MB floppy; C: is current.
    void start() {
        console = &fresh_program();
        make_dirs(root / "C/FK");
        make_dirs(root / "A");
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        ASSERT_TRUE(dos::map_drive('A', (root / "A").c_str(), 1474560));
        dos::select_drive(2);
        commands_run.clear();
        snapshots.clear();
        answer_text.clear();
        console->before_key = take_snapshot;
    }

    // Runs the program; when it waits for more keys than the test gave,
    // the failure shows the screen it was waiting at.
    int run(const std::vector<std::string>& arguments) {
        try {
            return run_program(arguments);
        } catch (const bios::KeyboardExhausted&) {
            std::string screen;
            if (!snapshots.empty())
                for (int row = 0; row < 25; ++row)
                    screen += snapshots.back().text(0, row, 80) + "\n";
            ADD_FAILURE() << "the program waited for another key at:\n" << screen;
            return -1;
        }
    }

    std::string host(const std::string& relative) { return root / relative; }
    void install(const std::string& inst) { write_file(host("C/FK/INST.DTA"), inst); }

    bool screen_blank() {
        for (uint16_t cell : bios::video_memory)
            if (cell != 0x0720) return false;
        return true;
    }

    TempDir root;
    bios::MemoryConsole* console = nullptr;
};

// The status line of both menus, with the letter of "Wybór" as drawn.
std::string status_line(char o_letter) {
    std::string s = bytes({0x18, 0x2C, 0x19, 0xB3, 0x1A, 0x2C, 0x1B, 0xB3});
    s += "F10:Wykonaj\xB3"
         "ESC:Zaniechaj\xB3";
    s += bytes({0x11, 0xD9});
    s += ":Wyb";
    s += o_letter;
    s += "r\xB3";
    return s;
}

// ---------------------------------------------------------------- cancel

TEST_F(RunTest, CancelRewritesTheSettingsAsLoadedAndEnds) {
    const std::string sixty = padded("AC:\\DANE\\") + "dalsze bajty";
    struct Case {
        const char* name;
        std::optional<std::string> cfg;
        std::string written;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::string(48, '\0')},
        {"valid", padded("AC:\\DANE\\"), padded("AC:\\DANE\\")},
        {"47 bytes", padded("A").substr(0, 47), padded("A")},
        {"60 bytes", sixty, sixty.substr(0, 48)},
        {"lower-case a", padded("a"), padded("a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        install(COLOUR_PLAIN);
        if (c.cfg) write_file(host("C/FK/dorpak.cfg"), *c.cfg);
        console->push_keys({keys::ESC, keys::ENTER});

        EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
        EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")), c.written);
        EXPECT_TRUE(screen_blank());
        EXPECT_EQ(dos::critical_handler(), nullptr); // no operation phase
        EXPECT_TRUE(commands_run.empty());
        EXPECT_TRUE(console->keys.empty());
        EXPECT_FALSE(file_exists(host("A/ARCHIWUM.A01")));
    }
}

// ---------------------------------------------------------------- which menu

TEST_F(RunTest, ArgumentChoosesTheMenu) {
    struct Case {
        std::vector<std::string> arguments;
        bool target_menu;
    };
    const Case cases[] = {
        {{PROGRAM, "A"}, true}, {{PROGRAM, "a"}, true},  {{PROGRAM, "Abc"}, true},
        {{PROGRAM}, false},     {{PROGRAM, "B"}, false}, {{PROGRAM, "W"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
        start();
        install(COLOUR_PLAIN);
        console->push_keys({keys::ESC, keys::ENTER});
        EXPECT_EQ(run(c.arguments), platform::EXIT_ORDERLY);
        ASSERT_FALSE(snapshots.empty());
        const Snapshot& menu = snapshots.front();
        if (c.target_menu) {
            EXPECT_EQ(menu.text(17, 6, 22), " Gdzie archiwizowac ? ");
            EXPECT_EQ(menu.text(29, 8, 22), " (\x07)  Stacja  A:      ");
        } else {
            EXPECT_EQ(menu.text(12, 6, 16), " Co mam robic ? ");
            EXPECT_EQ(menu.text(14, 9, 22), " ( )  Dearchiwizacja  ");
        }
        EXPECT_EQ(menu.text(1, 0, 12), " DORPAK 3.1 ");
    }
}

// ---------------------------------------------------------------- display set-up

TEST_F(RunTest, MissingInstallFileGivesMonochromeAndPlainLetters) {
    console->push_keys({bios::ascii_key_word('K'), keys::ESC, keys::ENTER});
    EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
    ASSERT_EQ(snapshots.size(), 3u);
    const Snapshot& warning = snapshots[0];
    EXPECT_EQ(warning.text(0, 0, 51), "UWAGA: Kwotownik zostal zainstalowany niepoprawnie.");
    const Snapshot& menu = snapshots[1];
    EXPECT_EQ(menu.text(0, 24, 43), status_line('o'));
    EXPECT_EQ(menu.attr(10, 6), 0x07); // frame in MONO_SCHEME
    EXPECT_EQ(menu.attr(14, 8), 0x70); // highlighted first item
    EXPECT_TRUE(commands_run.empty());
    EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")).size(), 48u);
}

TEST_F(RunTest, PolishLettersStartAndRemoveTheDriver) {
    install(COLOUR_POLISH);
    console->push_keys({keys::ESC, keys::ENTER});
    EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
    ASSERT_FALSE(snapshots.empty());
    const Snapshot& menu = snapshots.front();
    EXPECT_EQ(menu.text(0, 24, 43), status_line('\xA2'));
    EXPECT_EQ(menu.attr(10, 6), 0x17); // frame in COLOUR_SCHEME
    EXPECT_EQ(menu.commands, std::vector<std::string>{"FENWOL /G/C"});
    EXPECT_EQ(commands_run, (std::vector<std::string>{"FENWOL /G/C", "FENWOL /U/C"}));
}

TEST_F(RunTest, ResidentDriverIsLeftAlone) {
    static const uint8_t signature[] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '1'};
    bios::set_multiplex_handler([](uint8_t id) {
        return id == 0xC0 ? bios::MultiplexAnswer{0xFF, signature}
                          : bios::MultiplexAnswer{0, nullptr};
    });
    install(COLOUR_POLISH);
    console->push_keys({keys::ESC, keys::ENTER});
    EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.front().text(0, 24, 43), status_line('\xA2'));
    EXPECT_TRUE(commands_run.empty());
}

// ---------------------------------------------------------------- runs that reach an operation

TEST_F(RunTest, SavedFloppyTheMachineLacksBecomesOtherDiskAndIsSavedSo) {
    // One floppy drive; the settings name B:. Nothing is listed, so the
    // archive ends at "no data" right after the operation has started.
    bios::set_equipment_word_override(0x0001);
    install(COLOUR_PLAIN);
    write_file(host("C/FK/dorpak.cfg"), padded("BC:\\KOPIA\\"));
    console->push_keys({keys::F10, keys::ENTER, bios::ascii_key_word('x')});

    EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
    ASSERT_GE(snapshots.size(), 3u);
    const Snapshot& menu = snapshots.front();
    EXPECT_EQ(menu.text(46, 10, 1), "\x07"); // the mark stands on "Inny dysk"
    EXPECT_EQ(menu.text(46, 8, 1), " ");
    EXPECT_EQ(menu.text(46, 9, 1), " ");
    EXPECT_TRUE(snapshots.back().rows_contain(8, 14, "Nie znaleziono danych"));
    EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")), padded("-C:\\KOPIA\\"));
    EXPECT_STREQ(g_state.archive_dir, "-:\\");
    // The disk errors of the operation go to the frontend.
    ASSERT_NE(dos::critical_handler(), nullptr);
    uint16_t asked = 0;
    test_frontend().on_critical = [&](uint16_t dos_error, uint16_t) -> uint16_t {
        asked = dos_error;
        return 2;
    };
    EXPECT_EQ(dos::critical_handler()(dos::ERR_NOT_READY, 0), 2);
    EXPECT_EQ(asked, dos::ERR_NOT_READY);
}

TEST_F(RunTest, ArchiveThenVerifyFromTheFloppy) {
    bios::set_equipment_word_override(0x0001);
    install(COLOUR_PLAIN);
    write_file(host("C/FK/dorpak.ini"), "; dane\r\nC:\\FK\\DANE\\*.TXT\r\n");
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "Wiersz " + std::to_string(i) + " zestawienia obrotow\r\n";
    write_file(host("C/FK/DANE/OBROTY.TXT"), text);

    // Archive from the target menu: Enter at once runs it to A:; the disk
    // prompt takes any key.
    console->push_keys({keys::ENTER, bios::ascii_key_word('x')});
    EXPECT_EQ(run({PROGRAM, "A"}), platform::EXIT_ORDERLY);
    EXPECT_TRUE(screen_blank()); // no closing message after an archive
    EXPECT_TRUE(file_exists(host("A/ARCHIWUM.A01")));
    EXPECT_EQ(read_file(host("C/FK/dorpak.cfg")), padded("A"));
    EXPECT_STREQ(g_state.archive_dir, "A:\\");
    EXPECT_EQ(g_state.operation_code, 'A');

    // Verify: Down, Down, Space chooses "Weryfikacja"; F10, Enter runs it.
    start();
    install(COLOUR_PLAIN);
    bios::set_equipment_word_override(0x0001);
    console->push_keys(
        {keys::DOWN, keys::DOWN, keys::SPACE, keys::F10, keys::ENTER, bios::ascii_key_word('x')});
    answer_text = "Archiwum zapisane prawidlowo";
    answer_key = bios::ascii_key_word('y');
    EXPECT_EQ(run({PROGRAM}), platform::EXIT_ORDERLY);
    EXPECT_EQ(g_state.operation_code, 'W');
    EXPECT_EQ(g_state.target_drive, 'A'); // from the saved settings
    ASSERT_FALSE(snapshots.empty());
    EXPECT_TRUE(answer_text.empty()); // the message was shown and answered
    EXPECT_TRUE(snapshots.back().rows_contain(8, 14, "Archiwum zapisane prawidlowo"));
    EXPECT_TRUE(screen_blank());
    EXPECT_TRUE(console->keys.empty());
    EXPECT_EQ(read_file(host("C/FK/DANE/OBROTY.TXT")), text);
}

} // namespace
