// The interactive program's frontend: every request of the rooms below is
// answered through the screen room (dialogs, the progress screen's fields
// and bar, the keyboard poll) and the platform.
#include "main/program.h"
#include "operations/operations.h"
#include "platform/dos.h"
#include "screen/screen.h"

uint16_t InteractiveFrontend::message(uint16_t code) {
    return message_dialog(code);
}

void InteractiveFrontend::progress(const ProgressMeter& meter) {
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

void InteractiveFrontend::source_opened(const char*) {}

dos::Stream* InteractiveFrontend::open_restore_output() {
    return open_recorded_path();
}

void InteractiveFrontend::record_done(bool) {}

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
