// Facts about the running program that only the host can tell, and other
// programs run as child processes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The absolute host path of the running executable, with every symbolic
// link resolved. False when it cannot be found or does not fit in `size`.
bool executable_path(char* path, size_t size);

// ---------------------------------------------------------------- child processes

// What a child process did.
struct ChildResult {
    bool started = false; // false: it could not be run (why in `err`)
    int status = -1;      // its exit status, or 128 + the signal that ended it
    std::string out;      // its standard output, at most the limit asked for
    bool out_cut = false; // it wrote more than that
    std::string err;      // its standard error, at most CHILD_ERROR_LIMIT bytes
};
constexpr size_t CHILD_ERROR_LIMIT = 4096;

// Runs the program argv[0] (looked up in PATH) with the arguments
// argv[1..] as a child process, never through a shell, and waits for it to
// end. Its standard input is /dev/null; its standard output and error are
// captured. `environment` ("NAME=value") is added to the program's own,
// replacing variables of the same names. Several threads may run children
// at once.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, size_t output_limit);

} // namespace platform
