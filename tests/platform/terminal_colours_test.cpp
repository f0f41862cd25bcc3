/*
 * Checks how attribute_colours turns a PC text attribute byte into curses colour numbers and bold
 * and reverse flags for a given terminal colour count. One table is run at 16, 256 and 8 colours,
 * a second at 0. Both compare CellColours field by field, so a failure shows which part differs.
 */
#include <gtest/gtest.h>

#include "platform/terminal.h"

namespace {

// Curses colour numbers.
constexpr int16_t BLACK = 0, RED = 1, YELLOW = 3, BLUE = 4, WHITE = 7;

// The sixteen result must also hold at 256 colours; eight keeps the foreground within 0 to 7 and
// carries brightness in bold.
struct ColourCase {
    uint8_t attribute;
    CellColours sixteen;
    CellColours eight;
};

} // namespace

TEST(TerminalColours, PcAttributesOnColourTerminals) {
    // PC and curses numbers swap red and blue: 0x4E has background 4, curses RED (1), and
    // foreground 0xE, the bright bit 8 plus brown 6, giving YELLOW + 8 = 11, or 3 with bold at
    // eight colours.
    const ColourCase cases[] = {
        // grey on blue
        {0x17, {WHITE, BLUE, false, false}, {WHITE, BLUE, false, false}},
        // blue on grey
        {0x71, {BLUE, WHITE, false, false}, {BLUE, WHITE, false, false}},
        // bright white on red
        {0x4F, {WHITE + 8, RED, false, false}, {WHITE, RED, true, false}},
        // yellow (bright brown) on red
        {0x4E, {YELLOW + 8, RED, false, false}, {YELLOW, RED, true, false}},
        // red on grey
        {0x74, {RED, WHITE, false, false}, {RED, WHITE, false, false}},
        // the monochrome attributes: normal, bright, inverse
        {0x07, {WHITE, BLACK, false, false}, {WHITE, BLACK, false, false}},
        {0x0F, {WHITE + 8, BLACK, false, false}, {WHITE, BLACK, true, false}},
        {0x70, {BLACK, WHITE, false, false}, {BLACK, WHITE, false, false}},
        // the blink bit changes nothing
        {0x8F, {WHITE + 8, BLACK, false, false}, {WHITE, BLACK, true, false}},
    };
    for (const ColourCase& c : cases) {
        // Without the cast the uint8_t would print as a character.
        SCOPED_TRACE(testing::Message() << "attribute 0x" << std::hex << int(c.attribute));
        for (int colours : {16, 256}) {
            CellColours got = attribute_colours(c.attribute, colours);
            EXPECT_EQ(got.foreground, c.sixteen.foreground);
            EXPECT_EQ(got.background, c.sixteen.background);
            EXPECT_EQ(got.bold, c.sixteen.bold);
            EXPECT_EQ(got.reverse, c.sixteen.reverse);
        }
        CellColours got = attribute_colours(c.attribute, 8);
        EXPECT_EQ(got.foreground, c.eight.foreground);
        EXPECT_EQ(got.background, c.eight.background);
        EXPECT_EQ(got.bold, c.eight.bold);
        EXPECT_EQ(got.reverse, c.eight.reverse);
    }
}

// In these cases bold follows the bright bit 0x08 and reverse a non-black background: 0x1F sets
// both, 0x07 neither.
TEST(TerminalColours, TerminalsWithoutColourUseBoldAndReverse) {
    struct {
        uint8_t attribute;
        bool bold;
        bool reverse;
    } cases[] = {
        {0x07, false, false}, {0x0F, true, false}, {0x70, false, true}, {0x1F, true, true}};
    for (auto& c : cases) {
        CellColours got = attribute_colours(c.attribute, 0);
        EXPECT_EQ(got.foreground, -1) << int(c.attribute);
        EXPECT_EQ(got.background, -1) << int(c.attribute);
        EXPECT_EQ(got.bold, c.bold) << int(c.attribute);
        EXPECT_EQ(got.reverse, c.reverse) << int(c.attribute);
    }
}
