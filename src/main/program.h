// The program's spine: start-up, choice of operation and target, dispatch,
// and the single orderly way out.
#pragma once

#include <cstdint>

// Runs one whole program run. Never returns normally: every end throws
// platform::ProgramTermination (see platform/process.h).
[[noreturn]] void program_main(int argument_count, char** arguments);

// Saves dorpak.cfg, unloads a letter driver this run loaded, flushes every
// stream, clears the screen and ends the run with exit code 0.
[[noreturn]] void quit_program();

// Makes the directory of the program file `program_path` (a DOS path such
// as C:\FK\PROG.EXE) the current one: selects its drive and changes to the
// path cut at its last backslash. Failures are ignored; a path without a
// backslash changes nothing.
void enter_program_directory(const char* program_path);

// 1 when the operation is a verify ('W').
uint16_t is_verify();
