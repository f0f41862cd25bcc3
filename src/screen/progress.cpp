// The fields of the progress screen that change while an operation runs:
// the name of the file, the volume's number and path, the bar, and the
// keyboard poll for an abort that goes with every progress step.
#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t NAME_FIELD_COLUMN = 23;
constexpr uint16_t NAME_FIELD_ROW = 8;
constexpr uint16_t NAME_FIELD_WIDTH = 12;

constexpr uint16_t NUMBER_COLUMN = 63;
constexpr uint16_t NUMBER_ROW = 8;
constexpr uint16_t PATH_ROW = 24;
constexpr uint16_t PATH_FIELD_COLUMN = 13;
constexpr uint16_t PATH_FIELD_WIDTH = 67;
constexpr uint16_t SCREEN_WIDTH = 80;

// The bar is scaled to 49 cells; the 50th is drawn by fill_progress_bar.
constexpr uint64_t SCALED_CELLS = 49;

// The digits of the volume name "ARCHIWUM.Ann".
constexpr size_t VOLUME_DIGITS_AT = 10;

} // namespace

// Cut to the field, so that a long name never runs into the rest of the
// screen.
void show_file_name(const char* name) {
    char shown[NAME_FIELD_WIDTH + 1];
    size_t n = std::strlen(name);
    if (n > NAME_FIELD_WIDTH) n = NAME_FIELD_WIDTH;
    std::memcpy(shown, name, n);
    shown[n] = 0;
    fill_blank(NAME_FIELD_COLUMN, NAME_FIELD_ROW, g_state.colour_scheme.text, NAME_FIELD_WIDTH);
    put_text(NAME_FIELD_COLUMN, NAME_FIELD_ROW, g_state.colour_scheme.text, shown);
}

void show_volume_number() {
    put_text(NUMBER_COLUMN, NUMBER_ROW, g_state.colour_scheme.text,
             g_state.volume_name + VOLUME_DIGITS_AT);
}

void show_volume_path() {
    const uint16_t title = g_state.colour_scheme.title;
    fill_blank(PATH_FIELD_COLUMN, PATH_ROW, title, PATH_FIELD_WIDTH);
    const char* path = g_state.volume_path;
    size_t length = strnlen(path, sizeof g_state.volume_path - 1);
    // A path longer than the field shows its end, which names the volume.
    if (length > PATH_FIELD_WIDTH) {
        path += length - PATH_FIELD_WIDTH;
        length = PATH_FIELD_WIDTH;
    }
    put_text(uint16_t(SCREEN_WIDTH - length), PATH_ROW, title, path);
}

void draw_progress_bar(const ProgressMeter& meter) {
    ProgressBar& bar = g_screen.bar;
    if (meter.total == 0) return;
    uint64_t due = uint64_t(meter.processed) * SCALED_CELLS / meter.total;
    while (bar.cells_drawn < due && bar.position < BAR_END_POSITION) {
        bar.position = uint16_t(bar.position + 2);
        put_cell(g_state.video_segment, bar.position, g_state.bar_cell);
        ++bar.cells_drawn;
    }
}

void fill_progress_bar() {
    ProgressBar& bar = g_screen.bar;
    while (bar.position < BAR_END_POSITION) {
        bar.position = uint16_t(bar.position + 2);
        put_cell(g_state.video_segment, bar.position, g_state.bar_cell);
    }
}

// The Ctrl+Break word is left in the buffer, where the dialog's own key
// reading meets it first.
void poll_abort_key() {
    bios::Console& console = bios::console();
    uint16_t key;
    if (!console.peek_key(&key)) return;
    if (key == keys::CTRL_BREAK)
        key = keys::CTRL_C;
    else
        key = console.wait_key();
    if (key == keys::CTRL_C || key == keys::ESC) show_message(MSG_CONFIRM_ABORT);
}
