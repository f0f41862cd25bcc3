/*
 * Emulates a text screen, cursor and keyboard in process-wide variables. Character output writes
 * cells into video_memory at the cursor and then tells the current Console that something changed;
 * key reads go to that same Console. Until another is set, a MemoryConsole fed from a queue serves
 * as the current one. Equipment, video mode and multiplex answers come from small settings that
 * tests can replace, and reset_bios puts the shared state back to its start.
 */
#include "platform/console.h"

#include <cstring>

#include "platform/dos.h"

namespace bios {

uint16_t video_memory[SCREEN_COLUMNS * SCREEN_ROWS];

namespace {

MemoryConsole default_console;
Console* current_console = &default_console;
uint8_t cursor_col = 0;
uint8_t cursor_rw = 0;
uint8_t attribute = 0x07;
int32_t equipment_override = -1;
uint8_t current_video_mode = 3;
MultiplexHandler multiplex = nullptr;
int pending_scan = -1; // second half of an extended key for INT 21h 07h

// US-layout scan codes of the printable ASCII characters 0x20..0x7E.
constexpr uint8_t SCAN_CODES[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29};

} // namespace

// The console is not owned: it must live until another is set. Null brings back the default one,
// so current_console is never null.
void set_console(Console* console) {
    current_console = console ? console : &default_console;
}
Console& console() {
    return *current_console;
}

uint16_t ascii_key_word(uint8_t ch) {
    if (ch == '\r') return 0x1C0D;
    if (ch == 0x1B) return 0x011B;
    if (ch == '\t') return 0x0F09;
    if (ch == 0x08) return 0x0E08;
    // The scan code goes in the high byte: a space, 0x20, takes entry 0, which is 0x39, and gives
    // 0x3920, the same word as keys::SPACE.
    if (ch >= 0x20 && ch <= 0x7E) return uint16_t(SCAN_CODES[ch - 0x20] << 8 | ch);
    // Other bytes get a zero scan code; a 0 therefore yields the word that dos_read_char takes for
    // Ctrl+Break.
    return ch;
}

uint8_t dos_read_char() {
    // The second half of an earlier extended key is delivered before any new key is waited for.
    // F10, 0x4400, gives 0 on one call and 0x44 on the next.
    if (pending_scan >= 0) {
        uint8_t scan = uint8_t(pending_scan);
        pending_scan = -1;
        return scan;
    }
    uint16_t key = current_console->wait_key();
    uint8_t ch = uint8_t(key & 0xFF);
    if (ch == 0) {
        if (key == 0) return 0; // Ctrl+Break: DOS reads it as a NUL
        pending_scan = key >> 8;
        return 0;
    }
    return ch;
}

// BEL returns early, since it leaves the screen as it was; every other character ends in
// invalidate. LF keeps the column, so starting a fresh line takes CR as well.
void console_put_char(uint8_t ch) {
    if (ch == 0x07) {
        current_console->beep();
        return;
    }
    if (ch == '\r') {
        cursor_col = 0;
    } else if (ch == '\n') {
        if (cursor_rw < SCREEN_ROWS - 1) {
            ++cursor_rw;
        } else {
            // On the bottom row the text scrolls instead: rows 1 to 24 move up one, and the last
            // row, from cell 1920, is blanked in the current attribute. The ranges overlap, hence
            // memmove.
            std::memmove(video_memory, video_memory + SCREEN_COLUMNS,
                         sizeof(uint16_t) * SCREEN_COLUMNS * (SCREEN_ROWS - 1));
            for (int c = 0; c < SCREEN_COLUMNS; ++c)
                video_memory[SCREEN_COLUMNS * (SCREEN_ROWS - 1) + c] =
                    uint16_t(attribute << 8 | ' ');
        }
    } else if (ch == 0x08) {
        // Backspace only moves the cursor, stopping at column 0; the character there is not
        // erased.
        if (cursor_col > 0) --cursor_col;
    } else {
        video_memory[cursor_rw * SCREEN_COLUMNS + cursor_col] = uint16_t(attribute << 8 | ch);
        if (++cursor_col >= SCREEN_COLUMNS) {
            cursor_col = 0;
            if (cursor_rw < SCREEN_ROWS - 1) ++cursor_rw;
        }
    }
    current_console->invalidate();
}

void console_write(const char* text) {
    for (; *text; ++text)
        console_put_char(uint8_t(*text));
}

void set_text_attribute(uint8_t a) {
    attribute = a;
}
uint8_t text_attribute() {
    return attribute;
}

// Positions off the screen are clamped to the last column or row, so that console_put_char can
// index video_memory with the cursor unchecked.
void set_cursor(uint8_t column, uint8_t row) {
    cursor_col = column < SCREEN_COLUMNS ? column : SCREEN_COLUMNS - 1;
    cursor_rw = row < SCREEN_ROWS ? row : SCREEN_ROWS - 1;
    current_console->invalidate();
}
uint8_t cursor_column() {
    return cursor_col;
}
uint8_t cursor_row() {
    return cursor_rw;
}

void clear_screen() {
    // Blanks in attribute 0x07 whatever the current attribute is, and leaves that one set for
    // later output.
    for (uint16_t& cell : video_memory)
        cell = 0x0720;
    cursor_col = 0;
    cursor_rw = 0;
    current_console->invalidate();
}

uint16_t equipment_word() {
    // Zero is a valid override, meaning no drives; only a negative value falls through to the
    // mapping. Both drives mapped give 0x0041, a single one 0x0001, whichever letter it has.
    if (equipment_override >= 0) return uint16_t(equipment_override);
    bool a = dos::drive_mapped('A');
    bool b = dos::drive_mapped('B');
    uint16_t word = 0;
    if (a || b) word |= 0x0001;
    if (a && b) word |= 0x0040; // two floppy drives
    return word;
}
void set_equipment_word_override(int32_t word) {
    equipment_override = word;
}

uint8_t video_mode() {
    return current_video_mode;
}
void set_video_mode(uint8_t mode) {
    current_video_mode = mode;
}

MultiplexAnswer multiplex_query(uint8_t id) {
    if (multiplex) return multiplex(id);
    return MultiplexAnswer{0, nullptr};
}
void set_multiplex_handler(MultiplexHandler handler) {
    multiplex = handler;
}

uint16_t MemoryConsole::wait_key() {
    ++waits;
    // The hook runs before the queue is tested, so it may still push the key that is about to be
    // taken. The wait is counted even when the call ends in KeyboardExhausted.
    if (before_key) before_key(*this, before_key_context);
    if (keys.empty()) throw KeyboardExhausted();
    uint16_t key = keys.front();
    keys.pop_front();
    return key;
}

bool MemoryConsole::peek_key(uint16_t* key) {
    if (keys.empty()) return false;
    *key = keys.front();
    return true;
}

void MemoryConsole::push_text(const char* text) {
    for (; *text; ++text)
        push_key(ascii_key_word(uint8_t(*text)));
}

void reset_bios() {
    for (uint16_t& cell : video_memory)
        cell = 0x0720;
    cursor_col = 0;
    cursor_rw = 0;
    attribute = 0x07;
    equipment_override = -1;
    current_video_mode = 3;
    multiplex = nullptr;
    pending_scan = -1;
    default_console.keys.clear();
    default_console.beeps = 0;
    default_console.waits = 0;
    default_console.colours = true;
    default_console.before_key = nullptr;
    current_console = &default_console;
}

// `out` needs count + 1 bytes. A segment longer than its row runs on into the next: column 78, row
// 0, count 4 reads cells 78 to 81. Places past the last cell are filled with 0.
void read_screen_text(int column, int row, int count, char* out) {
    for (int i = 0; i < count; ++i) {
        int index = row * SCREEN_COLUMNS + column + i;
        out[i] = index < SCREEN_COLUMNS * SCREEN_ROWS ? char(video_memory[index] & 0xFF) : 0;
    }
    out[count] = 0;
}

} // namespace bios
