// BIOS and console services: the 80x25 text screen, the keyboard, the
// hardware cursor, console character output, the equipment word, the video
// mode and the multiplex interrupt.
//
// The text screen is a plain array of 16-bit cells (character in the low
// byte, attribute in the high byte) that the program writes directly; the
// console behind it (a real terminal, or an in-memory one in tests) shows
// it when the program waits for a key or polls the keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>

namespace bios {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr uint16_t MONO_SEGMENT = 0xB000;

// Text video memory. Both segments address the same cells.
extern uint16_t video_memory[SCREEN_COLUMNS * SCREEN_ROWS];

// A console: where keys come from and where the screen is shown.
class Console {
  public:
    virtual ~Console() = default;
    // INT 16h 00h: waits for a key and takes it. Brings the screen up to date first.
    virtual uint16_t wait_key() = 0;
    // INT 16h 01h: the waiting key, left in the buffer; false when none is
    // waiting. Brings the screen up to date first. Never waits.
    virtual bool peek_key(uint16_t* key) = 0;
    virtual void beep() = 0;
    // The screen changed in a way that a refresh must show (cursor moved,
    // screen cleared); optional.
    virtual void invalidate() {}
    // False when the display shows no colours, only bold and reverse: the
    // screens are then drawn with the monochrome attributes, whose
    // highlight such a display can show.
    virtual bool shows_colours() { return true; }
    // Restores the real terminal, if any.
    virtual void shutdown() {}
};

void set_console(Console* console);
Console& console();

// INT 21h 07h: one character without echo; a key without a character code
// gives 0 and then its scan code on the next call.
uint8_t dos_read_char();

// Console output: writes the character at the hardware cursor in the
// current text attribute and moves the cursor right (wrapping to the next
// row). BEL (0x07) beeps instead. CR and LF move the cursor as on DOS.
void console_put_char(uint8_t ch);
void console_write(const char* text);
void set_text_attribute(uint8_t attribute);
uint8_t text_attribute();
void set_cursor(uint8_t column, uint8_t row);
uint8_t cursor_column();
uint8_t cursor_row();
// Clears the screen (blanks in attribute 0x07) and homes the cursor.
void clear_screen();

// INT 11h: the equipment word. Bit 0: floppy drives present; bits 6-7:
// number of floppy drives - 1. Follows from whether A: and B: are mapped,
// unless a test overrides it (negative value: no override).
uint16_t equipment_word();
void set_equipment_word_override(int32_t word);

// INT 10h 0Fh / 00h.
uint8_t video_mode();
void set_video_mode(uint8_t mode);

// INT 2Fh installation check: returns AL and, when AL is 0xFF, the far
// address of the signature. On POSIX nothing is resident unless a test
// installs a fake multiplex.
struct MultiplexAnswer {
    uint8_t al;
    const uint8_t* signature;
};
using MultiplexHandler = MultiplexAnswer (*)(uint8_t id);
MultiplexAnswer multiplex_query(uint8_t id);
void set_multiplex_handler(MultiplexHandler handler);

// An in-memory console for tests: keys come from a script; when the
// script runs out while the program waits for a key, KeyboardExhausted is
// thrown, so that a test fails instead of hanging.
struct KeyboardExhausted : std::runtime_error {
    KeyboardExhausted() : std::runtime_error("the scripted keyboard ran out of keys") {}
};

class MemoryConsole : public Console {
  public:
    uint16_t wait_key() override;
    bool peek_key(uint16_t* key) override;
    void beep() override { ++beeps; }
    bool shows_colours() override { return colours; }

    void push_key(uint16_t key) { keys.push_back(key); }
    void push_keys(std::initializer_list<uint16_t> list) {
        for (uint16_t k : list)
            keys.push_back(k);
    }
    // Pushes the key words of plain ASCII text (letters, digits, punctuation).
    void push_text(const char* text);

    std::deque<uint16_t> keys;
    int beeps = 0;
    int waits = 0;       // how often the program waited for a key
    bool colours = true; // what shows_colours answers
    // Called (when set) before each key is handed out, so a test can act
    // at a prompt (swap a disk, look at the screen).
    void (*before_key)(MemoryConsole& console, void* context) = nullptr;
    void* before_key_context = nullptr;
};

// Key word of an ASCII character on a US keyboard (scan code x 256 + code).
uint16_t ascii_key_word(uint8_t ch);

// Resets screen, cursor, attribute, overrides and handlers (for tests).
void reset_bios();

// Reads back the text of a screen row segment (characters only).
void read_screen_text(int column, int row, int count, char* out);

} // namespace bios

namespace keys {
constexpr uint16_t ESC = 0x011B;
constexpr uint16_t ENTER = 0x1C0D;
constexpr uint16_t SPACE = 0x3920;
constexpr uint16_t F10 = 0x4400;
constexpr uint16_t UP = 0x4800;
constexpr uint16_t DOWN = 0x5000;
constexpr uint16_t LEFT = 0x4B00;
constexpr uint16_t RIGHT = 0x4D00;
constexpr uint16_t BACKSPACE = 0x0E08;
constexpr uint16_t CTRL_C = 0x2E03;
constexpr uint16_t CTRL_BREAK = 0x0000;
constexpr uint16_t TAB = 0x0F09;
} // namespace keys
