// Runs build/dorpak-cli as a script would, for the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace cli_tests {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// NAME=value assignments laid over the environment of a run.
using Env = std::vector<std::string>;

// `env` with `more` added after it.
inline Env with(Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Runs build/dorpak-cli with `args` and `env`, under the command `before`
// when one is given (a fault injector).
inline Result cli(const std::vector<std::string>& args, const Env& env = {},
                  const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back(std::string(DORPAK_BINARY_DIR) + "/dorpak-cli");
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::RunResult r = testing_support::run_process(argv, env);
    EXPECT_TRUE(r.started && !r.timed_out) << "dorpak-cli did not run to its end";
    return {r.status(), r.output, r.errors};
}

} // namespace cli_tests
