/*
 * Runs the tmux client as a child process for every action and turns what it captures into cells.
 * Commands of a session go through TmuxSession::tmux, which adds the session's socket and passes
 * them to run with the environment that the constructor built. A screen is read by capture-pane
 * and then parse_pane, which walks the bytes once with a pen that apply_sgr changes. tmux returns
 * before the program has reacted to a key or a new size, so callers poll for the result. Sending
 * keys shares the time of the last Esc with pause_after_escape, which keeps Esc and the next key
 * apart.
 */
#include "e2e/tmux_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

// Together with the process id this makes the socket name of each session differ, so sessions of
// one test process, or of several running side by side, do not meet on one server.
std::atomic<int> session_counter{0};

// Runs `program` with `arguments` and `environment`; standard output is
// collected into `output` (when given), standard error dropped. Without
// `output` nothing is piped: a tmux server that the command starts keeps
// its descriptors, and a pipe would then never reach its end.
int run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        std::string* output) {
    int pipe_fds[2] = {-1, -1};
    if (output && pipe(pipe_fds) != 0) return -1;
    // Both arrays are built before the fork, so that the child allocates nothing between fork and
    // exec, where a lock held by another thread would never be released. They borrow the caller's
    // strings, which outlive the call; exec does not write to them, hence the const_cast. Each
    // ends with the null pointer that exec needs.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        if (output) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        return -1;
    }
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int out_fd = output ? pipe_fds[1] : null_fd;
        // The child leaves by _exit on failure: returning would run a second copy of the tests,
        // and exit would flush stdio buffers copied from the parent.
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(126);
        if (output) close(pipe_fds[0]);
        // Returns only on failure. The program is looked up in the PATH of this process, not in
        // the one inside envp.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (output) {
        // The parent's copy of the write end has to be closed before reading: while it is open,
        // read never reports the end and the loop would hang.
        close(pipe_fds[1]);
        char buffer[4096];
        for (;;) {
            ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output->append(buffer, size_t(n));
        }
        close(pipe_fds[0]);
    }
    // Waiting comes after the pipe is drained. The other way round, a child with more output than
    // the pipe holds would block on its write while the parent blocks here.
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Death by a signal gives -1, like a failed pipe, fork or wait, so it cannot be mistaken for
    // an exit code, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Built from nothing instead of copied from the caller, so that variables such as TMUX or the
// user's locale do not change what the session shows.
std::vector<std::string> base_environment() {
    std::vector<std::string> environment;
    const char* path = std::getenv("PATH");
    environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    const char* home = std::getenv("HOME");
    if (home) environment.push_back(std::string("HOME=") + home);
    const char* tmp = std::getenv("TMPDIR");
    if (tmp) environment.push_back(std::string("TMPDIR=") + tmp);
    environment.push_back("TERM=xterm-256color");
    environment.push_back("LC_ALL=C.UTF-8");
    return environment;
}

// Sets the SGR parameters of one "ESC [ ... m" sequence on `cell`.
void apply_sgr(const std::string& parameters, PaneCell& cell) {
    // Parameters are split at both separators and an empty one counts as 0: "1;31" gives 1 and 31,
    // bold and foreground 1, while "ESC [ m" gives a single 0 and resets the cell.
    std::vector<int> values;
    size_t start = 0;
    for (;;) {
        size_t end = parameters.find_first_of(";:", start);
        std::string part = parameters.substr(start, end - start);
        values.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        int v = values[i];
        if (v == 0) {
            cell = PaneCell{};
        } else if (v == 1) {
            cell.bold = true;
        } else if (v == 22) {
            cell.bold = false;
        } else if (v == 7) {
            cell.reverse = true;
        } else if (v == 27) {
            cell.reverse = false;
        } else if (v >= 30 && v <= 37) {
            cell.foreground = v - 30;
        } else if (v == 39) {
            cell.foreground = -1;
        } else if (v >= 40 && v <= 47) {
            cell.background = v - 40;
        } else if (v == 49) {
            cell.background = -1;
        } else if (v >= 90 && v <= 97) {
            cell.foreground = v - 90 + 8;
        } else if (v >= 100 && v <= 107) {
            cell.background = v - 100 + 8;
        } else if ((v == 38 || v == 48) && i + 1 < values.size()) {
            int& target = v == 38 ? cell.foreground : cell.background;
            if (values[i + 1] == 5 && i + 2 < values.size()) {
                // In "38;5;208" the target becomes 208 and i moves to the last of the three
                // values, so that 5 and 208 are not read as codes of their own.
                target = values[i + 2];
                i += 2;
            } else if (values[i + 1] == 2) {
                i += 4; // direct colour: not used by the program
            }
        }
    }
}

} // namespace

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool tmux_available() {
    // A tmux that is not found makes the child exit with 127, which counts as unavailable like any
    // other failure.
    return run({"tmux", "-V"}, base_environment(), nullptr) == 0;
}

std::string dorpak_binary() {
    return std::string(DORPAK_BINARY_DIR) + "/dorpak";
}

std::string PaneScreen::text(int column, int row, int count) const {
    std::string out;
    // Stops at the right edge: cells lie row by row, so going on would read the start of the next
    // row.
    for (int i = 0; i < count && column + i < columns; ++i)
        out += at(column + i, row).glyph;
    return out;
}

std::string PaneScreen::dump() const {
    std::string out;
    for (int r = 0; r < rows; ++r)
        out += row_text(r) + "\n";
    return out;
}

PaneScreen parse_pane(const std::string& captured, int columns, int rows) {
    PaneScreen screen;
    screen.columns = columns;
    screen.rows = rows;
    // Cells that the capture does not reach stay default blanks, so short or absent lines read as
    // spaces.
    screen.cells.assign(size_t(columns * rows), PaneCell{});
    PaneCell pen;
    int row = 0;
    int column = 0;
    for (size_t i = 0; i < captured.size() && row < rows;) {
        unsigned char byte = static_cast<unsigned char>(captured[i]);
        if (byte == '\n') {
            ++row;
            column = 0;
            ++i;
            continue;
        }
        if (byte == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
            size_t end = i + 2;
            // The sequence ends at its first byte from 0x40 to 0x7E. For "ESC [ 1;31m" that is the
            // m, and apply_sgr gets "1;31"; sequences with another final byte are dropped. An
            // unfinished one moves i past the end, which ends the loop.
            while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7E))
                ++end;
            if (end < captured.size() && captured[end] == 'm')
                apply_sgr(captured.substr(i + 2, end - i - 2), pen);
            i = end + 1;
            continue;
        }
        if (byte == 0x1B) { // other escapes (character sets): skip two bytes
            i += 2;
            continue;
        }
        // The lead byte tells the length of a UTF-8 character: 0xE2 gives 3. Each character takes
        // one cell, and those past the right edge are counted but not stored.
        size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (column < columns) {
            PaneCell cell = pen;
            cell.glyph = captured.substr(i, length);
            screen.cells[size_t(row * columns + column)] = cell;
        }
        ++column;
        i += length;
    }
    return screen;
}

TmuxSession::TmuxSession(const std::string& directory, const std::string& script, int columns,
                         int rows, const std::vector<std::string>& environment)
    : columns_(columns), rows_(rows) {
    socket_ = "dorpak-e2e-" + std::to_string(getpid()) + "-" + std::to_string(session_counter++);
    environment_ = base_environment();
    for (const std::string& e : environment)
        environment_.push_back(e);
    // Success means only that tmux made the session, not that the script has drawn anything yet.
    // tmux passes the last argument to a shell, so `script` must be a path that needs no quoting.
    started_ = tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(columns), "-y",
                     std::to_string(rows), "-c", directory, "/bin/sh " + script},
                    nullptr) == 0;
}

TmuxSession::~TmuxSession() {
    tmux({"kill-server"}, nullptr);
    // The server leaves its socket file behind (the clean environment has
    // no TMUX_TMPDIR, so it lies in /tmp/tmux-<uid>). A file that cannot be
    // removed harms no later session: the result is not needed.
    std::string socket_file = "/tmp/tmux-" + std::to_string(getuid()) + "/" + socket_;
    (void)unlink(socket_file.c_str());
}

int TmuxSession::tmux(const std::vector<std::string>& arguments, std::string* output) {
    // An empty configuration file keeps the user's own tmux settings out. These options have to
    // stand before the tmux command.
    std::vector<std::string> command = {"tmux", "-L", socket_, "-f", "/dev/null"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, environment_, output);
}

std::string TmuxSession::text() {
    std::string out;
    tmux({"capture-pane", "-p", "-t", "main"}, &out);
    return out;
}

PaneScreen TmuxSession::screen() {
    std::string out;
    tmux({"capture-pane", "-p", "-e", "-t", "main"}, &out);
    return parse_pane(out, columns_, rows_);
}

bool TmuxSession::wait_for_text(const std::string& wanted, int timeout_ms) {
    // The limit is checked after the text, so even a timeout of 0 looks once. Only the sleeps are
    // counted, so the real wait is longer by the time the tmux calls take.
    for (int waited = 0;; waited += 50) {
        if (text().find(wanted) != std::string::npos) return true;
        if (waited >= timeout_ms) return false;
        sleep_ms(50);
    }
}

namespace {

// Keys that send a printable character.
bool printable_key(const std::string& key) {
    return key == "Space" || (key.size() == 1 && key[0] > 0x20 && key[0] < 0x7F);
}

} // namespace

// An Esc followed within the program's Esc timeout (25 ms) by a printable
// character is read as Alt and that key, as from a terminal's Alt key, and
// only the time between the two tells them apart. So a printable key that
// follows an Esc waits until 60 ms have passed since it; every other key
// goes at once (Esc and then Enter, an arrow or another Esc are never
// taken for Alt).
void TmuxSession::pause_after_escape() {
    if (!escape_sent_) return;
    auto since = std::chrono::steady_clock::now() - last_escape_;
    auto left = std::chrono::milliseconds(60) - since;
    if (left > std::chrono::milliseconds(0)) std::this_thread::sleep_for(left);
    escape_sent_ = false;
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (printable_key(key)) pause_after_escape();
        tmux({"send-keys", "-t", "main", key}, nullptr);
        if (key == "Escape") {
            escape_sent_ = true;
            // Taken after tmux has returned, so the 60 ms never start before the key was sent.
            last_escape_ = std::chrono::steady_clock::now();
        } else {
            escape_sent_ = false;
        }
    }
}

void TmuxSession::send_text(const std::string& text) {
    pause_after_escape();
    tmux({"send-keys", "-t", "main", "-l", text}, nullptr);
}

void TmuxSession::resize(int columns, int rows) {
    // screen() parses with these values, so they have to follow the window's size.
    columns_ = columns;
    rows_ = rows;
    tmux({"resize-window", "-t", "main", "-x", std::to_string(columns), "-y", std::to_string(rows)},
         nullptr);
}

std::string TmuxSession::cursor() {
    std::string out;
    tmux({"display-message", "-p", "-t", "main", "#{cursor_x},#{cursor_y},#{cursor_flag}"}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
    for (int waited = 0;; waited += 50) {
        struct stat info;
        // An empty file does not count, as a file exists before its first bytes are written. A
        // file that passes may still be growing.
        if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return true;
        if (waited >= timeout_ms) return false;
        sleep_ms(50);
    }
}

} // namespace e2e
