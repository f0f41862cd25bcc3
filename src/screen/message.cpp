// Message dialogs: every message of the program by its code, drawn over
// rows 8-14 (saved before and restored after), with its input (a key, the
// two buttons, or a typed directory path). Esc at a key prompt or at the
// path prompt becomes the question whether to abort.
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t RESULT_ESC = 27;
constexpr uint8_t BAND_LEFT = 0, BAND_TOP = 8, BAND_RIGHT = 79, BAND_BOTTOM = 14;

// The path prompt's input field: row 11 from column 17, 46 cells; at most
// 45 characters are typed, the 46th cell takes the appended backslash.
constexpr uint8_t FIELD_COLUMN = 17;
constexpr uint8_t FIELD_ROW = 11;
constexpr uint16_t FIELD_CELLS = 46;
constexpr int MAX_TYPED = 45;

const char PRESS_KEY[] = " wci\x98nij klawisz ... ";

// How a dialog takes its answer.
enum class Input : uint8_t {
    Buttons,     // "< Kontynuuj >" 1, "< Przerwij >" 2
    Key,         // any key; its character code is the result, Esc asks
    KeyThenQuit, // any key, Esc included; then the program ends
    KeyIgnored,  // any key, Esc included; the result is 1
};

struct TextLine {
    uint8_t column;
    uint8_t row;
    const char* text; // a format when the dialog has a value
};

// One dialog of fixed layout. Lines with a null text are absent.
struct Dialog {
    uint8_t left, top, right, bottom;
    Input input;
    TextLine lines[3];
};

// The texts, in code page 852. Each disk-error line takes error_drive for
// its %c; the floppy volume prompt takes the volume number and TargetDrive.
const char DAMAGED_TEXT[] = "Dearchiwizacja niemo\xBEliwa.";

// clang-format off
const Dialog WRITE_PROTECTED = {21, 9, 59, 14, Input::Buttons,
    {{23, 11, "Dysk %c: zabezpieczony przed zapisem"}}};
const Dialog BAD_DRIVE_NAME = {23, 9, 57, 14, Input::Buttons,
    {{29, 11, "B\x88\xA9" "dna nazwa dysku - %c:"}}};
const Dialog NOT_READY = {23, 9, 57, 14, Input::Buttons,
    {{28, 11, "Nap\xA9" "d %c: nie jest gotowy"}}};
const Dialog CRC_ERROR = {20, 8, 59, 14, Input::Buttons,
    {{23, 10, "Z\x88y kod kontrolny CRC na dysku %c:"},
     {22, 11, "Prawdopodobnie dysk jest uszkodzony."}}};
const Dialog SEEK_ERROR = {21, 9, 59, 14, Input::Buttons,
    {{23, 11, "Nie znaleziono \x98" "cie\xBEki na dysku %c:"}}};
const Dialog BAD_MEDIA = {23, 9, 57, 14, Input::Buttons,
    {{26, 11, "Nieznany typ no\x98nika dysku %c:"}}};
const Dialog SECTOR_NOT_FOUND = {21, 9, 59, 14, Input::Buttons,
    {{23, 11, "Nie znaleziono sektora na dysku %c:"}}};
const Dialog WRITE_FAULT = {22, 9, 58, 14, Input::Buttons,
    {{24, 11, "B\x88\xA5" "d w czasie zapisu na dysku %c:"}}};
const Dialog READ_FAULT = {23, 9, 57, 14, Input::Buttons,
    {{25, 11, "B\x88\xA5" "d w czasie odczytu dysku %c:"}}};
const Dialog VOLUME_PROMPT_FLOPPY = {23, 9, 56, 14, Input::Key,
    {{26, 11, "W\x88\xA2\xBE dysk nr %u do stacji %c:"},
     {30, 12, "i wci\x98nij klawisz ..."}}};
const Dialog ARCHIVE_DAMAGED = {24, 9, 55, 14, Input::KeyThenQuit,
    {{27, 11, "Archiwum jest uszkodzone !"},
     {27, 12, DAMAGED_TEXT},
     {34, 14, PRESS_KEY}}};
const Dialog HARDWARE_ERROR = {23, 9, 57, 14, Input::Buttons,
    {{34, 11, "B\x88\xA5" "d sprz\xA9towy"}}};
const Dialog CONFIRM_ABORT = {23, 9, 57, 14, Input::Buttons,
    {{27, 11, "Na pewno chcesz przerwa\x86 ?"}}};
const Dialog ARCHIVE_OK = {24, 9, 55, 14, Input::KeyIgnored,
    {{26, 11, "Archiwum zapisane prawid\x88owo"},
     {34, 14, PRESS_KEY}}};
const Dialog BAD_METHOD = {23, 9, 56, 14, Input::KeyThenQuit,
    {{25, 11, "Nieznana metoda archiwizacji !"},
     {27, 12, DAMAGED_TEXT},
     {34, 14, PRESS_KEY}}};
const Dialog NO_SPACE = {24, 9, 55, 14, Input::Key,
    {{27, 11, "Brak miejsca na dysku %c: !"},
     {34, 14, PRESS_KEY}}};
const Dialog ARCHIVE_NOT_FOUND = {24, 9, 56, 14, Input::Key,
    {{26, 11, "Nie znaleziono pliku archiwum"},
     {31, 12, "w podanym katalogu !"},
     {35, 14, PRESS_KEY}}};
const Dialog PATH_NOT_FOUND = {22, 9, 57, 14, Input::Key,
    {{24, 11, "Nie znaleziono podanej \x98" "cie\xBEki !"},
     {36, 14, PRESS_KEY}}};
const Dialog NO_DATA = {26, 9, 53, 14, Input::KeyThenQuit,
    {{30, 11, "Nie znaleziono danych"},
     {32, 12, "do archiwizacji !"},
     {32, 14, PRESS_KEY}}};
const Dialog RESTORE_NO_SPACE = {24, 9, 55, 14, Input::KeyThenQuit,
    {{27, 11, "Za ma\x88o miejsca na dysku !"},
     {27, 12, DAMAGED_TEXT},
     {34, 14, PRESS_KEY}}};
// clang-format on

// The dialogs about one file (message_path): the box, the first and the
// second line; the path stands between them and everything is centred.
struct FileDialog {
    const char* first;
    const char* second;
};
constexpr uint8_t FILE_BOX_LEFT = 14, FILE_BOX_TOP = 8, FILE_BOX_RIGHT = 65, FILE_BOX_BOTTOM = 14;
constexpr int FILE_PATH_SHOWN = 48; // longer paths: "..." and the last 45 characters
const FileDialog SOURCE_SKIPPED = {"Nie mo\xBEna odczyta\x86 pliku",
                                   "Plik nie zostanie zarchiwizowany."};
const FileDialog RESTORE_SKIPPED = {"Nie mo\xBEna utworzy\x86 pliku",
                                    "Plik zostanie pomini\xA9ty."};
const FileDialog FILE_TOO_LARGE = {"Plik jest za du\xBEy do archiwizacji",
                                   "Plik nie zostanie zarchiwizowany."};
const FileDialog SOURCE_CHANGED = {"Plik zmieni\x88 si\xA9 w czasie archiwizacji",
                                   "Brakuj\xA5"
                                   "ce dane uzupe\x88niono zerami."};
const FileDialog SOURCE_GREW = {"Plik zmieni\x88 si\xA9 w czasie archiwizacji",
                                "Kopia mo\xBE"
                                "e by\x86 niepe\x88na lub niesp\xA2jna."};

const ColourScheme& scheme() {
    return g_state.colour_scheme;
}

// Length of a text held in a buffer of `size` bytes that may lack its NUL.
size_t bounded_length(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n])
        ++n;
    return n;
}

// Formats a line that carries the drive letter and the volume number into
// the message buffer; a line without conversions comes out unchanged.
const char* format_line(const char* format, unsigned first, unsigned second) {
    char* buffer = g_state.message_buffer;
    const char* p = std::strchr(format, '%');
    if (!p) return format;
    // The first conversion takes the first value, the second the second.
    int written = std::snprintf(buffer, sizeof g_state.message_buffer, format, first, second);
    if (written < 0) buffer[0] = 0;
    return buffer;
}

// Waits for one key as DOS console input gives it: its character code, 0
// for a key without one. The scan code that DOS hands out after such a 0
// belongs to the same key press and is taken here too, so that it cannot
// answer the next prompt by itself.
uint16_t read_key_char() {
    uint8_t ch = bios::dos_read_char();
    if (ch == 0) bios::dos_read_char();
    return ch;
}

uint16_t take_input(Input input) {
    switch (input) {
    case Input::Buttons:
        return choose_button();
    case Input::Key:
        return read_key_char();
    case Input::KeyThenQuit:
        read_key_char();
        end_program();
    case Input::KeyIgnored:
        read_key_char();
        return 1;
    }
    return 1;
}

void draw_frame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    draw_box(left, top, right, bottom, scheme().dialog_frame, BOX_DOUBLE);
}

// Draws a dialog; the drive letter and the volume number fill its lines.
void draw_dialog(const Dialog& dialog, unsigned first, unsigned second) {
    draw_frame(dialog.left, dialog.top, dialog.right, dialog.bottom);
    for (const TextLine& line : dialog.lines)
        if (line.text)
            put_text(line.column, line.row, scheme().dialog_frame,
                     format_line(line.text, first, second));
}

uint16_t run_dialog(const Dialog& dialog, unsigned first = 0, unsigned second = 0) {
    draw_dialog(dialog, first, second);
    return take_input(dialog.input);
}

void put_centred(uint8_t row, const char* text) {
    size_t length = std::strlen(text);
    const size_t box_width = FILE_BOX_RIGHT - FILE_BOX_LEFT + 1;
    size_t column = FILE_BOX_LEFT + (length < box_width ? (box_width - length) / 2 : 0);
    put_text(uint16_t(column), row, scheme().dialog_frame, text);
}

uint16_t run_file_dialog(const FileDialog& dialog) {
    draw_frame(FILE_BOX_LEFT, FILE_BOX_TOP, FILE_BOX_RIGHT, FILE_BOX_BOTTOM);
    put_centred(10, dialog.first);
    // The path, cut at its start when it does not fit.
    char* shown = g_state.message_buffer;
    const char* path = g_state.message_path;
    size_t length = bounded_length(path, sizeof g_state.message_path);
    if (length > size_t(FILE_PATH_SHOWN)) {
        std::memcpy(shown, "...", 3);
        std::memcpy(shown + 3, path + length - (FILE_PATH_SHOWN - 3), FILE_PATH_SHOWN - 3);
        shown[FILE_PATH_SHOWN] = 0;
    } else {
        std::memcpy(shown, path, length);
        shown[length] = 0;
    }
    put_centred(11, shown);
    put_centred(12, dialog.second);
    put_centred(FILE_BOX_BOTTOM, PRESS_KEY);
    return read_key_char();
}

void beep() {
    bios::console_put_char(0x07);
}

// The directory prompt of the other-disk target: fills archive_dir (and
// saved_path) with the typed path, upper-cased and ending in a backslash.
// Returns 0 after Enter, 27 after Esc.
uint16_t path_prompt() {
    const uint16_t field = scheme().dialog_highlight;
    draw_frame(15, 8, 64, 13);
    put_text(17, 9, scheme().dialog_frame,
             format_line("Podaj \x98"
                         "cie\xBEk\xA9 dost\xA9pu do pliku archiwum nr %2u",
                         uint16_t(g_state.volume_number), 0));
    fill_blank(FIELD_COLUMN, FIELD_ROW, field, FIELD_CELLS);
    bios::set_text_attribute(uint8_t(field));

    char* dir = g_state.archive_dir;
    int length = 0;
    if (g_state.config_loaded == 1) {
        // A saved path fills the field whole: 45 typed characters and the
        // backslash. One from a damaged file may be longer (or
        // unterminated): it is cut to the field, and to 45 characters when
        // it would still need its backslash, so that archive_dir holds it.
        const char* saved = g_state.config.saved_path;
        length = int(bounded_length(saved, sizeof g_state.config.saved_path));
        if (length > FIELD_CELLS) length = FIELD_CELLS;
        if (length == FIELD_CELLS && saved[length - 1] != '\\') length = MAX_TYPED;
        std::memcpy(dir, saved, size_t(length));
        dir[length] = 0;
        put_text(FIELD_COLUMN, FIELD_ROW, field, dir);
    }
    bios::set_cursor(uint8_t(FIELD_COLUMN + length), FIELD_ROW);

    uint16_t result;
    for (;;) {
        uint16_t key = bios::console().wait_key();
        if (key == keys::ENTER) {
            result = 0;
            break;
        }
        if (key == keys::ESC) {
            result = RESULT_ESC;
            break;
        }
        if (key == keys::BACKSPACE || key == keys::LEFT) {
            if (length > 0) {
                --length;
                bios::set_cursor(uint8_t(FIELD_COLUMN + length), FIELD_ROW);
                fill_blank(uint16_t(FIELD_COLUMN + length), FIELD_ROW, field, 1);
            } else {
                beep();
            }
            continue;
        }
        uint8_t ch = uint8_t(key & 0xFF);
        if (length < MAX_TYPED && ch > 0x20) {
            if (ch >= 'a' && ch <= 'z') ch = uint8_t(ch - 'a' + 'A');
            bios::console_put_char(ch);
            dir[length++] = char(ch);
        } else {
            beep();
        }
    }

    if (length == 0 || dir[length - 1] != '\\') dir[length++] = '\\';
    dir[length] = 0;
    std::memcpy(g_state.config.saved_path, dir, size_t(length) + 1);
    bios::set_cursor(0, 0);
    bios::set_text_attribute(0x07);
    return result;
}

// Draws the dialog of `code` and takes its answer (step 3 of a message).
uint16_t run_code(uint16_t code) {
    const unsigned drive = uint8_t(g_state.error_drive);
    switch (code) {
    case MSG_WRITE_PROTECTED:
        return run_dialog(WRITE_PROTECTED, drive);
    case MSG_BAD_DRIVE_NAME:
        return run_dialog(BAD_DRIVE_NAME, drive);
    case MSG_NOT_READY:
        return run_dialog(NOT_READY, drive);
    case MSG_CRC_ERROR:
        return run_dialog(CRC_ERROR, drive);
    case MSG_SEEK_ERROR:
        return run_dialog(SEEK_ERROR, drive);
    case MSG_BAD_MEDIA:
        return run_dialog(BAD_MEDIA, drive);
    case MSG_SECTOR_NOT_FOUND:
        return run_dialog(SECTOR_NOT_FOUND, drive);
    case MSG_WRITE_FAULT:
        return run_dialog(WRITE_FAULT, drive);
    case MSG_READ_FAULT:
        return run_dialog(READ_FAULT, drive);
    case MSG_VOLUME_PROMPT:
        if (g_state.target_drive == '-') return path_prompt();
        return run_dialog(VOLUME_PROMPT_FLOPPY, uint16_t(g_state.volume_number),
                          uint8_t(g_state.target_drive));
    case MSG_ARCHIVE_DAMAGED:
        return run_dialog(ARCHIVE_DAMAGED);
    case MSG_CONFIRM_ABORT:
        if (run_dialog(CONFIRM_ABORT) == 2) end_program();
        return 1;
    case MSG_ARCHIVE_OK:
        return run_dialog(ARCHIVE_OK);
    case MSG_BAD_METHOD:
        return run_dialog(BAD_METHOD);
    case MSG_NO_SPACE:
        return run_dialog(NO_SPACE, drive);
    case MSG_ARCHIVE_NOT_FOUND:
        return run_dialog(ARCHIVE_NOT_FOUND);
    case MSG_PATH_NOT_FOUND:
        return run_dialog(PATH_NOT_FOUND);
    case MSG_NO_DATA:
        return run_dialog(NO_DATA);
    case MSG_RESTORE_NO_SPACE:
        return run_dialog(RESTORE_NO_SPACE);
    case MSG_SOURCE_SKIPPED:
        return run_file_dialog(SOURCE_SKIPPED);
    case MSG_RESTORE_SKIPPED:
        return run_file_dialog(RESTORE_SKIPPED);
    case MSG_FILE_TOO_LARGE:
        return run_file_dialog(FILE_TOO_LARGE);
    case MSG_SOURCE_CHANGED:
        return run_file_dialog(SOURCE_CHANGED);
    case MSG_SOURCE_GREW:
        return run_file_dialog(SOURCE_GREW);
    default:
        return run_dialog(HARDWARE_ERROR); // MSG_HARDWARE_ERROR and every unknown code
    }
}

} // namespace

uint16_t message_dialog(uint16_t code) {
    // Without an other-disk target there is no path to be wrong about: the
    // caller simply asks for the volume again.
    if ((code == MSG_ARCHIVE_NOT_FOUND || code == MSG_PATH_NOT_FOUND) &&
        g_state.target_drive != '-')
        return 0;

    save_band(BAND_LEFT, BAND_TOP, BAND_RIGHT, BAND_BOTTOM);
    uint16_t result = run_code(code);
    restore_band(BAND_LEFT, BAND_TOP, BAND_RIGHT, BAND_BOTTOM);
    if (result == RESULT_ESC) {
        save_band(BAND_LEFT, BAND_TOP, BAND_RIGHT, BAND_BOTTOM);
        run_code(MSG_CONFIRM_ABORT);
        restore_band(BAND_LEFT, BAND_TOP, BAND_RIGHT, BAND_BOTTOM);
        return 1;
    }
    return result;
}
