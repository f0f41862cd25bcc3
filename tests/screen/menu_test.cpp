// The title bar, the two menus, the progress screen, the navigation rings,
// the radio marks and the dialog buttons.
#include "screen_fixture.h"

namespace {

using namespace screen_test;
using testing_support::screen_attr;
using testing_support::screen_char;
using testing_support::screen_text;

class MenuTest : public ScreenTest {};

// Takes 43 cells of row 24. The literal is longer than that in bytes, as the arrows and line
// characters need several bytes each in UTF-8.
const char MENU_STATUS[] = "↑,↓│→,←│F10:Wykonaj│ESC:Zaniechaj│◄┘:Wybór│";

// A menu item as laid out on the screen. The width counts cells, not bytes, and is the span that
// the highlight covers.
struct Item {
    int column, row, width;
    const char* text;
};

// The index is the item number used in MenuState: 0 to 2 are the operations, 3 to 5 the targets, 6
// Wykonaj and 7 Zaniechaj. The radio mark sits two cells into an item, at column 14 + 2 = 16 or 44
// + 2 = 46. Item 0 carries its mark already, while the target mark is added by the model.
const Item MAIN_ITEMS[8] = {
    {14, 8, 22, " (•)  Archiwizacja    "},  {14, 9, 22, " ( )  Dearchiwizacja  "},
    {14, 10, 22, " ( )  Weryfikacja     "}, {44, 8, 22, " ( )  Stacja  A:      "},
    {44, 9, 22, " ( )  Stacja  B:      "},  {44, 10, 22, " ( )  Inny dysk       "},
    {23, 13, 13, "<  Wykonaj  >"},          {44, 13, 13, "< Zaniechaj >"},
};

// Numbered separately from the main menu: 0 to 2 are the targets, 3 Wykonaj and 4 Zaniechaj. The
// radio marks are at column 29 + 2 = 31.
const Item TARGET_ITEMS[5] = {
    {29, 8, 22, " ( )  Stacja  A:      "},  {29, 9, 22, " ( )  Stacja  B:      "},
    {29, 10, 22, " ( )  Inny dysk       "}, {23, 13, 13, "<  Wykonaj  >"},
    {44, 13, 13, "< Zaniechaj >"},
};

// The main menu as its layout gives it, drawn over a cleared screen.
Model main_menu_model(const ColourScheme& s, char target) {
    // Later calls overwrite earlier ones, so the order matters: the title has to follow the frame
    // whose top edge it interrupts, the mark has to follow the item text that holds a blank there,
    // and the highlight comes last.
    Model m(Cells{});
    m.cells.fill(0x0720);
    m.double_frame(10, 6, 69, 14, uint8_t(s.frame));
    m.frame(11, 12, 68, 12, uint8_t(s.frame), "──────");
    m.text(12, 6, " Co mam robić ? ", uint8_t(s.frame));
    for (const Item& item : MAIN_ITEMS)
        m.text(item.column, item.row, item.text, uint8_t(s.text));
    m.text(0, 24, MENU_STATUS, uint8_t(s.title));
    // A target other than these three leaves all the target marks blank, which is how the 'X' case
    // is expected to look.
    if (target == 'A') m.text(46, 8, "•", uint8_t(s.text));
    if (target == 'B') m.text(46, 9, "•", uint8_t(s.text));
    if (target == '-') m.text(46, 10, "•", uint8_t(s.text));
    // The menu opens with item 0 highlighted. Only the attributes of its 22 cells change; the
    // characters placed above stay.
    m.attr(14, 8, 22, uint8_t(s.highlight));
    return m;
}

Model target_menu_model(const ColourScheme& s, char target) {
    Model m(Cells{});
    m.cells.fill(0x0720);
    m.double_frame(15, 6, 64, 14, uint8_t(s.frame));
    m.frame(16, 12, 63, 12, uint8_t(s.frame), "──────");
    m.text(17, 6, " Gdzie archiwizować ? ", uint8_t(s.frame));
    for (const Item& item : TARGET_ITEMS)
        m.text(item.column, item.row, item.text, uint8_t(s.text));
    m.text(0, 24, MENU_STATUS, uint8_t(s.title));
    if (target == 'A') m.text(31, 8, "•", uint8_t(s.text));
    if (target == 'B') m.text(31, 9, "•", uint8_t(s.text));
    if (target == '-') m.text(31, 10, "•", uint8_t(s.text));
    // This menu opens on Wykonaj, so the 13 cells of the button are highlighted and not the first
    // target.
    m.attr(23, 13, 13, uint8_t(s.highlight));
    return m;
}

TEST_F(MenuTest, TitleBarIsTwoBlockRowsWithTheTitle) {
    for (const ColourScheme& s : {COLOUR, DISTINCT}) {
        bios::clear_screen();
        g_state.colour_scheme = s;
        // Set to another screen first, so that the check below proves that draw_title_bar assigned
        // the value.
        g_screen.menu.screen = SCREEN_PROGRESS;
        draw_title_bar();
        EXPECT_EQ(g_screen.menu.screen, SCREEN_TITLE);
        // The title with its outer blanks is 12 cells wide, so it covers columns 1 to 12 and
        // leaves the block in column 0 visible.
        EXPECT_EQ(screen_text(1, 0, 12), " DORPAK 3.1 ");
        for (int c = 1; c <= 12; ++c)
            EXPECT_EQ(screen_attr(c, 0), s.title) << c;
        // Row 0 is blocks apart from the title; row 24 is blocks throughout.
        EXPECT_EQ(screen_char(0, 0), 0xDB);
        EXPECT_EQ(screen_attr(0, 0), s.frame);
        EXPECT_EQ(screen_char(79, 0), 0xDB);
        EXPECT_EQ(screen_attr(79, 0), s.frame);
        for (int c = 0; c < 80; ++c) {
            EXPECT_EQ(screen_char(c, 24), 0xDB) << c;
            EXPECT_EQ(screen_attr(c, 24), s.frame) << c;
        }
        // The title bar owns rows 0 and 24 only; the 23 rows between must still be blank.
        for (int row = 1; row < 24; ++row)
            EXPECT_EQ(screen_text(0, row, 80), std::string(80, ' '));
    }
}

TEST_F(MenuTest, MainMenuLayoutForEveryTarget) {
    // The three targets follow the three operations, so 'A', 'B' and '-' give items 3, 4 and 5. An
    // unknown letter falls back to item 3, yet no mark is drawn for it.
    const struct {
        char target;
        uint8_t target_item;
    } cases[] = {{'A', 3}, {'B', 4}, {'-', 5}, {'X', 3}};
    for (const ColourScheme& s : {COLOUR, MONO, DISTINCT}) {
        for (const auto& c : cases) {
            // Has to come before the settings below, which would otherwise belong to the program
            // that it replaces.
            testing_support::fresh_program();
            g_state.colour_scheme = s;
            g_state.polish_letters = 1;
            g_state.target_drive = c.target;
            show_main_menu();
            // Compares the whole screen, so anything drawn outside the menu is found as well.
            expect_screen(current_screen(), main_menu_model(s, c.target),
                          (std::string("main menu, target ") + c.target).c_str());
            const MenuState& menu = g_screen.menu;
            EXPECT_EQ(menu.target_item, c.target_item) << c.target;
            EXPECT_EQ(menu.operation_item, 0);
            EXPECT_EQ(menu.screen, SCREEN_MAIN_MENU);
            EXPECT_EQ(menu.nav_table, MAIN_MENU_NAV);
            // The item that Esc jumps to, here Zaniechaj. It differs between the menus and the
            // dialog, where it is 4 and 1.
            EXPECT_EQ(menu.cancel_item, 7);
            EXPECT_EQ(menu.current_item, 0);
            EXPECT_EQ(bios::cursor_column(), 0);
            EXPECT_EQ(bios::cursor_row(), 0);
        }
    }
}

TEST_F(MenuTest, TargetMenuLayoutForEveryTarget) {
    // Here the targets come first, so their items are 0, 1 and 2. An unknown letter gives 3, which
    // is past the target items, and again no mark is drawn.
    const struct {
        char target;
        uint8_t target_item;
    } cases[] = {{'A', 0}, {'B', 1}, {'-', 2}, {'X', 3}};
    for (const ColourScheme& s : {COLOUR, DISTINCT}) {
        for (const auto& c : cases) {
            testing_support::fresh_program();
            g_state.colour_scheme = s;
            g_state.polish_letters = 1;
            g_state.target_drive = c.target;
            show_target_menu();
            expect_screen(current_screen(), target_menu_model(s, c.target),
                          (std::string("target menu, target ") + c.target).c_str());
            const MenuState& menu = g_screen.menu;
            EXPECT_EQ(menu.target_item, c.target_item) << c.target;
            EXPECT_EQ(menu.screen, SCREEN_TARGET_MENU);
            EXPECT_EQ(menu.nav_table, TARGET_MENU_NAV);
            EXPECT_EQ(menu.cancel_item, 4);
            // Starting on Wykonaj lets a single Enter accept the target that is already marked.
            EXPECT_EQ(menu.current_item, 3);
        }
    }
}

TEST_F(MenuTest, StatusLineWithoutPolishLetters) {
    g_state.polish_letters = 0;
    show_main_menu();
    // Without the letter driver only the Polish letters change, ó to o here and ć to c in the
    // title. Each is replaced by one character, so the line keeps its 43 cells, arrows and line
    // characters included.
    EXPECT_EQ(screen_text(0, 24, 43), cp852("↑,↓│→,←│F10:Wykonaj│ESC:Zaniechaj│◄┘:Wybor│"));
    EXPECT_EQ(screen_text(12, 6, 16), " Co mam robic ? ");
}

TEST_F(MenuTest, ProgressScreenForEveryOperation) {
    // 'A' and 'D' have titles of their own; an unknown code such as '?' gets the same title as
    // 'W'.
    const struct {
        char operation;
        const char* title;
    } cases[] = {{'A', " Archiwizacja "},
                 {'D', " Dearchiwizacja "},
                 {'W', " Weryfikacja "},
                 {'?', " Weryfikacja "}};
    for (const ColourScheme& s : {COLOUR, DISTINCT}) {
        for (const auto& c : cases) {
            testing_support::fresh_program();
            g_state.colour_scheme = s;
            g_state.polish_letters = 1;
            g_state.target_drive = 'A';
            g_state.operation_code = c.operation;
            // The menu is drawn first so that anything of it left behind by the progress screen
            // shows up as a difference.
            show_main_menu();
            show_progress_screen();

            // The menu lies wholly inside the progress frame and under row 24.
            Model m(Cells{});
            m.cells.fill(0x0720);
            // Row 24 is filled with blocks first, then the short status text replaces the first 13
            // of them. The rest of the longer menu line must be gone.
            for (int col = 0; col < 80; ++col)
                m.text(col, 24, "█", uint8_t(s.frame));
            // One row taller than the menu's frame: the bottom edge is in row 15, and the menu's
            // old edge in row 14 must have been blanked.
            m.double_frame(10, 6, 69, 15, uint8_t(s.frame));
            // The inner box uses the text attribute, not the frame's. Its caption lies on its top
            // edge in row 11 and so has to be drawn after it.
            m.frame(14, 11, 65, 13, uint8_t(s.text), "┌─┐│└┘");
            m.text(12, 6, c.title, uint8_t(s.frame));
            m.text(14, 8, " Plik :               ", uint8_t(s.text));
            m.text(44, 8, " Numer archiwum  :    ", uint8_t(s.text));
            m.text(30, 11, " PRZETWORZONE DANE ", uint8_t(s.text));
            m.text(0, 24, "ESC:Przerwij│", uint8_t(s.title));
            expect_screen(current_screen(), m,
                          (std::string("progress screen, operation ") + c.operation).c_str());
            EXPECT_EQ(g_screen.menu.screen, SCREEN_PROGRESS);
        }
    }
}

// Whether exactly the cells of `current` carry the highlight.
void expect_only_highlighted(const Snapshot& shot, const Item* items, int count, int current,
                             const ColourScheme& s) {
    // Walks all the items and not just the current one, so a highlight left on the item last
    // visited is found too.
    for (int i = 0; i < count; ++i) {
        uint8_t want = uint8_t(i == current ? s.highlight : s.text);
        for (int k = 0; k < items[i].width; ++k) {
            // Cells are stored row by row, 80 to a row, with the attribute in the high byte and
            // the character in the low byte.
            uint16_t cell = shot.cells[size_t(items[i].row * 80 + items[i].column + k)];
            // A failed ASSERT leaves this helper only; the calling test goes on with its next
            // step.
            ASSERT_EQ(cell >> 8, want)
                << "item " << i << " cell " << k << " with " << current << " highlighted";
        }
    }
}

struct Ring {
    const char* name;
    bool target_menu;
    uint16_t key;
    std::vector<int> visits; // highlighted item at each wait, start included
};

TEST_F(MenuTest, ArrowKeysWalkTheRingsOfBothMenus) {
    // Down and Up follow the item numbers. Right and Left in the main menu zigzag between the two
    // columns: items 0 and 3 share row 8, 1 and 4 row 9, 2 and 5 row 10, which gives 0, 3, 1, 4,
    // 2, 5 and then the buttons. In the target menu, with its single column, Right equals Down and
    // Left equals Up.
    const Ring rings[] = {
        {"main, Down", false, keys::DOWN, {0, 1, 2, 3, 4, 5, 6, 7, 0}},
        {"main, Up", false, keys::UP, {0, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"main, Right", false, keys::RIGHT, {0, 3, 1, 4, 2, 5, 6, 7, 0}},
        {"main, Left", false, keys::LEFT, {0, 7, 6, 5, 2, 4, 1, 3, 0}},
        {"target, Down", true, keys::DOWN, {3, 4, 0, 1, 2, 3}},
        {"target, Right", true, keys::RIGHT, {3, 4, 0, 1, 2, 3}},
        {"target, Up", true, keys::UP, {3, 2, 1, 0, 4, 3}},
        {"target, Left", true, keys::LEFT, {3, 2, 1, 0, 4, 3}},
    };
    for (const Ring& ring : rings) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        Recorder rec;
        rec.attach(con);
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        ring.target_menu ? show_target_menu() : show_main_menu();
        // The start counts as a visit, so one key fewer is needed: 9 visits take 8 presses.
        for (size_t i = 1; i < ring.visits.size(); ++i)
            con.push_key(ring.key);
        // The ring test needs a way out of run_menu. F10 reaches Wykonaj from any item, and Enter
        // there returns instead of ending the program.
        con.push_keys({keys::F10, keys::ENTER});
        run_menu();
        // One shot is taken for each key waited for: 8 arrows, F10 and Enter make 10, which is the
        // 9 visits plus the wait after F10.
        ASSERT_EQ(rec.shots.size(), ring.visits.size() + 1) << ring.name;
        for (size_t i = 0; i < ring.visits.size(); ++i) {
            EXPECT_EQ(rec.shots[i].menu.current_item, ring.visits[i]) << ring.name << " step " << i;
            if (ring.target_menu)
                expect_only_highlighted(rec.shots[i], TARGET_ITEMS, 5, ring.visits[i], COLOUR);
            else
                expect_only_highlighted(rec.shots[i], MAIN_ITEMS, 8, ring.visits[i], COLOUR);
        }
        // F10 jumped to "<  Wykonaj  >" and Enter there ended the loop.
        EXPECT_EQ(rec.shots.back().menu.current_item, ring.target_menu ? 3 : 6) << ring.name;
        // Moving the highlight changes attributes only.
        for (size_t i = 0; i < rec.shots.size(); ++i)
            for (int c = 0; c < CELLS; ++c)
                ASSERT_EQ(rec.shots[i].cells[size_t(c)] & 0xFF,
                          rec.shots[0].cells[size_t(c)] & 0xFF)
                    << ring.name << " cell " << c;
    }
}

TEST_F(MenuTest, EscAndF10OnlyMoveTheHighlight) {
    show_main_menu();
    // Esc: to Zaniechaj; F10: to Wykonaj; other keys: nothing.
    console->push_keys(
        {keys::ESC, keys::F10, keys::ESC, keys::TAB, 0x1E61, keys::F10, keys::ENTER});
    run_menu();
    std::vector<int> seen;
    for (const Snapshot& s : recorder.shots)
        seen.push_back(s.menu.current_item);
    // Shot 0 is the start, and every later one shows the effect of the key before it. Tab and
    // 0x1E61 leave the highlight on 7, and the last F10 brings it back to 6, where Enter ends the
    // loop.
    EXPECT_EQ(seen, (std::vector<int>{0, 7, 6, 7, 7, 7, 6}));
    // Moving about selects nothing, so the operation is still the one marked when the menu opened.
    EXPECT_EQ(g_state.operation_code, 'A');
}

TEST_F(MenuTest, SelectingAnOperationMovesTheMark) {
    g_state.target_drive = 'A';
    show_main_menu();
    // Down, Space: Dearchiwizacja. Down: the mark in item 1 turns to text.
    // Enter on Weryfikacja selects it and the menu stays. Space on the
    // marked item leaves the mark. Then execute.
    console->push_keys(
        {keys::DOWN, keys::SPACE, keys::DOWN, keys::ENTER, keys::SPACE, keys::F10, keys::ENTER});
    run_menu();
    EXPECT_EQ(g_state.operation_code, 'W');
    EXPECT_EQ(g_screen.menu.operation_item, 2);
    // Seven keys give seven waits. Shot n shows the screen after the first n keys, which is how
    // the indexes below are chosen.
    ASSERT_EQ(recorder.shots.size(), 7u);

    // The values compared below are attribute and character together: 0x07 is the mark and 0x20 a
    // blank, 0x17 the text attribute and 0x71 the highlight. So 0x1707 is a mark in an item that
    // is not highlighted, and 0x7120 an empty mark cell under the highlight.
    auto cell = [](const Snapshot& s, int column, int row) {
        return s.cells[size_t(row * 80 + column)];
    };
    // Before the first Space: the mark in item 0 (text), highlight on item 1.
    EXPECT_EQ(cell(recorder.shots[1], 16, 8), 0x1707);
    // After Space on item 1: blank in text at (16, 8), mark in highlight at (16, 9).
    EXPECT_EQ(cell(recorder.shots[2], 16, 8), 0x1720);
    // Space moves the mark without moving the highlight, so the new mark is drawn in the highlight
    // attribute.
    EXPECT_EQ(cell(recorder.shots[2], 16, 9), 0x7107);
    // After Down: item 1 with its mark back in text.
    EXPECT_EQ(cell(recorder.shots[3], 16, 9), 0x1707);
    // The highlight alone has reached item 2; its mark cell stays blank until Enter selects it.
    EXPECT_EQ(cell(recorder.shots[3], 16, 10), 0x7120);
    // After Enter on item 2: the mark moved there.
    EXPECT_EQ(cell(recorder.shots[4], 16, 9), 0x1720);
    EXPECT_EQ(cell(recorder.shots[4], 16, 10), 0x7107);
    // Space on the marked item: it stays.
    EXPECT_EQ(cell(recorder.shots[5], 16, 10), 0x7107);
    // The target mark was never touched.
    EXPECT_EQ(cell(recorder.shots[5], 46, 8), 0x1707);
    EXPECT_EQ(g_state.target_drive, 'A');
}

TEST_F(MenuTest, SelectingATargetMovesTheTargetMark) {
    g_state.target_drive = 'A';
    // Both drives have to be reported present, as a floppy target without its drive is refused.
    g_state.drive_a_present = 1;
    g_state.drive_b_present = 1;
    show_main_menu();
    // Right: item 3, Right: item 1, Right: item 4 (Stacja B:), Space.
    console->push_keys(
        {keys::RIGHT, keys::RIGHT, keys::RIGHT, keys::SPACE, keys::F10, keys::ENTER});
    run_menu();
    EXPECT_EQ(g_state.target_drive, 'B');
    // The item number of Stacja B: in the main menu. The same target is item 1 in the target menu.
    EXPECT_EQ(g_screen.menu.target_item, 4);
    EXPECT_EQ(g_state.operation_code, 'A');
    // The shot after three Rights and Space, taken before F10 moves the highlight away, so the new
    // mark is still highlighted.
    const Snapshot& after = recorder.shots[4];
    EXPECT_EQ(after.cells[8 * 80 + 46], 0x1720);
    EXPECT_EQ(after.cells[9 * 80 + 46], 0x7107);
    EXPECT_EQ(after.cells[8 * 80 + 16], 0x1707); // the operation mark stays
}

TEST_F(MenuTest, MissingFloppyDrivesAreRefusedSilently) {
    struct Case {
        const char* name;
        bool target_menu;
        uint8_t a_present, b_present;
        std::vector<uint16_t> to_item; // keys that reach the item
        int mark_column;
    };
    // The key lists follow the rings. In the main menu four Downs go from item 0 to Stacja B: and
    // one Right to Stacja A:. In the target menu the start is item 3, so three Downs pass 4 and 0
    // to reach item 1, and two stop at item 0.
    const Case cases[] = {
        {"main, no B:", false, 1, 0, {keys::DOWN, keys::DOWN, keys::DOWN, keys::DOWN}, 46},
        {"main, no A:", false, 0, 0, {keys::RIGHT}, 46},
        {"target, no B:", true, 1, 0, {keys::DOWN, keys::DOWN, keys::DOWN}, 31},
        {"target, no A:", true, 0, 1, {keys::DOWN, keys::DOWN}, 31},
    };
    for (const Case& c : cases) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        g_state.drive_a_present = c.a_present;
        g_state.drive_b_present = c.b_present;
        // Starts from the one target that is not a floppy drive, so an accepted selection would
        // show in both the letter and the mark.
        g_state.target_drive = '-';
        c.target_menu ? show_target_menu() : show_main_menu();
        Cells before = current_screen();
        uint8_t target_item = g_screen.menu.target_item;
        for (uint16_t k : c.to_item)
            con.push_key(k);
        // Tries both selecting keys. Enter on a refused item must not leave the menu either, or
        // the keys after it would stay unread.
        con.push_keys({keys::SPACE, keys::ENTER, keys::SPACE});
        Recorder rec;
        rec.attach(con);
        con.push_keys({keys::F10, keys::ENTER});
        run_menu();
        EXPECT_EQ(g_state.target_drive, '-') << c.name;
        EXPECT_EQ(g_screen.menu.target_item, target_item) << c.name;
        EXPECT_EQ(con.beeps, 0) << c.name;
        // The mark stays on Inny dysk; no character of the menu changed.
        const Snapshot& last = rec.shots.back();
        EXPECT_EQ(last.cells[size_t(10 * 80 + c.mark_column)] & 0xFF, 0x07) << c.name;
        for (int i = 0; i < CELLS; ++i)
            ASSERT_EQ(last.cells[size_t(i)] & 0xFF, before[size_t(i)] & 0xFF) << c.name << " " << i;
    }
}

TEST_F(MenuTest, InnyDyskIsAlwaysAvailable) {
    g_state.target_drive = 'A';
    g_state.drive_a_present = 1;
    show_target_menu();
    // From Wykonaj: Up to Inny dysk, Enter selects, Down back to Wykonaj, Enter.
    console->push_keys({keys::UP, keys::ENTER, keys::DOWN, keys::ENTER});
    run_menu();
    EXPECT_EQ(g_state.target_drive, '-');
    EXPECT_EQ(g_screen.menu.target_item, 2);
    // run_menu leaves the menu on the screen when it returns, so the marks can be read from the
    // live screen.
    EXPECT_EQ(screen_char(31, 8), ' ');
    EXPECT_EQ(screen_char(31, 10), 0x07);
    EXPECT_EQ(screen_attr(31, 10), COLOUR.text); // highlight moved on
}

TEST_F(MenuTest, TargetMenuEnterAtOnceKeepsTheShownTarget) {
    // No selection is made in this test: the target shown when the menu opens is kept as it is.
    g_state.target_drive = 'B';
    show_target_menu();
    console->push_key(keys::ENTER);
    run_menu();
    EXPECT_EQ(g_state.target_drive, 'B');
    EXPECT_EQ(g_state.operation_code, 'A');
    // The menu opens on Wykonaj, so the first key already ends the loop.
    EXPECT_EQ(recorder.shots.size(), 1u);
}

TEST_F(MenuTest, SpaceOnTheButtonsDoesNothing) {
    show_main_menu();
    Cells before = current_screen();
    // Space is tried on both buttons, Wykonaj and then Zaniechaj. If it acted like Enter, the
    // first would end the loop early and the second the program.
    console->push_keys({keys::F10, keys::SPACE, keys::ESC, keys::SPACE, keys::F10, keys::ENTER});
    run_menu();
    EXPECT_EQ(g_state.operation_code, 'A');
    EXPECT_EQ(g_state.target_drive, 'A');
    // Only the characters are compared, because the highlight has moved from item 0 to Wykonaj
    // since the copy was made.
    for (int i = 0; i < CELLS; ++i)
        ASSERT_EQ(bios::video_memory[i] & 0xFF, before[size_t(i)] & 0xFF) << i;
}

// ---------------------------------------------------------------- dialog buttons

struct ButtonCase {
    const char* name;
    std::vector<uint16_t> keys;
    std::vector<int> highlighted; // at each wait
    // The answer is the button's index plus one: 1 for Kontynuuj, 2 for Przerwij.
    uint16_t result;
};

TEST_F(MenuTest, DialogButtons) {
    // With two buttons each arrow switches to the other one, so two Ups come back to Kontynuuj.
    // Esc goes to Przerwij and stays there when repeated, F10 goes to Kontynuuj, and Enter alone
    // answers.
    const ButtonCase cases[] = {
        {"Enter at once", {keys::ENTER}, {0}, 1},
        {"Right", {keys::RIGHT, keys::ENTER}, {0, 1}, 2},
        {"Left", {keys::LEFT, keys::ENTER}, {0, 1}, 2},
        {"Up twice", {keys::UP, keys::UP, keys::ENTER}, {0, 1, 0}, 1},
        {"Down", {keys::DOWN, keys::ENTER}, {0, 1}, 2},
        {"Esc does not answer", {keys::ESC, keys::ESC, keys::ENTER}, {0, 1, 1}, 2},
        {"F10 back to Kontynuuj", {keys::ESC, keys::F10, keys::ENTER}, {0, 1, 0}, 1},
        {"other keys",
         {keys::SPACE, keys::TAB, 0x2D78, keys::BACKSPACE, keys::ENTER},
         {0, 0, 0, 0, 0},
         1},
    };
    for (const ColourScheme& s : {COLOUR, DISTINCT}) {
        for (const ButtonCase& c : cases) {
            bios::MemoryConsole& con = testing_support::fresh_program();
            Recorder rec;
            rec.attach(con);
            g_state.colour_scheme = s;
            // A menu was in force before: its highlight must stay as it was.
            g_state.target_drive = 'A';
            show_main_menu();
            // Holds the menu with its own highlight on item 0. Each shot is compared with this
            // picture plus the buttons, so a change to the menu's cells elsewhere is found.
            Cells before = current_screen();
            for (uint16_t k : c.keys)
                con.push_key(k);
            EXPECT_EQ(choose_button(), c.result) << c.name;
            // One wait for each key, the answering Enter included, so no key is skipped or read
            // twice.
            ASSERT_EQ(rec.shots.size(), c.highlighted.size()) << c.name;
            for (size_t i = 0; i < rec.shots.size(); ++i) {
                Model m(before);
                // Both buttons are one string: 13 cells for the first from column 25, six blanks,
                // and the second from column 25 + 13 + 6 = 44 with 12 cells. The blanks between
                // take the button attribute as well.
                m.text(25, 13, "< Kontynuuj >      < Przerwij >", uint8_t(s.dialog_button));
                if (c.highlighted[i] == 0)
                    m.attr(25, 13, 13, uint8_t(s.dialog_highlight));
                else
                    m.attr(44, 13, 12, uint8_t(s.dialog_highlight));
                expect_screen(rec.shots[i].cells, m, c.name);
                EXPECT_EQ(rec.shots[i].menu.current_item, c.highlighted[i]) << c.name;
            }
            // The dialog's ring and cancel item stay in force after the answer; choose_button does
            // not put the menu's back.
            EXPECT_EQ(g_screen.menu.nav_table, DIALOG_NAV);
            EXPECT_EQ(g_screen.menu.cancel_item, 1);
        }
    }
}

} // namespace
