// The interactive program's frontend: every request of the rooms below is
// answered through the screen room (dialogs, the progress screen's fields
// and bar, the keyboard poll) and the platform.
#include "main/old_seams.h"
#include "main/program.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "screen/screen.h"

uint16_t InteractiveFrontend::message(uint16_t code) {
    if (g_state.message_hook) return g_state.message_hook(code);
    return message_dialog(code);
}

void InteractiveFrontend::progress(const ProgressMeter& meter) {
    if (g_state.progress_hook) g_state.progress_hook();
    draw_progress_bar(meter);
    poll_abort_key();
}

void InteractiveFrontend::progress_finished() {
    fill_progress_bar();
}

void InteractiveFrontend::show_file_name(const char* name) {
    ::show_file_name(name);
}

void InteractiveFrontend::show_volume_number() {
    ::show_volume_number();
}

void InteractiveFrontend::show_volume_path() {
    ::show_volume_path();
}

void InteractiveFrontend::source_opened(const char* source_path) {
    old_seams::source_opened(source_path);
}

dos::Stream* InteractiveFrontend::open_restore_output() {
    dos::Stream* out = nullptr;
    if (old_seams::open_restore_output(&out)) return out;
    return open_recorded_path();
}

void InteractiveFrontend::record_done(bool written) {
    old_seams::record_done(written);
}

int InteractiveFrontend::run_command(const char* command_line) {
    return dos::run_command(command_line);
}

uint16_t InteractiveFrontend::critical_error(uint16_t dos_error, uint16_t device_word) {
    return on_critical_error(dos_error, device_word);
}

void InteractiveFrontend::quit() {
    quit_program();
}

InteractiveFrontend& interactive_frontend() {
    static InteractiveFrontend frontend;
    return frontend;
}
