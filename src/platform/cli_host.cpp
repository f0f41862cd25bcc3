/*
 * Wraps POSIX calls for the command-line program: directory creation, path normalisation, file
 * system syncs, clean-up on signals and a clock. Most functions stand alone and report failure as
 * false. The background sync is the exception: its constructor starts one thread that shares a
 * State with the owner, stop asks that thread to end, and the destructor waits for it before
 * freeing anything. The signal handler relies on a prefix stored before it is installed.
 */
#include "platform/cli_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos.h"
#include "platform/engine.h"

namespace platform {

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool host_directory_exists(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_host_directories(const char* path) {
    std::string p(path);
    if (p.empty()) {
        errno = ENOENT;
        return false;
    }
    // Starts at 1 so that a leading slash does not yield an empty prefix: "/a/b" tries "/a", then
    // "/a/b". A doubled or trailing slash only repeats a directory, which EEXIST lets pass.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string prefix = p.substr(0, i);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST also comes when a plain file has the name, so the final path is checked to be a
    // directory.
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Works on the text alone: in "/home/u", the path "../x/./y" becomes "/home/x/y". Symbolic links
// are not resolved, so ".." after a link drops the link's name. An empty path gives the current
// directory. False when the result and its NUL do not fit in `size`; nothing is written then.
bool absolute_host_path(const char* path, char* out, size_t size) {
    std::string result;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        result = cwd;
    }
    // Normalise "." and ".." and repeated slashes lexically.
    std::string joined = result + "/" + path;
    std::string normal;
    size_t i = 0;
    while (i < joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        if (part == "..") {
            // Drops the last component; at the root there is none, so ".." stays there.
            size_t cut = normal.rfind('/');
            normal.resize(cut == std::string::npos ? 0 : cut);
        } else if (!part.empty() && part != ".") {
            normal += "/" + part;
        }
        i = j + 1;
    }
    if (normal.empty()) normal.assign(1, '/');
    if (normal.size() + 1 > size) return false;
    std::memcpy(out, normal.c_str(), normal.size() + 1);
    return true;
}

bool sync_file_system(const char* path) {
    // O_DIRECTORY makes the open fail unless `path` is a directory.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

struct BackgroundSync::State {
    int fd = -1;
    unsigned interval_ms = 0;
    engine::Mutex lock;
    engine::Condition wake;
    bool stopping GUARDED_BY(lock) = false;

    // Syncs every interval until stopped; woken early only to stop (a
    // spurious wake-up just syncs sooner).
    static void body(void* self, int) {
        State& st = *static_cast<State*>(self);
        engine::Hold hold(st.lock);
        for (;;) {
            // `stopping` is tested under the lock before each wait, so a stop made before the
            // thread first waits, or during a sync, is not missed.
            if (!st.stopping) st.wake.wait_ms(hold, st.interval_ms);
            if (st.stopping) return;
            // Released during the sync, which can take long, so that stop() need not wait for it.
            hold.unlock();
            (void)::syncfs(st.fd); // a help only; the final sync is checked
            hold.lock();
        }
    }
    static void halt(void* self) {
        State& st = *static_cast<State*>(self);
        engine::Hold hold(st.lock);
        st.stopping = true;
        st.wake.notify_all();
    }
    // Its one thread; none started means no help, and the final sync does
    // it all.
    engine::Crew crew{body, halt, this};
};

BackgroundSync::BackgroundSync(const char* path, unsigned interval_ms) : state_(new State) {
    state_->fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state_->interval_ms = interval_ms;
    if (state_->fd >= 0) state_->crew.start(1);
}

void BackgroundSync::stop() {
    State::halt(state_);
}

BackgroundSync::~BackgroundSync() {
    // The thread must be finished before the descriptor is closed and the State deleted, since
    // body uses both.
    state_->crew.finish();
    if (state_->fd >= 0) ::close(state_->fd);
    delete state_;
}

namespace {

// Only the pointer is kept, so the caller's text must remain valid as long as a signal may arrive.
const char* g_signal_prefix = "";

void on_ending_signal(int signal_number) {
    dos::remove_outputs_on_signal(STDERR_FILENO, g_signal_prefix);
    // The handler was reset on entry: the signal, delivered again once this
    // returns, ends the program as it would have.
    raise(signal_number);
}

} // namespace

void remove_outputs_on_fatal_signals(const char* prefix) {
    g_signal_prefix = prefix ? prefix : "";
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        (void)sigaction(signal_number, &action, nullptr); // fails only for a bad number
}

// The starting point is arbitrary, so only differences mean anything. Nanoseconds are cut, not
// rounded: 2 s and 345678901 ns give 2345.
uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

} // namespace platform
