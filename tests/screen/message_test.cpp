// Message dialogs that return: their layouts, answers and the screen band
// they leave behind; the Esc question; the path prompt; the message hook.
#include <algorithm>
#include <cstdio>
#include <string>

#include "dialog_cases.h"
#include "support/test_frontend.h"

namespace {

using namespace screen_test;
using testing_support::screen_attr;
using testing_support::screen_text;

class MessageTest : public ScreenTest {
  protected:
    // Sets up the values a dialog shows, over a patterned screen.
    void prepare(const DialogCase& c) {
        g_state.target_drive = c.target_drive;
        g_state.error_drive = c.error_drive;
        g_state.volume_number = c.volume_number;
        // Patterned and not blank, so a cell that the dialog fails to put back differs from its
        // surroundings and is noticed.
        load_screen(pattern_screen());
    }
};

// One dialog, the keys that answer it and the value show_message must return. Each key must be
// consumed by exactly one wait, so the list may not hold keys beyond the answer.
struct MessageCase {
    DialogCase dialog;
    std::vector<uint16_t> keys;
    // Depends on the kind of dialog. Key prompts mostly give the low byte of the key, so 0x2D78
    // gives 0x78; buttons give 1 or 2; the path prompt gives 0 on Enter.
    uint16_t result;
};

// Its 16 characters are centred in the 48 cells that start at column 16: (48 - 16) / 2 = 16, so
// the texts below expect it at column 32.
const std::string FILE_PATH = "C:\\DANE\\PLIK.DBF";

// Holds only answers after which show_message returns. Answers that end the program throw instead
// and cannot be listed here.
std::vector<MessageCase> returning_cases() {
    std::vector<MessageCase> cases;
    // Each disk error is answered both ways. Przerwij is returned as 2 here and does not end the
    // program, unlike in the abort question.
    for (const DialogCase& d : disk_error_cases('C')) {
        cases.push_back({d, {keys::ENTER}, 1});
        cases.push_back({d, {keys::RIGHT, keys::ENTER}, 2});
    }
    // The drive letter in the text comes from the target drive and the number from the volume
    // number; the error drive plays no part in it.
    cases.push_back({{"volume prompt, drive B:",
                      256,
                      'B',
                      'C',
                      1,
                      23,
                      9,
                      56,
                      14,
                      {{26, 11, "Włóż dysk nr 1 do stacji B:"}, {30, 12, "i wciśnij klawisz ..."}},
                      Answer::Key},
                     {0x2D78},
                     0x78});
    // A second digit makes the line one cell longer, but it still starts at column 26 and the box
    // keeps its size. Enter counts as any other key here and gives its character, 0x0D.
    cases.push_back({{"volume prompt, drive A:, volume 12",
                      256,
                      'A',
                      'C',
                      12,
                      23,
                      9,
                      56,
                      14,
                      {{26, 11, "Włóż dysk nr 12 do stacji A:"}, {30, 12, "i wciśnij klawisz ..."}},
                      Answer::Key},
                     {keys::ENTER},
                     0x0D});
    // The same code as the volume prompt: target '-' turns it into a question for a path. The
    // number is padded to two places, "nr  3" beside "nr 12", so the line has one length for both.
    cases.push_back({{"path prompt, volume 3",
                      256,
                      '-',
                      'C',
                      3,
                      15,
                      8,
                      64,
                      13,
                      {{17, 9, "Podaj ścieżkę dostępu do pliku archiwum nr  3"}},
                      Answer::Path},
                     {keys::ENTER},
                     0});
    cases.push_back({{"path prompt, volume 12",
                      256,
                      '-',
                      'C',
                      12,
                      15,
                      8,
                      64,
                      13,
                      {{17, 9, "Podaj ścieżkę dostępu do pliku archiwum nr 12"}},
                      Answer::Path},
                     {keys::ENTER},
                     0});
    cases.push_back({hardware_error("hardware error, Kontynuuj", 258), {keys::ENTER}, 1});
    // Left reaches Przerwij as Right does, since the two buttons form a ring.
    cases.push_back(
        {hardware_error("hardware error, Przerwij", 258), {keys::LEFT, keys::ENTER}, 2});
    // Only Kontynuuj is listed, because Przerwij in this question ends the program.
    cases.push_back({{"confirm abort, Kontynuuj",
                      259,
                      'A',
                      'C',
                      1,
                      23,
                      9,
                      57,
                      14,
                      {{27, 11, "Na pewno chcesz przerwać ?"}},
                      Answer::Buttons},
                     {keys::ENTER},
                     1});
    // This message returns 1 and not the character of the key, which would be 0x71.
    cases.push_back({{"archive ok",
                      261,
                      'A',
                      'C',
                      1,
                      24,
                      9,
                      55,
                      14,
                      {{26, 11, "Archiwum zapisane prawidłowo"}, {34, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x1071},
                     1});
    // Esc is an ordinary key for this message. Only one key is queued and one wait allowed, so an
    // abort question would fail the case.
    cases.push_back({{"archive ok, Esc",
                      261,
                      'A',
                      'C',
                      1,
                      24,
                      9,
                      55,
                      14,
                      {{26, 11, "Archiwum zapisane prawidłowo"}, {34, 14, PRESS_KEY}},
                      Answer::Key},
                     {keys::ESC},
                     1});
    // The letter shown is the error drive D:, not the target A:, so the two are set differently on
    // purpose to tell them apart.
    cases.push_back({{"no space",
                      263,
                      'A',
                      'D',
                      1,
                      24,
                      9,
                      55,
                      14,
                      {{27, 11, "Brak miejsca na dysku D: !"}, {34, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x1474},
                     0x74});
    // The low byte of 0x3B00 is zero, so a key that has no character is reported as 0.
    cases.push_back({{"no space, key without a character",
                      263,
                      'A',
                      'D',
                      1,
                      24,
                      9,
                      55,
                      14,
                      {{27, 11, "Brak miejsca na dysku D: !"}, {34, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x3B00},
                     0});
    // Needs target '-', as with a floppy target this message is answered with 0 and never drawn.
    cases.push_back({{"archive not found",
                      264,
                      '-',
                      'C',
                      1,
                      24,
                      9,
                      56,
                      14,
                      {{26, 11, "Nie znaleziono pliku archiwum"},
                       {31, 12, "w podanym katalogu !"},
                       {35, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x2D78},
                     0x78});
    cases.push_back({{"path not found",
                      265,
                      '-',
                      'C',
                      1,
                      22,
                      9,
                      57,
                      14,
                      {{24, 11, "Nie znaleziono podanej ścieżki !"}, {36, 14, PRESS_KEY}},
                      Answer::Key},
                     {keys::ENTER},
                     0x0D});
    // A code without a dialog of its own shows the hardware error and offers both buttons. The
    // list covers gaps between known codes such as 260, the neighbours 255 and 273 of the known
    // range, and the largest 16-bit value.
    for (uint16_t code : {3, 5, 9, 12, 13, 14, 15, 16, 255, 260, 273, 0xFFFF}) {
        cases.push_back(
            {hardware_error("unknown code " + std::to_string(code), code), {keys::ENTER}, 1});
    }
    // This and the four cases after it share one box, columns 14 to 65 and rows 8 to 14, with the
    // file path in row 11 between two lines of text.
    cases.push_back({{"source skipped",
                      268,
                      'A',
                      'C',
                      1,
                      14,
                      8,
                      65,
                      14,
                      {{28, 10, "Nie można odczytać pliku"},
                       {32, 11, FILE_PATH},
                       {23, 12, "Plik nie zostanie zarchiwizowany."},
                       {29, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x256B},
                     0x6B});
    cases.push_back({{"restore skipped",
                      269,
                      'A',
                      'C',
                      1,
                      14,
                      8,
                      65,
                      14,
                      {{28, 10, "Nie można utworzyć pliku"},
                       {32, 11, FILE_PATH},
                       {28, 12, "Plik zostanie pominięty."},
                       {29, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x256B},
                     0x6B});
    cases.push_back({{"file too large",
                      270,
                      'A',
                      'C',
                      1,
                      14,
                      8,
                      65,
                      14,
                      {{23, 10, "Plik jest za duży do archiwizacji"},
                       {32, 11, FILE_PATH},
                       {23, 12, "Plik nie zostanie zarchiwizowany."},
                       {29, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x256B},
                     0x6B});
    cases.push_back({{"source changed",
                      271,
                      'A',
                      'C',
                      1,
                      14,
                      8,
                      65,
                      14,
                      {{21, 10, "Plik zmienił się w czasie archiwizacji"},
                       {32, 11, FILE_PATH},
                       {23, 12, "Brakujące dane uzupełniono zerami."},
                       {29, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x256B},
                     0x6B});
    cases.push_back({{"source grew",
                      272,
                      'A',
                      'C',
                      1,
                      14,
                      8,
                      65,
                      14,
                      {{21, 10, "Plik zmienił się w czasie archiwizacji"},
                       {32, 11, FILE_PATH},
                       {21, 12, "Kopia może być niepełna lub niespójna."},
                       {29, 14, PRESS_KEY}},
                      Answer::Key},
                     {0x256B},
                     0x6B});
    return cases;
}

TEST_F(MessageTest, EveryReturningDialogAsLaidOut) {
    for (const ColourScheme& s : {COLOUR, DISTINCT}) {
        for (const MessageCase& c : returning_cases()) {
            bios::MemoryConsole& con = testing_support::fresh_program();
            Recorder rec;
            rec.attach(con);
            g_state.colour_scheme = s;
            g_state.polish_letters = 1;
            // Set for every case although only the file messages show it. In the others it must
            // not appear, which the comparison of the whole screen covers.
            std::snprintf(g_state.message_path, sizeof g_state.message_path, "%s",
                          FILE_PATH.c_str());
            // Must precede the copy below, as it loads the pattern that the copy has to hold.
            prepare(c.dialog);
            const Cells before = current_screen();
            for (uint16_t k : c.keys)
                con.push_key(k);

            EXPECT_EQ(show_message(c.dialog.code), c.result) << c.dialog.name;

            // As many waits as keys: a dialog that asks once too often or answers early fails
            // here, before the shots are indexed.
            ASSERT_EQ(rec.shots.size(), c.keys.size()) << c.dialog.name;
            // The first wait shows the dialog before any key has acted, so a button dialog is
            // compared in its opening state.
            expect_screen(rec.shots[0].cells, dialog_model(c.dialog, before, s),
                          c.dialog.name.c_str());
            // On return the screen must equal the copy cell by cell, attributes included, so the
            // dialog has restored all that it covered.
            expect_screen(current_screen(), Model(before), c.dialog.name.c_str());
            EXPECT_TRUE(con.keys.empty()) << c.dialog.name;
        }
    }
}

TEST_F(MessageTest, LongFileNamesShowTheirEnd) {
    struct Case {
        std::string path;
        std::string shown;
        int column;
    };
    const std::string tail45 = "\\KATALOG1\\KATALOG2\\KATALOG3\\KATALOG4\\PLIK.DBF"; // 45
    // The limits below rest on this length: with "C:\" in front it makes 48 characters, the
    // longest path shown whole, and "..." plus 45 fills the same 48 cells.
    ASSERT_EQ(tail45.size(), 45u);
    const Case cases[] = {
        // 48 characters: shown whole.
        {"C:\\" + tail45, "C:\\" + tail45, 16},
        // 49 and more: "..." and the last 45 characters.
        {"C:\\X" + tail45, "..." + tail45, 16},
        {std::string(200, 'A') + tail45, "..." + tail45, 16},
        // The buffer may lack its terminator altogether.
        {std::string(211, 'B') + tail45, "..." + tail45, 16},
    };
    for (const Case& c : cases) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        // Copies the terminator too when it fits. In the last case the path has 211 + 45 = 256
        // characters, and the clipped copy leaves it out.
        std::memcpy(g_state.message_path, c.path.data(),
                    std::min(c.path.size() + 1, sizeof g_state.message_path));
        Recorder rec;
        rec.attach(con);
        con.push_key(0x2D78);
        EXPECT_EQ(show_message(MSG_SOURCE_SKIPPED), 0x78);
        ASSERT_EQ(rec.shots.size(), 1u);
        const Cells& shot = rec.shots[0].cells;
        std::string row11;
        // Reads columns 15 to 64, one cell more on either side than the 48 for the path, so text
        // running over the edge is seen.
        for (int col = 15; col < 65; ++col)
            row11.push_back(char(shot[size_t(11 * 80 + col)] & 0xFF));
        // One blank comes before column 16, then the 48 characters, then a blank to make up 50.
        std::string expected = std::string(size_t(c.column - 15), ' ') + c.shown;
        expected.resize(50, ' ');
        EXPECT_EQ(row11, expected) << c.path.size() << " characters";
    }
}

TEST_F(MessageTest, TextsArePlainWithoutTheLetterDriver) {
    // The fallback replaces each Polish letter by its plain one, so "Błąd sprzętowy" must come out
    // with the same 14 cells, columns 34 to 47.
    g_state.polish_letters = 0;
    console->push_key(keys::ENTER);
    show_message(MSG_HARDWARE_ERROR);
    ASSERT_EQ(recorder.shots.size(), 1u);
    std::string shown;
    for (int col = 34; col < 48; ++col)
        shown.push_back(char(recorder.shots[0].cells[size_t(11 * 80 + col)] & 0xFF));
    EXPECT_EQ(shown, "Blad sprzetowy");
}

TEST_F(MessageTest, EscAtAKeyPromptAsksWhetherToAbort) {
    const DialogCase confirm = {
        "confirm",      259, 'A', 'C', 1, 23, 9, 57, 14, {{27, 11, "Na pewno chcesz przerwać ?"}},
        Answer::Buttons};
    struct Case {
        const char* name;
        uint16_t code;
        char target;
    };
    // Targets are chosen so that each message is really drawn: '-' turns the volume prompt into
    // the path prompt, and the two messages about a missing archive or path are silent for floppy
    // targets.
    const Case cases[] = {
        {"volume prompt", 256, 'B'},     {"path prompt", 256, '-'},    {"no space", 263, 'A'},
        {"archive not found", 264, '-'}, {"path not found", 265, '-'}, {"source skipped", 268, 'A'},
        {"restore skipped", 269, 'A'},   {"file too large", 270, 'A'}, {"source grew", 272, 'A'},
    };
    for (const Case& c : cases) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        Recorder rec;
        rec.attach(con);
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        g_state.target_drive = c.target;
        g_state.volume_number = 1;
        load_screen(pattern_screen());
        const Cells before = current_screen();
        // Esc opens the question and Enter accepts its default, Kontynuuj.
        con.push_keys({keys::ESC, keys::ENTER});
        // The answer to the question becomes the result of the message: 1, not the character of
        // Esc.
        EXPECT_EQ(show_message(c.code), 1) << c.name;
        // Two waits: the prompt, then the question over the restored band.
        ASSERT_EQ(rec.shots.size(), 2u) << c.name;
        expect_screen(rec.shots[1].cells, dialog_model(confirm, before, COLOUR), c.name);
        // Both boxes must be gone. The question covers columns 23 to 57, other cells than most of
        // the prompts, so each has to restore its own area.
        expect_screen(current_screen(), Model(before), c.name);
    }
}

TEST_F(MessageTest, FloppyTargetsMakeMissingArchiveMessagesSilent) {
    for (uint16_t code : {MSG_ARCHIVE_NOT_FOUND, MSG_PATH_NOT_FOUND}) {
        for (char target : {'A', 'B'}) {
            bios::MemoryConsole& con = testing_support::fresh_program();
            g_state.colour_scheme = COLOUR;
            g_state.target_drive = target;
            load_screen(pattern_screen());
            // No key is queued: the 0 comes back without a wait, and the screen is not touched at
            // all.
            EXPECT_EQ(show_message(code), 0) << code << " " << target;
            EXPECT_EQ(con.waits, 0);
            expect_screen(current_screen(), Model(pattern_screen()), "silent message");
        }
    }
}

TEST_F(MessageTest, AKeyWithoutACharacterAnswersOnePromptOnly) {
    // F1 answers the first volume prompt with 0; its scan code must not
    // answer the next prompt before the user has pressed anything.
    g_state.target_drive = 'A';
    g_state.volume_number = 1;
    // F1 arrives as 0x3B00, a scan code with a zero character.
    console->push_key(0x3B00);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    g_state.volume_number = 2;
    console->push_key(0x2D78);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0x78);
    // Two shots prove that the second prompt waited for a key of its own.
    EXPECT_EQ(recorder.shots.size(), 2u);
    std::string line;
    // The line for volume 2 is 27 cells long, columns 26 to 52. Finding the new number shows that
    // the second shot belongs to the second prompt.
    for (int col = 26; col < 53; ++col)
        line.push_back(char(recorder.shots[1].cells[size_t(11 * 80 + col)] & 0xFF));
    EXPECT_EQ(line, cp852("Włóż dysk nr 2 do stacji A:"));
}

// The messages go to whatever frontend is installed; the dialogs are the
// interactive frontend's answer.
TEST_F(MessageTest, AnotherFrontendAnswersInsteadOfADialog) {
    // Static so that the lambda below can use it without a capture. It keeps its contents if the
    // test runs again in the same process, hence the clear.
    static std::vector<uint16_t> asked;
    asked.clear();
    testing_support::test_frontend().on_message = [](uint16_t code) -> uint16_t {
        asked.push_back(code);
        // An answer that can be told from a dialog's: code 258 gives 259, while the dialog would
        // give 1 or 2.
        return uint16_t(code + 1);
    };
    load_screen(pattern_screen());
    g_state.target_drive = 'A';
    EXPECT_EQ(show_message(MSG_HARDWARE_ERROR), 259);
    // With the dialogs in charge this message ends the program. Here it returns, so the ending
    // belongs to the dialog frontend's answer and not to show_message itself.
    EXPECT_EQ(show_message(MSG_ARCHIVE_DAMAGED), 258);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 257);
    EXPECT_EQ(asked, (std::vector<uint16_t>{258, 257, 256}));
    EXPECT_EQ(console->waits, 0);
    expect_screen(current_screen(), Model(pattern_screen()), "answered elsewhere");

    // Without a handler the same call goes to the dialog again: one wait, and Enter on Kontynuuj
    // gives 1.
    testing_support::test_frontend().on_message = nullptr;
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_HARDWARE_ERROR), 1);
    EXPECT_EQ(console->waits, 1);
}

// ---------------------------------------------------------------- path prompt

class PathPromptTest : public ScreenTest {
  protected:
    // The base set-up has to run first, as it provides the console and the state that the lines
    // below then change. Target '-' is what makes the volume prompt ask for a path.
    void SetUp() override {
        ScreenTest::SetUp();
        g_state.target_drive = '-';
        g_state.volume_number = 1;
        std::strcpy(g_state.archive_dir, "-:\\");
        load_screen(pattern_screen());
    }
    // Stands in for settings read from disk: the prompt offers the path only while config_loaded
    // is set. The copy is unbounded, so the path may have at most 46 characters plus the
    // terminator, the 47 bytes of saved_path.
    void load_saved_path(const char* path) {
        g_state.config_loaded = 1;
        g_state.config.saved_target = '-';
        std::strcpy(g_state.config.saved_path, path);
    }
    // The field as it was at a wait: 46 characters from column 17 of row 11.
    static std::string field(const Snapshot& shot) {
        std::string s;
        for (int col = 17; col < 63; ++col)
            s.push_back(char(shot.cells[size_t(11 * 80 + col)] & 0xFF));
        return s;
    }
    // Brings an expected text to the 46 cells of the field, so that characters left over behind it
    // are caught by the comparison.
    static std::string padded(std::string s) {
        s.resize(46, ' ');
        return s;
    }
    // Covers the empty cells as well: the field keeps its colour over its full width however short
    // the text is.
    void expect_field_attributes(const Snapshot& shot) {
        for (int col = 17; col < 63; ++col)
            EXPECT_EQ(shot.cells[size_t(11 * 80 + col)] >> 8, COLOUR.dialog_highlight) << col;
    }
    // What holds after every way of leaving the prompt: cursor in the corner, attribute 0x07, the
    // pattern restored, and the accepted path stored identically in archive_dir and in the
    // settings.
    void expect_finished() {
        EXPECT_EQ(bios::cursor_column(), 0);
        EXPECT_EQ(bios::cursor_row(), 0);
        EXPECT_EQ(bios::text_attribute(), 0x07);
        expect_screen(current_screen(), Model(pattern_screen()), "after the path prompt");
        EXPECT_STREQ(g_state.config.saved_path, g_state.archive_dir);
    }
};

TEST_F(PathPromptTest, TypedPathIsUpperCasedAndEndsInABackslash) {
    console->push_text("c:\\dane");
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    EXPECT_STREQ(g_state.archive_dir, "C:\\DANE\\");
    expect_finished();

    // Seven typed characters and Enter make eight waits.
    ASSERT_EQ(recorder.shots.size(), 8u);
    // The cursor waits at the end of the text, typed in the field's colours.
    for (size_t i = 0; i < recorder.shots.size(); ++i) {
        // At wait i exactly i characters have been typed, so the cursor runs from column 17 to 24.
        EXPECT_EQ(recorder.shots[i].cursor_column, 17 + i) << i;
        EXPECT_EQ(recorder.shots[i].cursor_row, 11);
        EXPECT_EQ(recorder.shots[i].attribute, COLOUR.dialog_highlight);
    }
    EXPECT_EQ(field(recorder.shots[0]), padded(""));
    // The closing backslash is not part of the typed text; it is added when Enter is pressed and
    // so is absent from this last shot.
    EXPECT_EQ(field(recorder.shots[7]), padded("C:\\DANE"));
    expect_field_attributes(recorder.shots[7]);
}

TEST_F(PathPromptTest, EnterOnAnEmptyFieldGivesABackslash) {
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    // The backslash is appended to an empty text too, so the path is never an empty string.
    EXPECT_STREQ(g_state.archive_dir, "\\");
    expect_finished();
}

TEST_F(PathPromptTest, SavedPathIsOfferedOnlyWhenSettingsWereLoaded) {
    // Filled in but not marked as loaded, so the prompt must ignore it and start with an empty
    // field.
    std::strcpy(g_state.config.saved_path, "A:\\KOPIA\\");
    g_state.config_loaded = 0;
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    EXPECT_EQ(field(recorder.shots[0]), padded(""));
    EXPECT_EQ(recorder.shots[0].cursor_column, 17);
    EXPECT_STREQ(g_state.archive_dir, "\\");
    // The accepted path replaces the old one even though no settings had been loaded.
    EXPECT_STREQ(g_state.config.saved_path, "\\");
}

TEST_F(PathPromptTest, SavedPathIsEditedFromItsEnd) {
    load_saved_path("A:\\KOPIA\\");
    // Backspace twice, Left once, then x: A:\KOPX, and the backslash back.
    console->push_keys({keys::BACKSPACE, keys::BACKSPACE, keys::LEFT});
    // Left has already deleted a character, just as Backspace does: nine characters became six,
    // "A:\KOP", and the x is added at the end, not inserted.
    console->push_text("x");
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    EXPECT_STREQ(g_state.archive_dir, "A:\\KOPX\\");
    expect_finished();

    // Five keys, five waits: shot 0 shows the saved path, shots 1 to 3 the three deletions and
    // shot 4 the typed X.
    ASSERT_EQ(recorder.shots.size(), 5u);
    EXPECT_EQ(field(recorder.shots[0]), padded("A:\\KOPIA\\"));
    expect_field_attributes(recorder.shots[0]);
    // The cursor starts behind the saved path: 9 characters from column 17 give 26. After three
    // deletions it is at 17 + 6 = 23.
    EXPECT_EQ(recorder.shots[0].cursor_column, 26);
    EXPECT_EQ(field(recorder.shots[1]), padded("A:\\KOPIA"));
    EXPECT_EQ(recorder.shots[1].cursor_column, 25);
    EXPECT_EQ(field(recorder.shots[3]), padded("A:\\KOP"));
    EXPECT_EQ(recorder.shots[3].cursor_column, 23);
    // The cells freed by the deletions must be blank in the field's colour, not in the dialog's or
    // the pattern's.
    expect_field_attributes(recorder.shots[3]);
    EXPECT_EQ(field(recorder.shots[4]), padded("A:\\KOPX"));
    EXPECT_EQ(console->beeps, 0);
}

TEST_F(PathPromptTest, SavedPathWithoutBackslashGetsOne) {
    load_saved_path("c:\\abc");
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    // Shown and kept as stored; only typed characters are upper-cased.
    EXPECT_STREQ(g_state.archive_dir, "c:\\abc\\");
}

TEST_F(PathPromptTest, TheFortySixthCharacterIsRefused) {
    // One more than may be typed. The limit is 45 although the field has 46 cells, because the
    // last one is reserved for the backslash.
    std::string typed(46, 'q');
    console->push_text(typed.c_str());
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    // One beep for the one character refused; the 45 before it are accepted silently.
    EXPECT_EQ(console->beeps, 1);
    EXPECT_EQ(std::string(g_state.archive_dir), std::string(45, 'Q') + "\\");
    expect_finished();
    // At the last wait the field held the 45 characters, cursor after them.
    EXPECT_EQ(field(recorder.shots.back()), padded(std::string(45, 'Q')));
    // Column 17 + 45 = 62, the last cell of the field, where the cursor waits but nothing can be
    // typed.
    EXPECT_EQ(recorder.shots.back().cursor_column, 62);
    // The refused key did not touch the last cell of the field.
    EXPECT_EQ(recorder.shots.back().cells[11 * 80 + 62],
              uint16_t(COLOUR.dialog_highlight << 8 | ' '));
}

TEST_F(PathPromptTest, ASavedPathFillsTheWholeField) {
    // 45 typed characters and the backslash fill all 46 cells; the cursor
    // waits after them and the field takes no more.
    const std::string full = std::string(45, 'K') + "\\";
    // With all 46 cells filled the cursor stands at 17 + 46 = 63, just outside the field. In the
    // second case Backspace leaves 45 characters, so the m is still refused, and Enter puts the
    // backslash back.
    struct Case {
        const char* name;
        std::string saved;
        std::vector<uint16_t> keys;
        std::string shown; // the field at the first wait
        int cursor;        // its cursor column then
        std::string result;
        int beeps;
    } cases[] = {
        {"kept as it is", full, {bios::ascii_key_word('m'), keys::ENTER}, full, 63, full, 1},
        {"its backslash taken back and appended again",
         full,
         {keys::BACKSPACE, bios::ascii_key_word('m'), keys::ENTER},
         full,
         63,
         full,
         1},
        // Only a damaged file holds 46 characters without the backslash:
        // the 46th is cut, so that the backslash still fits.
        {"46 characters without a backslash",
         std::string(46, 'K'),
         {keys::ENTER},
         std::string(45, 'K'),
         62,
         full,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs the state of a new test, the beep count included, so the set-up is run
        // again by hand.
        SetUp();
        // Drops the shots of the case before, so that index 0 is the first wait of this one.
        recorder.shots.clear();
        load_saved_path(c.saved.c_str());
        for (uint16_t key : c.keys)
            console->push_key(key);
        EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
        ASSERT_FALSE(recorder.shots.empty());
        EXPECT_EQ(field(recorder.shots[0]), padded(c.shown));
        EXPECT_EQ(recorder.shots[0].cursor_column, c.cursor);
        EXPECT_EQ(recorder.shots[0].cursor_row, 11);
        EXPECT_EQ(std::string(g_state.archive_dir), c.result);
        EXPECT_EQ(console->beeps, c.beeps);
        expect_finished();
    }
}

TEST_F(PathPromptTest, RefusedKeysBeepAndChangeNothing) {
    // Backspace and Left on an empty field, Space, Tab, a key without a
    // character code, a control character.
    console->push_keys(
        {keys::BACKSPACE, keys::LEFT, keys::SPACE, keys::TAB, 0x3B00, keys::UP, 0x2E03});
    // One accepted character among the refused keys: the first Backspace after it deletes it, and
    // the second finds the field empty again.
    console->push_text("a");
    console->push_keys({keys::BACKSPACE, keys::BACKSPACE, keys::ENTER});
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    // Seven refused keys before the a and the one Backspace too many after it.
    EXPECT_EQ(console->beeps, 8);
    EXPECT_STREQ(g_state.archive_dir, "\\");
    // Shot 0 precedes all keys and shots 1 to 7 follow one refused key each; shot 8 would already
    // hold the A.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(field(recorder.shots[i]), padded("")) << i;
        EXPECT_EQ(recorder.shots[i].cursor_column, 17) << i;
    }
}

TEST_F(PathPromptTest, EscThenKontynuujKeepsTheTypedPath) {
    console->push_text("d:\\x");
    // Esc accepts the text as Enter does, backslash included, and then asks the question; the
    // Enter here answers Kontynuuj.
    console->push_keys({keys::ESC, keys::ENTER});
    // The 1 is the answer to the question. A path accepted with Enter returns 0, so the caller can
    // tell the two apart.
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 1);
    EXPECT_STREQ(g_state.archive_dir, "D:\\X\\");
    expect_finished();
    // The question was asked with the cursor already back at the top.
    ASSERT_EQ(recorder.shots.size(), 6u);
    EXPECT_EQ(recorder.shots[5].cursor_column, 0);
    EXPECT_EQ(recorder.shots[5].cursor_row, 0);
}

TEST_F(PathPromptTest, OverlongSavedPathIsCutToTheField) {
    // A damaged dorpak.cfg: 47 path bytes without a terminator.
    g_state.config_loaded = 1;
    // Fills the array to its last byte, so reading it as a terminated string would run on into the
    // field behind it.
    std::memset(g_state.config.saved_path, 'K', sizeof g_state.config.saved_path);
    // Leaves no zero byte in the target either, so the prompt has to write the terminator itself.
    std::memset(g_state.archive_dir, 'Z', sizeof g_state.archive_dir);
    g_state.config.saved_target = '-';
    console->push_text("m");
    console->push_key(keys::ENTER);
    EXPECT_EQ(show_message(MSG_VOLUME_PROMPT), 0);
    EXPECT_EQ(console->beeps, 1); // the field is full
    // Only 45 of the 47 bytes are offered, which leaves room in the field for the backslash.
    EXPECT_EQ(field(recorder.shots[0]), padded(std::string(45, 'K')));
    EXPECT_EQ(recorder.shots[0].cursor_column, 62);
    EXPECT_EQ(std::string(g_state.archive_dir), std::string(45, 'K') + "\\");
    // The damaged path in the settings is replaced by the shortened one, terminator included.
    EXPECT_STREQ(g_state.config.saved_path, g_state.archive_dir);
    // The fields around archive_dir and saved_path are untouched.
    EXPECT_EQ(g_state.config_loaded, 1);
    EXPECT_EQ(g_state.config.saved_target, '-');
}

} // namespace
