// The program in a real terminal (tmux): the main menu as the user sees
// it, keys, the way out, and the terminal left as it was found.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/tmux_harness.h"
#include "support/test_support.h"

using namespace testing_support;
using e2e::PaneScreen;

namespace {

namespace fs = std::filesystem;

// Terminal colour of each PC colour (black, blue, green, cyan, red,
// magenta, brown, grey).
constexpr int TERMINAL_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The colour scheme's attributes.
constexpr uint8_t FRAME = 0x17, TEXT = 0x17, HIGHLIGHT = 0x71, TITLE = 0x70;

bool shows_attribute(const PaneScreen& s, int column, int row, int count, uint8_t attribute) {
    int foreground = TERMINAL_COLOUR[attribute & 7] + ((attribute & 8) ? 8 : 0);
    int background = TERMINAL_COLOUR[(attribute >> 4) & 7];
    for (int i = 0; i < count; ++i) {
        const e2e::PaneCell& cell = s.at(column + i, row);
        // A blank shows no foreground (terminals erase runs of blanks).
        if ((cell.glyph != " " && cell.foreground != foreground) || cell.background != background ||
            cell.reverse)
            return false;
    }
    return true;
}

struct Item {
    int column;
    int row;
    int width;
};

// The items of the main menu: three operations, three targets, two buttons.
constexpr Item MAIN_MENU[8] = {{14, 8, 22}, {14, 9, 22},  {14, 10, 22}, {44, 8, 22},
                               {44, 9, 22}, {44, 10, 22}, {23, 13, 13}, {44, 13, 13}};

// True when `item` alone carries the highlight.
bool highlighted(const PaneScreen& s, int item) {
    for (int i = 0; i < 8; ++i) {
        const Item& it = MAIN_MENU[i];
        if (!shows_attribute(s, it.column, it.row, it.width, i == item ? HIGHLIGHT : TEXT))
            return false;
    }
    return true;
}

class MenuE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!e2e::tmux_available()) GTEST_SKIP() << "tmux is not installed";
        ASSERT_TRUE(fs::exists(e2e::dorpak_binary()))
            << e2e::dorpak_binary() << " is missing: build the dorpak target first";
        dir = temp / "prog";
        make_dirs(dir);
        fs::copy_file(e2e::dorpak_binary(), dir + "/dorpak");
        // Colour screens and Polish letters.
        write_file(dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
    }

    // Starts the program in a pane of columns x rows, with the terminal
    // type `term` (empty: tmux's own); the script records the tty settings
    // before and after, the program's pid and its exit. A test process
    // killed halfway must not leave the program waiting for keys for ever:
    // it gets two minutes, and the pane half a minute after it.
    void start(const std::string& arguments = "", int columns = 80, int rows = 25,
               const std::string& term = "") {
        std::string script = dir + "/run.sh";
        std::string choose_term =
            term.empty() ? "if infocmp tmux-256color >/dev/null 2>&1; then TERM=tmux-256color\n"
                           "else TERM=screen-256color; fi\n"
                         : "TERM=" + term + "\n";
        write_file(script, choose_term + R"(export TERM
ulimit -c 0
stty -g > stty_before.txt
timeout --foreground 120 sh -c 'echo $$ > dorpak.pid; exec ./dorpak "$@"' dorpak )" +
                               arguments + R"(
status=$?
stty -g > stty_after.txt
echo "EXIT=$status" > exit.tmp && mv exit.tmp exit.txt
exec sleep 30
)");
        session = std::make_unique<e2e::TmuxSession>(dir, script, columns, rows,
                                                     std::vector<std::string>{});
        ASSERT_TRUE(session->started());
    }

    void start_main_menu() {
        start();
        ASSERT_TRUE(session->wait_for_text(" Co mam robić ? ")) << session->text();
    }

    // Waits for the end of the run and returns its exit line.
    std::string exit_line() {
        if (!e2e::wait_for_file(dir + "/exit.txt")) return "no exit";
        std::string line = read_file(dir + "/exit.txt");
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    void expect_tty_restored() {
        ASSERT_TRUE(e2e::wait_for_file(dir + "/stty_after.txt"));
        EXPECT_EQ(read_file(dir + "/stty_before.txt"), read_file(dir + "/stty_after.txt"));
        // Back on the normal screen: the menu is gone from the pane.
        EXPECT_TRUE(session->wait_until([](const PaneScreen& s) {
            return s.dump().find("Co mam rob") == std::string::npos;
        })) << session->text();
    }

    pid_t program_pid() {
        if (!e2e::wait_for_file(dir + "/dorpak.pid")) return -1;
        return pid_t(std::stol(read_file(dir + "/dorpak.pid")));
    }

    TempDir temp;
    std::string dir;
    std::unique_ptr<e2e::TmuxSession> session;
};

TEST_F(MenuE2E, MainMenuShowsItsTextsFrameAndColours) {
    start_main_menu();
    PaneScreen s = session->screen();
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s.text(0, 0, 13), "█ DORPAK 3.1 ");
    EXPECT_EQ(s.text(79, 0, 1), "█");
    EXPECT_EQ(s.text(10, 6, 2), "╔═");
    EXPECT_EQ(s.text(12, 6, 16), " Co mam robić ? ");
    EXPECT_EQ(
        s.text(28, 6, 42), std::string() + [] {
            std::string rule;
            for (int i = 0; i < 41; ++i)
                rule += "═";
            return rule;
        }() + "╗");
    for (int row = 7; row <= 13; ++row) {
        EXPECT_EQ(s.text(10, row, 1), "║") << row;
        EXPECT_EQ(s.text(69, row, 1), "║") << row;
    }
    EXPECT_EQ(s.text(11, 12, 1), "─");
    EXPECT_EQ(s.text(68, 12, 1), "─");
    EXPECT_EQ(s.text(10, 14, 1), "╚");
    EXPECT_EQ(s.text(11, 14, 1), "═");
    EXPECT_EQ(s.text(69, 14, 1), "╝");

    const char* items[8] = {
        " (•)  Archiwizacja    ", " ( )  Dearchiwizacja  ", " ( )  Weryfikacja     ",
        " ( )  Stacja  A:      ", " ( )  Stacja  B:      ", " (•)  Inny dysk       ",
        "<  Wykonaj  >",          "< Zaniechaj >"};
    // No floppy drive is mapped: the target is the other disk.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(s.text(MAIN_MENU[i].column, MAIN_MENU[i].row, MAIN_MENU[i].width), items[i]);
    EXPECT_EQ(s.text(0, 24, 44), "↑,↓│→,←│F10:Wykonaj│ESC:Zaniechaj│◄┘:Wybór│█");
    EXPECT_EQ(s.text(79, 24, 1), "█");

    EXPECT_TRUE(highlighted(s, 0));
    EXPECT_TRUE(shows_attribute(s, 10, 6, 2, FRAME));
    EXPECT_TRUE(shows_attribute(s, 10, 14, 60, FRAME));
    EXPECT_TRUE(shows_attribute(s, 1, 0, 12, TITLE));
    EXPECT_TRUE(shows_attribute(s, 0, 24, 43, TITLE));
    // The menu leaves the cursor where the cleared screen put it.
    EXPECT_EQ(session->cursor(), "0,0,1");
}

TEST_F(MenuE2E, ArrowKeysF10AndEscMoveTheHighlight) {
    start_main_menu();
    struct Step {
        const char* key;
        int item;
    } steps[] = {{"Down", 1}, {"Right", 4},  {"Up", 3},   {"Left", 0},  {"Up", 7},    {"F10", 6},
                 {"Down", 7}, {"Escape", 7}, {"Down", 0}, {"Right", 3}, {"Escape", 7}};
    for (const Step& step : steps) {
        session->send_keys({step.key});
        ASSERT_TRUE(session->wait_until([&](const PaneScreen& s) {
            return highlighted(s, step.item);
        })) << step.key
            << " should highlight item " << step.item << "\n"
            << session->text();
    }
}

TEST_F(MenuE2E, SpaceAndEnterMoveTheOperationMark) {
    start_main_menu();
    session->send_keys({"Down", "Space"});
    EXPECT_TRUE(session->wait_until([](const PaneScreen& s) {
        return s.text(16, 9, 1) == "•" && s.text(16, 8, 1) == " " &&
               shows_attribute(s, 16, 9, 1, HIGHLIGHT) && shows_attribute(s, 16, 8, 1, TEXT);
    })) << session->text();
    // Enter on a radio item selects it; the menu stays.
    session->send_keys({"Down", "Enter"});
    EXPECT_TRUE(session->wait_until([](const PaneScreen& s) {
        return s.text(16, 10, 1) == "•" && s.text(16, 9, 1) == " " &&
               s.text(12, 6, 16) == " Co mam robić ? ";
    })) << session->text();
}

TEST_F(MenuE2E, EscThenEnterEndsTheRunAndRestoresTheTerminal) {
    start_main_menu();
    session->send_keys({"Escape", "Enter"});
    EXPECT_EQ(exit_line(), "EXIT=0");
    expect_tty_restored();
    // Cancelled before any operation: the record read at start (none) is
    // written back, 48 zero bytes.
    EXPECT_EQ(read_file(dir + "/dorpak.cfg"), std::string(48, '\0'));
}

TEST_F(MenuE2E, ArgumentAOpensTheTargetMenu) {
    start("A");
    ASSERT_TRUE(session->wait_for_text(" Gdzie archiwizować ? ")) << session->text();
    PaneScreen s = session->screen();
    EXPECT_EQ(s.text(17, 6, 22), " Gdzie archiwizować ? ") << s.dump();
    EXPECT_EQ(s.text(29, 10, 22), " (•)  Inny dysk       ") << s.dump();
    EXPECT_TRUE(shows_attribute(s, 23, 13, 13, HIGHLIGHT)) << s.dump();
    session->send_keys({"Escape", "Enter"});
    EXPECT_EQ(exit_line(), "EXIT=0");
    expect_tty_restored();
}

TEST_F(MenuE2E, StartsAndTakesKeysOnEveryCommonTerminal) {
    // Without colours the highlight is reverse video, and only the
    // highlighted item has it.
    auto mono_highlighted = [](const PaneScreen& s, int item) {
        for (int i = 0; i < 8; ++i) {
            const Item& it = MAIN_MENU[i];
            for (int c = 0; c < it.width; ++c) {
                const e2e::PaneCell& cell = s.at(it.column + c, it.row);
                if (cell.reverse != (i == item) || cell.foreground != -1 || cell.background != -1)
                    return false;
            }
        }
        return true;
    };
    struct Case {
        const char* term;
        bool colours;
    } cases[] = {{"linux", true}, {"xterm", true}, {"screen", true}, {"vt100", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        for (const char* name : {"exit.txt", "stty_before.txt", "stty_after.txt", "dorpak.pid"})
            fs::remove(dir + "/" + name);
        start("", 80, 25, c.term);
        ASSERT_TRUE(session->wait_for_text(" Co mam robić ? ")) << session->text();
        for (int item : {0, 1}) {
            if (item == 1) session->send_keys({"Down"});
            EXPECT_TRUE(session->wait_until([&](const PaneScreen& s) {
                return c.colours ? highlighted(s, item) : mono_highlighted(s, item);
            })) << "item "
                << item << "\n"
                << session->text();
        }
        session->send_keys({"Escape", "Enter"});
        EXPECT_EQ(exit_line(), "EXIT=0");
        expect_tty_restored();
        session.reset();
    }
}

TEST_F(MenuE2E, KeysTypedAtTheEnlargeNoticeAreNeverCarriedOut) {
    // 80x24, the size most terminal windows open at (tmux does not take
    // the request for 80x25). The target menu: a single Enter there
    // would start an archive.
    start("A", 80, 24);
    ASSERT_TRUE(session->wait_for_text("Powiększ okno terminala do 80×25 znaków (teraz 80×24)"))
        << session->text();
    session->send_keys({"Enter"});
    session->resize(80, 25);
    ASSERT_TRUE(session->wait_for_text(" Gdzie archiwizować ? ")) << session->text();
    // The next key is taken by the menu, which is still there: the Enter
    // typed blind started nothing.
    session->send_keys({"Down"});
    EXPECT_TRUE(session->wait_until([](const PaneScreen& s) {
        return s.text(17, 6, 22) == " Gdzie archiwizować ? " &&
               shows_attribute(s, 44, 13, 13, HIGHLIGHT);
    })) << session->text();
    session->send_keys({"Enter"});
    EXPECT_EQ(exit_line(), "EXIT=0");
    EXPECT_EQ(read_file(dir + "/dorpak.cfg"), std::string(48, '\0'));
}

TEST_F(MenuE2E, CtrlCOrEscAtTheEnlargeNoticeEndsTheRunAsZaniechaj) {
    for (const char* key : {"C-c", "Escape"}) {
        SCOPED_TRACE(key);
        for (const char* name :
             {"exit.txt", "stty_before.txt", "stty_after.txt", "dorpak.pid", "dorpak.cfg"})
            fs::remove(dir + "/" + name);
        start("", 80, 24);
        ASSERT_TRUE(session->wait_for_text("(teraz 80×24)")) << session->text();
        session->send_keys({key});
        EXPECT_EQ(exit_line(), "EXIT=0");
        expect_tty_restored();
        // The orderly end: the settings are written back.
        EXPECT_EQ(read_file(dir + "/dorpak.cfg"), std::string(48, '\0'));
        session.reset();
    }
}

TEST_F(MenuE2E, InterruptFromOutsideIsOnlyAKey) {
    start_main_menu();
    pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // The menu ignores the Ctrl+Break word and goes on taking keys.
    session->send_keys({"Down"});
    EXPECT_TRUE(session->wait_until([](const PaneScreen& s) { return highlighted(s, 1); }))
        << session->text();
    session->send_keys({"Escape", "Enter"});
    EXPECT_EQ(exit_line(), "EXIT=0");
    expect_tty_restored();
}

TEST_F(MenuE2E, FatalSignalsRestoreTheTerminal) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGSEGV}) {
        SCOPED_TRACE(strsignal(signal_number));
        for (const char* name : {"exit.txt", "stty_after.txt", "dorpak.pid"})
            fs::remove(dir + "/" + name);
        start_main_menu();
        pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, signal_number), 0);
        EXPECT_EQ(exit_line(), "EXIT=" + std::to_string(128 + signal_number));
        expect_tty_restored();
        session.reset();
    }
}

} // namespace
