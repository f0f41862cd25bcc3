// Direct video output: the cell primitives, text, blanks, frames and the
// saved screen band.
#include "screen_fixture.h"

namespace {

using namespace screen_test;
using testing_support::screen_attr;
using testing_support::screen_char;
using testing_support::screen_text;

class VideoTest : public ScreenTest {};

// A cell takes two bytes and a row 80 cells, so (3, 5) gives (5 * 80 + 3) * 2 = 806. The result is
// even and addresses the character byte; adding 1 gives the attribute byte.
uint16_t offset_of(int column, int row) {
    return uint16_t((row * 80 + column) * 2);
}

TEST_F(VideoTest, PrimitivesAddressCellsByByteOffsetInEitherSegment) {
    // The high byte of the word is the attribute, 0x1E, and the low byte the character, 0x41 or
    // 'A'.
    put_cell(bios::COLOUR_SEGMENT, offset_of(3, 5), 0x1E41);
    EXPECT_EQ(screen_char(3, 5), 'A');
    EXPECT_EQ(screen_attr(3, 5), 0x1E);
    // Written through the colour segment and read through the mono one: both have to reach the
    // same cells.
    EXPECT_EQ(get_cell(bios::MONO_SEGMENT, offset_of(3, 5)), 0x1E41);

    // The attribute byte of a cell alone: the character stays.
    put_attr(bios::MONO_SEGMENT, uint16_t(offset_of(3, 5) + 1), 0x70);
    EXPECT_EQ(get_cell(bios::COLOUR_SEGMENT, offset_of(3, 5)), 0x7041);

    // The even byte of a cell is its character.
    put_attr(bios::COLOUR_SEGMENT, offset_of(3, 5), 'Z');
    EXPECT_EQ(get_cell(bios::COLOUR_SEGMENT, offset_of(3, 5)), 0x705A);

    // A word at an odd offset covers the attribute of one cell and the
    // character of the next, as memory does.
    put_cell(bios::COLOUR_SEGMENT, uint16_t(offset_of(10, 0) + 1), 0x4213);
    // The low byte 0x13 lands on offset 21, the attribute of column 10, and the high byte 0x42 on
    // offset 22, the character of column 11.
    EXPECT_EQ(screen_attr(10, 0), 0x13);
    EXPECT_EQ(screen_char(11, 0), 0x42);
    EXPECT_EQ(get_cell(bios::COLOUR_SEGMENT, uint16_t(offset_of(10, 0) + 1)), 0x4213);
}

TEST_F(VideoTest, WritesBeyondTheScreenAreDropped) {
    Cells start = pattern_screen();
    load_screen(start);
    // The last cell, (79, 24), is at offset 3998, so 4000 is the first offset past the screen,
    // while 0xFFFE and 0xFFFF below are the last ones a 16-bit offset can hold.
    put_cell(bios::COLOUR_SEGMENT, 4000, 0x1111);
    put_cell(bios::COLOUR_SEGMENT, 0xFFFE, 0x1111);
    put_attr(bios::COLOUR_SEGMENT, 4001, 0x11);
    put_attr(bios::COLOUR_SEGMENT, 0xFFFF, 0x11);
    EXPECT_EQ(get_cell(bios::COLOUR_SEGMENT, 4000), 0);
    put_text(0, 25, 0x11, "poza ekranem");
    put_text(65535, 65535, 0x11, "poza ekranem");
    fill_blank(0, 300, 0x11, 1000);
    draw_box(0, 25, 255, 255, 0x11, BOX_DOUBLE);
    // Row 200 does not exist, so saving and then restoring this band must leave the screen as it
    // was.
    save_band(0, 200, 255, 255);
    restore_band(0, 200, 255, 255);
    expect_screen(current_screen(), Model(start), "screen after off-screen writes");

    // The last cell of the screen can be written, the text after it is not.
    put_text(78, 24, 0x1E, "ABCDE");
    // Only columns 78 and 79 are left in row 24, so A and B are expected and CDE must not wrap
    // round to the top of the screen.
    Model expected(start);
    expected.text(78, 24, "AB", 0x1E);
    expect_screen(current_screen(), expected, "text at the last cells");
}

TEST_F(VideoTest, TextRunsOnIntoTheNextRow) {
    // Two of the five letters fit in row 3; the other three go to columns 0-2 of row 4.
    put_text(78, 3, 0x1E, "abcde");
    EXPECT_EQ(screen_text(78, 3, 2), "ab");
    EXPECT_EQ(screen_text(0, 4, 3), "cde");
    for (int c : {78, 79})
        EXPECT_EQ(screen_attr(c, 3), 0x1E);
    for (int c : {0, 1, 2})
        EXPECT_EQ(screen_attr(c, 4), 0x1E);
    // The cell just past the text still has to be a blank with attribute 0x07, which shows that
    // the writing stopped after five cells.
    EXPECT_EQ(screen_char(3, 4), ' ');
    EXPECT_EQ(screen_attr(3, 4), 0x07);
}

TEST_F(VideoTest, EmptyTextAndZeroBlanksWriteNothing) {
    // The loaded pattern gives the check something to lose: on a blank screen a stray blank could
    // pass unnoticed.
    Cells start = pattern_screen();
    load_screen(start);
    put_text(10, 10, 0x4E, "");
    fill_blank(10, 10, 0x4E, 0);
    expect_screen(current_screen(), Model(start), "after empty writes");
}

TEST_F(VideoTest, BlanksGoRightAndOnIntoTheNextRow) {
    Cells start = pattern_screen();
    load_screen(start);
    // Five blanks from column 77 cover columns 77-79 of row 6 and columns 0-1 of row 7, and they
    // carry the attribute too.
    fill_blank(77, 6, 0x4E, 5);
    Model expected(start);
    for (int c = 77; c < 80; ++c)
        expected.cell(c, 6, ' ', 0x4E);
    for (int c = 0; c < 2; ++c)
        expected.cell(c, 7, ' ', 0x4E);
    expect_screen(current_screen(), expected, "fill_blank(77, 6, 4E, 5)");
}

TEST_F(VideoTest, PolishLettersArePlainWithoutTheLetterDriver) {
    struct Case {
        uint16_t polish_letters;
        const char* shown;
        const char* expected;
    };
    const Case cases[] = {
        {0, "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ", "acelnoszzACELNOSXZ"},
        {0, ":Wybór", ":Wybor"},
        {0, "Źródło", "Xrodlo"},
        // Frame glyphs share the upper half of the code page and stay.
        {0, "│─█╔", "│─█╔"},
        {1, "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ", "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ"},
        {1, ":Wybór", ":Wybór"},
    };
    for (const Case& c : cases) {
        g_state.polish_letters = c.polish_letters;
        // In the code page each of these glyphs is one byte, so text.size() is also the number of
        // cells to read back.
        std::string text = cp852(c.shown);
        put_text(2, 7, 0x17, text.c_str());
        // With polish_letters 0 the plain letters are expected, with 1 the text as given; the
        // length is the same either way, one cell for one letter.
        EXPECT_EQ(screen_text(2, 7, int(text.size())), cp852(c.expected))
            << c.shown << " with polish_letters " << c.polish_letters;
    }
}

struct BoxCase {
    const char* name;
    uint8_t left, top, right, bottom, style;
    // Rows of the expected box from its top-left corner, as glyphs.
    std::vector<const char*> rows;
    int column, row; // where the expected rows start
};

TEST_F(VideoTest, BoxesInEveryStyleAndShape) {
    // Where edges fall together the bottom wins over the top and the left over the right: one row
    // shows the bottom corners, one column the left ones, and a single cell the bottom left
    // corner. The blanks inside the rows are checked as well, so the interior must be cleared with
    // the attribute of the box.
    const BoxCase cases[] = {
        {"single 5x3", 2, 3, 6, 5, BOX_SINGLE, {"┌───┐", "│   │", "└───┘"}, 2, 3},
        {"double 4x3", 2, 3, 5, 5, BOX_DOUBLE, {"╔══╗", "║  ║", "╚══╝"}, 2, 3},
        {"solid 3x3", 2, 3, 4, 5, BOX_SOLID, {"███", "█ █", "███"}, 2, 3},
        {"reversed corners", 6, 5, 2, 3, BOX_SINGLE, {"┌───┐", "│   │", "└───┘"}, 2, 3},
        {"one row, single", 10, 2, 20, 2, BOX_SINGLE, {"└─────────┘"}, 10, 2},
        {"one row, solid", 0, 24, 79, 24, BOX_SOLID, {nullptr}, 0, 24},
        {"one row, rule", 11, 12, 20, 12, BOX_RULE, {"──────────"}, 11, 12},
        {"one column", 7, 2, 7, 4, BOX_SINGLE, {"┌", "│", "└"}, 7, 2},
        {"one cell", 7, 2, 7, 2, BOX_DOUBLE, {"╚"}, 7, 2},
        {"rule box of three rows", 1, 1, 3, 3, BOX_RULE, {"───", "─ ─", "───"}, 1, 1},
    };
    for (const BoxCase& c : cases) {
        Cells start = pattern_screen();
        load_screen(start);
        draw_box(c.left, c.top, c.right, c.bottom, 0x4E, c.style);
        Model expected(start);
        // A null first row stands for a whole row of 80 solid blocks, which is put into the model
        // one cell at a time.
        if (c.rows[0] == nullptr) {
            for (int col = 0; col < 80; ++col)
                expected.text(col, c.row, "█", 0x4E);
        } else {
            for (size_t i = 0; i < c.rows.size(); ++i)
                expected.text(c.column, c.row + int(i), c.rows[i], 0x4E);
        }
        expect_screen(current_screen(), expected, c.name);
    }
}

TEST_F(VideoTest, ReversedCornersDrawTheSameBox) {
    draw_box(10, 6, 69, 14, 0x17, BOX_DOUBLE);
    Cells forward = current_screen();
    // Without clearing, the second draw_box could do nothing at all and the comparison would still
    // hold.
    bios::clear_screen();
    draw_box(69, 14, 10, 6, 0x17, BOX_DOUBLE);
    EXPECT_TRUE(current_screen() == forward);
    bios::clear_screen();
    // Here only top and bottom are exchanged, so each pair of coordinates has to be put in order
    // by itself.
    draw_box(10, 14, 69, 6, 0x17, BOX_DOUBLE);
    EXPECT_TRUE(current_screen() == forward);
}

TEST_F(VideoTest, BandIsStoredColumnByColumnAndRestoredExactly) {
    Cells start = pattern_screen();
    load_screen(start);
    save_band(0, 8, 79, 14);
    // Each column takes seven neighbouring cells, one for each of rows 8-14: column 2, row 10 is
    // at 2 * 7 + 2 = 16, and the whole band fills 80 * 7 = 560 cells.
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(g_screen.band.cells[j * 7 + i], start[size_t((8 + i) * 80 + j)])
                << "column " << j << " row " << 8 + i;

    // Draw over everything, then bring back rows 8-14 only.
    draw_box(0, 0, 79, 24, 0x4E, BOX_DOUBLE);
    // This copy, taken after the box is drawn, is what rows 0-7 and 15-24 must still show after
    // the restore.
    Cells covered = current_screen();
    restore_band(0, 8, 79, 14);
    Model expected(covered);
    for (int row = 8; row <= 14; ++row)
        for (int col = 0; col < 80; ++col)
            expected.cells[size_t(row * 80 + col)] = start[size_t(row * 80 + col)];
    expect_screen(current_screen(), expected, "after restore_band");
}

TEST_F(VideoTest, SmallAndReversedBandsKeepSevenCellsPerColumn) {
    Cells start = pattern_screen();
    load_screen(start);
    // Zeroes mark the cells that save_band leaves alone; contents from an earlier save would hide
    // a write to the wrong place.
    for (uint16_t& cell : g_screen.band.cells)
        cell = 0;
    save_band(7, 10, 5, 9); // columns 5-7, rows 9-10, given reversed
    // Columns 5, 6 and 7 start at 0, 7 and 14, and rows 9 and 10 take the first two places of
    // each. The step stays seven although the band is two rows high.
    const int filled[] = {0, 1, 7, 8, 14, 15};
    for (int index = 0; index < SCREEN_BAND_CELLS; ++index) {
        bool expected_filled = false;
        for (int f : filled)
            expected_filled |= f == index;
        if (!expected_filled) {
            EXPECT_EQ(g_screen.band.cells[index], 0) << index;
        }
    }
    EXPECT_EQ(g_screen.band.cells[0], start[9 * 80 + 5]);
    EXPECT_EQ(g_screen.band.cells[1], start[10 * 80 + 5]);
    EXPECT_EQ(g_screen.band.cells[7], start[9 * 80 + 6]);
    EXPECT_EQ(g_screen.band.cells[15], start[10 * 80 + 7]);

    // 160 blanks from column 0 cover rows 9 and 10 completely, the saved cells and their
    // neighbours alike.
    fill_blank(0, 9, 0x11, 160);
    Cells covered = current_screen();
    // The corners come in the usual order here, though the band was saved with them reversed; both
    // calls must arrive at the same cells.
    restore_band(5, 9, 7, 10);
    Model expected(covered);
    for (int row = 9; row <= 10; ++row)
        for (int col = 5; col <= 7; ++col)
            expected.cells[size_t(row * 80 + col)] = start[size_t(row * 80 + col)];
    expect_screen(current_screen(), expected, "after restoring the small band");
}

} // namespace
