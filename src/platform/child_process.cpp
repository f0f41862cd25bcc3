// Child processes from an argument vector: posix_spawn with pipes for the
// output and error, read until both end, then the child's status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host_process.h"

extern char** environ;

namespace platform {

namespace {

// Marks the end as closed by setting it to -1, so the failure paths of run_child can pass all four
// ends, opened or not, and the unopened ones are skipped.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd); // a pipe end: nothing of ours is lost
    fd = -1;
}

// The program's environment with `extra` in place of variables of the
// same names.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is compared together with the name, so an extra "PATHS=x" does not displace an
        // inherited "PATH=/bin". An extra without "=" displaces nothing but is still appended
        // below.
        for (const std::string& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers lead into `strings`,
// which must therefore outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Takes what the child writes on both pipes until both have ended.
bool drain(int out_fd, int err_fd, size_t output_limit, ChildResult* r) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buffer[16384];
    int open_pipes = 2;
    while (open_pipes > 0) {
        // Waits without a time limit on both pipes at once; reading one to its end first could
        // leave the child blocked on the other when that one is full.
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event rather than POLLIN alone, because a pipe whose writers are gone
            // may report only POLLHUP, and the read that returns 0 is what ends it here. poll
            // ignores entries whose descriptor is negative.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1; // ended (or failed: nothing more comes)
                --open_pipes;
                continue;
            }
            std::string& to = i == 0 ? r->out : r->err;
            const size_t limit = i == 0 ? output_limit : CHILD_ERROR_LIMIT;
            size_t take = size_t(got);
            // What exceeds the limit is read and dropped, so the child never stalls on a full
            // pipe. With a limit of 10000 and 16384 bytes read, 10000 are kept and later reads add
            // 0. The size never passes the limit, so the subtraction cannot wrap.
            if (to.size() + take > limit) {
                take = limit - to.size();
                if (i == 0) r->out_cut = true;
            }
            to.append(buffer, take);
        }
    }
    return true;
}

} // namespace

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, size_t output_limit) {
    ChildResult r;
    if (argv.empty()) {
        r.err = "no program given";
        return r;
    }
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe ends out of the started program; it gets only the copies
    // made by dup2 below, which do not carry the flag. If the first call fails the second is not
    // made, and its ends stay -1.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.err = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        return r;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        r.err = "cannot prepare a child process";
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        return r;
    }
    int spawned = posix_spawnattr_init(&attributes);
    if (spawned != 0) {
        posix_spawn_file_actions_destroy(&actions);
        r.err = "cannot prepare a child process";
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        return r;
    }
    // The child starts with no signal blocked and the usual actions for
    // the signals that end a program, whatever this one has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, s);
    // The chain stops at the first step that fails, and then nothing is spawned. Input comes from
    // /dev/null, so a child that reads it sees the end at once. Without the two flags the signal
    // mask and default set would be ignored.
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(environment);
    std::vector<char*> arg_pointers = pointers(args), env_pointers = pointers(env);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, so `spawned` goes to
    // strerror below; ENOMEM stands for any failed preparation.
    spawned = prepared ? posix_spawnp(&pid, args[0].c_str(), &actions, &attributes,
                                      arg_pointers.data(), env_pointers.data())
                       : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up its write ends before draining: while it held them, the pipes would
    // never report their end and drain would wait for ever.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (spawned != 0) {
        r.err = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return r;
    }
    r.started = true;
    bool drained = drain(out_pipe[0], err_pipe[0], output_limit, &r);
    // Closed before the wait, so that after a failed drain a child that is still writing gets
    // SIGPIPE or an error instead of blocking on a full pipe while waitpid waits for it.
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    int wait_status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        r.err += "cannot wait for " + argv[0] + ": " + std::strerror(errno);
        return r;
    }
    // A child ended by a signal is reported as shells do it: SIGTERM, number 15, gives 143.
    if (WIFEXITED(wait_status))
        r.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        r.status = 128 + WTERMSIG(wait_status);
    if (!drained && r.status == 0) r.status = -1; // its output was not all taken
    return r;
}

} // namespace platform
