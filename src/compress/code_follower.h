// The code walk beside the decoder: follows one record's data code by code
// as the decoder reads it, without decoding, on plain buffers. It finds
// where the data ends (the word that holds END_CODE), whether a code that
// no encoder writes comes first, how many symbols the codes stand for, and,
// when asked, where the data may be cut into pieces that decode apart.
//
// The width of every code and the dictionary resets follow from the number
// of codes since the last reset; the decoder's rules mark a first code
// above 255 or a later code above next_code as invalid. The length of every
// entry's string is kept (one entry per code, made where the decoder makes
// it), so the symbols are counted exactly as the decoder counts them for its
// progress steps.
//
// A cut falls at a dictionary reset (always on a word boundary) whose last
// symbol is neither a blank nor a zero byte: the run-length expansion has no
// count pending there, so the data after it decodes on its own, from a fresh
// dictionary and an idle run-length state, and gives exactly the bytes that
// follow.
#pragma once

#include <cstdint>

#include "compress/compress.h"

namespace lzw {

class CodeFollower {
  public:
    CodeFollower();

    enum class Step : uint8_t {
        More,    // every whole code of the buffer was taken
        End,     // END_CODE was taken: the data ends at *stop
        Invalid, // a code no encoder writes: the decoder stops in the word before *stop
        Cut,     // the data may be cut at *stop (a dictionary reset)
    };

    // Bytes a buffer must have readable beyond the size given to run().
    static constexpr uint32_t SLACK = 8;
    // The data of one whole dictionary: its 16128 codes take 211,200 bits.
    static constexpr uint32_t DICTIONARY_BYTES = 26400;

    // Starts following a record's data. With `piece_dictionaries` above 0,
    // run() also stops at the first possible cut once the piece since the
    // start or the last cut holds at least that many whole dictionaries
    // (DICTIONARY_BYTES of data each).
    void start(uint32_t piece_dictionaries = 0);

    // Follows the codes of buffer bytes [0, size) from where the last call
    // stopped; `size` is even, and a buffer of no word changes nothing.
    // More: every whole code there was taken; the next buffer goes on after
    // next_buffer(). End or Invalid: *stop is the buffer offset after the
    // word that held that code's last bit. Cut: *stop is the buffer offset
    // of the cut; the next call's buffer begins there (the rest of this one
    // moved to its start).
    Step run(const uint8_t* data, uint32_t size, uint32_t* stop);

    // The buffer [0, size) of the last run() (which gave More) is done: the
    // bits of a code begun in it go on into the next one.
    void next_buffer(const uint8_t* data, uint32_t size);

    // Symbols of the codes taken since start(), as the decoder counts them.
    uint64_t symbols() const { return symbols_; }

  private:
    template <uint32_t WIDTH, bool CUTS>
    bool take_width(const uint8_t* data, uint32_t end_bits, Step* result);
    template <bool CUTS> bool take_widths(const uint8_t* data, uint32_t end_bits, Step* result);
    bool take(uint32_t code, Step* result);
    // next_code has reached the limit: a wider code, or a new dictionary;
    // true when the data may be cut there.
    bool widen();
    uint32_t last_symbol() const;
    void clear_lengths();

    uint32_t pos_ = 0; // bit of the buffer where the next code begins, after the carry
    uint64_t carry_ = 0;
    uint32_t carry_bits_ = 0;
    uint32_t width_ = INITIAL_CODE_WIDTH;
    uint32_t limit_ = INITIAL_CODE_LIMIT;
    uint32_t next_code_ = END_CODE; // END_CODE while a dictionary's first code is due
    uint64_t symbols_ = 0;
    uint32_t piece_dictionaries_ = 0; // whole dictionaries in a piece at the least; 0: no cuts
    uint32_t dictionaries_ = 0;       // whole dictionaries since the start or the last cut
    // One more than the codes: the last code of a dictionary stores the
    // length of an entry that is never made.
    uint16_t length_[MAX_CODES + 1];
    // The codes of the current dictionary, kept when cuts are wanted.
    uint16_t codes_[MAX_CODES - FIRST_FREE_CODE + 1];
};

} // namespace lzw
