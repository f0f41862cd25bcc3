// The code walk: each code's width from the count of codes since the last
// reset, the decoder's validity rules, one string length per entry.
#include "compress/code_follower.h"

#include <bit>
#include <cstring>

namespace lzw {

namespace {

constexpr uint32_t DICTIONARY_CODES = MAX_CODES - FIRST_FREE_CODE + 1;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

} // namespace

// Sets the lengths of the entries made since the last clearing back to 0:
// those up to next_code + 1, the one stored ahead.
void CodeFollower::clear_lengths() {
    uint32_t end = next_code_ + 2;
    if (end > MAX_CODES + 1) end = MAX_CODES + 1;
    if (end > FIRST_FREE_CODE)
        std::memset(length_ + FIRST_FREE_CODE, 0, (end - FIRST_FREE_CODE) * sizeof length_[0]);
}

CodeFollower::CodeFollower() {
    for (uint32_t c = 0; c < END_CODE; ++c)
        length_[c] = 1;
    std::memset(length_ + END_CODE, 0, (MAX_CODES + 1 - END_CODE) * sizeof length_[0]);
}

void CodeFollower::start(uint32_t piece_dictionaries) {
    clear_lengths();
    pos_ = 0;
    carry_ = 0;
    carry_bits_ = 0;
    width_ = INITIAL_CODE_WIDTH;
    limit_ = INITIAL_CODE_LIMIT;
    next_code_ = END_CODE;
    symbols_ = 0;
    piece_dictionaries_ = piece_dictionaries;
    dictionaries_ = 0;
}

// Takes one code; false (with *result) when it ends the data.
bool CodeFollower::take(uint32_t code, Step* result) {
    if (code == END_CODE) {
        *result = Step::End;
        return false;
    }
    if (code > next_code_) {
        *result = Step::Invalid;
        return false;
    }
    // Its string's symbols; the entry it starts is one symbol longer.
    const uint32_t k = length_[code];
    symbols_ += k;
    length_[next_code_ + 1] = uint16_t(k + 1);
    if (piece_dictionaries_) codes_[next_code_ - END_CODE] = uint16_t(code);
    ++next_code_;
    return true;
}

// The last symbol of the dictionary just completed: that of its last
// code's string. Entry e is made by the dictionary's code e - 256 and ends
// with the first symbol of that code's string; the string of entry x
// begins with the first symbol of code x - 257. Every index met is below
// the last, so the walk ends.
uint32_t CodeFollower::last_symbol() const {
    const uint32_t c = codes_[DICTIONARY_CODES - 1];
    if (c < END_CODE) return c;
    uint32_t x = codes_[c - END_CODE];
    while (x >= FIRST_FREE_CODE)
        x = codes_[x - FIRST_FREE_CODE];
    return x;
}

bool CodeFollower::widen() {
    if (limit_ != MAX_CODES) {
        ++width_;
        limit_ <<= 1;
        return false;
    }
    // A full dictionary: the next code is a first code again. The data may
    // be cut here when no run-length count is pending, that is when the
    // dictionary's last symbol is neither a blank nor a zero byte.
    ++dictionaries_;
    bool cut = false;
    if (piece_dictionaries_ && dictionaries_ >= piece_dictionaries_) {
        const uint32_t last = last_symbol();
        cut = last != 0x20 && last != 0x00;
    }
    clear_lengths();
    next_code_ = END_CODE;
    width_ = INITIAL_CODE_WIDTH;
    limit_ = INITIAL_CODE_LIMIT;
    return cut;
}

// The codes of width WIDTH from pos_ on, as many as the buffer holds whole
// and the width lasts, four at a time from one load while they fit. False
// (with *result) at a code that ends the data; pos_ is then past it.
//
// Entries at or above next_code + 1 have length 0 (see clear_lengths), as
// has END_CODE, so one test of the length read finds both END_CODE and a
// code above next_code.
template <uint32_t WIDTH, bool CUTS>
bool CodeFollower::take_width(const uint8_t* data, uint32_t end_bits, Step* result) {
    constexpr uint32_t MASK = (1u << WIDTH) - 1;
    uint32_t n = (end_bits - pos_) / WIDTH;
    if (n > limit_ - next_code_) n = limit_ - next_code_;
    uint32_t at = pos_;
    uint32_t next = next_code_;
    uint64_t total = symbols_;
    uint16_t* const len = length_;
    uint16_t* const codes = codes_;
    const uint32_t last = next + n;
    // Four codes of at most 14 bits after a shift of at most 7: 63 bits.
    while (last - next >= 4) {
        const uint64_t v = load64(data + (at >> 3)) >> (at & 7);
        const uint32_t c0 = uint32_t(v) & MASK;
        const uint32_t c1 = uint32_t(v >> WIDTH) & MASK;
        const uint32_t c2 = uint32_t(v >> 2 * WIDTH) & MASK;
        const uint32_t c3 = uint32_t(v >> 3 * WIDTH) & MASK;
        // Each code may be the entry that the one before it stores ahead.
        const uint32_t k0 = len[c0];
        len[next + 1] = uint16_t(k0 + 1);
        const uint32_t k1 = len[c1];
        len[next + 2] = uint16_t(k1 + 1);
        const uint32_t k2 = len[c2];
        len[next + 3] = uint16_t(k2 + 1);
        const uint32_t k3 = len[c3];
        len[next + 4] = uint16_t(k3 + 1);
        if ((k0 == 0) | (k1 == 0) | (k2 == 0) | (k3 == 0)) [[unlikely]] {
            // One of them ends the data: taken one by one below.
            len[next + 1] = len[next + 2] = len[next + 3] = len[next + 4] = 0;
            break;
        }
        total += k0 + k1 + k2 + k3;
        if constexpr (CUTS) {
            codes[next - END_CODE] = uint16_t(c0);
            codes[next + 1 - END_CODE] = uint16_t(c1);
            codes[next + 2 - END_CODE] = uint16_t(c2);
            codes[next + 3 - END_CODE] = uint16_t(c3);
        }
        next += 4;
        at += 4 * WIDTH;
    }
    bool going = true;
    for (; next < last; ++next) {
        const uint32_t c = uint32_t(load64(data + (at >> 3)) >> (at & 7)) & MASK;
        at += WIDTH;
        const uint32_t k = len[c];
        if (k == 0) [[unlikely]] {
            *result = c == END_CODE ? Step::End : Step::Invalid;
            going = false;
            break;
        }
        // Stored ahead for the code equal to next_code too: the previous
        // string and one more symbol.
        total += k;
        len[next + 1] = uint16_t(k + 1);
        if constexpr (CUTS) codes[next - END_CODE] = uint16_t(c);
    }
    pos_ = at;
    next_code_ = next;
    symbols_ = total;
    return going;
}

// Every whole code of the buffer, a width at a time; false (with *result)
// at the end of the data or at a cut.
template <bool CUTS>
bool CodeFollower::take_widths(const uint8_t* data, uint32_t end_bits, Step* result) {
    while (pos_ + width_ <= end_bits) {
        bool going;
        switch (width_) {
        case 9:
            going = take_width<9, CUTS>(data, end_bits, result);
            break;
        case 10:
            going = take_width<10, CUTS>(data, end_bits, result);
            break;
        case 11:
            going = take_width<11, CUTS>(data, end_bits, result);
            break;
        case 12:
            going = take_width<12, CUTS>(data, end_bits, result);
            break;
        case 13:
            going = take_width<13, CUTS>(data, end_bits, result);
            break;
        default:
            going = take_width<14, CUTS>(data, end_bits, result);
            break;
        }
        if (!going) return false;
        if (next_code_ == limit_ && widen()) {
            *result = Step::Cut;
            return false;
        }
    }
    return true;
}

CodeFollower::Step CodeFollower::run(const uint8_t* data, uint32_t size, uint32_t* stop) {
    // No word: nothing to follow (a code carried over waits for one).
    if (size < 2) return Step::More;
    const uint32_t end_bits = size * 8;
    Step result = Step::More;
    bool going = true;
    if (carry_bits_ != 0) {
        // The code begun in the previous buffer.
        const uint32_t c = uint32_t(carry_ | load64(data) << carry_bits_) & ((1u << width_) - 1);
        pos_ = width_ - carry_bits_;
        carry_bits_ = 0;
        going = take(c, &result);
        if (going && next_code_ == limit_ && widen()) {
            result = Step::Cut;
            going = false;
        }
    }
    if (going)
        going = piece_dictionaries_ ? take_widths<true>(data, end_bits, &result)
                                    : take_widths<false>(data, end_bits, &result);
    if (going) return Step::More;
    // The decoder reads a data word whenever the bits it holds are fewer
    // than the next code's width, so a code that ends at bit e has cost the
    // words up to bit e rounded up to 16. A cut lies on a word boundary.
    *stop = (pos_ + 15) / 16 * 2;
    if (result == Step::Cut) {
        pos_ = 0;
        dictionaries_ = 0;
    }
    return result;
}

void CodeFollower::next_buffer(const uint8_t* data, uint32_t size) {
    if (size < 2) return;
    const uint32_t end_bits = size * 8;
    carry_bits_ = end_bits - pos_;
    carry_ =
        carry_bits_ ? (load64(data + (pos_ >> 3)) >> (pos_ & 7)) & ((1u << carry_bits_) - 1) : 0;
    pos_ = 0;
}

} // namespace lzw
