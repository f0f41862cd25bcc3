/*
 * Checks how terminal input bytes become 16-bit key words, and how a queue holds those words for a
 * reader. Most decoder tests are tables of byte strings with the words expected: expect_cases runs
 * each row through decode on a fresh decoder, then requires that nothing is left pending. Tests
 * that care about the state between two bytes call key_decoder_feed and key_decoder_timeout
 * themselves. The queue tests work on plain numbers and key words, without a decoder.
 */
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds `bytes` one at a time; with `settle`, the Esc timeout passes at
// the end. Returns every key word completed.
std::vector<uint16_t> decode(KeyDecoder& decoder, const std::string& bytes, bool settle) {
    // The decoder belongs to the caller, so a sequence left unfinished here carries on into the
    // next call with the same decoder.
    std::vector<uint16_t> out;
    uint16_t keys[KEY_DECODER_MAX_KEYS];
    for (char byte : bytes) {
        int n = key_decoder_feed(decoder, uint8_t(byte), keys);
        // One byte can complete more than one key: Enter after a pending Esc gives 0x011B and
        // 0x1C0D together. The array is reused for the next byte, so its words are copied out at
        // once.
        EXPECT_LE(n, KEY_DECODER_MAX_KEYS);
        out.insert(out.end(), keys, keys + n);
    }
    if (settle) {
        int n = key_decoder_timeout(decoder, keys);
        out.insert(out.end(), keys, keys + n);
    }
    return out;
}

// An empty `keys` means that the bytes must be swallowed without giving a key. `bytes` made from a
// plain literal ends at the first NUL, so a row that feeds a NUL has to build its string with an
// explicit length.
struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> keys;
};

// `settle` holds for the whole table. With false, a row must be complete on its last byte; with
// true, a trailing Esc or unfinished sequence is resolved by the timeout before the pending check.
void expect_cases(const std::vector<KeyCase>& cases, bool settle) {
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDecoder decoder;
        EXPECT_EQ(decode(decoder, c.bytes, settle), c.keys);
        EXPECT_FALSE(key_decoder_pending(decoder));
    }
}

} // namespace

// The high byte is the key's scan code and the low byte its character: "a" is 0x1E61, and Ctrl+A
// keeps the 0x1E but carries 0x01. A NUL byte gives 0x0300, which stays distinct from the 0x0000
// that key_queue_break leaves in the queue.
TEST(KeyDecoder, SingleBytes) {
    expect_cases(
        {
            {"CR is Enter", "\r", {0x1C0D}},
            {"LF is Enter", "\n", {0x1C0D}},
            {"space", " ", {0x3920}},
            {"DEL is Backspace", "\x7f", {0x0E08}},
            {"BS is Backspace", "\x08", {0x0E08}},
            {"tab", "\t", {0x0F09}},
            {"Ctrl+C", "\x03", {0x2E03}},
            {"Ctrl+A", "\x01", {0x1E01}},
            {"Ctrl+X", "\x18", {0x2D18}},
            {"Ctrl+Z", "\x1a", {0x2C1A}},
            {"Ctrl+@ is not Ctrl+Break", std::string(1, '\0'), {0x0300}},
            {"letters", "aqZ", {0x1E61, 0x1071, 0x2C5A}},
            {"digits", "10", {0x0231, 0x0B30}},
            {"punctuation", "\\:/-", {0x2B5C, 0x273A, 0x352F, 0x0C2D}},
        },
        false);
}

// These keys have no character, so the low byte is zero; that is also what tells Shift+Tab
// (0x0F00) from Tab (0x0F09).
TEST(KeyDecoder, CursorAndEditingKeys) {
    expect_cases(
        {
            {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
            {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
            {"modifiers ignored", "\x1b[1;5A\x1b[1;2D\x1b[3;5~", {0x4800, 0x4B00, 0x5300}},
            {"Home", "\x1b[H\x1bOH\x1b[1~\x1b[7~", {0x4700, 0x4700, 0x4700, 0x4700}},
            {"End", "\x1b[F\x1bOF\x1b[4~\x1b[8~", {0x4F00, 0x4F00, 0x4F00, 0x4F00}},
            {"PgUp PgDn", "\x1b[5~\x1b[6~", {0x4900, 0x5100}},
            {"Ins Del", "\x1b[2~\x1b[3~", {0x5200, 0x5300}},
            {"Shift+Tab", "\x1b[Z", {0x0F00}},
        },
        false);
}

// The tilde numbers have gaps where the key words run on: F5 is 15 and F6 is 17, yet the words go
// from 0x3F00 to 0x4000. In the Linux console form the second "[" must not be taken as the end of
// the sequence.
TEST(KeyDecoder, FunctionKeys) {
    expect_cases(
        {
            {"SS3 F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
            {"CSI 11-15~",
             "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
             {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
            {"CSI 17-21~",
             "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
             {0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
            {"F11 F12", "\x1b[23~\x1b[24~", {0x8500, 0x8600}},
            {"Linux console F1-F5",
             "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
             {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
            {"modified F1", "\x1b[1;2P", {0x3B00}},
            {"modified F10", "\x1b[21;5~", {0x4400}},
        },
        false);
}

TEST(KeyDecoder, PolishLettersInUtf8BecomeCodePage852) {
    const char* letters[] = {"ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż",
                             "Ą", "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ź", "Ż"};
    // Paired by index with the letters above, so both lists must change together. The high byte is
    // zero, as these words carry no scan code.
    const uint16_t codes[] = {0xA5, 0x86, 0xA9, 0x88, 0xE4, 0xA2, 0x98, 0xAB, 0xBE,
                              0xA4, 0x8F, 0xA8, 0x9D, 0xE3, 0xE0, 0x97, 0x8D, 0xBD};
    // One decoder serves all the letters, so each must leave it ready for the next.
    KeyDecoder decoder;
    for (size_t i = 0; i < std::size(letters); ++i) {
        SCOPED_TRACE(letters[i]);
        EXPECT_EQ(decode(decoder, letters[i], false), std::vector<uint16_t>{codes[i]});
    }
    // A byte that breaks off a character is not lost with it: 0xC4 wants a continuation byte, "x"
    // is none, so 0xC4 is dropped and "x" is decoded afresh as 0x2D78.
    expect_cases(
        {
            {"other code page 852 letter", "ü", {0x0081}},
            {"not in code page 852", "€ñ", {}},
            {"arrow glyph is not a control key", "→", {}},
            {"four-byte character", "\xf0\x9f\x98\x80", {}},
            {"overlong encoding", "\xe0\x80\xaf", {}},
            {"encoded surrogate", "\xed\xa0\x80", {}},
            {"stray continuation byte", "\x85", {}},
            {"invalid lead bytes", "\xc0\xf8\xff", {}},
            {"broken character, then a letter", "\xc4x", {0x2D78}},
            {"broken character, then Esc", "\xc4\x1b[A", {0x4800}},
        },
        false);
}

TEST(KeyDecoder, SplitSequencesCompleteOnTheirLastByte) {
    const KeyCase cases[] = {
        {"CSI arrow", "\x1b[A", {0x4800}},
        {"SS3 F1", "\x1bOP", {0x3B00}},
        {"F12", "\x1b[24~", {0x8600}},
        {"modified Up", "\x1b[1;5A", {0x4800}},
        {"Linux F5", "\x1b[[E", {0x3F00}},
        {"Ż", "Ż", {0xBD}},
        {"three-byte character is dropped whole", "€", {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDecoder decoder;
        uint16_t keys[KEY_DECODER_MAX_KEYS];
        // Stops before the last byte; until then no key may come out and the decoder must report
        // that it is waiting.
        for (size_t i = 0; i + 1 < c.bytes.size(); ++i) {
            EXPECT_EQ(key_decoder_feed(decoder, uint8_t(c.bytes[i]), keys), 0) << i;
            EXPECT_TRUE(key_decoder_pending(decoder)) << i;
        }
        int n = key_decoder_feed(decoder, uint8_t(c.bytes.back()), keys);
        EXPECT_EQ(std::vector<uint16_t>(keys, keys + n), c.keys);
        EXPECT_FALSE(key_decoder_pending(decoder));
    }
}

TEST(KeyDecoder, EscapeAloneIsSettledByTheTimeout) {
    KeyDecoder decoder;
    EXPECT_TRUE(decode(decoder, "\x1b", false).empty());
    // An Esc may still be the start of a sequence, so it is held back until another byte or the
    // timeout decides.
    EXPECT_TRUE(key_decoder_pending(decoder));
    uint16_t keys[KEY_DECODER_MAX_KEYS];
    ASSERT_EQ(key_decoder_timeout(decoder, keys), 1);
    EXPECT_EQ(keys[0], 0x011B);
    EXPECT_FALSE(key_decoder_pending(decoder));
    // Nothing pending: the timeout gives nothing.
    EXPECT_EQ(key_decoder_timeout(decoder, keys), 0);
    // The decoder is ready for the next key.
    EXPECT_EQ(decode(decoder, "\x1b[B", false), std::vector<uint16_t>{0x5000});
}

// Needs the timeout: in "Esc then Esc" the second byte releases the first Esc but stays pending
// itself. Alt+1 and Alt+0 spell their digits as hex escapes because a digit written directly after
// \x1b would be read as part of that escape.
TEST(KeyDecoder, EscapeFollowedAtOnce) {
    expect_cases(
        {
            {"Esc then Esc", "\x1b\x1b", {0x011B, 0x011B}},
            {"Esc then Enter", "\x1b\r", {0x011B, 0x1C0D}},
            {"Esc then Backspace", "\x1b\x7f", {0x011B, 0x0E08}},
            {"Esc then a Polish letter", "\x1bą", {0x011B, 0xA5}},
            {"Esc then an arrow", "\x1b\x1b[A", {0x011B, 0x4800}},
            {"Alt+X", "\x1bx", {0x2D00}},
            {"Alt+Shift+X", "\x1bX", {0x2D00}},
            {"Alt+1", "\x1b\x31", {0x7800}},
            {"Alt+0", "\x1b\x30", {0x8100}},
            {"Alt+=", "\x1b=", {0x8300}},
            {"Esc [ alone is Alt+[", "\x1b[", {0x1A00}},
            {"Esc O alone is Alt+O", "\x1bO", {0x1800}},
        },
        true);
}

// Many rows end in an ordinary key, which shows exactly where the dropping stopped. Once a
// parameter has arrived, a cut-off sequence gives nothing, whereas a bare "Esc [" at the timeout
// still counts as Alt+[.
TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    expect_cases(
        {
            {"unknown tilde code", "\x1b[99~a", {0x1E61}},
            {"device attributes reply", "\x1b[?1;2cb", {0x3062}},
            {"mouse report", "\x1b[<0;10;5Mc", {0x2E63}},
            {"bracketed paste marker", "\x1b[200~d", {0x2064}},
            {"intermediate byte", "\x1b[1$~e", {0x1265}},
            {"parameter on a cursor key", "\x1b[2A\x1b[A", {0x4800}},
            {"unknown SS3", "\x1bOx\x1bOA", {0x4800}},
            {"unknown Linux console key", "\x1b[[Z\x1b[[A", {0x3B00}},
            {"overlong parameters", "\x1b[" + std::string(100, '1') + "A" + "f", {0x2166}},
            {"cut off by Enter", "\x1b[1\r", {0x1C0D}},
            {"cut off by a new sequence", "\x1b[1\x1b[B", {0x5000}},
            {"unfinished at the timeout", "\x1b[1;5", {}},
            {"unfinished character at the timeout", "\xc5", {}},
        },
        true);
}

// Space is the exception: it keeps its ordinary word 0x3920 instead of a zero low byte.
TEST(KeyDecoder, AltKeyWords) {
    EXPECT_EQ(alt_key_word('a'), 0x1E00);
    EXPECT_EQ(alt_key_word('M'), 0x3200);
    EXPECT_EQ(alt_key_word('9'), 0x8000);
    EXPECT_EQ(alt_key_word('-'), 0x8200);
    EXPECT_EQ(alt_key_word(' '), 0x3920);
}

TEST(KeyQueue, KeepsOrderAndLosesKeysWhenFull) {
    KeyQueue queue;
    uint16_t key = 0;
    EXPECT_FALSE(key_queue_front(queue, &key));
    EXPECT_FALSE(key_queue_pop(queue, &key));
    // Wrap around the ring a few times.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < KEY_QUEUE_SIZE; ++i)
            EXPECT_TRUE(key_queue_push(queue, uint16_t(i + 1)));
        // All KEY_QUEUE_SIZE places are usable, and when they are taken the new key is the one
        // refused; the oldest, 1, must still be in front.
        EXPECT_FALSE(key_queue_push(queue, 0x9999));
        ASSERT_TRUE(key_queue_front(queue, &key));
        EXPECT_EQ(key, 1);
        for (int i = 0; i < KEY_QUEUE_SIZE - 5; ++i) {
            ASSERT_TRUE(key_queue_pop(queue, &key));
            EXPECT_EQ(key, i + 1);
        }
        for (int i = KEY_QUEUE_SIZE - 5; i < KEY_QUEUE_SIZE; ++i) {
            ASSERT_TRUE(key_queue_pop(queue, &key));
            EXPECT_EQ(key, i + 1);
        }
        // Would succeed if the refused 0x9999 had been stored after all.
        EXPECT_FALSE(key_queue_pop(queue, &key));
    }
}

TEST(KeyQueue, CtrlBreakDropsTypeAhead) {
    KeyQueue queue;
    for (uint16_t k : {0x1E61, 0x3062, 0x1C0D})
        key_queue_push(queue, k);
    key_queue_break(queue);
    // Preset to a value other than the expected 0x0000, so that a pop which succeeds without
    // storing a key is noticed.
    uint16_t key = 0xFFFF;
    ASSERT_TRUE(key_queue_pop(queue, &key));
    EXPECT_EQ(key, 0x0000);
    EXPECT_FALSE(key_queue_pop(queue, &key));
}
