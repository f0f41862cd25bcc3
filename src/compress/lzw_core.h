// The codec proper: the run-length pre-pass with the LZW encoder, and the
// LZW decoder with the run-length expansion, working on a byte source and a
// byte sink given as a template parameter (no virtual call per byte).
//
// The production functions (lzw_compress_file, lzw_expand_file) plug in the
// source file stream, the archive writer and reader and the restored file
// stream; the tests, the benchmark and the fuzz target plug in memory
// buffers (compress/lzw_memory.h). Both see exactly the same code.
//
// Encoder I/O, an object `io` with:
//   bool io.next_block(const uint8_t** begin, const uint8_t** end)
//       the next bytes of the file (at least one), false at its end;
//   void io.write(const uint8_t* data, size_t size)
//       appends code words to the record's data;
//   void io.progress_step()
//       the progress step (bar, countdown, keyboard); may end the program.
// Every completed word is written before next_block and progress_step are
// called, so reads, writes and progress steps reach the outside world in
// exactly the order of a coder that handles one symbol at a time.
//
// Decoder I/O, an object `io` with:
//   int io.read_byte()            next data byte, -1 at the end of the archive;
//   void io.park(uint8_t* out)    the bytes up to `out` are final: hand them on;
//   void io.resume(uint8_t** out, uint8_t** end)
//                                 where to go on writing (at least 256 bytes);
//   void io.flush()               called between park and resume when full;
//   void io.progress_step()       as for the encoder;
//   void io.damaged(Damage)       reports a damaged archive; normally ends
//                                 the program, and when it returns the
//                                 decoder stops.
// The decoder parks its output before every outside call (reads, progress
// steps, damage reports) and resumes after it, so the output stream holds
// every byte produced so far whenever anything else may look at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress/compress.h"

namespace lzw {

// ---------------------------------------------------------------- encoder

// The dictionary is an open-addressing hash of (prefix code, symbol) keys:
// 32768 slots for at most 16127 entries, linear probing. Each slot's tag
// holds the 22-bit key and a 10-bit generation; a reset starts a new
// generation, so old slots read as empty without clearing anything (the
// tags are cleared only when the generation number wraps). The output
// depends only on which strings are in the dictionary, never on how they
// are found, so any exact search gives the same code stream.
constexpr uint32_t HASH_BITS = 15;
constexpr uint32_t HASH_SLOTS = 1u << HASH_BITS;
constexpr uint32_t HASH_MASK = HASH_SLOTS - 1;
constexpr uint32_t KEY_BITS = 22;
constexpr uint32_t GENERATION_LIMIT = 1u << (32 - KEY_BITS);

// Symbols are produced by the pre-pass in chunks and then coded.
constexpr size_t SYMBOL_CHUNK = 8192;
// At most 14 bits per symbol, plus the words still held in the bit buffer.
constexpr size_t ENCODER_OUT_BYTES = SYMBOL_CHUNK * 2 + 64;

struct EncoderTables {
    uint32_t tag[HASH_SLOTS];
    uint16_t code[HASH_SLOTS];
    uint32_t generation;  // 0: never used
    uint8_t symbols[SYMBOL_CHUNK];
    uint8_t out[ENCODER_OUT_BYTES];
};

// An upper bound of the data size for `size` source bytes: at most two
// symbols per byte, one code per symbol plus END_CODE, 14 bits each.
constexpr size_t max_encoded_size(size_t size) { return 4 * size + 16; }

namespace detail {

inline uint32_t slot_of(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - HASH_BITS); }

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void store16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void new_generation(EncoderTables& t) {
    if (++t.generation >= GENERATION_LIMIT) {
        std::memset(t.tag, 0, sizeof t.tag);
        t.generation = 1;
    }
}

}  // namespace detail

// Codes the whole file that `io` delivers into the record's data: a fresh
// dictionary, END_CODE at the end and a completed last word. `meter`
// supplies and receives `processed` and `countdown`; `lzw` receives the
// coder's final widths and counters; `run` is left idle. The run-length
// state must be idle on entry, as it always is between files.
template <class Io>
void encode(EncoderTables& t, Io& io, ProgressMeter& meter, LzwState& lzw, RunLengthState& run) {
    detail::new_generation(t);
    uint32_t generation_bits = t.generation << KEY_BITS;

    // Coder state.
    int32_t current = -1;  // code of the longest string matched; -1 before the first symbol
    uint32_t width = INITIAL_CODE_WIDTH;
    uint32_t limit = INITIAL_CODE_LIMIT;
    uint32_t next_code = FIRST_FREE_CODE;
    uint64_t bits = 0;   // pending bits, earliest in bit 0
    uint32_t nbits = 0;  // number of pending bits
    uint8_t* out = t.out;

    // Pre-pass state.
    uint32_t processed = meter.processed;
    // Byte symbols until the next progress step, that one included.
    uint32_t countdown = meter.countdown ? meter.countdown : 65536u;
    bool in_run = false;  // a blank or zero byte was taken and its run is being counted
    uint8_t run_symbol = 0;
    uint32_t run_count = 0;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;

    auto emit = [&](uint32_t code) {
        bits |= uint64_t(code) << nbits;
        nbits += width;
        if (nbits >= 32) {
            detail::store32(out, uint32_t(bits));
            out += 4;
            bits >>= 32;
            nbits -= 32;
        }
    };

    // Codes symbols [s, e).
    auto code_symbols = [&](const uint8_t* s, const uint8_t* e) {
        if (s == e) return;
        if (current < 0) current = *s++;
        uint32_t cur = uint32_t(current);
        while (s < e) {
            uint32_t symbol = *s++;
            uint32_t key = cur << 8 | symbol;
            uint32_t want = generation_bits | key;
            uint32_t h = detail::slot_of(key);
            for (;;) {
                uint32_t tag = t.tag[h];
                if (tag == want) break;
                if ((tag ^ want) >> KEY_BITS) {
                    // Not found: the slot is free in this generation.
                    emit(cur);
                    cur = symbol;
                    if (next_code == limit) {
                        if (limit == MAX_CODES) {
                            // The dictionary is full: start again, silently.
                            detail::new_generation(t);
                            generation_bits = t.generation << KEY_BITS;
                            next_code = FIRST_FREE_CODE;
                            limit = INITIAL_CODE_LIMIT;
                            width = INITIAL_CODE_WIDTH;
                            goto next_symbol;
                        }
                        ++width;
                        limit <<= 1;
                    }
                    t.tag[h] = want;
                    t.code[h] = uint16_t(next_code++);
                    goto next_symbol;
                }
                h = (h + 1) & HASH_MASK;
            }
            cur = t.code[h];
        next_symbol:;
        }
        current = int32_t(cur);
    };

    // Hands every completed word to the writer.
    auto write_words = [&]() {
        while (nbits >= 16) {
            detail::store16(out, uint32_t(bits));
            out += 2;
            bits >>= 16;
            nbits -= 16;
        }
        if (out != t.out) io.write(t.out, size_t(out - t.out));
        out = t.out;
    };

    enum class Stop { ChunkFull, NeedBlock, Step };
    bool more = io.next_block(&p, &end);
    while (more) {
        // The pre-pass: fill a chunk with symbols.
        uint8_t* sym = t.symbols;
        size_t n = 0;
        Stop stop = Stop::ChunkFull;
        while (n + 2 <= SYMBOL_CHUNK) {
            if (in_run) {
                // Count the bytes equal to the run's byte, at most 255; the
                // byte that ends the run is read (so the source may be
                // refilled) but kept for the next symbol.
                size_t left = size_t(end - p);
                size_t want = MAX_RUN_COUNT - run_count;
                const uint8_t* lim = p + (left < want ? left : want);
                const uint8_t* q = p;
                while (q < lim && *q == run_symbol) ++q;
                run_count += uint32_t(q - p);
                p = q;
                if (p == end) {
                    stop = Stop::NeedBlock;
                    break;
                }
                sym[n++] = run_symbol;
                sym[n++] = uint8_t(run_count);
                processed += run_count;
                in_run = false;
                continue;
            }
            if (p == end) {
                stop = Stop::NeedBlock;
                break;
            }
            // Plain bytes up to the next blank or zero byte, the progress
            // step or the end of the chunk.
            size_t room = size_t(end - p);
            if (room > SYMBOL_CHUNK - 2 - n) room = SYMBOL_CHUNK - 2 - n;
            if (room > countdown - 1) room = countdown - 1;
            const uint8_t* lim = p + room;
            const uint8_t* q = p;
            while (q < lim && *q != 0x20 && *q != 0x00) sym[n++] = *q++;
            uint32_t taken = uint32_t(q - p);
            countdown -= taken;
            processed += taken;
            p = q;
            if (p == end) continue;
            if (countdown == 1) {
                stop = Stop::Step;
                break;
            }
            // One byte symbol: a blank or zero byte, or the byte that fills
            // the chunk.
            uint8_t c = *p++;
            --countdown;
            ++processed;
            if (c == 0x20 || c == 0x00) {
                in_run = true;
                run_symbol = c;
                run_count = 0;
            } else {
                sym[n++] = c;
            }
        }

        code_symbols(sym, sym + n);
        write_words();

        if (stop == Stop::Step) {
            // The step runs before the byte that triggered it is counted.
            meter.processed = processed;
            meter.countdown = 0;
            io.progress_step();
            countdown = PROGRESS_INTERVAL + 1u;
        } else if (stop == Stop::NeedBlock) {
            meter.processed = processed;
            more = io.next_block(&p, &end);
        }
    }

    // End of the file: a pending run still delivers its count.
    if (in_run) {
        uint8_t tail[2] = {run_symbol, uint8_t(run_count)};
        processed += run_count;
        code_symbols(tail, tail + 2);
    }
    if (current >= 0) emit(uint32_t(current));
    emit(END_CODE);
    write_words();
    if (nbits > 0) {
        detail::store16(out, uint32_t(bits));
        io.write(out, 2);
    }

    meter.processed = processed;
    meter.countdown = uint16_t(countdown);
    lzw.code_width = uint8_t(width);
    lzw.next_code = uint16_t(next_code);
    lzw.code_limit = uint16_t(limit);
    lzw.bit_buffer = 0;
    lzw.bit_count = 16;
    run.phase = 0;
}

// ---------------------------------------------------------------- decoder

// Every decoded string is copied into a window of symbols of the decoder's
// own, and each dictionary entry records where its string lies there
// (offset and length), so a code's string is one copy from earlier output
// instead of a walk along its prefix chain. The window slides when full,
// keeping its last WINDOW_KEEP symbols; an entry whose string slid out is
// rebuilt once from its prefix chain (every entry also keeps its prefix and
// suffix) and then points at the new copy.
constexpr uint32_t MAX_STRING = MAX_CODES - FIRST_FREE_CODE + 1;  // 16128 symbols
constexpr uint32_t WINDOW_BYTES = 256 * 1024;
constexpr uint32_t WINDOW_KEEP = 64 * 1024;
constexpr uint32_t COPY_SLACK = 64;

struct DecoderEntry {
    uint32_t offset;  // window position of the entry's string
    uint16_t length;
    uint16_t prefix;
};

struct DecoderTables {
    DecoderEntry entry[MAX_CODES];
    uint8_t suffix[MAX_CODES];
    uint8_t window[WINDOW_BYTES + MAX_STRING + COPY_SLACK];
};

enum class Damage : uint8_t {
    ArchiveEnds,  // the archive ended inside the data
    InvalidCode,  // a code that no encoder writes
    TooLong,      // the data expands beyond the record's size
};

enum class DecodeStatus : uint8_t { Complete, Damaged };

namespace detail {

// Copies `n` symbols from `src` to `dst` in 16-byte pieces; may write up
// to 15 bytes beyond dst + n and read beyond src + n. Needs src + n <= dst.
inline void copy_string(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint8_t* stop = dst + n;
    do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
    } while (dst < stop);
}

}  // namespace detail

// Decodes one record's data up to and including END_CODE, with the rules of
// invalid codes below. `meter` supplies `processed`, `countdown` and
// `file_start` and receives `processed` and `countdown`; `size` is the
// record's size for the guard at each progress step; `lzw` receives the
// final counters; `run` carries the run-length phase across records.
//
// Invalid codes: a first code (after the start or a dictionary reset) of
// 257 or more, and a later code greater than `next_code`, cannot come from
// the encoder; they are reported as a damaged archive (Damage::InvalidCode)
// before anything of them is written. Every entry then has a prefix below
// its own code, so no string walk can loop and no string exceeds 16128
// symbols.
template <class Io>
DecodeStatus decode(DecoderTables& t, Io& io, ProgressMeter& meter, uint32_t size, LzwState& lzw,
                    RunLengthState& run) {
    uint8_t* const w = t.window;
    uint64_t bits = 0;
    uint32_t nbits = 0;
    uint32_t width = INITIAL_CODE_WIDTH;
    uint32_t mask = INITIAL_CODE_LIMIT - 1;
    uint32_t limit = INITIAL_CODE_LIMIT;
    uint32_t next_code = FIRST_FREE_CODE;
    uint32_t base = 0;  // window position of w[0]
    uint32_t wpos = 0;  // window position of the next symbol
    bool have_previous = false;
    uint32_t previous_code = 0, previous_offset = 0, previous_length = 0;

    uint32_t processed = meter.processed;
    uint32_t countdown = meter.countdown ? meter.countdown : 65536u;
    bool count_next = run.phase == 1;  // the next symbol is a run count
    uint8_t run_byte = uint8_t(run.run_byte);

    uint8_t* out;
    uint8_t* out_end;
    io.resume(&out, &out_end);
    uint8_t* mark = out;
    DecodeStatus status = DecodeStatus::Complete;

    auto save_state = [&]() {
        meter.processed = processed;
        meter.countdown = uint16_t(countdown);
        lzw.code_width = uint8_t(width);
        lzw.next_code = uint16_t(next_code);
        lzw.code_limit = uint16_t(limit);
        lzw.bit_buffer = uint16_t(bits);
        lzw.bit_count = uint8_t(nbits);
        run.phase = count_next ? 1 : 0;
        run.run_byte = run_byte;
    };
    auto park = [&]() {
        processed += uint32_t(out - mark);
        io.park(out);
    };
    auto resume = [&]() {
        io.resume(&out, &out_end);
        mark = out;
    };
    auto report = [&](Damage damage) {
        save_state();
        io.damaged(damage);
        status = DecodeStatus::Damaged;
    };

    for (;;) {
        if (nbits < width) {
            park();
            int low = io.read_byte();
            if (low < 0) {
                report(Damage::ArchiveEnds);
                break;
            }
            int high = io.read_byte();
            if (high < 0) {
                report(Damage::ArchiveEnds);
                break;
            }
            resume();
            bits |= uint64_t(uint32_t(low) | uint32_t(high) << 8) << nbits;
            nbits += 16;
        }
        uint32_t c = uint32_t(bits) & mask;
        bits >>= width;
        nbits -= width;
        if (c == END_CODE) break;

        uint32_t i = wpos - base;
        if (i + MAX_STRING > WINDOW_BYTES) {
            std::memmove(w, w + i - WINDOW_KEEP, WINDOW_KEEP);
            base += i - WINDOW_KEEP;
            i = WINDOW_KEEP;
        }

        uint32_t length;
        if (c < 256) {
            w[i] = uint8_t(c);
            length = 1;
        } else if (!have_previous || c > next_code) {
            park();
            report(Damage::InvalidCode);
            break;
        } else if (c < next_code) {
            const DecoderEntry e = t.entry[c];
            length = e.length;
            if (e.offset >= base) {
                detail::copy_string(w + i, w + (e.offset - base), length);
            } else {
                // The string slid out of the window: rebuild it from the end
                // along its prefix chain, down to a part still in the window.
                uint32_t j = i + length;
                uint32_t code = c;
                while (code >= FIRST_FREE_CODE && t.entry[code].offset < base) {
                    w[--j] = t.suffix[code];
                    code = t.entry[code].prefix;
                }
                if (code < 256) {
                    w[--j] = uint8_t(code);
                } else {
                    // Exact copy: the symbols after it are already in place.
                    const DecoderEntry& rest = t.entry[code];
                    std::memmove(w + i, w + (rest.offset - base), rest.length);
                }
                t.entry[c].offset = wpos;
            }
        } else {
            // c == next_code: the previous string and its own first symbol.
            uint32_t from = previous_offset - base;
            detail::copy_string(w + i, w + from, previous_length);
            w[i + previous_length] = w[from];
            length = previous_length + 1;
        }

        if (have_previous) {
            t.entry[next_code] = DecoderEntry{previous_offset, uint16_t(previous_length + 1),
                                              uint16_t(previous_code)};
            t.suffix[next_code] = w[i];
            ++next_code;
        }
        bool reset = false;
        if (next_code == limit) {
            if (limit == MAX_CODES) {
                reset = true;
            } else {
                ++width;
                limit <<= 1;
                mask = limit - 1;
            }
        }

        // Run-length expansion of the string, with the progress step (and
        // the size guard) after every PROGRESS_INTERVAL-th symbol.
        const uint8_t* s = w + i;
        uint32_t n = length;
        while (n > 0) {
            uint32_t take = n < countdown ? n : countdown;
            n -= take;
            countdown -= take;
            const uint8_t* s_end = s + take;
            while (s < s_end) {
                if (out_end - out < 256) {
                    park();
                    io.flush();
                    resume();
                }
                uint8_t v = *s++;
                if (count_next) {
                    if (v <= 16) {
                        std::memset(out, run_byte, 16);
                    } else {
                        std::memset(out, run_byte, v);
                    }
                    out += v;
                    count_next = false;
                } else {
                    *out++ = v;
                    if (v == 0x20 || v == 0x00) {
                        count_next = true;
                        run_byte = v;
                    }
                }
            }
            if (countdown == 0) {
                park();
                if (processed - meter.file_start > size) {
                    report(Damage::TooLong);
                    goto done;
                }
                save_state();
                io.progress_step();
                countdown = PROGRESS_INTERVAL;
                resume();
            }
        }

        if (reset) {
            // The dictionary starts again; window positions start again
            // too, so that they never wrap within one dictionary.
            next_code = FIRST_FREE_CODE;
            limit = INITIAL_CODE_LIMIT;
            mask = INITIAL_CODE_LIMIT - 1;
            width = INITIAL_CODE_WIDTH;
            wpos = i + length;
            base = 0;
            have_previous = false;
        } else {
            previous_code = c;
            previous_offset = wpos;
            previous_length = length;
            wpos += length;
            have_previous = true;
        }
    }
    if (status == DecodeStatus::Complete) park();
done:
    save_state();
    return status;
}

}  // namespace lzw
