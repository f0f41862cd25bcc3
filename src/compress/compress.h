// Compression: the run-length pre-pass and the LZW encoder, the LZW
// decoder and run-length expansion, the progress bar and abort polling.
// The codec core on plain buffers is compress/lzw_core.h (memory I/O for
// it: compress/lzw_memory.h); the code walk beside the decoder, which finds
// where a record's data ends without decoding it, is
// compress/code_follower.h.
#pragma once

#include <cstdint>

constexpr uint16_t END_CODE = 256;
constexpr uint16_t FIRST_FREE_CODE = 257;
constexpr uint16_t MAX_CODES = 16384;
constexpr uint8_t INITIAL_CODE_WIDTH = 9;
constexpr uint16_t INITIAL_CODE_LIMIT = 512;
constexpr uint16_t MAX_RUN_COUNT = 255;
constexpr uint16_t PROGRESS_INTERVAL = 4096;
constexpr uint16_t BAR_START_POSITION = 1948; // row 12, column 14
constexpr uint16_t BAR_END_POSITION = 2048;   // row 12, column 64

struct RunLengthState {
    uint16_t phase;
    uint16_t run_count;
    int16_t run_byte;
};

struct LzwState {
    uint8_t code_width;
    uint16_t next_code;
    uint16_t code_limit;
    uint16_t bit_buffer;
    uint8_t bit_count;
};

struct ProgressMeter {
    uint32_t total;
    uint32_t processed;
    uint32_t file_start;
    uint16_t cells_drawn;
    uint16_t bar_position;
    uint16_t countdown;
};

int16_t next_source_symbol();
void emit_code(uint16_t code);
void lzw_compress_file();

uint16_t read_code();
void emit_decoded_byte(uint8_t symbol);
void lzw_expand_file();

void advance_progress();
void finish_progress_bar();
void poll_abort();
