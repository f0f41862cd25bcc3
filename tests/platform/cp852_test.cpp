#include <gtest/gtest.h>

#include "platform/cp852.h"

namespace {

struct Glyph {
    uint8_t byte;
    char32_t code_point;
};

void expect_glyphs(const Glyph* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(table[i].byte));
        EXPECT_EQ(cp852_to_unicode(table[i].byte), table[i].code_point);
        EXPECT_EQ(unicode_to_cp852(table[i].code_point), table[i].byte);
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
    EXPECT_EQ(cp852_to_unicode(0x00), U' ');
    EXPECT_EQ(cp852_to_unicode(0xFF), U'\u00A0');
}

TEST(Cp852, EveryUpperByteRoundTrips) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char32_t glyph = cp852_to_unicode(uint8_t(byte));
        EXPECT_GE(glyph, char32_t(0xA0)) << std::hex << byte;
        EXPECT_EQ(unicode_to_cp852(glyph), byte) << std::hex << byte;
    }
}

TEST(Cp852, AsciiIsItselfAndUnknownCharactersHaveNoByte) {
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        EXPECT_EQ(cp852_to_unicode(uint8_t(byte)), char32_t(byte));
        EXPECT_EQ(unicode_to_cp852(char32_t(byte)), byte);
    }
    EXPECT_EQ(unicode_to_cp852(U'€'), -1);
    EXPECT_EQ(unicode_to_cp852(U'ñ'), -1);
    EXPECT_EQ(unicode_to_cp852(U'\U0001F600'), -1);
    // § is both 0x15 and 0xF5; text keeps the letter-half byte.
    EXPECT_EQ(unicode_to_cp852(U'§'), 0xF5);
}
