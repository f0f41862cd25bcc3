// How the program ends. Every end of a run (an orderly end through
// quit_program, an abort chosen in the critical-error dialog) throws
// ProgramTermination, which the entry point catches to restore the
// terminal and exit with its code; tests catch it to look at the result.
#pragma once

namespace platform {

constexpr int EXIT_ORDERLY = 0;
// "< Przerwij >" in the critical-error dialog: not a success.
constexpr int EXIT_CRITICAL_ABORT = 3;

struct ProgramTermination {
    int exit_code;
};

[[noreturn]] void terminate_program(int exit_code);

// Whether the run's environment has the variable `name` (the reports a run
// may be asked for, such as DORPAK_ARCHIVE_WAITS).
bool environment_has(const char* name);

} // namespace platform
