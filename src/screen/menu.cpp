// The title bar, the two choice menus, the progress screen frame, and the
// navigation shared by menus and dialogs: a table of items in which every
// item names its neighbour for each arrow key, a moving highlight, radio
// marks, the menu key loop and the two-button dialog loop.
#include "platform/console.h"
#include "screen/screen.h"

// The last four numbers of an item are table indexes of its arrow neighbours. One pair walks the
// table in index order, 0 to 7 and round again, and back. The other walks the screen row by row:
// 0, 3, 1, 4, 2, 5, 6, 7 and round again. The item order is fixed by other code: MAIN_MENU_TEXTS
// runs parallel to it, select_radio switches on the index, and the button before the cancel item
// must be the one that confirms.
const NavItem MAIN_MENU_NAV[8] = {
    {14, 8, 22, 1, 7, 7, 3},  // Archiwizacja
    {14, 9, 22, 2, 0, 3, 4},  // Dearchiwizacja
    {14, 10, 22, 3, 1, 4, 5}, // Weryfikacja
    {44, 8, 22, 4, 2, 0, 1},  // Stacja A:
    {44, 9, 22, 5, 3, 1, 2},  // Stacja B:
    {44, 10, 22, 6, 4, 2, 6}, // Inny dysk
    {23, 13, 13, 7, 5, 5, 7}, // Wykonaj
    {44, 13, 13, 0, 6, 6, 0}, // Zaniechaj
};

// The three drives keep the order they have in MAIN_MENU_NAV, so that select_radio can reach the
// same cases by adding 3 to the index.
const NavItem TARGET_MENU_NAV[5] = {
    {29, 8, 22, 1, 4, 4, 1},  // Stacja A:
    {29, 9, 22, 2, 0, 0, 2},  // Stacja B:
    {29, 10, 22, 3, 1, 1, 3}, // Inny dysk
    {23, 13, 13, 4, 2, 2, 4}, // Wykonaj
    {44, 13, 13, 0, 3, 3, 0}, // Zaniechaj
};

// Each button names the other one for all four arrows, so any arrow key switches between them.
const NavItem DIALOG_NAV[2] = {
    {25, 13, 13, 1, 1, 1, 1}, // < Kontynuuj >
    {44, 13, 12, 0, 0, 0, 0}, // < Przerwij >
};

namespace {

// Code page 852 shows this byte as a bullet when it is stored in a screen cell; written as a
// console character it would beep.
constexpr uint8_t RADIO_MARK = 0x07;
// Lies beyond every table, so highlight_item finds no old item to repaint.
constexpr uint8_t NO_ITEM = 255;

const char TITLE_TEXT[] = " DORPAK 3.1 - archiwizacja danych ";

// Arrows, F10, Esc, Enter and the bars between them.
const char MENU_STATUS_LINE[] = "\x18,\x19\xB3\x1A,\x1B\xB3"
                                "F10:Wykonaj\xB3"
                                "ESC:Zaniechaj\xB3"
                                "\x11\xD9:Wyb\xA2r\xB3";
const char PROGRESS_STATUS_LINE[] = "ESC:Przerwij\xB3";

// Each text is exactly as wide as its item in MAIN_MENU_NAV (22 or 13 cells), so the highlight
// covers it whole. The mark of Archiwizacja is part of the text: it is drawn whatever
// operation_code holds.
const char* const MAIN_MENU_TEXTS[8] = {
    " (\x07)  Archiwizacja    ",
    " ( )  Dearchiwizacja  ",
    " ( )  Weryfikacja     ",
    " ( )  Stacja  A:      ",
    " ( )  Stacja  B:      ",
    " ( )  Inny dysk       ",
    "<  Wykonaj  >",
    "< Zaniechaj >",
};

const char* const TARGET_MENU_TEXTS[5] = {
    " ( )  Stacja  A:      ", " ( )  Stacja  B:      ", " ( )  Inny dysk       ",
    "<  Wykonaj  >",          "< Zaniechaj >",
};

// Drawn from column 25: 13 characters and 6 spaces put the second button at column 44, where
// DIALOG_NAV has it.
const char DIALOG_BUTTONS[] = "< Kontynuuj >      < Przerwij >";

const ColourScheme& scheme() {
    return g_state.colour_scheme;
}

// Number of items of one of the three tables; 0 for anything else.
uint8_t table_size(const NavItem* table) {
    // Tables are told apart by address, so a copy of a table, or a null pointer, counts as having
    // no items.
    if (table == MAIN_MENU_NAV) return 8;
    if (table == TARGET_MENU_NAV) return 5;
    if (table == DIALOG_NAV) return 2;
    return 0;
}

void put_mark(uint16_t column, uint16_t row, uint16_t attribute) {
    const char mark[2] = {char(RADIO_MARK), 0};
    put_text(column, row, attribute, mark);
}

// The target mark as a menu first draws it; `first` is the table index of
// the drive A: item.
void draw_target_mark(const NavItem* table, uint8_t first) {
    uint8_t item;
    switch (g_state.target_drive) {
    case 'A':
        item = first;
        break;
    case 'B':
        item = uint8_t(first + 1);
        break;
    case '-':
        item = uint8_t(first + 2);
        break;
    default:
        // No mark is drawn and target_item keeps its old value, which may not fit this table;
        // move_mark checks for that.
        return;
    }
    // The mark goes between the parentheses, two cells into the item: column 46 for an item at
    // column 44.
    put_mark(uint16_t(table[item].column + 2), table[item].row, scheme().text);
    g_screen.menu.target_item = item;
}

// Moves a radio mark from item `*mark_item` to the highlighted item.
void move_mark(uint8_t* mark_item) {
    MenuState& menu = g_screen.menu;
    // A remembered index outside the current table would read past its end, so the highlighted
    // item stands in for it.
    if (*mark_item >= table_size(menu.nav_table)) *mark_item = menu.current_item;
    const NavItem& old_item = menu.nav_table[*mark_item];
    const NavItem& new_item = menu.nav_table[menu.current_item];
    *mark_item = menu.current_item;
    // Erase first, then draw: when the old and the new item are the same, the opposite order would
    // leave the item without a mark.
    fill_blank(uint16_t(old_item.column + 2), old_item.row, scheme().text, 1);
    put_mark(uint16_t(new_item.column + 2), new_item.row, scheme().highlight);
}

void menu_highlight(uint8_t item) {
    highlight_item(item, scheme().highlight, scheme().text);
}

} // namespace

void draw_title_bar() {
    draw_box(0, 0, 79, 0, scheme().frame, BOX_SOLID);
    draw_box(0, 24, 79, 24, scheme().frame, BOX_SOLID);
    put_text(1, 0, scheme().title, TITLE_TEXT);
    g_screen.menu.screen = SCREEN_TITLE;
}

void show_main_menu() {
    draw_box(10, 6, 69, 14, scheme().frame, BOX_DOUBLE);
    draw_box(11, 12, 68, 12, scheme().frame, BOX_RULE);
    put_text(12, 6, scheme().frame, " Co mam robi\x86 ? ");
    for (int i = 0; i < 8; ++i)
        put_text(MAIN_MENU_NAV[i].column, MAIN_MENU_NAV[i].row, scheme().text, MAIN_MENU_TEXTS[i]);
    put_text(0, 24, scheme().title, MENU_STATUS_LINE);
    draw_target_mark(MAIN_MENU_NAV, 3);
    MenuState& menu = g_screen.menu;
    menu.screen = SCREEN_MAIN_MENU;
    // The table must be set before menu_highlight, which looks up both the old and the new item in
    // it.
    menu.nav_table = MAIN_MENU_NAV;
    menu.cancel_item = 7;
    menu_highlight(0);
}

void show_target_menu() {
    draw_box(15, 6, 64, 14, scheme().frame, BOX_DOUBLE);
    draw_box(16, 12, 63, 12, scheme().frame, BOX_RULE);
    put_text(17, 6, scheme().frame, " Gdzie archiwizowa\x86 ? ");
    for (int i = 0; i < 5; ++i)
        put_text(TARGET_MENU_NAV[i].column, TARGET_MENU_NAV[i].row, scheme().text,
                 TARGET_MENU_TEXTS[i]);
    put_text(0, 24, scheme().title, MENU_STATUS_LINE);
    draw_target_mark(TARGET_MENU_NAV, 0);
    MenuState& menu = g_screen.menu;
    menu.screen = SCREEN_TARGET_MENU;
    menu.nav_table = TARGET_MENU_NAV;
    menu.cancel_item = 4;
    // The highlight starts on Wykonaj, so Enter alone accepts the target already marked.
    menu_highlight(3);
}

void show_progress_screen() {
    draw_box(0, 24, 79, 24, scheme().frame, BOX_SOLID);
    draw_box(10, 6, 69, 15, scheme().frame, BOX_DOUBLE);
    draw_box(14, 11, 65, 13, scheme().text, BOX_SINGLE);
    // Every code other than A and D gets the verification title.
    const char* title = g_state.operation_code == 'A'   ? " Archiwizacja "
                        : g_state.operation_code == 'D' ? " Dearchiwizacja "
                                                        : " Weryfikacja ";
    put_text(12, 6, scheme().frame, title);
    put_text(14, 8, scheme().text, " Plik :               ");
    put_text(44, 8, scheme().text, " Numer archiwum  :    ");
    put_text(30, 11, scheme().text, " PRZETWORZONE DANE ");
    put_text(0, 24, scheme().title, PROGRESS_STATUS_LINE);
    g_screen.menu.screen = SCREEN_PROGRESS;
    g_screen.bar = {0, BAR_START_POSITION};
}

// Recolours cells without touching their characters. An item outside the current table is ignored
// and the highlight stays where it was.
void highlight_item(uint8_t item, uint16_t on_attribute, uint16_t off_attribute) {
    MenuState& menu = g_screen.menu;
    uint8_t size = table_size(menu.nav_table);
    if (item >= size) return;
    auto paint = [&](const NavItem& it, uint16_t attribute) {
        // A cell is two bytes, character then attribute, hence the final 1. Row 8, column 14 gives
        // (8 * 80 + 14) * 2 + 1 = 1309. The sum is kept in 32 bits so that offsets past the 64 KB
        // segment are skipped instead of wrapping round to its start.
        uint32_t offset = (uint32_t(it.row) * bios::SCREEN_COLUMNS + it.column) * 2 + 1;
        for (uint32_t k = 0; k < it.width; ++k, offset += 2)
            if (offset < 0x10000u)
                put_attr(g_state.video_segment, uint16_t(offset), uint8_t(attribute));
    };
    // The old item is repainted before the new one, so that highlighting the current item again
    // leaves it lit.
    if (menu.current_item < size) paint(menu.nav_table[menu.current_item], off_attribute);
    paint(menu.nav_table[item], on_attribute);
    menu.current_item = item;
}

void select_radio() {
    MenuState& menu = g_screen.menu;
    if (menu.current_item >= table_size(menu.nav_table)) return;
    // Maps both menus to one set of actions: item 0 of the target menu becomes 3, drive A:. Its
    // buttons become 6 and 7, which do nothing here.
    int action = menu.current_item + (menu.screen == SCREEN_TARGET_MENU ? 3 : 0);
    switch (action) {
    case 0:
    case 1:
    case 2:
        g_state.operation_code = "ADW"[action];
        move_mark(&menu.operation_item);
        break;
    case 3:
        // A missing drive cannot be chosen: both the mark and target_drive stay as they were.
        if (!g_state.drive_a_present) return;
        g_state.target_drive = 'A';
        move_mark(&menu.target_item);
        break;
    case 4:
        if (!g_state.drive_b_present) return;
        g_state.target_drive = 'B';
        move_mark(&menu.target_item);
        break;
    case 5:
        g_state.target_drive = '-';
        move_mark(&menu.target_item);
        break;
    default:
        break;
    }
}

// Returns only when Enter is pressed on the confirming button. The choices are not returned but
// left in g_state by select_radio.
void run_menu() {
    MenuState& menu = g_screen.menu;
    for (;;) {
        uint16_t key = bios::console().wait_key();
        // Without a highlighted item the arrows stay where they are.
        const NavItem current = menu.current_item < table_size(menu.nav_table)
                                    ? menu.nav_table[menu.current_item]
                                    : NavItem{0,
                                              0,
                                              0,
                                              menu.current_item,
                                              menu.current_item,
                                              menu.current_item,
                                              menu.current_item};
        switch (key) {
        case keys::UP:
            menu_highlight(current.up);
            break;
        case keys::DOWN:
            menu_highlight(current.down);
            break;
        case keys::LEFT:
            menu_highlight(current.left);
            break;
        case keys::RIGHT:
            menu_highlight(current.right);
            break;
        case keys::F10:
            // F10 and Esc only move the highlight to a button; Enter is still needed to carry it
            // out.
            menu_highlight(uint8_t(menu.cancel_item - 1));
            break;
        case keys::ESC:
            menu_highlight(menu.cancel_item);
            break;
        case keys::ENTER:
            if (menu.current_item == menu.cancel_item - 1) return;
            if (menu.current_item == menu.cancel_item) end_program();
            select_radio();
            break;
        case keys::SPACE:
            // Space acts on radio items alone, those before the two buttons: 0 to 5 in the main
            // menu, 0 to 2 in the target menu.
            if (menu.current_item < menu.cancel_item - 1) select_radio();
            break;
        default:
            break;
        }
    }
}

// Returns 1 for the left button and 2 for the right one. It takes over the menu state shared with
// run_menu and does not put nav_table, cancel_item and current_item back, so a menu has to be
// shown anew before run_menu is called again.
uint16_t choose_button() {
    MenuState& menu = g_screen.menu;
    menu.cancel_item = 1;
    // The old index belongs to another table and means nothing among the buttons.
    menu.current_item = NO_ITEM;
    put_text(25, 13, scheme().dialog_button, DIALOG_BUTTONS);
    menu.nav_table = DIALOG_NAV;
    auto dialog_highlight = [](uint8_t item) {
        highlight_item(item, scheme().dialog_highlight, scheme().dialog_button);
    };
    // Must come before the loop, which indexes DIALOG_NAV by current_item without a check; until
    // this call the index is 255.
    dialog_highlight(0);
    for (;;) {
        uint16_t key = bios::console().wait_key();
        const NavItem& current = DIALOG_NAV[menu.current_item];
        switch (key) {
        case keys::UP:
            dialog_highlight(current.up);
            break;
        case keys::DOWN:
            dialog_highlight(current.down);
            break;
        case keys::LEFT:
            dialog_highlight(current.left);
            break;
        case keys::RIGHT:
            dialog_highlight(current.right);
            break;
        case keys::F10:
            dialog_highlight(0);
            break;
        case keys::ESC:
            // Esc does not answer the dialog by itself: it takes Esc and then Enter to return 2.
            dialog_highlight(1);
            break;
        case keys::ENTER:
            return menu.current_item == 0 ? 1 : 2;
        default:
            break;
        }
    }
}
