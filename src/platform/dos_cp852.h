// Code page 852 for file names: the byte <-> Unicode table, UTF-8 on the
// host side, and the upper-casing that DOS applies to 8.3 names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// The Unicode code point of a code page 852 byte.
uint32_t cp852_to_unicode(uint8_t byte);
// The code page 852 byte of a code point, or -1 when it has none.
int unicode_to_cp852(uint32_t code_point);
// Upper case for 8.3 comparison: ASCII a-z and the Polish letters.
uint8_t cp852_upper(uint8_t byte);

// Converts a NUL-terminated code page 852 string to UTF-8. False when
// `out` (of `size` bytes, NUL included) is too small.
bool cp852_to_utf8(const char* in, char* out, size_t size);
// Converts a NUL-terminated UTF-8 string to code page 852. False for
// malformed UTF-8, a character without a code, or `out` too small.
bool utf8_to_cp852(const char* in, char* out, size_t size);

} // namespace dos
