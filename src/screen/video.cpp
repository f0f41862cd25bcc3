// Direct text-video output: the cell primitives, text, blanks, frames and
// the saved screen band that dialogs cover.
//
// Both text segments (B800h colour, B000h monochrome) address the one cell
// array of the console. Offsets are byte offsets as on the PC: the cell of
// (column, row) lies at (row * 80 + column) * 2, its attribute one byte
// further. Anything that would land beyond the 80x25 screen is dropped, so
// a bad coordinate can never reach memory outside the screen.
#include "platform/console.h"
#include "screen/screen.h"

const BoxStyle BOX_STYLES[4] = {
    {{0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB}}, // BOX_SOLID
    {{0xDA, 0xC4, 0xBF, 0xB3, 0xC0, 0xD9}}, // BOX_SINGLE
    {{0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC}}, // BOX_DOUBLE
    {{0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4}}, // BOX_RULE
};

const LetterTables LETTER_TABLES = {
    {0xA5, 0x86, 0xA9, 0x88, 0xE4, 0xA2, 0x98, 0xAB, 0xBE, 0xA4, 0x8F, 0xA8, 0x9D, 0xE3, 0xE0, 0x97,
     0x8D, 0xBD, 0x00},
    "acelnoszzACELNOSXZ",
};

ScreenState g_screen = {{nullptr, 255, 0, 0, 3, SCREEN_TITLE}, {}, {0, BAR_START_POSITION}};

void reset_screen_state() {
    g_screen = ScreenState{{nullptr, 255, 0, 0, 3, SCREEN_TITLE}, {}, {0, BAR_START_POSITION}};
}

namespace {

constexpr uint32_t SCREEN_CELLS = bios::SCREEN_COLUMNS * bios::SCREEN_ROWS;
constexpr uint32_t SCREEN_BYTES = SCREEN_CELLS * 2;
constexpr int LETTER_COUNT = 18;

// One byte of video memory; the low byte of a cell comes first.
void store_byte(uint32_t offset, uint8_t value) {
    if (offset >= SCREEN_BYTES) return;
    uint16_t& cell = bios::video_memory[offset / 2];
    if (offset & 1)
        cell = uint16_t((cell & 0x00FF) | value << 8);
    else
        cell = uint16_t((cell & 0xFF00) | value);
}

uint8_t load_byte(uint32_t offset) {
    if (offset >= SCREEN_BYTES) return 0;
    uint16_t cell = bios::video_memory[offset / 2];
    return uint8_t((offset & 1) ? cell >> 8 : cell & 0xFF);
}

// The cell at a linear cell index, as the drawing operations address it.
void store_cell_at(uint32_t index, uint16_t cell) {
    if (index < SCREEN_CELLS) put_cell(g_state.video_segment, uint16_t(index * 2), cell);
}

uint8_t plain_letter(uint8_t ch) {
    if (g_state.polish_letters != 0) return ch;
    for (int i = 0; i < LETTER_COUNT; ++i)
        if (LETTER_TABLES.polish[i] == ch) return uint8_t(LETTER_TABLES.plain[i]);
    return ch;
}

// Puts the two corners of a rectangle in order.
void normalise(uint8_t& left, uint8_t& top, uint8_t& right, uint8_t& bottom) {
    if (left > right) {
        uint8_t t = left;
        left = right;
        right = t;
    }
    if (top > bottom) {
        uint8_t t = top;
        top = bottom;
        bottom = t;
    }
}

} // namespace

void put_cell(uint16_t, uint16_t offset, uint16_t cell) {
    if ((offset & 1) == 0) {
        // The usual case: one aligned 16-bit store.
        if (offset < SCREEN_BYTES) bios::video_memory[offset / 2] = cell;
        return;
    }
    store_byte(offset, uint8_t(cell & 0xFF));
    store_byte(uint32_t(offset) + 1, uint8_t(cell >> 8));
}

void put_attr(uint16_t, uint16_t offset, uint8_t attribute) {
    store_byte(offset, attribute);
}

uint16_t get_cell(uint16_t, uint16_t offset) {
    if ((offset & 1) == 0) return offset < SCREEN_BYTES ? bios::video_memory[offset / 2] : 0;
    return uint16_t(load_byte(offset) | load_byte(uint32_t(offset) + 1) << 8);
}

void put_text(uint16_t column, uint16_t row, uint16_t attribute, const char* text) {
    if (!text) return;
    uint32_t index = uint32_t(row) * bios::SCREEN_COLUMNS + column;
    uint16_t high = uint16_t((attribute & 0xFF) << 8);
    for (; *text; ++text, ++index) {
        if (index >= SCREEN_CELLS) return; // nothing further can be on the screen
        store_cell_at(index, uint16_t(high | plain_letter(uint8_t(*text))));
    }
}

void fill_blank(uint16_t column, uint16_t row, uint16_t attribute, uint16_t count) {
    uint32_t index = uint32_t(row) * bios::SCREEN_COLUMNS + column;
    uint16_t cell = uint16_t((attribute & 0xFF) << 8 | 0x20);
    for (uint32_t i = 0; i < count && index + i < SCREEN_CELLS; ++i)
        store_cell_at(index + i, cell);
}

void draw_box(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint16_t attribute,
              uint8_t style) {
    normalise(left, top, right, bottom);
    const uint8_t* chars = BOX_STYLES[style & 3].chars;
    const uint8_t top_left = chars[0], horizontal = chars[1], top_right = chars[2],
                  vertical = chars[3], bottom_left = chars[4], bottom_right = chars[5];
    uint16_t high = uint16_t((attribute & 0xFF) << 8);
    int w = right - left;
    int h = bottom - top;
    for (int i = 0; i <= h; ++i) {
        for (int j = 0; j <= w; ++j) {
            uint8_t ch;
            if (j == 0)
                ch = i == h ? bottom_left : i == 0 ? top_left : vertical;
            else if (j == w)
                ch = i == h ? bottom_right : i == 0 ? top_right : vertical;
            else
                ch = (i == 0 || i == h) ? horizontal : 0x20;
            store_cell_at(uint32_t(top + i) * bios::SCREEN_COLUMNS + uint32_t(left + j),
                          uint16_t(high | ch));
        }
    }
}

void save_band(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    normalise(left, top, right, bottom);
    uint16_t* band = g_screen.band.cells;
    for (int i = 0; i <= bottom - top; ++i) {
        for (int j = 0; j <= right - left; ++j) {
            uint32_t slot = uint32_t(j) * 7 + uint32_t(i);
            uint32_t index = uint32_t(top + i) * bios::SCREEN_COLUMNS + uint32_t(left + j);
            if (slot < SCREEN_BAND_CELLS && index < SCREEN_CELLS)
                band[slot] = get_cell(g_state.video_segment, uint16_t(index * 2));
        }
    }
}

void restore_band(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    normalise(left, top, right, bottom);
    const uint16_t* band = g_screen.band.cells;
    for (int i = 0; i <= bottom - top; ++i) {
        for (int j = 0; j <= right - left; ++j) {
            uint32_t slot = uint32_t(j) * 7 + uint32_t(i);
            if (slot < SCREEN_BAND_CELLS)
                store_cell_at(uint32_t(top + i) * bios::SCREEN_COLUMNS + uint32_t(left + j),
                              band[slot]);
        }
    }
}
