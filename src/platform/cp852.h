// Code page 852, the program's character set: one table of its characters,
// the screen's view of it, upper case for 8.3 names, and UTF-8.
//
// Bytes 0x00-0x7F are ASCII and 0x80-0xFF the Central European letters,
// box drawing and block characters. A PC text screen shows the bytes
// 0x01-0x1F and 0x7F as glyphs of their own (☺ ☻ ♥ … ▲ ▼, ⌂) and 0x00 as a
// blank; `glyph` gives that view, `character` the text one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cp852 {

// The Unicode character of a byte: ASCII below 0x80 (control bytes as
// themselves), the code page's letters and signs above.
char32_t character(uint8_t byte);
// The byte of a character, or -1 when the code page has none.
int from_character(char32_t code_point);

// What the screen shows for a byte.
char32_t glyph(uint8_t byte);
// The byte whose glyph is `code_point`, or -1. U+0020 gives 0x20 (not the
// blank 0x00); § (both 0x15 and 0xF5) gives the letter-half byte 0xF5.
int from_glyph(char32_t code_point);

// Upper case for 8.3 comparison: ASCII a-z and the Polish letters.
uint8_t upper(uint8_t byte);

// Appends the UTF-8 form of `code_point` (below U+10000) to `out`; returns
// the number of bytes (1 to 3).
size_t encode_utf8(char32_t code_point, char out[3]);
// Converts a NUL-terminated code page 852 string to UTF-8. False when
// `out` (of `size` bytes, NUL included) is too small.
bool to_utf8(const char* in, char* out, size_t size);
// The same into a string: control bytes (below 0x20, and 0x7F) become
// `\xNN` when `escape_controls`, else they are copied as they are.
std::string to_utf8(const char* in, bool escape_controls);
// Converts a NUL-terminated UTF-8 string to code page 852. False for
// malformed UTF-8, a character without a code, or `out` too small.
bool from_utf8(const char* in, char* out, size_t size);

} // namespace cp852
