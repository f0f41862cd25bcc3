/*
 * Tests of the emulated keyboard and text screen, driven through the bios calls a DOS program
 * would make.
 */
#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/test_support.h"

using namespace testing_support;

// An extended key takes two reads, so three pushed keys give five bytes; the sixth read throws
// instead of waiting.
TEST(Console, ExtendedKeyArrivesAsZeroThenScanCode) {
    auto& console = fresh_program();
    console.push_keys({keys::LEFT, bios::ascii_key_word('k'), keys::DOWN});
    EXPECT_EQ(bios::dos_read_char(), 0);
    EXPECT_EQ(bios::dos_read_char(), 0x4B);
    EXPECT_EQ(bios::dos_read_char(), 'k');
    EXPECT_EQ(bios::dos_read_char(), 0);
    EXPECT_EQ(bios::dos_read_char(), 0x50);
    EXPECT_THROW(bios::dos_read_char(), bios::KeyboardExhausted);
}

// Each cell holds the attribute above the character: 0x4E and 'a' (0x61) make 0x4E61. Column 79 is
// the last, so the third character wraps to row 4.
TEST(Console, CharacterOutputUsesAttributeAndMovesCursor) {
    fresh_program();
    bios::set_cursor(78, 3);
    bios::set_text_attribute(0x4E);
    bios::console_write("abc");
    EXPECT_EQ(bios::video_memory[3 * 80 + 78], 0x4E61);
    EXPECT_EQ(bios::video_memory[3 * 80 + 79], 0x4E62);
    EXPECT_EQ(bios::video_memory[4 * 80 + 0], 0x4E63);
    EXPECT_EQ(bios::cursor_column(), 1);
    EXPECT_EQ(bios::cursor_row(), 4);
}

// The scan code is the high byte, so ':' carries that of its unshifted key.
TEST(Console, AsciiKeyWordsHaveUsScanCodes) {
    EXPECT_EQ(bios::ascii_key_word('x'), 0x2D78);
    EXPECT_EQ(bios::ascii_key_word('K'), 0x254B);
    EXPECT_EQ(bios::ascii_key_word('\\'), 0x2B5C);
    EXPECT_EQ(bios::ascii_key_word(':'), 0x273A);
    EXPECT_EQ(bios::ascii_key_word('1'), 0x0231);
    EXPECT_EQ(bios::ascii_key_word(' '), 0x3920);
}
