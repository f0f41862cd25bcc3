// Runs build/dorpak-cli as a script would, for the command-line tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace cli_tests {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// `s` quoted for the shell.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs build/dorpak-cli with `args` and extra environment assignments,
// under the command `before` when one is given (a fault injector).
inline Result cli(const std::vector<std::string>& args, const std::string& env = "",
                  const std::vector<std::string>& before = {}) {
    testing_support::TempDir io;
    std::string command;
    for (const std::string& word : before)
        command += quote(word) + " ";
    command += "env " + env + " " + quote(std::string(DORPAK_BINARY_DIR) + "/dorpak-cli");
    for (const std::string& a : args)
        command += " " + quote(a);
    command += " >" + quote(io / "out") + " 2>" + quote(io / "err") + " </dev/null";
    int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = testing_support::read_file(io / "out");
    r.err = testing_support::read_file(io / "err");
    return r;
}

} // namespace cli_tests
