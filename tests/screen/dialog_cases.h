// The message dialogs as their layouts give them, for the message and the
// critical-error tests.
#pragma once

#include <string>
#include <vector>

#include "screen_fixture.h"

namespace screen_test {

// Picks what dialog_model draws below the texts. Key adds nothing there, so a dialog that prompts
// for a key needs that prompt among its own lines.
enum class Answer {
    Buttons, // "< Kontynuuj >      < Przerwij >" under the texts
    Key,     // a key; no buttons
    Path,    // the path prompt's input field
};

// The position is absolute on the screen, not relative to the dialog's frame: column 34 in a frame
// that starts at column 23 leaves the text 11 columns in from the frame's left edge.
struct Line {
    int column, row;
    std::string text; // UTF-8
};

// The cases are filled in by position, so a field added or moved here shifts the values of every
// initialiser below. dialog_model reads only the frame, the lines and the answer; the other fields
// describe the situation to the tests.
struct DialogCase {
    std::string name;
    uint16_t code;
    char target_drive;
    char error_drive;
    int16_t volume_number;
    int left, top, right, bottom;
    std::vector<Line> lines;
    Answer answer;
};

constexpr const char* PRESS_KEY = " wciśnij klawisz ... ";

// The screen while the dialog of `c` waits for its first key, drawn over `under`.
inline Model dialog_model(const DialogCase& c, const Cells& under, const ColourScheme& s) {
    // Starting from the cells underneath makes the expected screen cover the surroundings too, so
    // a dialog that draws outside its frame fails the comparison.
    Model m(under);
    m.double_frame(c.left, c.top, c.right, c.bottom, uint8_t(s.dialog_frame));
    for (const Line& line : c.lines)
        m.text(line.column, line.row, line.text.c_str(), uint8_t(s.dialog_frame));
    if (c.answer == Answer::Buttons) {
        m.text(25, 13, "< Kontynuuj >      < Przerwij >", uint8_t(s.dialog_button));
        // The first button is highlighted because no key has been pressed yet. "< Kontynuuj >" is
        // 13 characters, columns 25 to 37. This must follow the text call, which gives both
        // buttons the plain button attribute.
        m.attr(25, 13, 13, uint8_t(s.dialog_highlight));
    }
    // The input field is still empty at the first key: 46 highlighted blanks in columns 17 to 62.
    if (c.answer == Answer::Path)
        for (int col = 17; col < 17 + 46; ++col)
            m.cell(col, 11, ' ', uint8_t(s.dialog_highlight));
    return m;
}

// The hardware-error dialog, shown for every code without a dialog of its own.
inline DialogCase hardware_error(const std::string& name, uint16_t code) {
    // Drive 'C' is only a preset, which disk_error_cases replaces; the text names no drive.
    return {name, code, 'A', 'C', 1, 23, 9, 57, 14, {{34, 11, "Błąd sprzętowy"}}, Answer::Buttons};
}

// The disk-error dialogs of DOS error codes 0-15, the drive letter given.
inline std::vector<DialogCase> disk_error_cases(char drive) {
    // The texts carry the drive letter where %c stands.
    auto with = [drive](const char* format) {
        std::string text = format;
        size_t at = text.find("%c");
        // Two characters become one, so "Dysk %c:" with drive B gives "Dysk B:". Only the first %c
        // is replaced.
        if (at != std::string::npos) text.replace(at, 2, 1, drive);
        return text;
    };
    // One entry per code, in order from 0 to 15. The CRC dialog has two lines of text, so its
    // frame starts a row higher, at 8, and the buttons stay on row 13.
    std::vector<DialogCase> cases = {
        {"write protected",
         0,
         'A',
         drive,
         1,
         21,
         9,
         59,
         14,
         {{23, 11, with("Dysk %c: zabezpieczony przed zapisem")}},
         Answer::Buttons},
        {"bad drive name",
         1,
         'A',
         drive,
         1,
         23,
         9,
         57,
         14,
         {{29, 11, with("Błędna nazwa dysku - %c:")}},
         Answer::Buttons},
        {"not ready",
         2,
         'A',
         drive,
         1,
         23,
         9,
         57,
         14,
         {{28, 11, with("Napęd %c: nie jest gotowy")}},
         Answer::Buttons},
        hardware_error("bad command", 3),
        {"CRC error",
         4,
         'A',
         drive,
         1,
         20,
         8,
         59,
         14,
         {{23, 10, with("Zły kod kontrolny CRC na dysku %c:")},
          {22, 11, "Prawdopodobnie dysk jest uszkodzony."}},
         Answer::Buttons},
        hardware_error("bad length", 5),
        {"seek error",
         6,
         'A',
         drive,
         1,
         21,
         9,
         59,
         14,
         {{23, 11, with("Nie znaleziono ścieżki na dysku %c:")}},
         Answer::Buttons},
        {"bad media",
         7,
         'A',
         drive,
         1,
         23,
         9,
         57,
         14,
         {{26, 11, with("Nieznany typ nośnika dysku %c:")}},
         Answer::Buttons},
        {"sector not found",
         8,
         'A',
         drive,
         1,
         21,
         9,
         59,
         14,
         {{23, 11, with("Nie znaleziono sektora na dysku %c:")}},
         Answer::Buttons},
        hardware_error("out of paper", 9),
        {"write fault",
         10,
         'A',
         drive,
         1,
         22,
         9,
         58,
         14,
         {{24, 11, with("Błąd w czasie zapisu na dysku %c:")}},
         Answer::Buttons},
        {"read fault",
         11,
         'A',
         drive,
         1,
         23,
         9,
         57,
         14,
         {{25, 11, with("Błąd w czasie odczytu dysku %c:")}},
         Answer::Buttons},
        hardware_error("general failure", 12),
        hardware_error("code 13", 13),
        hardware_error("code 14", 14),
        hardware_error("code 15", 15),
    };
    // Brings the hardware_error entries, made with 'C', into line with the rest.
    for (DialogCase& c : cases)
        c.error_drive = drive;
    return cases;
}

} // namespace screen_test
