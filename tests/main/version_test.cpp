// Both programs answer --version with their name and the project's
// version, on standard output, without a terminal and without drives.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(Version, BothProgramsAnswerWithTheProjectVersion) {
    for (const char* name : {"dorpak", "dorpak-cli"}) {
        SCOPED_TRACE(name);
        testing_support::RunResult answer = testing_support::run_process(
            {std::string(DORPAK_BINARY_DIR) + "/" + name, "--version"});
        EXPECT_EQ(answer.status(), 0);
        EXPECT_EQ(answer.output, std::string(name) + " " + DORPAK_VERSION + "\n");
    }
}

} // namespace
