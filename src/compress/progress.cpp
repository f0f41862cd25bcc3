// The progress bar of the progress screen (row 12, columns 15 to 64) and
// the keyboard poll for an abort, both run once per progress step.
#include <cstdint>

#include "compress/compress.h"
#include "main/state.h"
#include "platform/console.h"
#include "screen/screen.h"

namespace {

// The bar is scaled to 49 cells; the 50th is drawn by finish_progress_bar.
constexpr uint64_t SCALED_CELLS = 49;

} // namespace

// Draws the cells due for `processed`: processed * 49 / total, exactly. A
// total of 0 (only a damaged volume header can give it) draws nothing; the
// bar is then filled by finish_progress_bar alone.
void advance_progress() {
    if (g_state.progress_hook) g_state.progress_hook();
    ProgressMeter& meter = g_state.progress_meter;
    if (meter.total == 0) return;
    uint64_t due = uint64_t(meter.processed) * SCALED_CELLS / meter.total;
    while (meter.cells_drawn < due && meter.bar_position < BAR_END_POSITION) {
        meter.bar_position = uint16_t(meter.bar_position + 2);
        put_cell(g_state.video_segment, meter.bar_position, g_state.bar_cell);
        ++meter.cells_drawn;
    }
}

void finish_progress_bar() {
    ProgressMeter& meter = g_state.progress_meter;
    while (meter.bar_position < BAR_END_POSITION) {
        meter.bar_position = uint16_t(meter.bar_position + 2);
        put_cell(g_state.video_segment, meter.bar_position, g_state.bar_cell);
    }
}

// Takes at most one key. The Ctrl+Break word is left in the buffer, where
// the dialog's own key reading meets it first.
void poll_abort() {
    bios::Console& console = bios::console();
    uint16_t key;
    if (!console.peek_key(&key)) return;
    if (key == keys::CTRL_BREAK)
        key = keys::CTRL_C;
    else
        key = console.wait_key();
    if (key == keys::CTRL_C || key == keys::ESC) show_message(MSG_CONFIRM_ABORT);
}
