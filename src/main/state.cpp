/*
 * Defines the shared program state and its reset to start values.
 */
#include "main/state.h"

#include <cstring>

ProgramState g_state;

void reset_program_state() {
    // Wipes every field, so the start values that are not zero must follow it.
    std::memset(&g_state, 0, sizeof g_state);
    g_state.operation_code = 'A';
    g_state.target_drive = 'A';
    g_state.error_drive = 'A';
    g_state.menu_state.current_item = 255;
    g_state.menu_state.operation_item = 0;
    g_state.menu_state.target_item = 3;
    g_state.menu_state.screen = SCREEN_TITLE;
    g_state.progress_meter.bar_position = BAR_START_POSITION;
    g_state.progress_meter.countdown = PROGRESS_INTERVAL;
}
