// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "compress/compress.h"
int16_t next_source_symbol() { std::abort(); }
void emit_code(uint16_t) { std::abort(); }
void lzw_compress_file() { std::abort(); }
uint16_t read_code() { std::abort(); }
void emit_decoded_byte(uint8_t) { std::abort(); }
void lzw_expand_file() { std::abort(); }
void advance_progress() { std::abort(); }
void finish_progress_bar() { std::abort(); }
void poll_abort() { std::abort(); }
