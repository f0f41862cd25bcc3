// The interactive program: its spine (start-up, choice of operation and
// target, dispatch, and the single orderly way out) and its frontend, which
// answers the rooms below through the screen room's dialogs and fields.
//
// May touch every room: it is the top of the house.
#pragma once

#include <cstdint>

#include "common/common.h"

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

// The interactive program's frontend: messages as dialogs, progress as the
// bar with the keyboard polled for an abort, the progress screen's fields,
// restored files at their recorded paths, the driver's commands through
// the command interpreter, disk errors through the critical-error dialog,
// the end through quit_program. program_main installs it; tests derive
// from it to change single answers.
class InteractiveFrontend : public Frontend {
  public:
    uint16_t message(uint16_t code) override;
    void progress(const ProgressMeter& meter) override;
    void progress_finished() override;
    void show_file_name(const char* name) override;
    void show_volume_number() override;
    void show_volume_path() override;
    void source_opened(const char* source_path) override;
    dos::Stream* open_restore_output() override;
    void record_done(bool written) override;
    int run_command(const char* command_line) override;
    uint16_t critical_error(uint16_t dos_error, uint16_t device_word) override;
    [[noreturn]] void quit() override;
};
// The one the program installs.
InteractiveFrontend& interactive_frontend();
