// Memory-buffer I/O for the codec core (compress/lzw_core.h): the tests,
// the benchmark and the fuzz target run the same encoder and decoder as the
// program, on plain byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress/lzw_core.h"

namespace lzw {

// Called at every progress step with the meter as the step sees it.
using StepHook = void (*)(void* context, const ProgressMeter& meter);
// Called for a damaged archive; may throw. When it returns, decoding stops.
using DamageHook = void (*)(void* context, Damage damage);

// Encoder I/O: the source is a buffer handed out in blocks of `block_size`
// bytes (as a stream's buffer refills would), the data goes into `out`.
struct MemoryEncoderIo {
    const uint8_t* in = nullptr;
    size_t in_size = 0;
    size_t block_size = 16384;
    size_t in_pos = 0;
    uint8_t* out = nullptr;
    size_t out_capacity = 0;
    size_t out_size = 0;
    bool overflow = false; // `out` was too small; the excess was dropped
    StepHook on_step = nullptr;
    void* context = nullptr;
    ProgressMeter* meter = nullptr; // passed to on_step

    bool next_block(const uint8_t** begin, const uint8_t** end) {
        if (in_pos >= in_size) return false;
        size_t n = in_size - in_pos;
        if (block_size && n > block_size) n = block_size;
        *begin = in + in_pos;
        *end = in + in_pos + n;
        in_pos += n;
        return true;
    }
    void write(const uint8_t* data, size_t size) {
        size_t room = out_capacity - out_size;
        if (size > room) {
            overflow = true;
            size = room;
        }
        std::memcpy(out + out_size, data, size);
        out_size += size;
    }
    void progress_step() {
        if (on_step && meter) on_step(context, *meter);
    }
};

// Decoder I/O: the data comes from `in`; the output goes into `out` while
// it has room, and what does not fit is counted and dropped (through a
// small staging area, so a damaged stream may expand as far as it likes).
struct MemoryDecoderIo {
    const uint8_t* in = nullptr;
    size_t in_size = 0;
    size_t in_pos = 0;
    uint8_t* out = nullptr;
    size_t out_capacity = 0;
    uint64_t produced = 0; // bytes written, kept or not
    bool overflow = false;
    StepHook on_step = nullptr;
    DamageHook on_damage = nullptr;
    void* context = nullptr;
    ProgressMeter* meter = nullptr;
    uint32_t flushes = 0;

    // The data is a piece of a record's data that ends at a dictionary reset.
    bool piece = false;

    bool staging = false;
    uint8_t stage[1024];

    int read_word() {
        if (in_size - in_pos >= 2) {
            int word = in[in_pos] | in[in_pos + 1] << 8;
            in_pos += 2;
            return word;
        }
        in_pos = in_size; // the one byte left, if any, is read and then the end
        return -1;
    }
    bool quiet() const { return true; }
    // Bulk reads hand out at most `borrow_limit` bytes at a time (0: none,
    // so that every word is read alone), as a stream's buffer would.
    size_t borrow_limit = SIZE_MAX;
    // The output is thrown away (as the null device does): only counted.
    bool discard = false;
    bool discards() const { return discard; }
    size_t borrow(const uint8_t** data) {
        *data = in + in_pos;
        const size_t n = in_size - in_pos;
        return n < borrow_limit ? n : borrow_limit;
    }
    void take(size_t n) { in_pos += n; }
    void park(uint8_t* p) {
        if (staging) {
            size_t n = size_t(p - stage);
            size_t kept = 0;
            if (produced < out_capacity) {
                kept = size_t(out_capacity - produced);
                if (kept > n) kept = n;
                std::memcpy(out + produced, stage, kept);
            }
            if (kept < n) overflow = true;
            produced += n;
        } else {
            produced = uint64_t(p - out);
        }
    }
    void resume(uint8_t** p, uint8_t** end) {
        if (produced < out_capacity) {
            staging = false;
            *p = out + produced;
            *end = out + out_capacity;
        } else {
            staging = true;
            *p = stage;
            *end = stage + sizeof stage;
        }
    }
    void flush() { ++flushes; }
    void progress_step() {
        if (on_step && meter) on_step(context, *meter);
    }
    void damaged(Damage damage) {
        if (on_damage) on_damage(context, damage);
    }
    bool piece_ends() const { return piece && in_pos == in_size; }
};

} // namespace lzw
