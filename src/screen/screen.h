// Text screen and dialogs: direct text-video output, the menu screens and
// their keyboard navigation, the fields of the progress screen, the message
// dialogs and prompts, and the critical-error dialog. The interactive
// program's frontend (main/) shows everything through this room; the rooms
// below the programs never draw.
//
// May touch: common/ (the program state, the frontend for the end of the
// program) and the platform's console.
#pragma once

#include <cstdint>

#include "common/common.h"

// ---------------------------------------------------------------- video output

enum BoxStyleIndex : uint8_t { BOX_SOLID = 0, BOX_SINGLE = 1, BOX_DOUBLE = 2, BOX_RULE = 3 };

// Six frame characters: top-left, horizontal, top-right, vertical,
// bottom-left, bottom-right.
struct BoxStyle {
    uint8_t chars[6];
};
extern const BoxStyle BOX_STYLES[4];

struct LetterTables {
    uint8_t polish[19]; // "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ" in code page 852
    char plain[19];     // "acelnoszzACELNOSXZ"
};
extern const LetterTables LETTER_TABLES;

constexpr int SCREEN_BAND_CELLS = 560;
struct ScreenBand {
    uint16_t cells[SCREEN_BAND_CELLS];
};

void put_cell(uint16_t segment, uint16_t offset, uint16_t cell);
void put_attr(uint16_t segment, uint16_t offset, uint8_t attribute);
uint16_t get_cell(uint16_t segment, uint16_t offset);
void put_text(uint16_t column, uint16_t row, uint16_t attribute, const char* text);
void fill_blank(uint16_t column, uint16_t row, uint16_t attribute, uint16_t count);
void draw_box(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint16_t attribute,
              uint8_t style);
void save_band(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void restore_band(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);

// ---------------------------------------------------------------- menus

struct NavItem {
    uint8_t column;
    uint8_t row;
    uint8_t width;
    uint8_t down;
    uint8_t up;
    uint8_t left;
    uint8_t right;
};

enum ScreenId : uint8_t {
    SCREEN_TITLE = 0,
    SCREEN_MAIN_MENU = 1,
    SCREEN_TARGET_MENU = 2,
    SCREEN_PROGRESS = 3
};

struct MenuState {
    const NavItem* nav_table;
    uint8_t current_item; // 255: none
    uint8_t cancel_item;
    uint8_t operation_item;
    uint8_t target_item;
    uint8_t screen;
};

// The progress bar: row 12, columns 15 to 64, inside the frame of the
// progress screen. `position` is the video offset of the last cell drawn,
// BAR_START_POSITION (the frame's left edge) before the first.
constexpr uint16_t BAR_START_POSITION = 1948; // row 12, column 14
constexpr uint16_t BAR_END_POSITION = 2048;   // row 12, column 64
struct ProgressBar {
    uint16_t cells_drawn;
    uint16_t position;
};

// The screen's own state: the menus' place, the band a dialog covers, the
// progress bar. reset_screen_state puts it back to its start values.
struct ScreenState {
    MenuState menu;
    ScreenBand band;
    ProgressBar bar;
};
extern ScreenState g_screen;
void reset_screen_state();

extern const NavItem MAIN_MENU_NAV[8];
extern const NavItem TARGET_MENU_NAV[5];
extern const NavItem DIALOG_NAV[2];

void draw_title_bar();
void show_main_menu();
void show_target_menu();
// Draws the progress screen's frame and fields; its bar starts empty.
void show_progress_screen();
void highlight_item(uint8_t item, uint16_t on_attribute, uint16_t off_attribute);
void select_radio();
void run_menu();
uint16_t choose_button();

// ---------------------------------------------------------------- the progress screen

// The name field (row 8, from column 23), cut to its 12 cells.
void show_file_name(const char* name);
// The volume's two digits at column 63 of row 8 (g_state.volume_name), and
// its path on row 24, ending in column 79 (g_state.volume_path).
void show_volume_number();
void show_volume_path();
// Draws the cells of the bar due for `meter`: processed * 49 / total,
// exactly (the 50th is drawn by fill_progress_bar). A total of 0 draws
// nothing. A cell once drawn is never drawn again.
void draw_progress_bar(const ProgressMeter& meter);
// Draws every cell of the bar not yet drawn, through column 64.
void fill_progress_bar();
// Takes at most one key; Esc or Ctrl+C asks "Na pewno chcesz przerwać ?"
// (MSG_CONFIRM_ABORT), which returns only when the operation is to go on.
void poll_abort_key();

// ---------------------------------------------------------------- messages

// The dialog of message `code` (MessageCode), drawn over rows 8-14 (saved
// before and restored after), and its answer; Esc at a key prompt or at
// the path prompt asks whether to abort. The interactive frontend's
// message().
uint16_t message_dialog(uint16_t code);

// ---------------------------------------------------------------- critical errors

uint16_t on_critical_error(uint16_t dos_error, uint16_t device_word);
