// Code page 852, the program's character set, and Unicode.
//
// The table is the one a PC text screen shows: bytes 0x01-0x1F and 0x7F
// have their screen glyphs (☺ ☻ ♥ … ▲ ▼, ⌂), 0x00 is a blank, 0xFF the
// no-break space, and 0x80-0xFF are the Central European letters, box
// drawing and block characters of code page 852.
#pragma once

#include <cstdint>

// The glyph that the screen shows for a code page 852 byte.
char32_t cp852_to_unicode(uint8_t byte);

// The code page 852 byte whose glyph is `code_point`, or -1 when there is
// none. U+0020 gives 0x20 (not the blank 0x00).
int unicode_to_cp852(char32_t code_point);
