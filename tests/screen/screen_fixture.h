// Shared pieces of the screen tests: a fixture with a known colour scheme,
// texts written as readable UTF-8 and turned into code page 852 here (so
// that the program's own byte escapes are checked against an independent
// table), an expected-screen model that the tests paint from the layouts
// of the screens, and snapshots of the screen taken while the program
// waits for a key.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/console.h"
#include "screen/screen.h"
#include "support/test_support.h"

namespace screen_test {

constexpr int CELLS = bios::SCREEN_COLUMNS * bios::SCREEN_ROWS;
using Cells = std::array<uint16_t, CELLS>;

// The colour scheme of a colour installation.
constexpr ColourScheme COLOUR = {0x17, 0x17, 0x71, 0x70, 0x4F, 0x74, 0x4E};
// The monochrome one.
constexpr ColourScheme MONO = {0x07, 0x07, 0x70, 0x70, 0x07, 0x70, 0x0F};
// Seven different attributes, so that a role drawn in the wrong colour shows.
constexpr ColourScheme DISTINCT = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// UTF-8 text to code page 852: ASCII as it is, the Polish letters, and the
// line-drawing and arrow glyphs that the screens use.
inline std::string cp852(const char* utf8) {
    struct Glyph {
        char32_t code;
        uint8_t byte;
    };
    static const Glyph GLYPHS[] = {
        {U'ą', 0xA5}, {U'ć', 0x86}, {U'ę', 0xA9}, {U'ł', 0x88}, {U'ń', 0xE4}, {U'ó', 0xA2},
        {U'ś', 0x98}, {U'ź', 0xAB}, {U'ż', 0xBE}, {U'Ą', 0xA4}, {U'Ć', 0x8F}, {U'Ę', 0xA8},
        {U'Ł', 0x9D}, {U'Ń', 0xE3}, {U'Ó', 0xE0}, {U'Ś', 0x97}, {U'Ź', 0x8D}, {U'Ż', 0xBD},
        {U'│', 0xB3}, {U'─', 0xC4}, {U'┌', 0xDA}, {U'┐', 0xBF}, {U'└', 0xC0}, {U'┘', 0xD9},
        {U'║', 0xBA}, {U'═', 0xCD}, {U'╔', 0xC9}, {U'╗', 0xBB}, {U'╚', 0xC8}, {U'╝', 0xBC},
        {U'█', 0xDB}, {U'↑', 0x18}, {U'↓', 0x19}, {U'→', 0x1A}, {U'←', 0x1B}, {U'◄', 0x11},
        {U'•', 0x07},
    };
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        char32_t code;
        int extra;
        if (*p < 0x80) {
            code = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            code = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            code = *p & 0x0F;
            extra = 2;
        } else {
            code = *p & 0x07;
            extra = 3;
        }
        ++p;
        for (int i = 0; i < extra && *p; ++i, ++p)
            code = code << 6 | (*p & 0x3F);
        if (code < 0x80) {
            out.push_back(char(code));
            continue;
        }
        bool found = false;
        for (const Glyph& g : GLYPHS) {
            if (g.code == code) {
                out.push_back(char(g.byte));
                found = true;
                break;
            }
        }
        if (!found) ADD_FAILURE() << "no code page 852 byte for U+" << std::hex << uint32_t(code);
    }
    return out;
}

inline Cells current_screen() {
    Cells cells;
    std::memcpy(cells.data(), bios::video_memory, sizeof bios::video_memory);
    return cells;
}

// A screen in which every cell differs from its neighbours, so that a
// restore that puts a cell in the wrong place is seen.
inline Cells pattern_screen() {
    Cells cells;
    for (int i = 0; i < CELLS; ++i)
        cells[size_t(i)] = uint16_t(((i % 7) + 1) << 12 | ((i / 80) % 8) << 8 | (0x21 + i % 90));
    return cells;
}

inline void load_screen(const Cells& cells) {
    std::memcpy(bios::video_memory, cells.data(), sizeof bios::video_memory);
}

// The screen as it should look, painted by the test.
struct Model {
    Cells cells;

    explicit Model(const Cells& start) : cells(start) {}

    void cell(int column, int row, uint8_t ch, uint8_t attr) {
        cells[size_t(row * 80 + column)] = uint16_t(attr << 8 | ch);
    }
    void attr(int column, int row, int count, uint8_t attr) {
        for (int i = 0; i < count; ++i) {
            uint16_t& c = cells[size_t(row * 80 + column + i)];
            c = uint16_t(attr << 8 | (c & 0xFF));
        }
    }
    void text(int column, int row, const char* utf8, uint8_t attr) {
        std::string bytes = cp852(utf8);
        for (size_t i = 0; i < bytes.size(); ++i)
            cell(column + int(i), row, uint8_t(bytes[i]), attr);
    }
    // A frame; `glyphs` are top-left, horizontal, top-right, vertical,
    // bottom-left, bottom-right; the inside is blank.
    void frame(int left, int top, int right, int bottom, uint8_t attr, const char* glyphs) {
        std::string g = cp852(glyphs);
        for (int row = top; row <= bottom; ++row) {
            for (int column = left; column <= right; ++column) {
                uint8_t ch = ' ';
                bool edge_row = row == top || row == bottom;
                if (column == left)
                    ch = uint8_t(row == top ? g[0] : row == bottom ? g[4] : g[3]);
                else if (column == right)
                    ch = uint8_t(row == top ? g[2] : row == bottom ? g[5] : g[3]);
                else if (edge_row)
                    ch = uint8_t(g[1]);
                cell(column, row, ch, attr);
            }
        }
    }
    void double_frame(int left, int top, int right, int bottom, uint8_t attr) {
        frame(left, top, right, bottom, attr, "╔═╗║╚╝");
    }
};

// Compares a screen with the model and names the first differing cells.
inline void expect_screen(const Cells& actual, const Model& expected, const char* what) {
    int shown = 0;
    int differing = 0;
    for (int i = 0; i < CELLS; ++i) {
        if (actual[size_t(i)] == expected.cells[size_t(i)]) continue;
        ++differing;
        if (shown < 8) {
            ++shown;
            ADD_FAILURE() << what << ": cell column " << i % 80 << " row " << i / 80 << " is 0x"
                          << std::hex << actual[size_t(i)] << ", expected 0x"
                          << expected.cells[size_t(i)];
        }
    }
    EXPECT_EQ(differing, 0) << what;
}

// What the screen, the cursor and the console attribute were each time the
// program waited for a key.
struct Snapshot {
    Cells cells;
    uint8_t cursor_column;
    uint8_t cursor_row;
    uint8_t attribute;
    MenuState menu;
};

struct Recorder {
    std::vector<Snapshot> shots;

    void attach(bios::MemoryConsole& console) {
        console.before_key = [](bios::MemoryConsole&, void* self) {
            auto* recorder = static_cast<Recorder*>(self);
            recorder->shots.push_back(Snapshot{current_screen(), bios::cursor_column(),
                                               bios::cursor_row(), bios::text_attribute(),
                                               g_screen.menu});
        };
        console.before_key_context = this;
    }
};

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        console = &testing_support::fresh_program();
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        g_state.video_segment = bios::COLOUR_SEGMENT;
        recorder.attach(*console);
    }

    bios::MemoryConsole* console = nullptr;
    Recorder recorder;
};

} // namespace screen_test
