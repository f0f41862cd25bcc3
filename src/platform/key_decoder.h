// Turns the bytes that a terminal sends into BIOS key words (scan code x
// 256 + character code), and the queue that holds them until the program
// asks, as the BIOS keyboard buffer does.
//
// The decoder knows no clock. A lone Esc cannot be told from the start of
// an escape sequence by its bytes alone: the caller waits ESC_TIMEOUT_MS
// after the last byte and, when nothing more came, calls
// key_decoder_timeout().
//
// What it reads:
// - control bytes: CR and LF are Enter, BS and DEL Backspace, TAB Tab,
//   Ctrl+letters their BIOS words (Ctrl+C 0x2E03);
// - printable ASCII with its US-layout scan code;
// - UTF-8 letters that code page 852 has (ą, Ż, ...) as their code page
//   852 byte with scan code 0; other characters are dropped;
// - xterm, VT and Linux console sequences for the arrows, Home, End,
//   PgUp, PgDn, Ins, Del and F1-F12; modifier parameters (CSI 1;5A) are
//   ignored; any other sequence is dropped whole;
// - Esc followed at once by a printable character (what a terminal sends
//   for Alt+key) is that key's Alt word, as a PC keyboard gives it (Alt+X
//   0x2D00, Alt+1 0x7800); Esc followed by anything else is Esc and then
//   that input.
#pragma once

#include <cstdint>

constexpr int ESC_TIMEOUT_MS = 25;
// The most key words that one call of the decoder can complete.
constexpr int KEY_DECODER_MAX_KEYS = 2;

enum class DecoderState : uint8_t {
    ground,     // between keys
    escape,     // ESC seen
    csi,        // ESC [ and its parameters
    ss3,        // ESC O
    linux_fkey, // ESC [ [ (Linux console F1-F5)
    utf8,       // inside a multi-byte character
};

struct KeyDecoder {
    DecoderState state = DecoderState::ground;
    uint16_t parameter = 0;      // first numeric parameter of a CSI sequence
    uint8_t parameter_index = 0; // how many ';' came so far
    uint8_t sequence_length = 0; // bytes after ESC [ or ESC O
    bool has_parameter = false;  // a digit of the first parameter came
    bool unusable = false;       // private marker, intermediate or overlong: drop it
    uint8_t utf8_left = 0;       // continuation bytes still expected
    uint8_t utf8_length = 0;     // bytes of the whole character
    char32_t code_point = 0;
};

void key_decoder_reset(KeyDecoder& decoder);

// Feeds one byte. Writes the key words that it completes into `keys`
// (room for KEY_DECODER_MAX_KEYS) and returns how many.
int key_decoder_feed(KeyDecoder& decoder, uint8_t byte, uint16_t* keys);

// No byte came within ESC_TIMEOUT_MS of the last one: settles what is
// pending (a lone Esc, Alt+[ or Alt+O; an unfinished sequence or
// character is dropped). Returns the number of key words written.
int key_decoder_timeout(KeyDecoder& decoder, uint16_t* keys);

// True while bytes are held that a timeout would settle.
bool key_decoder_pending(const KeyDecoder& decoder);

// The Alt key word of a printable ASCII character on a PC keyboard.
uint16_t alt_key_word(uint8_t ch);

// The keyboard buffer: a fixed ring of key words, oldest first.
constexpr int KEY_QUEUE_SIZE = 64;

struct KeyQueue {
    uint16_t keys[KEY_QUEUE_SIZE];
    uint8_t head = 0;
    uint8_t count = 0;
};

// Appends a key; false (the key is lost) when the buffer is full.
bool key_queue_push(KeyQueue& queue, uint16_t key);
// The oldest key, left in the buffer; false when it is empty.
bool key_queue_front(const KeyQueue& queue, uint16_t* key);
// Takes the oldest key; false when the buffer is empty.
bool key_queue_pop(KeyQueue& queue, uint16_t* key);
// Ctrl+Break: the keys typed ahead are dropped and the word 0x0000 is
// stored, as the PC keyboard handler does.
void key_queue_break(KeyQueue& queue);
