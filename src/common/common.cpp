/*
 * Holds the shared program state and the pointer to the installed frontend, which is not owned
 * here; device failures reach that frontend through a plain function.
 */
#include "common/common.h"

#include <cstring>
#include <stdexcept>

ProgramState g_state;

void reset_program_state() {
    // Works only while ProgramState stays trivially copyable; stream pointers are dropped, not
    // closed.
    std::memset(&g_state, 0, sizeof g_state);
    g_state.operation_code = 'A';
    g_state.target_drive = 'A';
    g_state.error_drive = 'A';
    g_state.progress_meter.countdown = PROGRESS_INTERVAL;
}

uint16_t is_verify() {
    return g_state.operation_code == 'W' ? 1 : 0;
}

namespace {

Frontend* installed = nullptr;

uint16_t critical_trampoline(uint16_t dos_error, uint16_t device_word) {
    return frontend().critical_error(dos_error, device_word);
}

} // namespace

void set_frontend(Frontend* f) {
    installed = f;
}

Frontend& frontend() {
    if (!installed) throw std::logic_error("no frontend is installed");
    return *installed;
}

void install_critical_handler() {
    dos::set_critical_handler(critical_trampoline);
}
