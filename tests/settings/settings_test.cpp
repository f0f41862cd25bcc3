// dorpak.cfg, INST.DTA, the display set-up and the letter driver.
#include <gtest/gtest.h>

#include <array>
#include <optional>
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

// Command lines in the order they were run. Tests empty it between two phases when they want to
// see the commands of the second phase alone.
std::vector<std::string> commands_run;
// The driver's commands are recorded instead of run.
void record_commands() {
    commands_run.clear();
    test_frontend().on_command = [](const char* command_line) {
        commands_run.push_back(command_line);
        return 0;
    };
}

// A program directory C:\ on a temporary host directory, made current.
class SettingsTest : public ::testing::Test {
  protected:
    // A fresh program whose driver commands are recorded.
    static bios::MemoryConsole& fresh() {
        bios::MemoryConsole& console = fresh_program();
        record_commands();
        return console;
    }
    void SetUp() override {
        console = &fresh();
        make_dirs(root / "C");
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        // DOS counts drives from 0 for A, so 2 selects C.
        dos::select_drive(2);
    }

    // Gives the host path of a file on drive C, so that a test can prepare or inspect it without
    // going through the program's own file calls.
    std::string host(const std::string& name) { return root / ("C/" + name); }

    // Runs f, which must end the program; returns the exit code.
    template <class F> int expect_end(F f) {
        // The end of the program arrives as a ProgramTermination exception, which lets the test go
        // on and look at the files and the screen left behind.
        try {
            f();
        } catch (const platform::ProgramTermination& end) {
            return end.exit_code;
        }
        // ADD_FAILURE records the failure but does not leave the function, and the fatal ASSERT
        // macros need a void function, so -1 is returned for the caller's comparison.
        ADD_FAILURE() << "the program did not end";
        return -1;
    }

    // GoogleTest builds a new fixture object for each test, so no files are carried over from one
    // test to another; cases inside one test do share the directory.
    TempDir root;
    // Set by SetUp. Tests that call fresh() again for each case work with the reference it returns
    // instead.
    bios::MemoryConsole* console = nullptr;
};

// Builds the string byte by byte because the files contain zeros, at which a plain C string
// literal would end.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

// The raw memory of the record, including whatever follows the end of the path, so that leftovers
// in the unused tail are noticed too.
std::string config_bytes() {
    return std::string(reinterpret_cast<const char*>(&g_state.config), sizeof(ConfigRecord));
}

// Compares field by field, so a field added to ColourScheme has to be added here as well or a
// difference in it goes unseen.
bool same_scheme(const ColourScheme& a, const ColourScheme& b) {
    return a.frame == b.frame && a.text == b.text && a.highlight == b.highlight &&
           a.title == b.title && a.dialog_button == b.dialog_button &&
           a.dialog_highlight == b.dialog_highlight && a.dialog_frame == b.dialog_frame;
}

// ---------------------------------------------------------------- dorpak.cfg

struct ConfigCase {
    const char* name;
    std::optional<std::string> file; // nullopt: no dorpak.cfg
    uint16_t loaded;
    std::string in_memory; // the 48 bytes of config after load_config
};

// Fills up with zeros to 48 bytes. The text must not be longer than that: the subtraction is
// unsigned and would wrap to a huge length, which std::string refuses with an exception.
std::string padded(const std::string& s) {
    return s + std::string(48 - s.size(), '\0');
}

TEST_F(SettingsTest, LoadAndSaveConfigKeepExactly48Bytes) {
    const std::string path = "A:\\KOPIA\\";
    const std::string valid_a = padded("A" + path);
    // 48 bytes of a valid record and 12 more, 60 in all; the extra ones must neither reach memory
    // nor be written back.
    const std::string sixty = padded("B" + path) + "0123456789AB";
    // config_loaded becomes 1 for a full 48 bytes that begin with A, B or '-'. In the other cases
    // it stays 0, yet the bytes that were read remain in memory, with zeros after a short file.
    const ConfigCase cases[] = {
        {"missing", std::nullopt, 0, std::string(48, '\0')},
        {"target A", valid_a, 1, valid_a},
        {"target B", padded("B"), 1, padded("B")},
        {"target other disk", padded("-C:\\DANE\\"), 1, padded("-C:\\DANE\\")},
        {"lower-case a", padded("a" + path), 0, padded("a" + path)},
        {"first byte zero", std::string(48, '\0'), 0, std::string(48, '\0')},
        {"47 bytes", valid_a.substr(0, 47), 0, padded(valid_a.substr(0, 47))},
        {"1 byte", "A", 0, padded("A")},
        {"empty file", "", 0, std::string(48, '\0')},
        {"60 bytes", sixty, 1, sixty.substr(0, 48)},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        dos::select_drive(2);
        // Every case ends by saving, so the file of the case before has to go, or a case without a
        // file would find one.
        std::remove(host("dorpak.cfg").c_str());
        if (c.file) write_file(host("dorpak.cfg"), *c.file);

        load_config();
        EXPECT_EQ(g_state.config_loaded, c.loaded);
        EXPECT_EQ(config_bytes(), c.in_memory);

        save_config();
        // The saved file is the record in memory whether or not the load counted as good: 47 bytes
        // grow to 48, 60 shrink to 48, and a missing file is created.
        EXPECT_EQ(read_file(host("dorpak.cfg")), c.in_memory);
    }
}

TEST_F(SettingsTest, SaveConfigWritesTheRecordAsChanged) {
    write_file(host("dorpak.cfg"), padded("AC:\\STARY\\"));
    load_config();
    g_state.config.saved_target = '-';
    // The new path is one character shorter than the old one, and the ending zero written here
    // falls on the old final backslash. The rest of the field was zero already, so the file must
    // match a record padded with zeros.
    std::snprintf(g_state.config.saved_path, sizeof g_state.config.saved_path, "D:\\NOWY\\");
    save_config();
    EXPECT_EQ(read_file(host("dorpak.cfg")), padded("-D:\\NOWY\\"));
}

TEST_F(SettingsTest, SaveConfigThatCannotBeWrittenIsSilent) {
    make_dirs(host("dorpak.cfg")); // a directory stands where the file would be
    g_state.config.saved_target = 'B';
    save_config();
    EXPECT_TRUE(file_exists(host("dorpak.cfg")));
    // No key was waited for, so the failed save did not stop at a message.
    EXPECT_EQ(console->waits, 0);
}

// ---------------------------------------------------------------- INST.DTA

struct InstallCase {
    const char* name;
    std::optional<std::string> file;
    uint16_t driver_resident;
    bool warning;
    bool colour;
    uint16_t polish_letters;
    std::vector<std::string> start_commands;
    // Stands last and has a default so that only the cases for a display without colours need to
    // give it.
    bool display_colours = true; // what the console says it can show
};

TEST_F(SettingsTest, InstallSettingsChooseSchemeLettersAndDriver) {
    // The file is read as two words, low byte first: the scheme and the letters. Exactly 1 means
    // colour, so 01 01 is 0x0101 and gives mono; any letter word but zero counts, so 00 02 is kept
    // as 0x0200. Fewer than two bytes bring the warning, and with three bytes the letter word is
    // incomplete and stays 0.
    const InstallCase cases[] = {
        {"missing", std::nullopt, 0, true, false, 0, {}},
        {"1 byte", bytes({1}), 0, true, false, 0, {}},
        {"empty", "", 0, true, false, 0, {}},
        {"2 bytes 01 00", bytes({1, 0}), 0, false, true, 0, {}},
        {"3 bytes 01 00 01", bytes({1, 0, 1}), 0, false, true, 0, {}},
        {"colour, letters", bytes({1, 0, 1, 0}), 0, false, true, 1, {"FENWOL /G/C"}},
        {"colour, letters, resident", bytes({1, 0, 1, 0}), 1, false, true, 1, {}},
        {"scheme 2 is mono", bytes({2, 0, 0, 0}), 0, false, false, 0, {}},
        {"scheme 0x0101 is mono", bytes({1, 1, 0, 0}), 0, false, false, 0, {}},
        {"mono, letter word 0x0200", bytes({0, 0, 0, 2}), 0, false, false, 0x0200, {"FENWOL /G/C"}},
        {"bytes after the fourth ignored",
         bytes({1, 0, 1, 0, 0xFF, 0xFF}),
         0,
         false,
         true,
         1,
         {"FENWOL /G/C"}},
        // A display without colours gets the monochrome attributes, so that
        // the highlight can be told from its surroundings.
        {"colour on a display without colours",
         bytes({1, 0, 1, 0}),
         0,
         false,
         false,
         1,
         {"FENWOL /G/C"},
         false},
        {"mono on a display without colours", bytes({0, 0, 0, 0}), 0, false, false, 0, {}, false},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        bios::MemoryConsole& keys = fresh();
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        dos::select_drive(2);
        commands_run.clear();
        std::remove(host("INST.DTA").c_str());
        if (c.file) write_file(host("INST.DTA"), *c.file);
        // Has to follow fresh(), which sets up a new program, and come before init_display(),
        // which decides by this value whether to run the driver command.
        g_state.driver_resident = c.driver_resident;
        // Each case gets the key K, which answers the warning if it appears; where none is
        // expected the key stays in the queue and the count of waits stays 0.
        keys.push_key(bios::ascii_key_word('K'));
        keys.colours = c.display_colours;

        init_display();

        EXPECT_EQ(keys.waits, c.warning ? 1 : 0);
        EXPECT_TRUE(same_scheme(g_state.colour_scheme, c.colour ? COLOUR_SCHEME : MONO_SCHEME));
        // The low byte 0xDB is the solid block; the high byte is the text attribute of the scheme,
        // 0x17 or 0x07.
        EXPECT_EQ(g_state.bar_cell, c.colour ? 0x17DB : 0x07DB);
        EXPECT_EQ(g_state.polish_letters, c.polish_letters);
        EXPECT_EQ(commands_run, c.start_commands);
    }
}

// Spells the attributes out as numbers instead of using COLOUR_SCHEME and MONO_SCHEME, so that a
// change to those constants shows up here.
TEST_F(SettingsTest, SchemesHoldTheDocumentedAttributes) {
    // frame, text, highlight, title, dialog_button, dialog_highlight, dialog_frame
    const ColourScheme colour{0x17, 0x17, 0x71, 0x70, 0x4F, 0x74, 0x4E};
    const ColourScheme mono{0x07, 0x07, 0x70, 0x70, 0x07, 0x70, 0x0F};
    write_file(host("INST.DTA"), bytes({1, 0, 0, 0}));
    init_display();
    EXPECT_TRUE(same_scheme(g_state.colour_scheme, colour));
    // The second init_display() runs in the same program, so it must replace all seven attributes
    // set by the first.
    write_file(host("INST.DTA"), bytes({0, 0, 0, 0}));
    init_display();
    EXPECT_TRUE(same_scheme(g_state.colour_scheme, mono));
}

struct VideoCase {
    uint8_t mode_before;
    uint16_t segment;
    uint8_t mode_after;
};

TEST_F(SettingsTest, VideoModeChoosesSegmentAndFallsBackToMode7) {
    // Modes 2 and 3 are kept with segment 0xB800 and mode 7 with 0xB000. The other modes tried, 0,
    // 1 and 4, are switched to mode 7 and therefore use 0xB000 as well.
    const VideoCase cases[] = {
        {3, 0xB800, 3}, {2, 0xB800, 2}, {7, 0xB000, 7},
        {1, 0xB000, 7}, {4, 0xB000, 7}, {0, 0xB000, 7},
    };
    // With a good install file the warning does not appear; no key is queued here to answer it.
    write_file(host("INST.DTA"), bytes({1, 0, 0, 0}));
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(int(c.mode_before));
        bios::set_video_mode(c.mode_before);
        init_display();
        EXPECT_EQ(g_state.video_segment, c.segment);
        EXPECT_EQ(bios::video_mode(), c.mode_after);
    }
}

// ---------------------------------------------------------------- installation warning

struct WarningScreen {
    // What the screen showed while the warning waited for its key; it has to be copied at that
    // moment because the answer clears the screen.
    std::string rows[4];
    uint8_t cursor_column = 0, cursor_row = 0;
    bool taken = false;
};

// The console calls this before it takes a key, when the question is already on the screen. The
// context pointer is the WarningScreen of the test.
void capture_warning(bios::MemoryConsole&, void* context) {
    auto* seen = static_cast<WarningScreen*>(context);
    // Keeps the first screen if the console comes back for another key.
    if (seen->taken) return;
    for (int row = 0; row < 4; ++row)
        seen->rows[row] = screen_text(0, row, 80);
    seen->cursor_column = bios::cursor_column();
    seen->cursor_row = bios::cursor_row();
    seen->taken = true;
}

// Pads to a full row of 80, so a comparison also proves that nothing old is left to the right of
// the text. The text must fit in 80 characters.
std::string line(const std::string& text) {
    return text + std::string(80 - text.size(), ' ');
}

TEST_F(SettingsTest, WarningTextsStandAtTheTopLeft) {
    bios::set_text_attribute(0x07);
    // An 'X' with attribute 0x17 in each cell, so that a cell the warning fails to clear shows up
    // in the comparisons, above all in the empty third row.
    for (uint16_t& cell : bios::video_memory)
        cell = 0x1758; // old screen contents
    WarningScreen seen;
    console->before_key = capture_warning;
    console->before_key_context = &seen;
    console->push_key(bios::ascii_key_word('K'));

    installation_warning();

    ASSERT_TRUE(seen.taken);
    EXPECT_EQ(seen.rows[0], line("UWAGA: Kwotownik zostal zainstalowany niepoprawnie."));
    EXPECT_EQ(seen.rows[1], line("       Kontynuacja moze spowodowac uszkodzenie danych !"));
    EXPECT_EQ(seen.rows[2], line(""));
    // With its closing blank the question is 45 characters long, so the cursor is expected in
    // column 45, counted from 0.
    const std::string question = "Kontynuowac czy Przerwac ? (wcisnij K lub P) ";
    EXPECT_EQ(seen.rows[3], line(question));
    EXPECT_EQ(seen.cursor_column, question.size()); // waits just after the blank
    EXPECT_EQ(seen.cursor_row, 3);
    // After the answer the screen is cleared.
    EXPECT_EQ(screen_text(0, 0, 80), line(""));
    EXPECT_EQ(screen_text(0, 3, 80), line(""));
}

struct AnswerCase {
    const char* name;
    std::vector<uint16_t> keys;
    bool ends; // P: the program ends
    // The answering key is counted too: K alone makes 1, five ignored keys and then K make 6.
    int waits; // keys taken before the answer
};

TEST_F(SettingsTest, WarningAnswersKOrPAndArrowsCountAsLetters) {
    const uint16_t x = bios::ascii_key_word('x');
    // The arrows match through their scan codes on a PC keyboard: Left is 0x4B, the code of 'K',
    // and Down is 0x50, the code of 'P'. Up is 0x48 and Right 0x4D, 'H' and 'M', so those two are
    // ignored.
    const AnswerCase cases[] = {
        {"K", {bios::ascii_key_word('K')}, false, 1},
        {"k", {bios::ascii_key_word('k')}, false, 1},
        {"P", {bios::ascii_key_word('P')}, true, 1},
        {"p", {bios::ascii_key_word('p')}, true, 1},
        {"Left arrow is K", {keys::LEFT}, false, 1},
        {"Down arrow is P", {keys::DOWN}, true, 1},
        {"other keys ignored, then K",
         {x, keys::ENTER, keys::ESC, keys::UP, keys::RIGHT, bios::ascii_key_word('K')},
         false,
         6},
        {"other keys ignored, then P",
         {keys::SPACE, bios::ascii_key_word('1'), keys::F10, bios::ascii_key_word('p')},
         true,
         4},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        bios::MemoryConsole& keys = fresh();
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        dos::select_drive(2);
        // A case that ends the program leaves this file behind, and the cases that continue check
        // that there is none.
        std::remove(host("dorpak.cfg").c_str());
        for (uint16_t k : c.keys)
            keys.push_key(k);
        if (c.ends) {
            EXPECT_EQ(expect_end([] { installation_warning(); }), platform::EXIT_ORDERLY);
            // The orderly end saves the settings: 48 zero bytes when none were read.
            EXPECT_EQ(read_file(host("dorpak.cfg")), std::string(48, '\0'));
        } else {
            installation_warning();
            EXPECT_FALSE(file_exists(host("dorpak.cfg")));
        }
        EXPECT_EQ(keys.waits, c.waits);
        // Together with the count of waits this shows that the answer was the last key taken and
        // that none was skipped.
        EXPECT_TRUE(keys.keys.empty());
    }
}

TEST_F(SettingsTest, MissingInstallFileThenPEndsWithoutDriverCommand) {
    console->push_key(bios::ascii_key_word('P'));
    EXPECT_EQ(expect_end([] { init_display(); }), platform::EXIT_ORDERLY);
    // The program ends inside the warning, before the point where init_display() could start the
    // driver.
    EXPECT_TRUE(commands_run.empty());
    EXPECT_EQ(read_file(host("dorpak.cfg")).size(), 48u);
    EXPECT_EQ(screen_text(0, 0, 80), line(""));
}

// ---------------------------------------------------------------- letter driver

std::array<bios::MultiplexAnswer, 256> multiplex_table;
// The numbers in the order they were asked, which shows where the scan stopped as well as what it
// found.
std::vector<int> multiplex_asked;
bios::MultiplexAnswer fake_multiplex(uint8_t id) {
    multiplex_asked.push_back(id);
    return multiplex_table[id];
}

// Nine characters and an ending zero. OLD_FENWOL differs in the ninth character alone, while
// FENWOL_LONGER agrees in all nine and goes on after them.
const uint8_t FENWOL[] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '1', 0};
const uint8_t OTHER[] = {'X', 'M', 'S', 'D', 'R', 'V', '1', '.', '0', 0};
const uint8_t OLD_FENWOL[] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '0', 0};
const uint8_t FENWOL_LONGER[] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '1', '5', 0};

struct Installed {
    int id;
    // 0xFF says that a program is installed at this number; any other value ends the scan.
    uint8_t al;
    const uint8_t* signature;
};

struct DriverCase {
    const char* name;
    std::vector<Installed> installed;
    bool fill_all_with_other; // every number 0xC0..0xFF answers 0xFF first
    uint16_t found;
    std::vector<int> asked;
};

TEST_F(SettingsTest, LetterDriverScanPassesOnlyOverInstalledNumbers) {
    // The 64 numbers from 0xC0 to 0xFF, expected when nothing stops the scan early.
    std::vector<int> all;
    for (int id = 0xC0; id <= 0xFF; ++id)
        all.push_back(id);
    // The scan starts at 0xC0 and moves on only past a number that answers 0xFF without the wanted
    // signature. It stops at the first match or the first other answer, so after an old version at
    // C0 it still asks C1, gets 0 there and reports nothing.
    const DriverCase cases[] = {
        {"nothing resident", {}, false, 0, {0xC0}},
        {"FENWOL at C0", {{0xC0, 0xFF, FENWOL}}, false, 1, {0xC0}},
        {"others at C0, C1, FENWOL at C2",
         {{0xC0, 0xFF, OTHER}, {0xC1, 0xFF, OTHER}, {0xC2, 0xFF, FENWOL}},
         false,
         1,
         {0xC0, 0xC1, 0xC2}},
        {"gap at C1 hides FENWOL at C2",
         {{0xC0, 0xFF, OTHER}, {0xC2, 0xFF, FENWOL}},
         false,
         0,
         {0xC0, 0xC1}},
        {"C1 answering 0x01 hides FENWOL",
         {{0xC0, 0xFF, OTHER}, {0xC1, 0x01, OTHER}, {0xC2, 0xFF, FENWOL}},
         false,
         0,
         {0xC0, 0xC1}},
        {"older version is not it", {{0xC0, 0xFF, OLD_FENWOL}}, false, 0, {0xC0, 0xC1}},
        {"nine bytes compared, not more", {{0xC0, 0xFF, FENWOL_LONGER}}, false, 1, {0xC0}},
        {"installed without a signature address", {{0xC0, 0xFF, nullptr}}, false, 0, {0xC0, 0xC1}},
        {"every number taken by others", {}, true, 0, all},
        {"FENWOL at FF behind others", {{0xFF, 0xFF, FENWOL}}, true, 1, all},
    };
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before installed; an answer of 0 with no signature means that the
        // number is free.
        multiplex_table.fill(bios::MultiplexAnswer{0, nullptr});
        if (c.fill_all_with_other)
            for (int id = 0xC0; id <= 0xFF; ++id)
                multiplex_table[id] = {0xFF, OTHER};
        // Comes after the general filling so that a single entry, such as FENWOL at 0xFF, replaces
        // the other program put there.
        for (const Installed& i : c.installed)
            multiplex_table[i.id] = {i.al, i.signature};
        multiplex_asked.clear();
        bios::set_multiplex_handler(fake_multiplex);

        EXPECT_EQ(detect_letter_driver(), c.found);
        EXPECT_EQ(multiplex_asked, c.asked);
    }
    // Takes the fake out again so that later calls are not answered from this table.
    bios::set_multiplex_handler(nullptr);
}

struct CommandCase {
    uint16_t polish;
    uint16_t resident;
    std::vector<std::string> at_start;
    std::vector<std::string> at_end;
};

TEST_F(SettingsTest, DriverIsStartedAndRemovedOnlyWhenThisRunNeedsIt) {
    // Of the four combinations only letters wanted with no driver resident leads to commands, /G/C
    // at the start and /U/C at the end. A driver that was resident before this run must be left in
    // place.
    const CommandCase cases[] = {
        {0, 0, {}, {}},
        {0, 1, {}, {}},
        {1, 1, {}, {}},
        {1, 0, {"FENWOL /G/C"}, {"FENWOL /U/C"}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "polish " << c.polish << " resident " << c.resident);
        fresh();
        ASSERT_TRUE(dos::map_drive('C', (root / "C").c_str()));
        dos::select_drive(2);
        // The value goes into the low byte of the letter word; the high byte after it is zero.
        write_file(host("INST.DTA"), bytes({1, 0, c.polish, 0}));
        g_state.driver_resident = c.resident;

        init_display();
        EXPECT_EQ(commands_run, c.at_start);

        // Drops the commands of the start so that the list compared below holds those of
        // quit_program() alone.
        commands_run.clear();
        EXPECT_EQ(expect_end([] { quit_program(); }), platform::EXIT_ORDERLY);
        EXPECT_EQ(commands_run, c.at_end);
    }
}

} // namespace
