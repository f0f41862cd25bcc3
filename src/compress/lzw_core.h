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
//   int io.read_word()            the next two data bytes, low byte first, or -1
//                                 when the archive ends before either (having
//                                 read no further than the byte that failed);
//   bool io.quiet()               true when the next word's reads are sure to
//                                 have no effect outside (served from a buffer);
//   void io.park(uint8_t* out)    the bytes up to `out` are final: hand them on;
//   void io.resume(uint8_t** out, uint8_t** end)
//                                 where to go on writing (may be empty);
//   void io.flush()               called between park and resume when the
//                                 region is full, as a byte-at-a-time
//                                 writer would flush;
//   void io.progress_step()       as for the encoder;
//   void io.damaged(Damage)       reports a damaged archive; normally ends
//                                 the program, and when it returns the
//                                 decoder stops;
//   bool io.piece_ends()          at a dictionary reset: the data handed
//                                 over ends here (a piece of a record's).
// and optionally:
//   bool io.discards()            true when the output is thrown away (the
//                                 null device): the bytes are then only
//                                 counted, and the regions stay empty;
// and, for reading in bulk:
//   size_t io.borrow(const uint8_t** data)
//                                 the data bytes that may be read now without
//                                 any effect outside (a buffer's), maybe none;
//   void io.take(size_t n)        n of them (at most as many as borrow gave)
//                                 are read, exactly as n single reads would.
// Before every other call to `io` the decoder takes the words it has used
// of what it borrowed; words that the bit buffer holds whole and unused are
// given back (read again later), so the data is read up to the same byte
// as through read_word.
// The decoder expands and parks its output before every outside call that
// may be seen (a read that quiet() does not vouch for, a progress step, a
// damage report) and resumes after it, so the output stream then holds
// every byte produced so far, as it would symbol by symbol.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Counting the expanded bytes (verify's decoding) has a second form for
// processors with 256-bit integer vectors, chosen when the program runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LZW_WIDE_COUNT 1
#include <atomic>
#include <immintrin.h>
#else
#define LZW_WIDE_COUNT 0
#endif

#include "compress/compress.h"

// The hot expansion loop belongs inside its caller; the byte-by-byte path
// for the ends of output regions does not.
#if defined(__GNUC__)
#define LZW_INLINE __attribute__((always_inline))
#define LZW_NOINLINE __attribute__((noinline))
#else
#define LZW_INLINE
#define LZW_NOINLINE
#endif

namespace lzw {

// ---------------------------------------------------------------- encoder

// The dictionary is an open-addressing hash with linear probing, 131072
// slots for at most 16127 entries (an eighth full, so that few probes meet
// another key). A string is known by its slot (a one-symbol string by
// SINGLE_ID + its symbol), and an entry's key is its parent string's slot
// and its last symbol. So the slot to probe for the next symbol follows
// from the slot just probed, not from the code stored there: while strings
// keep matching, the processor can run ahead with the probes of the
// following symbols instead of waiting for each load. Each slot's tag holds
// the 26-bit key and a 6-bit generation; a reset starts a new generation,
// so old slots read as empty without clearing anything (the tags are
// cleared only when the generation number wraps). The output depends only
// on which strings are in the dictionary, never on how they are found, so
// any exact search gives the same code stream.
constexpr uint32_t HASH_BITS = 17;
constexpr uint32_t HASH_SLOTS = 1u << HASH_BITS;
constexpr uint32_t HASH_MASK = HASH_SLOTS - 1;
constexpr uint32_t SINGLE_ID = HASH_SLOTS;       // + symbol: the one-symbol strings
constexpr uint32_t KEY_BITS = HASH_BITS + 1 + 8; // string id, symbol
constexpr uint32_t GENERATION_LIMIT = 1u << (32 - KEY_BITS);
constexpr uint32_t NO_STRING = ~0u; // before the first symbol

// Symbols are produced by the pre-pass in chunks and then coded.
constexpr size_t SYMBOL_CHUNK = 8192;
// At most 14 bits per symbol, plus the words still held in the bit buffer
// and the 4 bytes that put_code stores beyond its output.
constexpr size_t ENCODER_OUT_BYTES = SYMBOL_CHUNK * 2 + 64;

struct EncoderTables {
    uint32_t tag[HASH_SLOTS];
    // The code of each string by its id. The one-symbol strings have their
    // codes past the slots' (set at every start), so that a string's code is
    // one load without a test of which kind of string it is: that test
    // would be a branch the predictor cannot learn.
    uint16_t code[HASH_SLOTS + 256];
    // One bit per slot, set when the slot holds an entry of this generation:
    // small enough to stay in the first-level cache, so that most absent
    // strings are known without waiting for their tag.
    uint64_t used[HASH_SLOTS / 64];
    uint32_t generation; // 0: never used
    uint8_t symbols[SYMBOL_CHUNK + 16];
    uint8_t out[ENCODER_OUT_BYTES];
};

// An upper bound of the data size for `size` source bytes: at most two
// symbols per byte, one code per symbol plus END_CODE, 14 bits each.
constexpr size_t max_encoded_size(size_t size) {
    return 4 * size + 16;
}

namespace detail {

// The home slot of the key (id << 8 | symbol), multiplicative. While strings
// match, each symbol's slot follows from the last slot found, so this is
// the chain the coding loop waits on: written as id * (K << 8) + symbol * K,
// the symbol's half is ready beforehand and the chain is one multiplication,
// an addition and a shift.
inline uint32_t slot_of(uint32_t id, uint32_t symbol) {
    return (id * (0x9E3779B1u << 8) + symbol * 0x9E3779B1u) >> (32 - HASH_BITS);
}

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

// Bit k set when p[k] is a blank or a zero byte, for k < 16.
inline uint32_t run_starts16(const uint8_t* p) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                               _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return uint32_t(_mm_movemask_epi8(hit));
#else
    uint32_t m = 0;
    for (int k = 0; k < 16; ++k)
        m |= uint32_t(p[k] == 0x20 || p[k] == 0x00) << k;
    return m;
#endif
}

// Writes `count` bytes `value` at `out` and advances it; writes in 16-byte
// pieces, at least 32 bytes and up to 15 bytes beyond the run.
inline void fill_run(uint8_t*& out, uint8_t value, uint32_t count) {
    uint8_t piece[16];
    std::memset(piece, value, 16);
    std::memcpy(out, piece, 16);
    std::memcpy(out + 16, piece, 16);
    for (uint32_t k = 32; k < count; k += 16)
        std::memcpy(out + k, piece, 16);
    out += count;
}

// Bit k set when p[k] is a blank or a zero byte, for k < 32.
inline uint32_t run_starts32(const uint8_t* p) {
    return run_starts16(p) | run_starts16(p + 16) << 16;
}

// Bit k set when p[k] equals `value`, for k < 64.
inline uint64_t equal64(const uint8_t* p, uint8_t value) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(char(value));
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v)))) << (16 * i);
    }
    return m;
#else
    uint64_t m = 0;
    for (int k = 0; k < 64; ++k)
        m |= uint64_t(p[k] == value) << k;
    return m;
#endif
}

inline void new_generation(EncoderTables& t) {
    std::memset(t.used, 0, sizeof t.used);
    if (++t.generation >= GENERATION_LIMIT) {
        std::memset(t.tag, 0, sizeof t.tag);
        t.generation = 1;
    }
}

} // namespace detail

namespace detail {

// The coder's state between two runs of symbols. The coding loop keeps
// all of it in locals and stores it back when the run ends.
struct CoderState {
    uint32_t cur = NO_STRING; // id of the longest string matched
    uint32_t width = INITIAL_CODE_WIDTH;
    uint32_t limit = INITIAL_CODE_LIMIT;
    uint32_t next_code = FIRST_FREE_CODE;
    uint32_t generation_bits = 0; // the tags' generation, in place
    uint64_t bits = 0;            // pending bits, earliest in bit 0
    uint32_t nbits = 0;           // number of pending bits
};

inline void start_coder(EncoderTables& t, CoderState& c) {
    new_generation(t);
    for (uint32_t symbol = 0; symbol < 256; ++symbol)
        t.code[SINGLE_ID + symbol] = uint16_t(symbol);
    c = CoderState{};
    c.generation_bits = t.generation << KEY_BITS;
}

// Appends `code` in `width` bits; whole 32-bit pieces go to `out`. The low
// 32 bits are stored every time and `out` moves on only when they were
// complete: whether a code completes a piece follows no pattern that the
// branch predictor could learn among the dictionary's hits and misses, so
// no branch decides it. Stores up to 4 bytes beyond the result.
LZW_INLINE inline void put_code(uint64_t& bits, uint32_t& nbits, uint8_t*& out, uint32_t code,
                                uint32_t width) {
    bits |= uint64_t(code) << nbits;
    nbits += width;
    store32(out, uint32_t(bits));
    const uint32_t full = nbits >> 5; // 1 when 32 bits are complete (nbits < 64)
    out += 4 * full;
    bits >>= 32 * full;
    nbits -= 32 * full;
}

// Codes symbols [s, e) into `out` (at most 4 bytes per symbol); returns
// where the output ends. Kept out of line: inlined into the callers that
// read the file and hand on the data, its loop ran short of registers and
// reloaded the tables' addresses from the stack at every symbol.
LZW_NOINLINE inline uint8_t* code_symbols(EncoderTables& t, CoderState& state, const uint8_t* s,
                                          const uint8_t* e, uint8_t* out) {
    if (s == e) return out;
    uint32_t cur = state.cur;
    if (cur == NO_STRING) cur = SINGLE_ID + *s++;
    uint32_t width = state.width, next_code = state.next_code;
    // Entries this width has room for before the code grows (or the
    // dictionary starts again).
    uint32_t room = state.limit - next_code;
    uint32_t generation_bits = state.generation_bits;
    uint64_t bits = state.bits;
    uint32_t nbits = state.nbits;
    while (s < e) {
        const uint32_t symbol = *s++;
        const uint32_t key = cur << 8 | symbol;
        const uint32_t want = generation_bits | key;
        uint32_t h = slot_of(cur, symbol);
        if (t.used[h >> 6] >> (h & 63) & 1) {
            for (;;) {
                const uint32_t found = t.tag[h];
                if (found == want) {
                    cur = h;
                    goto next_symbol;
                }
                if ((found ^ want) >> KEY_BITS) break; // a free slot: not there
                h = (h + 1) & HASH_MASK;
            }
        }
        // Not found: the current string's code goes out, and the new
        // entry takes the free slot h.
        put_code(bits, nbits, out, t.code[cur], width);
        cur = SINGLE_ID + symbol;
        if (room == 0) {
            if (next_code == MAX_CODES) {
                // The dictionary is full: it starts again, silently.
                new_generation(t);
                generation_bits = t.generation << KEY_BITS;
                next_code = FIRST_FREE_CODE;
                width = INITIAL_CODE_WIDTH;
                room = INITIAL_CODE_LIMIT - FIRST_FREE_CODE;
                continue;
            }
            room = next_code; // the new width holds as many more
            ++width;
        }
        t.tag[h] = want;
        t.code[h] = uint16_t(next_code++);
        t.used[h >> 6] |= uint64_t(1) << (h & 63);
        --room;
    next_symbol:;
    }
    state.cur = cur;
    state.width = width;
    state.limit = next_code + room;
    state.next_code = next_code;
    state.generation_bits = generation_bits;
    state.bits = bits;
    state.nbits = nbits;
    return out;
}

// Ends the data: the last string's code, END_CODE in the same width, and
// every bit out, the last word completed with zero bits.
inline uint8_t* finish_codes(EncoderTables& t, CoderState& state, uint8_t* out) {
    if (state.cur != NO_STRING) {
        put_code(state.bits, state.nbits, out, t.code[state.cur], state.width);
    }
    put_code(state.bits, state.nbits, out, END_CODE, state.width);
    while (state.nbits > 0) {
        store16(out, uint32_t(state.bits));
        out += 2;
        state.bits >>= 16;
        state.nbits = state.nbits > 16 ? state.nbits - 16 : 0;
    }
    return out;
}

// Takes the whole 16-bit words out of the pending bits.
inline uint8_t* put_words(CoderState& state, uint8_t* out) {
    while (state.nbits >= 16) {
        store16(out, uint32_t(state.bits));
        out += 2;
        state.bits >>= 16;
        state.nbits -= 16;
    }
    return out;
}

} // namespace detail

// The run-length pre-pass as a stage of its own: the bytes of a file in,
// symbols out, with the countdown to the progress steps.
struct PrePass {
    enum class Stop : uint8_t {
        Full,      // the symbols fill the room given
        NeedBlock, // every byte of the block is taken
        Step,      // a progress step is due before the next byte symbol
    };

    uint32_t processed = 0; // bytes taken (the meter's count)
    // Byte symbols until the next progress step, that one included.
    uint32_t countdown = PROGRESS_INTERVAL;
    bool in_run = false; // a blank or zero byte was taken and its run is being counted
    uint8_t run_symbol = 0;
    uint32_t run_count = 0;

    // Turns bytes from *p on (up to `end`) into at most `room` (at least 2)
    // symbols at `sym`; *n receives their number and *p moves past the
    // bytes taken. At a Step the step is due before the next byte is
    // counted; the caller runs it and sets `countdown` to
    // PROGRESS_INTERVAL + 1.
    Stop fill(const uint8_t*& p, const uint8_t* end, uint8_t* sym, size_t room, size_t* n) {
        size_t k = 0;
        const uint8_t* q = p;
        Stop stop = Stop::Full;
        while (k + 2 <= room) {
            if (!in_run) windows(q, end, sym, room, k);
            if (in_run) {
                // Count the bytes equal to the run's byte, at most 255; the
                // byte that ends the run is read (so the source may be
                // refilled) but kept for the next symbol.
                size_t left = size_t(end - q);
                size_t want = MAX_RUN_COUNT - run_count;
                const uint8_t* lim = q + (left < want ? left : want);
                const uint8_t* r = q;
                while (r < lim && *r == run_symbol)
                    ++r;
                run_count += uint32_t(r - q);
                q = r;
                if (q == end) {
                    stop = Stop::NeedBlock;
                    break;
                }
                sym[k++] = run_symbol;
                sym[k++] = uint8_t(run_count);
                processed += run_count;
                in_run = false;
                continue;
            }
            if (q == end) {
                stop = Stop::NeedBlock;
                break;
            }
            // Plain bytes up to the next blank or zero byte, the progress
            // step or the end of the room.
            size_t span = size_t(end - q);
            if (span > room - 2 - k) span = room - 2 - k;
            if (span > countdown - 1) span = countdown - 1;
            const uint8_t* lim = q + span;
            const uint8_t* r = q;
            while (lim - r >= 16) {
                uint32_t starts = detail::run_starts16(r);
                std::memcpy(sym + k, r, 16);
                if (starts != 0) {
                    uint32_t at = uint32_t(__builtin_ctz(starts));
                    k += at;
                    r += at;
                    goto plain_done;
                }
                k += 16;
                r += 16;
            }
            while (r < lim && *r != 0x20 && *r != 0x00)
                sym[k++] = *r++;
        plain_done:
            const uint32_t taken = uint32_t(r - q);
            countdown -= taken;
            processed += taken;
            q = r;
            if (q == end) continue;
            if (countdown == 1) {
                stop = Stop::Step;
                break;
            }
            // One byte symbol: a blank or zero byte, or the byte that fills
            // the room.
            const uint8_t c = *q++;
            --countdown;
            ++processed;
            if (c == 0x20 || c == 0x00) {
                in_run = true;
                run_symbol = c;
                run_count = 0;
            } else {
                sym[k++] = c;
            }
        }
        p = q;
        *n = k;
        return stop;
    }

    // The bulk of fill, outside a run: whole windows of 64 bytes from q on,
    // while the block holds 128 bytes more, the room 258 symbols more and
    // the countdown more than 65 byte symbols (so no step falls inside a
    // window). The blanks and zero bytes of a window are found at once,
    // and the plain spans and the runs' lengths follow from its bit masks:
    // one position to the next is a few bit operations, not a load, a
    // compare and a search each, and no branch depends on a run's length.
    // A run that reaches the end of a window is left counting (in_run) for
    // fill. Each span is copied as 64 bytes from its start, so a window
    // reads up to 127 bytes ahead and writes up to 64 symbols beyond its at
    // most 128: the margins cover both.
    void windows(const uint8_t*& q_io, const uint8_t* end, uint8_t* sym, size_t room,
                 size_t& k_io) {
        const uint8_t* q = q_io;
        size_t k = k_io;
        uint32_t left = countdown, taken = processed;
        while (size_t(end - q) >= 128 && room - k >= 258 && left > 65) {
            const uint64_t blanks = detail::equal64(q, 0x20);
            const uint64_t zeros = detail::equal64(q, 0x00);
            const uint64_t special = blanks | zeros;
            uint32_t o = 0;            // the window's next byte
            uint32_t byte_symbols = 0; // for the countdown
            for (;;) {
                const uint64_t ahead = special >> o;
                std::memcpy(sym + k, q + o, 64);
                if (ahead == 0) {
                    k += 64 - o;
                    byte_symbols += 64 - o;
                    break;
                }
                const uint32_t a = o + uint32_t(__builtin_ctzll(ahead));
                k += a - o;
                byte_symbols += a - o + 1;
                const bool blank = (blanks >> a) & 1;
                const uint8_t c = blank ? 0x20 : 0x00;
                // Bit j: byte a + 1 + j differs from c, within the window.
                const uint64_t differ = a == 63 ? 0 : ~(blank ? blanks : zeros) >> (a + 1);
                if (differ == 0) {
                    in_run = true;
                    run_symbol = c;
                    run_count = 63 - a;
                    break;
                }
                const uint32_t run = uint32_t(__builtin_ctzll(differ));
                sym[k] = c;
                sym[k + 1] = uint8_t(run);
                k += 2;
                taken += run;
                o = a + 1 + run;
            }
            left -= byte_symbols;
            taken += byte_symbols;
            q += 64;
            if (in_run) break;
        }
        countdown = left;
        processed = taken;
        q_io = q;
        k_io = k;
    }

    // At the end of the file: a pending run still delivers its count (two
    // symbols at `sym`, or none).
    size_t finish(uint8_t* sym) {
        if (!in_run) return 0;
        sym[0] = run_symbol;
        sym[1] = uint8_t(run_count);
        processed += run_count;
        in_run = false;
        return 2;
    }
};

// The byte symbols that the pre-pass takes from a file (those that its
// progress countdown counts), found without making the symbols: every
// byte other than a blank or a zero byte, and of each run of n equal
// blanks or zero bytes the first of every 256 (ceil(n / 256)). Bytes go in
// by add, in any pieces; `symbols` is the count once finish has run.
struct ByteSymbolCounter {
    uint64_t symbols = 0;
    uint64_t run_length = 0; // bytes of the run of blanks or zero bytes going on
    uint8_t run_byte = 0;    // its byte

    void add(const uint8_t* p, size_t n) {
        const uint8_t* end = p + n;
        while (end - p >= 64) {
            const uint64_t blanks = detail::equal64(p, 0x20);
            const uint64_t zeros = detail::equal64(p, 0x00);
            // A byte that goes on the run before it: equal to the byte
            // before it (the last of the last piece for the first).
            const uint64_t carry_blank = run_length != 0 && run_byte == 0x20;
            const uint64_t carry_zero = run_length != 0 && run_byte == 0x00;
            const uint64_t more =
                (blanks & (blanks << 1 | carry_blank)) | (zeros & (zeros << 1 | carry_zero));
            symbols += 64 - uint64_t(__builtin_popcountll(more));
            if (more == ~uint64_t(0)) {
                run_length += 64; // the run goes on through the window
            } else {
                // The run before ends within the window; runs wholly inside
                // it are shorter than 257 bytes and take one symbol each.
                if (run_length != 0) end_run(run_length + uint64_t(__builtin_ctzll(~more)));
                run_length = 0;
                if ((blanks | zeros) >> 63) {
                    // The window ends in a run: from its last start on.
                    const int start = 63 - __builtin_clzll(~more);
                    run_length = uint64_t(64 - start);
                    run_byte = p[63];
                }
            }
            p += 64;
        }
        while (p < end)
            step(*p++);
    }
    void finish() {
        if (run_length != 0) end_run(run_length);
        run_length = 0;
    }

  private:
    void step(uint8_t c) {
        if (run_length != 0 && c == run_byte) {
            ++run_length;
            return;
        }
        if (run_length != 0) end_run(run_length);
        run_length = 0;
        ++symbols;
        if (c == 0x20 || c == 0x00) {
            run_length = 1;
            run_byte = c;
        }
    }
    // The symbols of a run past its first.
    void end_run(uint64_t length) { symbols += (length - 1) / (MAX_RUN_COUNT + 1); }
};

// The LZW coder as a stage of its own: symbols in, the record's data out
// through write(data, size). A fresh dictionary at its construction.
class SymbolCoder {
  public:
    explicit SymbolCoder(EncoderTables& t) : t_(t) { detail::start_coder(t, state_); }

    // Codes symbols [s, e) and hands every completed word to `write`.
    template <class Write> void code(const uint8_t* s, const uint8_t* e, Write&& write) {
        while (s < e) {
            const uint8_t* stop = e - s > ptrdiff_t(SYMBOL_CHUNK) ? s + SYMBOL_CHUNK : e;
            uint8_t* out = detail::code_symbols(t_, state_, s, stop, t_.out);
            out = detail::put_words(state_, out);
            if (out != t_.out) write(t_.out, size_t(out - t_.out));
            s = stop;
        }
    }
    // The last string's code, END_CODE and the last word.
    template <class Write> void finish(Write&& write) {
        uint8_t* out = detail::finish_codes(t_, state_, t_.out);
        write(t_.out, size_t(out - t_.out));
    }
    void final_state(LzwState& lzw) const {
        lzw.code_width = uint8_t(state_.width);
        lzw.next_code = uint16_t(state_.next_code);
        lzw.code_limit = uint16_t(state_.limit);
        lzw.bit_buffer = 0;
        lzw.bit_count = 16;
    }

  private:
    EncoderTables& t_;
    detail::CoderState state_;
};

// Codes the whole file that `io` delivers into the record's data: a fresh
// dictionary, END_CODE at the end and a completed last word. `meter`
// supplies and receives `processed` and `countdown`; `lzw` receives the
// coder's final widths and counters; `run` is left idle. The run-length
// state must be idle on entry, as it always is between files.
template <class Io>
void encode(EncoderTables& t, Io& io, ProgressMeter& meter, LzwState& lzw, RunLengthState& run) {
    SymbolCoder coder(t);
    auto write = [&io](const uint8_t* data, size_t size) { io.write(data, size); };
    PrePass pre;
    pre.processed = meter.processed;
    pre.countdown = meter.countdown ? meter.countdown : 65536u;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    bool more = io.next_block(&p, &end);
    while (more) {
        size_t n = 0;
        const PrePass::Stop stop = pre.fill(p, end, t.symbols, SYMBOL_CHUNK, &n);
        coder.code(t.symbols, t.symbols + n, write);
        if (stop == PrePass::Stop::Step) {
            // The step runs before the byte that triggered it is counted.
            meter.processed = pre.processed;
            meter.countdown = 0;
            io.progress_step();
            pre.countdown = PROGRESS_INTERVAL + 1u;
        } else if (stop == PrePass::Stop::NeedBlock) {
            meter.processed = pre.processed;
            more = io.next_block(&p, &end);
        }
    }
    const size_t tail = pre.finish(t.symbols);
    coder.code(t.symbols, t.symbols + tail, write);
    coder.finish(write);

    meter.processed = pre.processed;
    meter.countdown = uint16_t(pre.countdown);
    coder.final_state(lzw);
    run.phase = 0;
}

// ---------------------------------------------------------------- decoder

// Every decoded string is copied into a window of symbols of the decoder's
// own, and each dictionary entry records where its string lies there
// (index and length), so a code's string is one copy from earlier output
// instead of a walk along its prefix chain. The one-symbol codes point into
// a fixed alphabet at the start of the window, and the entry that the next
// code would make is stored ahead (the previous string plus one symbol),
// so that all three kinds of code (one symbol, an entry, the code equal to
// next_code) take the same path: copy `length` symbols, then store the
// entry's last symbol.
//
// Each dictionary starts at the beginning of the sliding area. When a
// dictionary's output outgrows it, the area slides, keeping its last
// WINDOW_KEEP symbols; an entry whose string slid out is rebuilt once from
// its prefix chain (every entry keeps its prefix and last symbol) and then
// points at the new copy.
constexpr uint32_t MAX_STRING = MAX_CODES - FIRST_FREE_CODE + 1; // 16128 symbols
constexpr uint32_t WINDOW_BYTES = 1024 * 1024;
constexpr uint32_t WINDOW_KEEP = 256 * 1024;
constexpr uint32_t WINDOW_START = 512; // the alphabet lies below
constexpr uint32_t COPY_SLACK = 64;
constexpr uint32_t ENTRY_GONE = 0xFFFFFFFFu;

struct DecoderEntry {
    uint32_t index; // window index of the entry's string; ENTRY_GONE when it slid out
    uint16_t length;
    uint16_t prefix;
};

struct DecoderTables {
    DecoderEntry entry[MAX_CODES];
    // The last symbol of each code's string, kept when the string leaves
    // the window (and for the one-symbol codes).
    uint8_t suffix[MAX_CODES];
    uint8_t window[WINDOW_START + WINDOW_BYTES + MAX_STRING + COPY_SLACK];
};

enum class Damage : uint8_t {
    ArchiveEnds, // the archive ended inside the data
    InvalidCode, // a code that no encoder writes
    TooLong,     // the data expands beyond the record's size
};

enum class DecodeStatus : uint8_t { Complete, Damaged };

namespace detail {

// Copies `n` symbols from `src` to `dst` in 16-byte pieces, the first two
// always (most strings are short, and a loop's exit would be a branch the
// predictor cannot learn); may write up to 31 bytes beyond dst + n and read
// beyond src + n. Each piece is loaded after the previous one is stored, so
// a source that runs into the destination gives the right symbols for every
// position before dst.
inline void copy_string(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint8_t piece[16];
    std::memcpy(piece, src, 16);
    std::memcpy(dst, piece, 16);
    std::memcpy(piece, src + 16, 16);
    std::memcpy(dst + 16, piece, 16);
    for (uint32_t k = 32; k < n; k += 16) {
        std::memcpy(piece, src + k, 16);
        std::memcpy(dst + k, piece, 16);
    }
}

} // namespace detail

namespace detail {

// The positions of run counts among symbols whose blanks and zero bytes
// are `special` (bits 0..31), the first symbol a count when `counting`;
// bit 32 when the symbol after them is one. A symbol is a count when the
// one before it is a blank or zero byte and no count itself: in each
// stretch of such bytes starting at p (no count) and ending before q,
// the counts are p + 1, p + 3, ... up to q.
inline uint64_t count_positions(uint64_t special, bool counting) {
    constexpr uint64_t EVEN = 0x5555555555555555ull;
    if (counting) special &= ~uint64_t(1);
    const uint64_t starts = special & ~(special << 1);
    const uint64_t even_starts = starts & EVEN, odd_starts = starts & ~EVEN;
    // Adding a stretch's first bit carries through it to the bit past it.
    const uint64_t even_sum = special + even_starts, odd_sum = special + odd_starts;
    const uint64_t in_even = (special & ~even_sum) | (even_sum & ~special);
    const uint64_t in_odd = (special & ~odd_sum) | (odd_sum & ~special);
    return (in_even & ~EVEN) | (in_odd & EVEN) | uint64_t(counting);
}

#if LZW_WIDE_COUNT
// Whether the processor (and the system, for the vector registers) has
// the instructions of count_wide, and whether it may be used (the tests
// turn it off to check the other form). Set among the static constructors,
// which may run before the library's own: so the processor is asked first.
inline const bool WIDE_COUNT_SUPPORTED = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}();
inline std::atomic<bool> wide_count_allowed{true};

// The bytes that symbols [s, e) expand to, as Expander::count finds them,
// 32 symbols to a 256-bit vector: the blanks and zero bytes of a piece are
// one mask, its counts a byte mask made from their bits, and the counts'
// sum stays in the vector's lanes until the end. Reads up to 32 bytes
// from each piece's start, as the other form does.
__attribute__((target("avx2,popcnt"))) inline int64_t
count_wide(const uint8_t* s, const uint8_t* e, bool& counting_io, uint8_t& run_byte_io) {
    bool counting = counting_io;
    uint8_t rb = run_byte_io;
    const __m256i blank = _mm256_set1_epi8(0x20);
    const __m256i zero = _mm256_setzero_si256();
    // Byte k of a piece takes bit k % 8 of the mask's byte k / 8.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                            2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
    __m256i sums = zero;
    int64_t bytes = 0;
    while (s < e) {
        const uint32_t n = e - s < 32 ? uint32_t(e - s) : 32;
        const uint64_t in_piece = (uint64_t(1) << n) - 1;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const uint32_t starts = uint32_t(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, blank), _mm256_cmpeq_epi8(v, zero))));
        const uint64_t special = uint64_t(starts) & in_piece;
        const uint64_t counts = count_positions(special, counting);
        const uint32_t here = uint32_t(counts & in_piece);
        const uint64_t starters = special & ~counts;
        if (starters != 0) rb = s[63 - __builtin_clzll(starters)];
        __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi32(int(here)), spread);
        m = _mm256_cmpeq_epi8(_mm256_and_si256(m, bit), bit);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_and_si256(v, m), zero));
        bytes += int64_t(n) - __builtin_popcount(here);
        counting = (counts >> n) & 1;
        s += n;
    }
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    bytes += _mm_cvtsi128_si64(half) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half));
    counting_io = counting;
    run_byte_io = rb;
    return bytes;
}
#endif

// The output side of the decoder: the run-length expansion of decoded
// symbols into the output region, the progress steps with the size guard,
// and the damage reports. Called once per batch of symbols, it keeps its
// state in this object, away from the registers of the decoding loop.
template <class Io> struct Expander {
    Io& io;
    ProgressMeter& meter;
    RunLengthState& run;
    uint32_t size;      // the record's size, for the guard
    uint8_t* out;       // where the next byte goes
    uint8_t* out_end;   // end of the output region
    uint8_t* mark;      // output already counted in `processed`
    uint32_t processed; // the meter's count, kept here while decoding
    uint32_t countdown; // symbols until the next progress step, that one included
    bool count_next;    // the next symbol is a run count
    uint8_t run_byte;
    bool stopped; // a damage report was made
    bool discard; // the output is thrown away: the bytes are only counted

    static bool discards(const Io& i) {
        if constexpr (requires {
                          { i.discards() } -> std::convertible_to<bool>;
                      })
            return i.discards();
        return false;
    }

    Expander(Io& i, ProgressMeter& m, RunLengthState& r, uint32_t record_size)
        : io(i), meter(m), run(r), size(record_size), out(nullptr), out_end(nullptr), mark(nullptr),
          processed(m.processed), countdown(m.countdown ? m.countdown : 65536u),
          count_next(r.phase == 1), run_byte(uint8_t(r.run_byte)), stopped(false),
          discard(discards(i)) {
        resume();
    }

    void park() {
        processed += uint32_t(out - mark);
        io.park(out);
    }
    void resume() {
        io.resume(&out, &out_end);
        mark = out;
    }
    LZW_NOINLINE void make_room() {
        park();
        io.flush();
        resume();
    }
    void save() {
        meter.processed = processed;
        meter.countdown = uint16_t(countdown);
        run.phase = count_next ? 1 : 0;
        run.run_byte = run_byte;
    }
    // Reports damage; the output has been parked.
    LZW_NOINLINE void report(Damage damage) {
        save();
        io.damaged(damage);
        stopped = true;
    }

    // Expands symbols [s, e) into the output, byte by byte.
    LZW_NOINLINE void expand_slowly(const uint8_t* s, const uint8_t* e) {
        for (; s < e; ++s) {
            uint8_t v = *s;
            if (count_next) {
                count_next = false;
                uint32_t n = v;
                while (n > 0) {
                    if (out == out_end) make_room();
                    uint32_t room = uint32_t(out_end - out);
                    uint32_t k = n < room ? n : room;
                    if (k <= 16 && room >= 16)
                        std::memset(out, run_byte, 16);
                    else
                        std::memset(out, run_byte, k);
                    out += k;
                    n -= k;
                }
            } else {
                if (out == out_end) make_room();
                *out++ = v;
                if (v == 0x20 || v == 0x00) {
                    count_next = true;
                    run_byte = v;
                }
            }
        }
    }

    // Counts the bytes that symbols [s, e) expand to, for output that is
    // thrown away: in pieces of 32 symbols, the run counts among them are
    // found from the mask of blanks and zero bytes at once, and the piece
    // gives one byte per other symbol plus the sum of its counts.
    LZW_NOINLINE void count(const uint8_t* s, const uint8_t* e) {
#if LZW_WIDE_COUNT
        if (WIDE_COUNT_SUPPORTED && wide_count_allowed.load(std::memory_order_relaxed)) {
            processed += uint32_t(count_wide(s, e, count_next, run_byte));
            return;
        }
#endif
        int64_t bytes = 0;
        bool counting = count_next;
        uint8_t rb = run_byte;
        while (s < e) {
            const uint32_t n = e - s < 32 ? uint32_t(e - s) : 32;
            const uint64_t in_piece = (uint64_t(1) << n) - 1;
            const uint64_t special = uint64_t(run_starts32(s)) & in_piece;
            const uint64_t counts = count_positions(special, counting);
            const uint64_t here = counts & in_piece;
            // The blanks and zero bytes that are no counts start runs; the
            // last of them is the byte that a pending count repeats.
            const uint64_t starters = special & ~counts;
            if (starters != 0) rb = s[63 - __builtin_clzll(starters)];
            bytes += n + counts_less_one(s, uint32_t(here));
            counting = (counts >> n) & 1;
            s += n;
        }
        processed += uint32_t(bytes);
        count_next = counting;
        run_byte = rb;
    }

    // For the bits k of `mask` (k < 32): the sum of s[k] - 1, what a count
    // adds to the bytes beyond one per symbol (negative when it is 0).
    static int32_t counts_less_one(const uint8_t* s, uint32_t mask) {
#if defined(__SSE2__)
        const __m128i bit =
            _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
        __m128i sum = _mm_setzero_si128(), number = _mm_setzero_si128();
        for (int half = 0; half < 2; ++half) {
            __m128i m = _mm_cvtsi32_si128(int(mask >> (16 * half)));
            m = _mm_unpacklo_epi8(m, m);
            m = _mm_unpacklo_epi16(m, m);
            m = _mm_unpacklo_epi32(m, m); // byte k: the mask's byte k / 8
            m = _mm_cmpeq_epi8(_mm_and_si128(m, bit), bit);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * half));
            sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(v, m), _mm_setzero_si128()));
            number = _mm_add_epi64(
                number, _mm_sad_epu8(_mm_and_si128(m, _mm_set1_epi8(1)), _mm_setzero_si128()));
        }
        const __m128i d = _mm_sub_epi64(sum, number);
        return int32_t(_mm_cvtsi128_si32(d)) + int32_t(_mm_cvtsi128_si32(_mm_srli_si128(d, 8)));
#else
        int32_t total = 0;
        for (; mask != 0; mask &= mask - 1)
            total += int32_t(s[__builtin_ctz(mask)]) - 1;
        return total;
#endif
    }

    void expand_or_count(const uint8_t* s, const uint8_t* e) {
        if (discard)
            count(s, e);
        else
            expand(s, e);
    }

    // Expands symbols [s, e) in pieces of 32: the blanks and zero bytes of a
    // piece are found at once, the bytes between them copied and each count
    // filled in. Where a piece might not fit into the output region it goes
    // byte by byte, so that the region is filled exactly.
    LZW_INLINE void expand(const uint8_t* s, const uint8_t* e) {
        constexpr ptrdiff_t SPECIAL_ROOM = 32 + 256 + 32; // a copy, a run and its overfill
        uint8_t* o = out;
        const uint8_t* o_end = out_end;
        uint8_t rb = run_byte;
        bool counting = count_next;
        while (s < e) {
            uint32_t pos = 0; // symbols of the piece done
            uint32_t n = e - s < 32 ? uint32_t(e - s) : 32;
            if (counting) {
                if (o_end - o < SPECIAL_ROOM) goto slowly;
                fill_run(o, rb, *s);
                counting = false;
                ++s;
                continue;
            }
            {
                uint32_t starts = run_starts32(s);
                if (n < 32) starts &= (1u << n) - 1;
                while (starts != 0) {
                    if (o_end - o < SPECIAL_ROOM) goto slowly;
                    uint32_t at = uint32_t(__builtin_ctz(starts));
                    std::memcpy(o, s + pos, 32);
                    o += at - pos + 1;
                    rb = s[at];
                    if (at + 1 == n) {
                        // The count is the first symbol of what follows.
                        counting = true;
                        pos = n;
                        break;
                    }
                    fill_run(o, rb, s[at + 1]);
                    pos = at + 2;
                    // Past the count, which may itself look like a blank or zero.
                    starts &= ~((2u << (at + 1)) - 1u);
                }
                if (pos < n) {
                    if (o_end - o < 32) goto slowly;
                    std::memcpy(o, s + pos, 32);
                    o += n - pos;
                }
                s += n;
                continue;
            }
        slowly:
            out = o;
            run_byte = rb;
            count_next = counting;
            expand_slowly(s + pos, s + n);
            o = out;
            o_end = out_end; // a flush may have given a new region
            rb = run_byte;
            counting = count_next;
            s += n;
        }
        out = o;
        run_byte = rb;
        count_next = counting;
    }

    // Expands symbols [s, e), with the progress step (and the size guard)
    // after every PROGRESS_INTERVAL-th symbol. False when the guard
    // reported the record.
    LZW_NOINLINE bool expand_all(const uint8_t* s, const uint8_t* e) {
        while (uint32_t(e - s) >= countdown) {
            expand_or_count(s, s + countdown);
            s += countdown;
            park();
            countdown = 0;
            if (processed - meter.file_start > size) {
                report(Damage::TooLong);
                return false;
            }
            save();
            io.progress_step();
            countdown = PROGRESS_INTERVAL;
            resume();
        }
        countdown -= uint32_t(e - s);
        expand_or_count(s, e);
        return true;
    }
};

// Stores an entry with one 8-byte store where the layout allows it, rather
// than one store per field: the decoding loop makes an entry for every code,
// and fewer stores in flight let the string copies run ahead.
inline void store_entry(DecoderEntry& entry, uint32_t index, uint32_t length, uint32_t prefix) {
    if constexpr (std::endian::native == std::endian::little && sizeof(DecoderEntry) == 8 &&
                  offsetof(DecoderEntry, length) == 4 && offsetof(DecoderEntry, prefix) == 6) {
        const uint64_t packed =
            uint64_t(index) | uint64_t(uint16_t(length)) << 32 | uint64_t(uint16_t(prefix)) << 48;
        std::memcpy(&entry, &packed, sizeof packed);
    } else {
        entry = DecoderEntry{index, uint16_t(length), uint16_t(prefix)};
    }
}

inline void store_lzw_state(LzwState& lzw, uint32_t width, uint32_t next_code, uint64_t bits,
                            uint32_t nbits) {
    lzw.code_width = uint8_t(width);
    lzw.next_code = uint16_t(next_code < FIRST_FREE_CODE ? FIRST_FREE_CODE : next_code);
    lzw.code_limit = uint16_t(1u << width);
    lzw.bit_buffer = uint16_t(bits);
    lzw.bit_count = uint8_t(nbits);
}

} // namespace detail

// Decodes one record's data up to and including END_CODE, with the rules of
// invalid codes below. `meter` supplies `processed`, `countdown` and
// `file_start` and receives `processed` and `countdown`; `size` is the
// record's size for the guard at each progress step; `lzw` receives the
// final counters; `run` carries the run-length phase across records.
// At every dictionary reset the decoder asks `io.piece_ends()`: true when
// the data handed over is a piece of a record's data that ends there (a cut
// of the code walk, compress/code_follower.h); decoding then stops.
//
// Invalid codes: a first code (after the start or a dictionary reset) of
// 257 or more, and a later code greater than `next_code`, cannot come from
// the encoder; they are reported as a damaged archive (Damage::InvalidCode)
// after everything before them has been written. Every entry then has a
// prefix below its own code, so no string walk can loop and no string
// exceeds 16128 symbols.
//
// The strings are decoded into the window and expanded into the output in
// batches. A batch is always expanded before anything that the outside world
// could see: before a read that `io.quiet()` does not promise to be silent
// (one that may refill a buffer, change a volume or find the end of the
// archive), before a damage report, and right after the code whose string
// reaches a progress step (before any further read); the steps fall inside
// the expansion at their exact symbols. For an Io that only counts
// (discards()), the expansion is a count. The output region is filled to
// its very end and flushed only then, exactly where a byte-at-a-time writer
// would.
template <class Io>
DecodeStatus decode(DecoderTables& t, Io& io, ProgressMeter& meter, uint32_t size, LzwState& lzw,
                    RunLengthState& run) {
    constexpr uint32_t EXPAND_BATCH = 4096;
    // While the first code of a dictionary is read, next_code stands at
    // END_CODE: codes above it are invalid, and the entry that this code
    // "completes" is the unused slot 256.
    constexpr uint32_t FIRST_CODE_STATE = END_CODE;
    // Where the window must slide before the next string: room for the
    // longest string must remain.
    constexpr uint32_t SLIDE_AT = WINDOW_START + WINDOW_BYTES - MAX_STRING - 1;

    uint8_t* const w = t.window;
    for (uint32_t c = 0; c < 256; ++c) {
        w[c] = uint8_t(c);
        t.entry[c] = DecoderEntry{c, 1, 0};
        t.suffix[c] = uint8_t(c);
    }
    constexpr DecoderEntry END_MARK{ENTRY_GONE, 0, 0};
    t.entry[END_CODE] = END_MARK;
    detail::Expander<Io> x(io, meter, run, size);

    uint64_t bits = 0;
    uint32_t nbits = 0;
    uint32_t width = INITIAL_CODE_WIDTH;
    uint32_t mask = INITIAL_CODE_LIMIT - 1;
    uint32_t limit = INITIAL_CODE_LIMIT;
    uint32_t next_code = FIRST_CODE_STATE;
    uint32_t wi = WINDOW_START;      // window index of the next string
    uint32_t pending = WINDOW_START; // first symbol not yet expanded
    // When to expand, slide or run the progress step that has come due.
    uint32_t check_at = WINDOW_START + (x.countdown < EXPAND_BATCH ? x.countdown : EXPAND_BATCH);
    bool damaged = false;

    // Reading in bulk: [ip, iend) is borrowed from the Io, from `taken` on;
    // the bit buffer takes three words at a time from it. A progress step
    // runs right after the code whose string reaches it (check_at), so the
    // words read by then are those up to that code's last bit and the words
    // after it that the bit buffer holds whole.
    constexpr bool BULK = requires(Io & i, const uint8_t** p) {
        { i.borrow(p) } -> std::convertible_to<size_t>;
        i.take(size_t(0));
    };
    const uint8_t* ip = nullptr;
    const uint8_t* iend = nullptr;
    const uint8_t* taken = nullptr;
    // Takes the words used so far; those still whole in the bit buffer go
    // back to be read again. Before every other call to `io`.
    auto settle = [&] {
        if constexpr (BULK) {
            const uint32_t extra = nbits >> 4;
            ip -= 2 * extra;
            nbits -= 16 * extra;
            bits &= (uint64_t(1) << nbits) - 1;
            if (ip != taken) io.take(size_t(ip - taken));
            ip = iend = taken = nullptr;
        }
    };

    for (;;) {
        if (nbits < width) {
            bool filled = false;
            if constexpr (BULK) {
                if (iend - ip < 8) {
                    settle();
                    const size_t n = io.borrow(&ip);
                    iend = ip + n;
                    taken = ip;
                }
                if (iend - ip >= 8) {
                    uint64_t v;
                    std::memcpy(&v, ip, 8);
                    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
                    bits |= (v & 0xFFFFFFFFFFFFull) << nbits;
                    nbits += 48;
                    ip += 6;
                    filled = true;
                } else {
                    settle();
                }
            }
            if (!filled) {
                // A progress step due among the pending symbols comes before the
                // next read, as it would symbol by symbol; a read that may be
                // seen outside comes after all output before it.
                const bool quiet = io.quiet();
                if (!quiet || wi - pending >= x.countdown) {
                    detail::store_lzw_state(lzw, width, next_code, bits, nbits);
                    if (!x.expand_all(w + pending, w + wi)) {
                        damaged = true;
                        break;
                    }
                    pending = wi;
                }
                if (!quiet) x.park();
                int word = io.read_word();
                if (!quiet) x.resume();
                if (word < 0) {
                    damaged = true;
                    if (x.expand_all(w + pending, w + wi)) {
                        x.park();
                        x.report(Damage::ArchiveEnds);
                    }
                    break;
                }
                bits |= uint64_t(uint32_t(word)) << nbits;
                nbits += 16;
            }
        }
        uint32_t c = uint32_t(bits) & mask;
        bits >>= width;
        nbits -= width;
        if (c > next_code) {
            damaged = true;
            settle();
            detail::store_lzw_state(lzw, width, next_code, bits, nbits);
            if (x.expand_all(w + pending, w + wi)) {
                x.park();
                x.report(Damage::InvalidCode);
            }
            break;
        }

        const DecoderEntry e = t.entry[c];
        const uint32_t length = e.length;
        uint8_t first;
        if (e.index != ENTRY_GONE) {
            first = w[e.index];
            detail::copy_string(w + wi, w + e.index, length);
            // The code equal to next_code: its last symbol is its first,
            // which the copy may have read before writing it.
            if (c == next_code) w[wi + length - 1] = first;
        } else {
            if (c == END_CODE) break; // its entry is marked gone, to be found here
            // Rebuild from the end along the prefix chain, down to a part
            // still in the window or a single symbol.
            uint32_t j = wi + length;
            uint32_t code = c;
            while (code >= FIRST_FREE_CODE && t.entry[code].index == ENTRY_GONE) {
                w[--j] = t.suffix[code];
                code = t.entry[code].prefix;
            }
            std::memmove(w + wi, w + t.entry[code].index, j - wi);
            t.entry[c].index = wi;
            first = w[wi];
        }

        // The entry stored ahead is now complete (its last symbol is this
        // string's first); the entry that the next code makes is stored
        // ahead: this string and one more symbol.
        bool reset = false;
        if (++next_code == limit) {
            if (limit == MAX_CODES) {
                next_code = FIRST_CODE_STATE;
                width = INITIAL_CODE_WIDTH;
                reset = true;
            } else {
                ++width;
            }
            limit = 1u << width;
            mask = limit - 1;
        }
        detail::store_entry(t.entry[next_code], wi, length + 1, c);
        wi += length;

        if (wi >= check_at || reset) {
            if (reset || wi - pending >= EXPAND_BATCH || wi - pending >= x.countdown ||
                wi > SLIDE_AT) {
                settle();
                detail::store_lzw_state(lzw, width, next_code, bits, nbits);
                if (!x.expand_all(w + pending, w + wi)) {
                    damaged = true;
                    break;
                }
                pending = wi;
            }
            if (reset) {
                // A new dictionary starts at the beginning of the window;
                // the entry stored ahead went to END_CODE's slot.
                t.entry[END_CODE] = END_MARK;
                wi = WINDOW_START;
                pending = WINDOW_START;
                settle();
                if (io.piece_ends()) break;
            } else if (wi > SLIDE_AT) {
                // Slide: keep the last WINDOW_KEEP symbols; entries whose
                // strings fall out are marked to be rebuilt.
                // Those keep their last symbol for the rebuilding.
                uint32_t shift = wi - WINDOW_KEEP - WINDOW_START;
                for (uint32_t k = FIRST_FREE_CODE; k <= next_code && k < MAX_CODES; ++k) {
                    DecoderEntry& entry = t.entry[k];
                    if (entry.index == ENTRY_GONE) continue;
                    if (entry.index < WINDOW_START + shift) {
                        t.suffix[k] = w[entry.index + entry.length - 1];
                        entry.index = ENTRY_GONE;
                    } else {
                        entry.index -= shift;
                    }
                }
                std::memmove(w + WINDOW_START, w + WINDOW_START + shift, WINDOW_KEEP);
                wi -= shift;
                pending = wi;
            }
            check_at = pending + (x.countdown < EXPAND_BATCH ? x.countdown : EXPAND_BATCH);
            if (check_at > SLIDE_AT + 1) check_at = SLIDE_AT + 1;
        }
    }
    settle();
    detail::store_lzw_state(lzw, width, next_code, bits, nbits);
    if (damaged) return DecodeStatus::Damaged;
    if (!x.expand_all(w + pending, w + wi)) return DecodeStatus::Damaged;
    x.park();
    x.save();
    return DecodeStatus::Complete;
}

} // namespace lzw
