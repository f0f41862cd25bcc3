// Entry point of the interactive program: finds the program's own file,
// maps the DOS drives, starts the terminal and runs one program run.
#include <cstdio>
#include <cstring>
#include <exception>

#include "main/program.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/host_process.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace {

constexpr size_t HOST_PATH_SIZE = 4096;

char executable[HOST_PATH_SIZE];
char program_dir[HOST_PATH_SIZE];
char dos_program_path[128];

// On a fatal signal whatever has been written so far reaches its file.
void flush_open_streams() {
    dos::flush_all();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("dorpak %s\n", DORPAK_VERSION);
        return 0;
    }
    if (!platform::executable_path(executable, sizeof executable)) {
        std::fprintf(stderr, "dorpak: cannot find the program's own file\n");
        return 1;
    }
    std::memcpy(program_dir, executable, sizeof program_dir);
    char* last_slash = std::strrchr(program_dir, '/');
    if (last_slash == program_dir)
        last_slash[1] = 0; // the program lies in the host's root directory
    else if (last_slash)
        *last_slash = 0;

    char error[256] = {};
    if (!dos::map_drives_from_environment(program_dir, error, sizeof error)) {
        std::fprintf(stderr, "dorpak: %s\n", error);
        return 1;
    }
    if (!dos::host_to_dos_path(executable, dos_program_path, sizeof dos_program_path)) {
        std::fprintf(
            stderr,
            "dorpak: the program file %s lies on no mapped DOS drive\n"
            "dorpak: map its directory (or one above it) with DORPAK_DRIVE_<letter>=dir,\n"
            "dorpak: or leave DORPAK_DRIVE_C unset so that C: is the program's directory\n",
            executable);
        return 1;
    }

    char why[256] = {};
    if (!terminal_available(why, sizeof why)) {
        // The reason names the program itself.
        std::fprintf(stderr, "%s\n", why[0] ? why : "dorpak: no usable terminal");
        return 2;
    }

    terminal_fatal_signal_hook = flush_open_streams;
    // Esc or Ctrl+C at the notice to enlarge the terminal ends the run as
    // "< Zaniechaj >" does.
    terminal_leave_hook = quit_program;
    bios::Console* terminal = start_terminal();
    if (!terminal) {
        std::fprintf(stderr, "dorpak: the terminal cannot be set up\n");
        return 2;
    }
    int exit_code = 1;
    try {
        bios::set_console(terminal);
        set_frontend(&interactive_frontend());
        // DOS passes the program's full path as argument 0.
        if (argc > 0) argv[0] = dos_program_path;
        program_main(argc, argv);
    } catch (const platform::ProgramTermination& end) {
        exit_code = end.exit_code;
    } catch (const std::exception& failure) {
        stop_terminal();
        std::fprintf(stderr, "dorpak: %s\n", failure.what());
        return 1;
    }
    stop_terminal();
    return exit_code;
}
