// Dialogs and menu choices that end the program (through quit_program), and
// the abort answer of the critical-error dialog, which flushes the open
// files and clears the screen.
#include <string>

#include "dialog_cases.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace {

using namespace screen_test;

class EndsProgramTest : public ScreenTest {
  protected:
    // The end state shared by the tests here: 0x0720 is a blank (0x20) in attribute 0x07, and the
    // cursor is back at column 0, row 0. Call it only after the program has ended or the critical
    // error was answered, since it reads the live screen.
    void expect_cleared_screen() {
        Model cleared(Cells{});
        cleared.cells.fill(0x0720);
        expect_screen(current_screen(), cleared, "after the end");
        EXPECT_EQ(bios::cursor_column(), 0);
        EXPECT_EQ(bios::cursor_row(), 0);
    }
};

TEST_F(EndsProgramTest, FatalMessagesEndAfterAnyKey) {
    const std::vector<DialogCase> dialogs = {
        {"archive damaged",
         257,
         'A',
         'C',
         1,
         24,
         9,
         55,
         14,
         {{27, 11, "Archiwum jest uszkodzone !"},
          {27, 12, "Dearchiwizacja niemożliwa."},
          {34, 14, PRESS_KEY}},
         Answer::Key},
        {"bad method",
         262,
         'A',
         'C',
         1,
         23,
         9,
         56,
         14,
         {{25, 11, "Nieznana metoda archiwizacji !"},
          {27, 12, "Dearchiwizacja niemożliwa."},
          {34, 14, PRESS_KEY}},
         Answer::Key},
        {"no data",
         266,
         'A',
         'C',
         1,
         26,
         9,
         53,
         14,
         {{30, 11, "Nie znaleziono danych"}, {32, 12, "do archiwizacji !"}, {32, 14, PRESS_KEY}},
         Answer::Key},
        {"restore no space",
         267,
         'A',
         'C',
         1,
         24,
         9,
         55,
         14,
         {{27, 11, "Za mało miejsca na dysku !"},
          {27, 12, "Dearchiwizacja niemożliwa."},
          {34, 14, PRESS_KEY}},
         Answer::Key},
    };
    // Esc asks nothing here: these messages end the program whatever is pressed.
    for (uint16_t key : {uint16_t(0x2D78), keys::ESC, uint16_t(0x3B00), keys::ENTER}) {
        for (const DialogCase& d : dialogs) {
            // Each pairing of key and dialog starts from its own program state and console, so the
            // recorder has to be created and attached again for every run.
            bios::MemoryConsole& con = testing_support::fresh_program();
            Recorder rec;
            rec.attach(con);
            g_state.colour_scheme = COLOUR;
            // The expected texts hold Polish letters, which are shown as such only while this flag
            // is set.
            g_state.polish_letters = 1;
            load_screen(pattern_screen());
            // Taken after the pattern is loaded, because the dialog model is drawn over these
            // cells and so also checks that nothing outside the box changed.
            const Cells before = current_screen();
            con.push_key(key);
            // Stays -1 if show_message returns normally, since only the catch below overwrites it.
            int exit_code = -1;
            try {
                show_message(d.code);
            } catch (const platform::ProgramTermination& end) {
                exit_code = end.exit_code;
            }
            EXPECT_EQ(exit_code, platform::EXIT_ORDERLY) << d.name << " key " << key;
            // One wait means that Esc raised no question, which would have added a second shot. It
            // is an ASSERT because the next line indexes the first shot.
            ASSERT_EQ(rec.shots.size(), 1u) << d.name;
            // The dialog has to be checked in the recorded shot, as the live screen is already
            // cleared by now.
            expect_screen(rec.shots[0].cells, dialog_model(d, before, COLOUR), d.name.c_str());
            expect_cleared_screen();
        }
    }
}

TEST_F(EndsProgramTest, PrzerwijInTheAbortQuestionEnds) {
    // Esc and Right both move the highlight from Kontynuuj to Przerwij without answering; the
    // Enter that follows gives the answer.
    for (auto keys_given : {std::vector<uint16_t>{keys::ESC, keys::ENTER},
                            std::vector<uint16_t>{keys::RIGHT, keys::ENTER}}) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        for (uint16_t k : keys_given)
            con.push_key(k);
        // Przerwij in this question does not come back as a result 2, as it does from
        // choose_button, but leaves through the exception.
        EXPECT_THROW(show_message(MSG_CONFIRM_ABORT), platform::ProgramTermination);
        expect_cleared_screen();
    }
}

TEST_F(EndsProgramTest, EscAtAPromptThenPrzerwijEnds) {
    const DialogCase confirm = {
        "confirm",      259, 'A', 'C', 1, 23, 9, 57, 14, {{27, 11, "Na pewno chcesz przerwać ?"}},
        Answer::Buttons};
    struct Case {
        const char* name;
        uint16_t code;
        char target;
    };
    // The missing archive needs target '-': with 'A' or 'B' that message returns 0 without a
    // dialog, and there would be no prompt to press Esc at.
    for (const Case& c : {Case{"volume prompt", 256, 'A'}, Case{"no space", 263, 'A'},
                          Case{"archive not found", 264, '-'}, Case{"source skipped", 268, 'A'}}) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        Recorder rec;
        rec.attach(con);
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        g_state.target_drive = c.target;
        g_state.volume_number = 1;
        load_screen(pattern_screen());
        const Cells before = current_screen();
        // Esc leaves the prompt for the abort question, Right moves to Przerwij and Enter takes
        // it. That makes three waits: shot 0 shows the prompt, shot 1 the question as it opens,
        // shot 2 the question with Przerwij highlighted.
        con.push_keys({keys::ESC, keys::RIGHT, keys::ENTER});
        EXPECT_THROW(show_message(c.code), platform::ProgramTermination) << c.name;
        ASSERT_EQ(rec.shots.size(), 3u) << c.name;
        // The question is modelled over the cells from before the prompt, so the prompt's box must
        // have been taken off the screen first.
        expect_screen(rec.shots[1].cells, dialog_model(confirm, before, COLOUR), c.name);
        expect_cleared_screen();
    }
}

TEST_F(EndsProgramTest, EscAtThePathPromptKeepsThePathForTheSettings) {
    // With target '-' the volume prompt asks for a path in an edit field instead of waiting for a
    // key.
    g_state.target_drive = '-';
    g_state.volume_number = 2;
    console->push_text("e:\\kopia");
    // The first Esc leaves the field, the second moves to Przerwij in the question, and Enter ends
    // the program.
    console->push_keys({keys::ESC, keys::ESC, keys::ENTER});
    EXPECT_THROW(show_message(MSG_VOLUME_PROMPT), platform::ProgramTermination);
    // The path was upper-cased while typed and got its closing backslash on Esc, before the
    // question, so "e:\kopia" is kept as "E:\KOPIA\" in both places although the program ends.
    EXPECT_STREQ(g_state.config.saved_path, "E:\\KOPIA\\");
    EXPECT_STREQ(g_state.archive_dir, "E:\\KOPIA\\");
    expect_cleared_screen();
}

TEST_F(EndsProgramTest, EnterOnZaniechajEndsTheMenu) {
    struct Case {
        const char* name;
        bool target_menu;
        std::vector<uint16_t> keys;
    };
    // The main menu opens on item 0, from which Up wraps to Zaniechaj (item 7). The target menu
    // opens on Wykonaj (item 3), so one Down reaches Zaniechaj (item 4).
    const Case cases[] = {
        {"main menu, Esc Enter", false, {keys::ESC, keys::ENTER}},
        {"main menu, Up Enter", false, {keys::UP, keys::ENTER}},
        {"main menu, after a choice", false, {keys::DOWN, keys::SPACE, keys::ESC, keys::ENTER}},
        {"target menu, Esc Enter", true, {keys::ESC, keys::ENTER}},
        {"target menu, Down Enter", true, {keys::DOWN, keys::ENTER}},
    };
    for (const Case& c : cases) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        g_state.target_drive = 'A';
        // The menu must be shown first: this sets the navigation table, cancel item and current
        // item that run_menu then works with.
        c.target_menu ? show_target_menu() : show_main_menu();
        for (uint16_t k : c.keys)
            con.push_key(k);
        EXPECT_THROW(run_menu(), platform::ProgramTermination) << c.name;
        // An empty queue shows that the last Enter ended the menu and not an earlier key, such as
        // the Space that only selects.
        EXPECT_TRUE(con.keys.empty()) << c.name;
        expect_cleared_screen();
    }
}

TEST_F(EndsProgramTest, CriticalErrorAbortClearsTheScreen) {
    for (auto keys_given : {std::vector<uint16_t>{keys::RIGHT, keys::ENTER},
                            std::vector<uint16_t>{keys::ESC, keys::ENTER}}) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        load_screen(pattern_screen());
        // Moves the cursor off the corner, so that finding it at 0, 0 afterwards proves that the
        // abort put it there.
        bios::set_cursor(40, 12);
        for (uint16_t k : keys_given)
            con.push_key(k);
        // Unlike the messages above, the abort answer is returned as 2 and nothing is thrown. The
        // drive in the second argument counts from A: as 0, so 1 becomes 'B'.
        EXPECT_EQ(on_critical_error(dos::ERR_NOT_READY, 0x0001), 2);
        EXPECT_EQ(g_state.error_drive, 'B');
        expect_cleared_screen();
    }
}

TEST_F(EndsProgramTest, CriticalErrorAbortWritesOutPendingBytes) {
    testing_support::TempDir dir;
    ASSERT_TRUE(dos::map_drive('C', dir.path().c_str()));
    dos::Stream* out = dos::create_write("C:\\KOPIA.DAT");
    ASSERT_NE(out, nullptr);
    // Static, so that the storage outlives the test body as long as the stream may refer to it.
    // The six bytes written are far fewer than 256, so a full buffer cannot be what writes them
    // out.
    static uint8_t buffer[256];
    dos::set_buffer(out, buffer, sizeof buffer);
    for (uint8_t b : {'D', 'O', 'R', 'P', 'A', 'K'})
        ASSERT_TRUE(dos::put_byte(out, b));
    // Precondition of the test: the file is absent or still empty, so the bytes are held in the
    // buffer alone.
    ASSERT_FALSE(testing_support::file_exists(dir / "KOPIA.DAT") &&
                 !testing_support::read_file(dir / "KOPIA.DAT").empty());

    console->push_keys({keys::RIGHT, keys::ENTER});
    EXPECT_EQ(on_critical_error(dos::ERR_WRITE_FAULT, 0x0002), 2);
    // Nothing here closed or flushed the stream, so the abort answer itself must have written the
    // bytes out.
    EXPECT_EQ(testing_support::read_file(dir / "KOPIA.DAT"), "DORPAK");
    // Comes after the file was read, so whatever this does to the stream cannot account for the
    // bytes found above.
    dos::discard(out);
}

} // namespace
