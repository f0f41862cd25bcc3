// dorpak-cli's entry: the choice of command.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/common.h"
#include "platform/cli_host.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

// Takes the command from the first argument and hands it the rest; what it returns becomes the
// exit status. Help and version answer before any program state is reset, and a missing or unknown
// command gives the usage on stderr and CLI_USAGE.
int cli_main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(cli::USAGE, stderr);
        return cli::CLI_USAGE;
    }
    std::string command = argv[1];
    // Empty when argc is 2, as both ends are then argv + 2.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "help") {
        std::fputs(cli::USAGE, stdout);
        return cli::CLI_OK;
    }
    if (command == "--version") {
        std::printf("dorpak-cli %s\n", DORPAK_VERSION);
        return cli::CLI_OK;
    }
    reset_program_state();
    bios::reset_bios();
    if (command == "list") return cli::command_list(args);
    if (command == "verify") return cli::command_verify(args);
    if (command == "extract") return cli::command_extract(args);
    if (command == "create") return cli::command_create(args);
    if (command == "salvage") return cli::command_salvage(args);
    std::fprintf(stderr, "dorpak-cli: unknown command '%s'\n\n%s", command.c_str(), cli::USAGE);
    return cli::CLI_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    int status;
    try {
        status = cli_main(argc, argv);
    } catch (const platform::ProgramTermination& end) {
        // Thrown from any depth of a command, this ends up as a plain status, so the cleanup below
        // runs as it does after a normal return.
        status = end.exit_code;
    }
    // Volumes copied out of images, staged volumes, unfinished images.
    cli::finish_sources();
    platform::remove_work_directories();
    std::fflush(stdout);
    return status;
}
