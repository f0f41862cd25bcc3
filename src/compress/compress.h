// Compression: the run-length pre-pass and the LZW encoder, the LZW
// decoder and run-length expansion, and the progress step that both run
// every PROGRESS_INTERVAL symbols. The codec core on plain buffers is
// compress/lzw_core.h (memory I/O for it: compress/lzw_memory.h); the code
// walk beside the decoder, which finds where a record's data ends without
// decoding it, is compress/code_follower.h.
//
// The production functions below take their bytes from g_state's streams
// and the archive container (write_archive_byte, read_archive_byte), and
// report progress and damage to the frontend; they never draw.
//
// May touch: common/, the archive container, the platform's streams.
// The core (lzw_core.h, lzw_memory.h, code_follower.h) touches nothing but
// common/types.h.
#pragma once

#include <cstdint>

#include "common/types.h"

constexpr uint16_t END_CODE = 256;
constexpr uint16_t FIRST_FREE_CODE = 257;
constexpr uint16_t MAX_CODES = 16384;
constexpr uint8_t INITIAL_CODE_WIDTH = 9;
constexpr uint16_t INITIAL_CODE_LIMIT = 512;
constexpr uint16_t MAX_RUN_COUNT = 255;

// Encoding: the source file is g_state.input_stream, the record's data goes
// to write_archive_byte.
int16_t next_source_symbol();
void emit_code(uint16_t code);
void lzw_compress_file();

// Decoding: the data comes from read_archive_byte, the bytes go to
// g_state.output_stream; damage is reported (MSG_ARCHIVE_DAMAGED).
uint16_t read_code();
void emit_decoded_byte(uint8_t symbol);
void lzw_expand_file();

// The progress step: the frontend is shown g_state.progress_meter (and may
// end the program there), and the countdown to the next step starts again.
void progress_step();
// The operation has reached the normal end of its work (the frontend fills
// its bar).
void finish_progress_bar();
