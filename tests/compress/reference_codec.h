// A plain, symbol-at-a-time transcription of the encoder and decoder as the
// format is defined: the run-length pre-pass reading one byte at a time,
// the dictionary as sorted sibling lists (first_child, next_sibling,
// suffix), codes pushed out bit by bit; the decoder walking prefix chains
// into a last-in-first-out buffer. The fast codec must give byte-identical
// results; this one is written for obviousness, not speed.
//
// Both sides log every outside event (source refills, progress steps, data
// reads) with the number of bytes written so far, so that the order of
// reads, writes and progress steps can be compared as well.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

// Refill and EndOfFile come from the encoder, Read and Damaged from the decoder, and Step from
// both.
enum class Event : uint8_t { Refill, EndOfFile, Step, Read, Damaged };

// Entries are compared whole, so every event but Step stores 0 in `processed`.
struct LogEntry {
    Event event;
    uint64_t written;   // data bytes (encoder) or output bytes (decoder) so far
    uint32_t processed; // the meter's processed count (steps only)
    bool operator==(const LogEntry&) const = default;
};

struct Encoder {
    // Source, read through a buffer of `block_size` bytes.
    const uint8_t* in = nullptr;
    size_t size = 0;
    size_t block_size = 16384;
    size_t next_read = 0; // first byte not yet in the buffer
    size_t buffer_left = 0;
    bool ended = false;

    // RunLengthState and the meter.
    int phase = 0;
    int run_count = 0;
    int run_byte = 0;
    uint32_t processed = 0;
    // Zero is a usable start: the decrement comes before the test, so it wraps to 65535 and the
    // first step falls on the 65536th count.
    uint16_t countdown = 4096;

    // LzwState and the dictionary.
    uint8_t code_width = 9;
    uint16_t next_code = 257;
    uint16_t code_limit = 512;
    uint16_t bit_buffer = 0;
    uint8_t bit_count = 16;
    // In both link arrays 0 means "none"; new codes start at 257, so it can't be mistaken for an
    // entry.
    uint16_t first_child[16384] = {};
    uint16_t next_sibling[16384] = {};
    uint8_t suffix[16384] = {};

    std::vector<uint8_t> out;
    std::vector<uint16_t> symbols; // every symbol delivered, for the tests
    std::vector<size_t> emissions; // symbols delivered when each code was written
    std::vector<LogEntry> log;

    // The source is already whole in memory; blocks only decide where refills are logged. `ended`
    // lets later calls return -1 without a second EndOfFile entry.
    int get_byte() {
        if (buffer_left == 0) {
            if (ended) return -1;
            size_t n = size - next_read;
            if (n > block_size) n = block_size;
            if (n == 0) {
                ended = true;
                log.push_back({Event::EndOfFile, out.size(), 0});
                return -1;
            }
            log.push_back({Event::Refill, out.size(), 0});
            buffer_left = n;
            next_read += n;
        }
        --buffer_left;
        // `buffer_left` is already lowered here: after a first refill of 5 bytes, next_read is 5
        // and buffer_left 4, which gives index 0.
        return in[next_read - buffer_left - 1];
    }

    // A blank or zero byte is always followed by a count of its further repeats, 0 to 255. Phase 2
    // means that count is due next, phase 1 that the byte held in `run_byte` is. 300 blanks become
    // 0x20, 255, 0x20, 43: the 257th blank is held back and begins a second run.
    int next_source_symbol() {
        if (phase == 2) {
            phase = 1;
            return run_count;
        }
        int c;
        if (phase == 1) {
            phase = 0;
            c = run_byte;
        } else {
            c = get_byte();
        }
        if (c == -1) return -1;
        // Run counts return above, so they don't count down. The step logs `processed` without the
        // current byte.
        if (--countdown == 0) {
            log.push_back({Event::Step, out.size(), processed});
            countdown = 4096;
        }
        ++processed;
        if (c == 0x20 || c == 0x00) {
            run_count = 0;
            for (;;) {
                int b = get_byte();
                // The byte that ends the run has already been read, so it is kept, even when it is
                // -1, and delivered after the count.
                if (b == -1 || b != c || run_count == 255) {
                    run_byte = b;
                    break;
                }
                ++run_count;
            }
            processed += uint32_t(run_count);
            phase = 2;
        }
        return c;
    }

    int symbol() {
        int s = next_source_symbol();
        if (s >= 0) symbols.push_back(uint16_t(s));
        return s;
    }

    // Lowest bit first: bits enter at the top of the word and move down, so after 16 shifts the
    // oldest is at bit 0. `bit_count` is the room left in the word.
    void emit_code(uint16_t code) {
        emissions.push_back(symbols.size());
        for (int i = 0; i < code_width; ++i) {
            bit_buffer = uint16_t(bit_buffer >> 1 | ((code >> i) & 1) << 15);
            if (--bit_count == 0) {
                out.push_back(uint8_t(bit_buffer));
                out.push_back(uint8_t(bit_buffer >> 8));
                bit_count = 16;
            }
        }
    }

    // Clearing `first_child` is enough, since an entry's suffix and sibling link are written when
    // it is added, before any list leads to it.
    void reset_dictionary() {
        std::memset(first_child, 0, sizeof first_child);
        next_code = 257;
        code_limit = 512;
        code_width = 9;
    }

    void compress() {
        reset_dictionary();
        bit_count = 16;
        int current = symbol();
        if (current != -1) {
            for (;;) {
                int s = symbol();
                if (s == -1) break;
                // Search the sorted list of the current code.
                uint16_t entry = first_child[current];
                uint16_t before = 0;
                if (entry != 0) {
                    // Stops at the first suffix not below `s`, or at the last entry. `entry` and
                    // `before` then also mark the place for the insertion below.
                    while (suffix[entry] < s && next_sibling[entry] != 0) {
                        before = entry;
                        entry = next_sibling[entry];
                    }
                    if (suffix[entry] == s) {
                        current = entry;
                        continue;
                    }
                }
                emit_code(uint16_t(current));
                // The width grows only after the code is written: the 256th code still takes 9
                // bits, the next one 10.
                if (next_code == code_limit) {
                    // A full dictionary is dropped without any mark in the data; the decoder
                    // restarts at the same code by its own count. `s` begins the next string and
                    // no entry is added.
                    if (code_limit == 16384) {
                        reset_dictionary();
                        current = s;
                        continue;
                    }
                    ++code_width;
                    code_limit = uint16_t(code_limit * 2);
                }
                uint16_t n = next_code;
                suffix[n] = uint8_t(s);
                if (entry == 0) {
                    first_child[current] = n;
                    next_sibling[n] = 0;
                } else if (suffix[entry] > s) {
                    if (before == 0)
                        first_child[current] = n;
                    else
                        next_sibling[before] = n;
                    next_sibling[n] = entry;
                } else {
                    next_sibling[entry] = n;
                    next_sibling[n] = 0;
                }
                ++next_code;
                current = s;
            }
            emit_code(uint16_t(current));
        }
        // The width is not raised here even if next_code has reached the limit, where the decoder
        // has already moved on. Such a point is a word boundary (256 codes of 9 bits fill 144
        // words), so the zero padding supplies the tenth bit. After a restart the decoder takes
        // the low 9 bits, which are still 256.
        emit_code(256);
        if (bit_count != 16) {
            // Moves the bits down to bit 0 and drops what remained of the previous word. Empty
            // input gives just code 256, stored as the bytes 00 01.
            bit_buffer = uint16_t(bit_buffer >> bit_count);
            out.push_back(uint8_t(bit_buffer));
            out.push_back(uint8_t(bit_buffer >> 8));
        }
    }
};

enum class Outcome : uint8_t { Complete, ArchiveEnds, InvalidCode, TooLong };

struct Decoder {
    const uint8_t* in = nullptr;
    size_t size = 0;
    size_t pos = 0;

    uint32_t record_size = 0xFFFFFFFFu;
    uint32_t processed = 0;
    uint32_t file_start = 0;
    uint16_t countdown = 4096;
    int phase = 0;
    int run_byte = 0;

    uint8_t code_width = 9;
    uint16_t next_code = 257;
    uint16_t code_limit = 512;
    uint16_t bit_buffer = 0;
    uint8_t bit_count = 0;
    uint16_t prefix[16384] = {};
    uint8_t suffix[16384] = {};
    uint8_t stack[16384] = {};

    std::vector<uint8_t> out;
    std::vector<LogEntry> log;
    bool stopped = false;
    Outcome outcome = Outcome::Complete;

    // Only the first cause is kept and logged.
    void stop(Outcome why) {
        if (stopped) return;
        stopped = true;
        outcome = why;
        log.push_back({Event::Damaged, out.size(), 0});
    }

    // Logged before the end is tested, so a read that finds no data is an entry too.
    int read_archive_byte() {
        log.push_back({Event::Read, out.size(), 0});
        return pos < size ? in[pos++] : -1;
    }

    // A word is fetched only when its first bit is needed, so nothing past the word holding the
    // end code is read. Running out returns 256 with `stopped` set, so callers must test `stopped`
    // to tell it from a real end.
    uint16_t read_code() {
        uint16_t code = 0;
        for (int i = 0; i < code_width; ++i) {
            if (bit_count == 0) {
                int low = read_archive_byte();
                if (low == -1) {
                    stop(Outcome::ArchiveEnds);
                    return 256;
                }
                int high = read_archive_byte();
                if (high == -1) {
                    stop(Outcome::ArchiveEnds);
                    return 256;
                }
                bit_buffer = uint16_t(high << 8 | low);
                bit_count = 16;
            }
            code = uint16_t(code | (bit_buffer & 1) << i);
            bit_buffer = uint16_t(bit_buffer >> 1);
            --bit_count;
        }
        return code;
    }

    // Undoes the run-length pre-pass. Unlike in the encoder, run counts also count down. Once
    // stopped, the rest of a string is ignored.
    void emit_decoded_byte(uint8_t symbol) {
        if (stopped) return;
        if (phase == 1) {
            for (int i = 0; i < symbol; ++i)
                out.push_back(uint8_t(run_byte));
            processed += symbol;
            phase = 0;
        } else {
            ++processed;
            if (symbol == 0x20 || symbol == 0x00) {
                run_byte = symbol;
                phase = 1;
            }
            out.push_back(symbol);
        }
        if (--countdown == 0) {
            // Tested only when a step is due, so the output may already be well past
            // `record_size`.
            if (processed - file_start > record_size) {
                stop(Outcome::TooLong);
                return;
            }
            log.push_back({Event::Step, out.size(), processed});
            countdown = 4096;
        }
    }

    // Each entry is the previous string plus the first byte of the current one, so the decoder is
    // one entry behind the encoder.
    void expand() {
        bit_count = 0;
    restart:
        next_code = 257;
        code_width = 9;
        code_limit = 512;
        uint16_t c = read_code();
        if (stopped || c == 256) return;
        // No entries exist yet, so the first code must be a plain byte.
        if (c > 256) return stop(Outcome::InvalidCode);
        uint16_t previous = c;
        uint8_t first = uint8_t(c);
        emit_decoded_byte(uint8_t(c));
        for (;;) {
            c = read_code();
            if (stopped || c == 256) return;
            if (c > next_code) return stop(Outcome::InvalidCode);
            // A code equal to next_code names the entry about to be added: the previous string
            // plus its own first byte. "aaa" arrives as 97, 257; at 257 the walk starts from 97,
            // and the byte is written again after the string.
            uint16_t walk = c == next_code ? previous : c;
            int depth = 0;
            // An entry's prefix is always a lower code than its own, so the walk ends and fits the
            // stack.
            while (walk >= 257) {
                stack[depth++] = suffix[walk];
                walk = prefix[walk];
            }
            first = uint8_t(walk);
            emit_decoded_byte(first);
            while (depth > 0)
                emit_decoded_byte(stack[--depth]);
            if (c == next_code) emit_decoded_byte(first);
            if (stopped) return;
            prefix[next_code] = previous;
            suffix[next_code] = first;
            ++next_code;
            // Being one entry behind, the decoder widens right after adding, in time for the code
            // the encoder writes wider. The restart keeps the unread bits of the current word.
            if (next_code == code_limit) {
                if (next_code == 16384) goto restart;
                ++code_width;
                code_limit = uint16_t(code_limit * 2);
            }
            previous = c;
        }
    }
};

} // namespace reference
