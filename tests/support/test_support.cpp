/*
 * Runs the program under test inside the test's own process or as a child process, and reads back
 * what it left on the screen and on the host's disk. An in-process test calls fresh_program first,
 * scripts keys on the console it returns, calls run_program, then reads the cells through the
 * screen helpers. That path shares global state: the console pointer kept here, the one test
 * frontend and the video memory. run_process instead works through fork, two pipes and a deadline.
 * The directory and file size guards undo their effect on the host when they go out of scope.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "main/program.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dorpak-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and directories must not keep the tree alive.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the increment, because the increment is what opens a directory
        // to walk into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

// What was in force before the limit, kept so that the destructor can put it back.
struct FileSizeLimit::Saved {
    struct rlimit limit;
    struct sigaction action;
};

FileSizeLimit::FileSizeLimit(uint64_t bytes) : saved_(new Saved) {
    if (getrlimit(RLIMIT_FSIZE, &saved_->limit) != 0)
        throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
    // The signal is ignored before the limit drops: its default action would end the process at
    // the first write past the limit, before EFBIG could be seen.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, &saved_->action) != 0)
        throw std::runtime_error("sigaction(SIGXFSZ) failed");
    struct rlimit small = saved_->limit;
    // Only the soft limit moves. The hard limit stays, so an unprivileged process may raise the
    // soft one again afterwards.
    small.rlim_cur = rlim_t(bytes);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
        (void)sigaction(SIGXFSZ, &saved_->action, nullptr); // as it was
        throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
    }
}

FileSizeLimit::~FileSizeLimit() {
    // A test that cannot put them back leaves the rest of its process
    // limited: that is reported, not passed over.
    if (setrlimit(RLIMIT_FSIZE, &saved_->limit) != 0 ||
        sigaction(SIGXFSZ, &saved_->action, nullptr) != 0) {
        std::fprintf(stderr, "cannot lift the file size limit\n");
        std::abort();
    }
    delete saved_;
}

namespace {
// The console of the latest fresh_program call, owned here; null until the first call.
bios::MemoryConsole* current = nullptr;
}

TestFrontend& test_frontend() {
    static TestFrontend frontend;
    return frontend;
}

// The console returned lives until the next call, which deletes it, so a test must not keep the
// reference across two calls.
bios::MemoryConsole& fresh_program() {
    dos::reset_platform();
    bios::reset_bios();
    reset_program_state();
    reset_screen_state();
    test_frontend() = TestFrontend();
    set_frontend(&test_frontend());
    delete current;
    current = new bios::MemoryConsole;
    bios::set_console(current);
    return *current;
}

int run_program(const std::vector<std::string>& arguments) {
    // The program takes mutable char pointers, so it gets copies and the caller's strings stay
    // untouched.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
        program_main(int(copies.size()), argv.data());
    } catch (const platform::ProgramTermination& end) {
        return end.exit_code;
    }
}

namespace {

// This process's environment with `overrides` (NAME=value) laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so an override of PATHEXT leaves PATH alone: "PATHE"
        // is not "PATH=".
        for (const std::string& o : overrides)
            replaced = replaced || o.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

} // namespace

// `started` stays false when argv is empty or when a pipe or the fork fails. A program that cannot
// be executed still counts as started and exits with 127; a failed setup in the child gives 126.
RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::string& directory,
                      int timeout_ms) {
    RunResult result;
    if (argv.empty()) return result;
    // Everything the child needs is made before fork: between fork and
    // exec it only calls what is safe in a copy of a threaded process.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = environment_with(environment);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's spare pipe ends at exec, while the copies dup2 makes on 1
    // and 2 lack the flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    pid_t child = fork();
    if (child < 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return result;
    }
    if (child == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        // The directory is already changed here, so a relative argv[0] with a slash in it is
        // resolved from `directory`.
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists before the kill below, whichever process
    // runs first.
    setpgid(child, child);
    result.started = true;
    // While the parent held a write end, read would never report the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto started = std::chrono::steady_clock::now();
    // Both pipes are drained in one loop, so the child cannot stall on one full pipe while the
    // parent waits on the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
        if (elapsed >= timeout_ms) {
            result.timed_out = true;
            // The negative number addresses the whole group, so the child's own children die too.
            kill(-child, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, int(timeout_ms - elapsed));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.output : result.errors).append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, and the closing loop below does too.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    // A child killed at the deadline has signal 9 and exit_code still -1, so status() gives 128 +
    // 9 = 137.
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // An empty file sets the fail bit on `out`, but str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& contents) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), std::streamsize(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Follows links, so a dangling link counts as absent here, while state_of reports the link itself.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
    fs::create_directories(path);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

PathState state_of(const std::string& path) {
    PathState f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.inode = st.st_ino;
    f.links = st.st_nlink;
    f.mtime = st.st_mtime;
    f.mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) {
        f.kind = "link";
        f.contents = fs::read_symlink(path).string();
    } else if (S_ISFIFO(st.st_mode)) {
        // A fifo's contents are not read: opening one waits for a writer.
        f.kind = "fifo";
    } else if (S_ISDIR(st.st_mode)) {
        f.kind = "dir";
    } else {
        f.kind = "file";
        f.contents = read_file(path);
    }
    return f;
}

// The low byte of a cell is its character. A count that passes the end of the row runs on into the
// next one.
std::string screen_text(int column, int row, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        int index = row * bios::SCREEN_COLUMNS + column + i;
        s.push_back(char(bios::video_memory[index] & 0xFF));
    }
    return s;
}

// The high byte is the attribute: a cell of 0x1F41 gives 0x1F here and 0x41 from screen_char.
uint8_t screen_attr(int column, int row) {
    return uint8_t(bios::video_memory[row * bios::SCREEN_COLUMNS + column] >> 8);
}

uint8_t screen_char(int column, int row) {
    return uint8_t(bios::video_memory[row * bios::SCREEN_COLUMNS + column] & 0xFF);
}

std::string screen_dump() {
    std::string s;
    for (int row = 0; row < bios::SCREEN_ROWS; ++row) {
        s += screen_text(0, row, bios::SCREEN_COLUMNS);
        s += '\n';
    }
    return s;
}

} // namespace testing_support
