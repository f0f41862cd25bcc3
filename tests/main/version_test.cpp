// Both programs answer --version with their name and the project's
// version, on standard output, without a terminal and without drives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct Answer {
    int status = -1;
    std::string out;
};

// Runs `program --version` with standard input from /dev/null and an
// empty environment; standard error is dropped.
Answer ask_version(const std::string& program) {
    Answer answer;
    int out[2];
    if (pipe(out) != 0) return answer;
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(126);
        close(out[0]);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"),
                        nullptr};
        char* envp[] = {nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(out[1]);
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        answer.out.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        answer.status = WEXITSTATUS(status);
    return answer;
}

TEST(Version, BothProgramsAnswerWithTheProjectVersion) {
    for (const char* name : {"dorpak", "dorpak-cli"}) {
        SCOPED_TRACE(name);
        Answer answer = ask_version(std::string(DORPAK_BINARY_DIR) + "/" + name);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.out, std::string(name) + " " + DORPAK_VERSION + "\n");
    }
}

} // namespace
