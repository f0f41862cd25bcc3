#include "platform/terminal.h"

namespace {

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) as
// curses colour numbers (black, red, green, yellow, blue, magenta, cyan,
// white).
constexpr int16_t CURSES_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

} // namespace

CellColours attribute_colours(uint8_t attribute, int colours) {
    int foreground = attribute & 0x07;
    bool bright = (attribute & 0x08) != 0;
    int background = (attribute >> 4) & 0x07;
    if (colours < 8) return CellColours{-1, -1, bright, background != 0};
    if (colours >= 16)
        return CellColours{int16_t(CURSES_COLOUR[foreground] + (bright ? 8 : 0)),
                           CURSES_COLOUR[background], false, false};
    return CellColours{CURSES_COLOUR[foreground], CURSES_COLOUR[background], bright, false};
}
