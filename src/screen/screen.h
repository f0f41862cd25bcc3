// Text screen and dialogs: direct text-video output, the menu screens and
// their keyboard navigation, the message dialogs and prompts, and the
// critical-error dialog.
#pragma once

#include <cstdint>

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

extern const NavItem MAIN_MENU_NAV[8];
extern const NavItem TARGET_MENU_NAV[5];
extern const NavItem DIALOG_NAV[2];

void draw_title_bar();
void show_main_menu();
void show_target_menu();
void show_progress_screen();
void highlight_item(uint8_t item, uint16_t on_attribute, uint16_t off_attribute);
void select_radio();
void run_menu();
uint16_t choose_button();

// ---------------------------------------------------------------- messages

enum MessageCode : uint16_t {
    MSG_WRITE_PROTECTED = 0,
    MSG_BAD_DRIVE_NAME = 1,
    MSG_NOT_READY = 2,
    MSG_CRC_ERROR = 4,
    MSG_SEEK_ERROR = 6,
    MSG_BAD_MEDIA = 7,
    MSG_SECTOR_NOT_FOUND = 8,
    MSG_WRITE_FAULT = 10,
    MSG_READ_FAULT = 11,
    MSG_VOLUME_PROMPT = 256,
    MSG_ARCHIVE_DAMAGED = 257,
    MSG_HARDWARE_ERROR = 258,
    MSG_CONFIRM_ABORT = 259,
    MSG_ARCHIVE_OK = 261,
    MSG_BAD_METHOD = 262,
    MSG_NO_SPACE = 263,
    MSG_ARCHIVE_NOT_FOUND = 264,
    MSG_PATH_NOT_FOUND = 265,
    MSG_NO_DATA = 266,
    MSG_RESTORE_NO_SPACE = 267,
    // Messages of this implementation; the file concerned is in
    // ProgramState::message_path.
    MSG_SOURCE_SKIPPED = 268,  // a listed file could not be opened: left out
    MSG_RESTORE_SKIPPED = 269, // a file could not be restored: passed over
    MSG_FILE_TOO_LARGE = 270,  // a listed file of 4 GiB or more: left out
    MSG_SOURCE_CHANGED = 271,  // a file shrank while it was read: filled up with zeros
    MSG_SOURCE_GREW = 272,     // a file grew or was written to while it was read
};

uint16_t show_message(uint16_t code);

// When set, show_message hands every code to this function instead of
// drawing a dialog (the command-line program answers prompts itself).
using MessageHook = uint16_t (*)(uint16_t code);
void set_message_hook(MessageHook hook);

// ---------------------------------------------------------------- critical errors

uint16_t on_critical_error(uint16_t dos_error, uint16_t device_word);
