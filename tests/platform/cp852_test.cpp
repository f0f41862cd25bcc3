/*
 * Checks the conversions between code page 852 bytes, Unicode characters and UTF-8. The glyph
 * calls give the screen's view of a byte and the character calls the view in text; the two part
 * only at the control bytes. Tables of pairs go through one helper that tries both directions, and
 * loops cover the ranges the tables leave out.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cp852.h"

namespace {

struct Glyph {
    uint8_t byte;
    char32_t code_point;
};

void expect_glyphs(const Glyph* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Without the cast to int the byte would be printed as a character, not as a hex number.
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(table[i].byte));
        EXPECT_EQ(cp852::glyph(table[i].byte), table[i].code_point);
        EXPECT_EQ(cp852::from_glyph(table[i].code_point), table[i].byte);
    }
}

} // namespace

TEST(Cp852, PolishLetters) {
    const Glyph letters[] = {
        {0xA5, U'ą'}, {0x86, U'ć'}, {0xA9, U'ę'}, {0x88, U'ł'}, {0xE4, U'ń'}, {0xA2, U'ó'},
        {0x98, U'ś'}, {0xAB, U'ź'}, {0xBE, U'ż'}, {0xA4, U'Ą'}, {0x8F, U'Ć'}, {0xA8, U'Ę'},
        {0x9D, U'Ł'}, {0xE3, U'Ń'}, {0xE0, U'Ó'}, {0x97, U'Ś'}, {0x8D, U'Ź'}, {0xBD, U'Ż'},
    };
    expect_glyphs(letters, std::size(letters));
}

TEST(Cp852, FrameAndBlockCharacters) {
    const Glyph frames[] = {
        {0xC9, U'╔'}, {0xCD, U'═'}, {0xBB, U'╗'}, {0xBA, U'║'}, {0xC8, U'╚'},
        {0xBC, U'╝'}, {0xDA, U'┌'}, {0xC4, U'─'}, {0xBF, U'┐'}, {0xB3, U'│'},
        {0xC0, U'└'}, {0xD9, U'┘'}, {0xDB, U'█'}, {0xB0, U'░'}, {0xDF, U'▀'},
    };
    expect_glyphs(frames, std::size(frames));
}

TEST(Cp852, ControlBytesShowTheirScreenGlyphs) {
    // The radio mark, the Enter glyph and the arrows of the status lines.
    const Glyph glyphs[] = {
        {0x07, U'•'}, {0x11, U'◄'}, {0x18, U'↑'}, {0x19, U'↓'},
        {0x1A, U'→'}, {0x1B, U'←'}, {0x01, U'☺'}, {0x7F, U'⌂'},
    };
    expect_glyphs(glyphs, std::size(glyphs));
    // Byte 0x00 can't go through the table: it draws as a blank, but a blank maps back to 0x20.
    EXPECT_EQ(cp852::glyph(0x00), U' ');
    EXPECT_EQ(cp852::glyph(0xFF), U'\u00A0');
}

TEST(Cp852, EveryUpperByteRoundTrips) {
    // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
    // end. Getting every byte back also proves that no two upper bytes share a character.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char32_t glyph = cp852::glyph(uint8_t(byte));
        EXPECT_GE(glyph, char32_t(0xA0)) << std::hex << byte;
        EXPECT_EQ(cp852::from_glyph(glyph), byte) << std::hex << byte;
    }
}

TEST(Cp852, AsciiIsItselfAndUnknownCharactersHaveNoByte) {
    // 0x7F is left out, since its screen glyph is the house, not itself.
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        EXPECT_EQ(cp852::glyph(uint8_t(byte)), char32_t(byte));
        EXPECT_EQ(cp852::from_glyph(char32_t(byte)), byte);
    }
    EXPECT_EQ(cp852::from_glyph(U'€'), -1);
    EXPECT_EQ(cp852::from_glyph(U'ñ'), -1);
    EXPECT_EQ(cp852::from_glyph(U'\U0001F600'), -1);
    // § is both 0x15 and 0xF5; text keeps the letter-half byte.
    EXPECT_EQ(cp852::from_glyph(U'§'), 0xF5);
}

TEST(Cp852, TextKeepsControlBytesAndTheScreenShowsTheirGlyphs) {
    // One table behind both views: they differ only below 0x20 and at 0x7F.
    for (int byte = 0; byte < 256; ++byte) {
        const bool screen_only = byte < 0x20 || byte == 0x7F;
        if (screen_only) {
            EXPECT_EQ(cp852::character(uint8_t(byte)), char32_t(byte)) << std::hex << byte;
            EXPECT_EQ(cp852::from_character(char32_t(byte)), byte) << std::hex << byte;
        } else {
            EXPECT_EQ(cp852::character(uint8_t(byte)), cp852::glyph(uint8_t(byte)))
                << std::hex << byte;
        }
    }
    // In text 0x01 stays a control character, so the face that the screen draws for it has no byte
    // here.
    EXPECT_EQ(cp852::from_character(U'☺'), -1);
    EXPECT_EQ(cp852::from_character(U'§'), 0xF5);
}

// The distance between the cases varies (0xA5 goes down by 1, 0x86 up by 9), so no fixed offset
// would do. Capitals, digits and frame characters come back unchanged.
TEST(Cp852, UpperCaseOfNames) {
    const struct {
        uint8_t lower, upper;
    } cases[] = {{'a', 'A'},   {'z', 'Z'},   {0xA5, 0xA4}, {0x86, 0x8F}, {0xA9, 0xA8},
                 {0x88, 0x9D}, {0xE4, 0xE3}, {0xA2, 0xE0}, {0x98, 0x97}, {0xAB, 0x8D},
                 {0xBE, 0xBD}, {'A', 'A'},   {'1', '1'},   {0xC9, 0xC9}};
    for (const auto& c : cases)
        EXPECT_EQ(cp852::upper(c.lower), c.upper) << std::hex << int(c.lower);
}

// The two Polish letters take two bytes each in UTF-8, so the name's 8 bytes become 10, and 11
// with the NUL.
TEST(Cp852, Utf8BothWays) {
    const char cp[] = "\x9D\xA5KA.DBF"; // ŁąKA.DBF
    char utf8[32];
    ASSERT_TRUE(cp852::to_utf8(cp, utf8, sizeof utf8));
    EXPECT_STREQ(utf8, "ŁąKA.DBF");
    char back[32];
    ASSERT_TRUE(cp852::from_utf8(utf8, back, sizeof back));
    EXPECT_STREQ(back, cp);
    // Too small: one byte short of the NUL.
    EXPECT_FALSE(cp852::to_utf8(cp, utf8, std::strlen("ŁąKA.DBF")));
    // In turn: a sequence cut short, a valid euro sign that the page lacks, an overlong NUL, a
    // surrogate, and a byte UTF-8 never uses.
    const char* refused[] = {"\xC3", "\xE2\x82\xAC", "\xC0\x80", "\xED\xA0\x80", "\xFF"};
    for (const char* r : refused)
        EXPECT_FALSE(cp852::from_utf8(r, back, sizeof back)) << r;
}

// With the flag set, 0x1B becomes the four characters \x1b, while the path's own backslash stays
// single and 0xA5 is still converted as a letter.
TEST(Cp852, ControlBytesOfOutsideTextAreEscapedOnRequest) {
    EXPECT_EQ(cp852::to_utf8("C:\\A\x1B[2J\x7F\xA5", true), "C:\\A\\x1b[2J\\x7fą");
    EXPECT_EQ(cp852::to_utf8("A\x07", false), "A\x07");
}
