/*
 * Converts between code page 852 bytes, Unicode characters and UTF-8 by table lookup. There are
 * two views of a byte: as text, where control bytes stand for themselves, and as a screen glyph,
 * where they show pictures. The UTF-8 functions use the text view and go one character at a time
 * through character or from_character. Characters that the code page lacks come back as -1, which
 * makes from_utf8 fail.
 */
#include "platform/cp852.h"

namespace cp852 {

namespace {

// The characters of the bytes 0x80-0xFF.
constexpr char16_t HIGH_HALF[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7, // 80
    0x0142, 0x00EB, 0x0150, 0x0151, 0x00EE, 0x0179, 0x00C4, 0x0106, // 88
    0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A, // 90
    0x015B, 0x00D6, 0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0104, 0x0105, 0x017D, 0x017E, // A0
    0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x011A, // B0
    0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, // C8
    0x0111, 0x0110, 0x010E, 0x00CB, 0x010F, 0x0147, 0x00CD, 0x00CE, // D0
    0x011B, 0x2518, 0x250C, 0x2588, 0x2584, 0x0162, 0x016E, 0x2580, // D8
    0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161, // E0
    0x0154, 0x00DA, 0x0155, 0x0170, 0x00FD, 0x00DD, 0x0163, 0x00B4, // E8
    0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8, 0x00A7, 0x00F7, 0x00B8, // F0
    0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0, // F8
};

// The screen's glyphs of the bytes below 0x20 (0x00 shows as a blank).
constexpr char16_t CONTROL_GLYPHS[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00 blank ☺ ☻ ♥ ♦ ♣ ♠ •
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08 ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10 ► ◄ ↕ ‼ ¶ § ▬ ↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18 ↑ ↓ → ← ∟ ↔ ▲ ▼
};

constexpr char16_t HOUSE = 0x2302; // ⌂, the glyph of 0x7F

// Lower-case Polish letters and their capitals.
constexpr uint8_t POLISH_LOWER[9] = {0xA5, 0x86, 0xA9, 0x88, 0xE4, 0xA2, 0x98, 0xAB, 0xBE};
// Paired with POLISH_LOWER by index, so both tables must keep the same order and length.
constexpr uint8_t POLISH_UPPER[9] = {0xA4, 0x8F, 0xA8, 0x9D, 0xE3, 0xE0, 0x97, 0x8D, 0xBD};

// Searches the table in order and returns the byte, 0x80 plus the index, or -1 when the code page
// lacks the character.
int from_high_half(char32_t code_point) {
    for (int i = 0; i < 128; ++i)
        if (HIGH_HALF[i] == code_point) return 0x80 + i;
    return -1;
}

} // namespace

char32_t character(uint8_t byte) {
    return byte < 0x80 ? char32_t(byte) : char32_t(HIGH_HALF[byte - 0x80]);
}

int from_character(char32_t code_point) {
    return code_point < 0x80 ? int(code_point) : from_high_half(code_point);
}

char32_t glyph(uint8_t byte) {
    if (byte < 0x20) return CONTROL_GLYPHS[byte];
    if (byte == 0x7F) return HOUSE;
    return character(byte);
}

// The inverse of glyph for what the screen shows, so code points below 0x20 and 0x7F itself give
// -1: they are not glyphs.
int from_glyph(char32_t code_point) {
    if (code_point >= 0x20 && code_point < 0x7F) return int(code_point);
    if (code_point == HOUSE) return 0x7F;
    // The letter half comes first, so that text keeps its code page byte.
    int byte = from_high_half(code_point);
    // The section sign, 0x00A7, is in both tables; this order gives 0xF5 rather than the control
    // byte 0x15.
    if (byte >= 0) return byte;
    // Starts at 1 because entry 0 is the blank, which was already answered as 0x20.
    for (int i = 1; i < 32; ++i)
        if (CONTROL_GLYPHS[i] == code_point) return i;
    return -1;
}

// Handles a-z and the nine Polish pairs, for example 0xA5 to 0xA4. Any other byte, including other
// accented letters of the code page, comes back unchanged.
uint8_t upper(uint8_t byte) {
    if (byte >= 'a' && byte <= 'z') return uint8_t(byte - 'a' + 'A');
    for (int i = 0; i < 9; ++i)
        if (POLISH_LOWER[i] == byte) return POLISH_UPPER[i];
    return byte;
}

// Writes no NUL and returns the number of bytes. Three bytes reach only to 0xFFFF, which is enough
// for the char16_t tables here. 0x0105 becomes C4 85, and 0x2500 becomes E2 94 80.
size_t encode_utf8(char32_t c, char out[3]) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | c >> 6);
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = char(0xE0 | c >> 12);
    out[1] = char(0x80 | (c >> 6 & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
}

bool to_utf8(const char* in, char* out, size_t size) {
    size_t n = 0;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(in); *p; ++p) {
        char bytes[3];
        size_t count = encode_utf8(character(*p), bytes);
        // Using >= keeps one byte free for the NUL: a two-byte character needs a size of at least
        // 3. When false is returned, `out` may hold a part of the text without a terminator.
        if (n + count >= size) return false;
        for (size_t i = 0; i < count; ++i)
            out[n++] = bytes[i];
    }
    if (n >= size) return false;
    out[n] = 0;
    return true;
}

std::string to_utf8(const char* in, bool escape_controls) {
    std::string out;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(in); *p; ++p) {
        // Control bytes become visible text, 0x1B as \x1b for example; bytes from 0x80 up are
        // always converted, never escaped.
        if (escape_controls && (*p < 0x20 || *p == 0x7F)) {
            static const char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[*p >> 4];
            out += HEX[*p & 0x0F];
            continue;
        }
        char bytes[3];
        // The arguments are evaluated before append runs, so `bytes` is already filled when it is
        // copied.
        out.append(bytes, encode_utf8(character(*p), bytes));
    }
    return out;
}

// Fails alike for malformed UTF-8, for a character outside the code page and for a buffer that is
// too small; `out` may then be partly written and unterminated. C4 85 decodes to 0x0105 and is
// stored as 0xA5.
bool from_utf8(const char* in, char* out, size_t size) {
    size_t n = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
    while (*p) {
        char32_t c;
        int extra;
        char32_t minimum;
        if (*p < 0x80) {
            c = *p;
            extra = 0;
            // `minimum` is the smallest value that needs this length, used below to refuse
            // overlong forms: C0 80 decodes to 0, which is under 0x80.
            minimum = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            c = *p & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((*p & 0xF0) == 0xE0) {
            c = *p & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if ((*p & 0xF8) == 0xF0) {
            c = *p & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false; // also stops at the NUL
            c = c << 6 | (*p & 0x3F);
        }
        // Four-byte forms can reach past 0x10FFFF, and surrogates are not characters; both are
        // refused along with overlong forms.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        int byte = from_character(c);
        if (byte < 0 || n + 1 >= size) return false;
        out[n++] = char(byte);
    }
    if (n >= size) return false;
    out[n] = 0;
    return true;
}

} // namespace cp852
