#include "platform/key_decoder.h"

#include "platform/console.h"
#include "platform/cp852.h"

namespace {

constexpr uint16_t KEY_HOME = 0x4700;
constexpr uint16_t KEY_END = 0x4F00;
constexpr uint16_t KEY_PGUP = 0x4900;
constexpr uint16_t KEY_PGDN = 0x5100;
constexpr uint16_t KEY_INS = 0x5200;
constexpr uint16_t KEY_DEL = 0x5300;
constexpr uint16_t KEY_SHIFT_TAB = 0x0F00;
constexpr uint16_t KEY_CTRL_2 = 0x0300; // Ctrl+@ sends NUL; 0x0000 is Ctrl+Break
// Longest parameter run kept apart from a stuck or hostile stream.
constexpr uint8_t MAX_SEQUENCE = 32;

// F1-F10 are 0x3B00..0x4400; F11 and F12 sit apart.
uint16_t function_key(int number) {
    if (number <= 10) return uint16_t((0x3A + number) << 8);
    return number == 11 ? 0x8500 : 0x8600;
}

// Key word of a single byte outside any sequence; 0 when it gives none.
// (0x0000 itself never comes from here: NUL is Ctrl+@.)
uint16_t control_or_ascii(uint8_t byte) {
    switch (byte) {
    case 0x00:
        return KEY_CTRL_2;
    case 0x08:
    case 0x7F:
        return keys::BACKSPACE;
    case 0x09:
        return keys::TAB;
    case 0x0A:
    case 0x0D:
        return keys::ENTER;
    case 0x1C:
        return 0x2B1C; // Ctrl+Backslash
    case 0x1D:
        return 0x1B1D; // Ctrl+]
    case 0x1E:
        return 0x071E; // Ctrl+6
    case 0x1F:
        return 0x0C1F; // Ctrl+-
    default:
        break;
    }
    if (byte >= 0x01 && byte <= 0x1A) {
        uint16_t letter = bios::ascii_key_word(uint8_t('a' + byte - 1));
        return uint16_t((letter & 0xFF00) | byte);
    }
    if (byte >= 0x20 && byte <= 0x7E) return bios::ascii_key_word(byte);
    return 0;
}

void clear_sequence(KeyDecoder& d) {
    d.parameter = 0;
    d.parameter_index = 0;
    d.sequence_length = 0;
    d.has_parameter = false;
    d.unusable = false;
}

// The key of a finished CSI sequence, 0 for one that means no key here.
uint16_t csi_key(const KeyDecoder& d, uint8_t final_byte) {
    if (d.unusable) return 0;
    // Cursor and function keys carry either no parameter or 1 followed by
    // the modifier (CSI 1;5A); the modifier is ignored.
    bool plain = !d.has_parameter || d.parameter == 1;
    switch (final_byte) {
    case 'A':
        return plain ? keys::UP : 0;
    case 'B':
        return plain ? keys::DOWN : 0;
    case 'C':
        return plain ? keys::RIGHT : 0;
    case 'D':
        return plain ? keys::LEFT : 0;
    case 'H':
        return plain ? KEY_HOME : 0;
    case 'F':
        return plain ? KEY_END : 0;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return plain ? function_key(final_byte - 'P' + 1) : 0;
    case 'Z':
        return plain ? KEY_SHIFT_TAB : 0;
    case '~':
        break;
    default:
        return 0;
    }
    if (!d.has_parameter) return 0;
    switch (d.parameter) {
    case 1:
    case 7:
        return KEY_HOME;
    case 2:
        return KEY_INS;
    case 3:
        return KEY_DEL;
    case 4:
    case 8:
        return KEY_END;
    case 5:
        return KEY_PGUP;
    case 6:
        return KEY_PGDN;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return function_key(d.parameter - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return function_key(d.parameter - 11);
    case 23:
    case 24:
        return function_key(d.parameter - 12);
    default:
        return 0;
    }
}

uint16_t ss3_key(uint8_t final_byte) {
    switch (final_byte) {
    case 'A':
        return keys::UP;
    case 'B':
        return keys::DOWN;
    case 'C':
        return keys::RIGHT;
    case 'D':
        return keys::LEFT;
    case 'H':
        return KEY_HOME;
    case 'F':
        return KEY_END;
    case 'M':
        return keys::ENTER; // keypad Enter
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return function_key(final_byte - 'P' + 1);
    default:
        return 0;
    }
}

int emit(uint16_t key, uint16_t* keys, int count) {
    if (key != 0) keys[count++] = key;
    return count;
}

// A byte read between keys; `count` keys are already in `keys`.
int feed_ground(KeyDecoder& d, uint8_t byte, uint16_t* keys, int count) {
    if (byte == 0x1B) {
        d.state = DecoderState::escape;
        return count;
    }
    if (byte >= 0xC2 && byte <= 0xF4) {
        d.state = DecoderState::utf8;
        d.utf8_left = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
        d.utf8_length = uint8_t(d.utf8_left + 1);
        d.code_point = byte & (byte >= 0xF0 ? 0x07 : byte >= 0xE0 ? 0x0F : 0x1F);
        return count;
    }
    // Stray continuation bytes and invalid leads are dropped.
    return emit(control_or_ascii(byte), keys, count);
}

bool valid_code_point(const KeyDecoder& d) {
    char32_t cp = d.code_point;
    if (d.utf8_length == 3) return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    if (d.utf8_length == 4) return cp >= 0x10000 && cp <= 0x10FFFF;
    return cp >= 0x80;
}

} // namespace

void key_decoder_reset(KeyDecoder& decoder) {
    decoder = KeyDecoder{};
}

uint16_t alt_key_word(uint8_t ch) {
    if (ch == ' ') return keys::SPACE;
    uint8_t scan = uint8_t(bios::ascii_key_word(ch) >> 8);
    // The digit row (1 .. 0, -, =) has Alt codes of its own.
    if (scan >= 0x02 && scan <= 0x0D) scan = uint8_t(scan + 0x76);
    return uint16_t(scan << 8);
}

int key_decoder_feed(KeyDecoder& d, uint8_t byte, uint16_t* keys) {
    int count = 0;
    switch (d.state) {
    case DecoderState::ground:
        return feed_ground(d, byte, keys, count);

    case DecoderState::escape:
        clear_sequence(d);
        if (byte == '[') {
            d.state = DecoderState::csi;
            return count;
        }
        if (byte == 'O') {
            d.state = DecoderState::ss3;
            return count;
        }
        if (byte == 0x1B) { // Esc pressed twice: the first one is settled
            keys[count++] = keys::ESC;
            return count;
        }
        d.state = DecoderState::ground;
        if (byte >= 0x20 && byte <= 0x7E) return emit(alt_key_word(byte), keys, count);
        keys[count++] = keys::ESC;
        return feed_ground(d, byte, keys, count);

    case DecoderState::csi:
        if (byte == '[' && d.sequence_length == 0) {
            d.state = DecoderState::linux_fkey;
            return count;
        }
        if (byte >= 0x30 && byte <= 0x3F) { // parameter bytes
            if (d.sequence_length < MAX_SEQUENCE) {
                ++d.sequence_length;
            } else {
                d.unusable = true;
            }
            if (byte >= '0' && byte <= '9') {
                if (d.parameter_index == 0) {
                    d.has_parameter = true;
                    d.parameter = uint16_t(d.parameter * 10 + (byte - '0'));
                    if (d.parameter > 999) d.unusable = true;
                }
            } else if (byte == ';') {
                if (d.parameter_index < 255) ++d.parameter_index;
            } else {
                d.unusable = true; // private markers < = > ? and ':'
            }
            return count;
        }
        if (byte >= 0x20 && byte <= 0x2F) { // intermediate bytes
            d.unusable = true;
            if (d.sequence_length < MAX_SEQUENCE) ++d.sequence_length;
            return count;
        }
        if (byte >= 0x40 && byte <= 0x7E) {
            d.state = DecoderState::ground;
            return emit(csi_key(d, byte), keys, count);
        }
        // A control or non-ASCII byte cannot be part of the sequence: the
        // broken sequence is dropped and the byte read on its own.
        d.state = DecoderState::ground;
        return feed_ground(d, byte, keys, count);

    case DecoderState::ss3:
        // Some terminals put a modifier between ESC O and the final byte.
        if ((byte >= '0' && byte <= '9') || byte == ';') {
            if (d.sequence_length < MAX_SEQUENCE) {
                ++d.sequence_length;
                return count;
            }
            d.state = DecoderState::ground;
            return count;
        }
        d.state = DecoderState::ground;
        if (byte >= 0x40 && byte <= 0x7E) return emit(ss3_key(byte), keys, count);
        return feed_ground(d, byte, keys, count);

    case DecoderState::linux_fkey:
        d.state = DecoderState::ground;
        if (byte >= 'A' && byte <= 'E') return emit(function_key(byte - 'A' + 1), keys, count);
        if (byte >= 0x40 && byte <= 0x7E) return count;
        return feed_ground(d, byte, keys, count);

    case DecoderState::utf8:
        if (byte < 0x80 || byte > 0xBF) { // the character broke off
            d.state = DecoderState::ground;
            return feed_ground(d, byte, keys, count);
        }
        d.code_point = (d.code_point << 6) | (byte & 0x3F);
        if (--d.utf8_left > 0) return count;
        d.state = DecoderState::ground;
        if (valid_code_point(d)) {
            // Only letters and signs of the upper half: a typed arrow glyph
            // must not turn into a control byte.
            int cp852 = cp852::from_character(d.code_point);
            if (cp852 >= 0x80) keys[count++] = uint16_t(cp852);
        }
        return count;
    }
    return count;
}

int key_decoder_timeout(KeyDecoder& d, uint16_t* keys) {
    int count = 0;
    DecoderState state = d.state;
    bool bare = d.sequence_length == 0;
    d.state = DecoderState::ground;
    switch (state) {
    case DecoderState::escape:
        keys[count++] = keys::ESC;
        break;
    case DecoderState::csi:
        if (bare) keys[count++] = alt_key_word('[');
        break;
    case DecoderState::ss3:
        if (bare) keys[count++] = alt_key_word('O');
        break;
    default:
        break;
    }
    clear_sequence(d);
    return count;
}

bool key_decoder_pending(const KeyDecoder& decoder) {
    return decoder.state != DecoderState::ground;
}

bool key_queue_push(KeyQueue& queue, uint16_t key) {
    if (queue.count >= KEY_QUEUE_SIZE) return false;
    queue.keys[(queue.head + queue.count) % KEY_QUEUE_SIZE] = key;
    ++queue.count;
    return true;
}

bool key_queue_front(const KeyQueue& queue, uint16_t* key) {
    if (queue.count == 0) return false;
    *key = queue.keys[queue.head];
    return true;
}

bool key_queue_pop(KeyQueue& queue, uint16_t* key) {
    if (!key_queue_front(queue, key)) return false;
    queue.head = uint8_t((queue.head + 1) % KEY_QUEUE_SIZE);
    --queue.count;
    return true;
}

void key_queue_break(KeyQueue& queue) {
    queue.head = 0;
    queue.count = 0;
    key_queue_push(queue, keys::CTRL_BREAK);
}
