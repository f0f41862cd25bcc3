// Child processes run from an argument vector, and the private work
// directories that go however the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/cli_host.h"
#include "platform/host_process.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(ChildProcess, TakesItsArgumentsLiterallyAndGivesBackOutputErrorsAndStatus) {
    // No shell sees the arguments: blanks, quotes and substitutions stay.
    platform::ChildResult r = platform::run_child(
        {"sh", "-c", "printf '%s|' \"$@\"; printf 'E:%s' \"$DORPAK_T\" >&2; exit 7", "sh", "a b",
         "$(echo x)", "';'", "*"},
        {"DORPAK_T=set here"}, 1024);
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "a b|$(echo x)|';'|*|");
    EXPECT_EQ(r.err, "E:set here");
    EXPECT_FALSE(r.out_cut);

    // Output past the limit is cut (and the child still ends).
    platform::ChildResult big =
        platform::run_child({"head", "-c", "300000", "/dev/zero"}, {}, 1000);
    ASSERT_TRUE(big.started);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.out.size(), 1000u);
    EXPECT_TRUE(big.out_cut);

    platform::ChildResult missing = platform::run_child({"no-such-program-dorpak"}, {}, 0);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.err.find("no-such-program-dorpak"), std::string::npos) << missing.err;
}

TEST(WorkDirectory, IsRemovedWithWhatItHoldsAtTheEndAndOnATerminatingSignal) {
    TempDir parent;
    std::string path, error;
    ASSERT_TRUE(platform::make_work_directory(parent.path().c_str(), &path, &error)) << error;
    write_file(path + "/i1/ARCHIWUM.A01", "volume");
    write_file(path + "/S/ARCHIWUM.A02", "volume");
    platform::remove_work_directories();
    EXPECT_TRUE(fs::is_empty(parent.path()));

    // A child that is ended by SIGTERM while it has files in one.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string p, e;
        if (!platform::make_work_directory(parent.path().c_str(), &p, &e)) _exit(1);
        write_file(p + "/i2/ARCHIWUM.A03", "volume");
        write_file(p + "/BLANK.IMG", "image");
        raise(SIGTERM);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::is_empty(parent.path()));
}
