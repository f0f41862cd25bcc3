// The terminal console on a pseudo-terminal: what the program draws
// arrives as glyphs and colours, typed bytes arrive as key words, and the
// tty is restored on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/terminal.h"

namespace {

constexpr const char* TERMINAL_TYPE = "xterm-256color";

// One end of a pseudo-terminal for the console, the other for the test;
// everything the console sends is collected.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name) slave_ = open(name, O_RDWR | O_NOCTTY);
        if (slave_ >= 0) resize(80, 25);
        reader_ = std::thread([this] { collect(); });
    }
    ~Pty() {
        stop_ = true;
        reader_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int slave() const { return slave_; }

    void resize(int columns, int rows) {
        winsize size{};
        size.ws_col = uint16_t(columns);
        size.ws_row = uint16_t(rows);
        ioctl(master_, TIOCSWINSZ, &size);
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    size_t mark() { return output().size(); }
    // Forks while the reader thread is outside the allocator, so that the
    // child cannot inherit a lock held by it.
    pid_t fork_quietly() {
        mutex_.lock();
        pid_t pid = fork();
        if (pid != 0) mutex_.unlock();
        return pid;
    }
    // Waits until what was sent after `from` holds `text`.
    bool wait_for(const std::string& text, size_t from = 0) {
        for (int i = 0; i < 200; ++i) {
            std::string out = output();
            if (out.size() > from && out.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

  private:
    void collect() {
        char buffer[4096];
        while (!stop_) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0 || !(fd.revents & POLLIN)) continue;
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, size_t(n));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

// Writes code page 852 text into the video memory.
void put(int column, int row, uint8_t attribute, const char* cp852) {
    for (int i = 0; cp852[i]; ++i)
        bios::video_memory[row * 80 + column + i] = uint16_t(attribute << 8 | uint8_t(cp852[i]));
}

// Polls until a key is waiting (the pseudo-terminal passes bytes on a
// moment later than they are written).
bool peek_soon(bios::Console* console, uint16_t* key) {
    for (int i = 0; i < 400; ++i) {
        if (console->peek_key(key)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class TerminalPty : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
        bios::reset_bios();
        console = start_terminal_on(pty.slave(), pty.slave(), TERMINAL_TYPE);
        if (!console) GTEST_SKIP() << "no terminfo entry for " << TERMINAL_TYPE;
    }
    void TearDown() override { stop_terminal(); }

    Pty pty;
    termios before{};
    bios::Console* console = nullptr;
};

TEST_F(TerminalPty, TypedBytesArriveAsKeyWords) {
    pty.type("\x1b[Aq\rą\x03\x1b[24~\x7f");
    for (uint16_t expected : {0x4800, 0x1071, 0x1C0D, 0x00A5, 0x2E03, 0x8600, 0x0E08})
        EXPECT_EQ(console->wait_key(), expected);
    // Esc alone: settled by the short timeout.
    pty.type("\x1b");
    EXPECT_EQ(console->wait_key(), keys::ESC);
    pty.type("\x1bOB");
    EXPECT_EQ(console->wait_key(), keys::DOWN);
}

TEST_F(TerminalPty, PeekLeavesTheKeyWaiting) {
    uint16_t key = 0;
    EXPECT_FALSE(console->peek_key(&key));
    pty.type("x");
    ASSERT_TRUE(peek_soon(console, &key));
    EXPECT_EQ(key, 0x2D78);
    ASSERT_TRUE(console->peek_key(&key));
    EXPECT_EQ(key, 0x2D78);
    EXPECT_EQ(console->wait_key(), 0x2D78);
    EXPECT_FALSE(console->peek_key(&key));
    // An Esc is seen by a poll as Esc, not as half a sequence.
    pty.type("\x1b");
    ASSERT_TRUE(peek_soon(console, &key));
    EXPECT_EQ(key, keys::ESC);
}

TEST_F(TerminalPty, InterruptSignalIsCtrlBreak) {
    pty.type("ab");
    uint16_t key = 0;
    ASSERT_TRUE(peek_soon(console, &key));
    EXPECT_EQ(key, 0x1E61);
    // Give the second byte time to come through as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(console->peek_key(&key));
    raise(SIGINT);
    // The break word comes first: the keys typed ahead are dropped.
    EXPECT_EQ(console->wait_key(), keys::CTRL_BREAK);
    pty.type("c");
    EXPECT_EQ(console->wait_key(), 0x2E63);
}

TEST_F(TerminalPty, ScreenShowsGlyphsAndColours) {
    // A double frame, a Polish text, and the menu status line's arrows.
    put(10, 6, 0x1F, "\xC9\xCD\xCD\xBB");
    put(12, 8, 0x1F, "Dearchiwizacja \xA5\x86\xA9\x88\xE4\xA2\x98\xAB\xBE");
    put(0, 24, 0x4E, "\x18,\x19\xB3\x1A,\x1B\xB3");
    put(40, 24, 0x4E, "\x11\xD9:Wyb\xA2r\xB3");
    uint16_t key;
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("╔══╗"));
    EXPECT_TRUE(pty.wait_for("Dearchiwizacja ąćęłńóśźż"));
    EXPECT_TRUE(pty.wait_for("↑,↓│→,←│"));
    EXPECT_TRUE(pty.wait_for("◄┘:Wybór│"));
    // xterm-256color: bright white 97, yellow 93 (bright brown), blue and
    // red backgrounds 44 and 41.
    std::string out = pty.output();
    EXPECT_NE(out.find("\x1b[97m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[44m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[93m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[41m"), std::string::npos);
    // Later changes are sent at the next poll, and only then.
    size_t mark = pty.mark();
    put(12, 9, 0x1F, "Weryfikacja");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pty.output().find("Weryfikacja", mark), std::string::npos);
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("Weryfikacja", mark));
}

TEST_F(TerminalPty, SmallTerminalAsksToBeEnlargedAndHoldsKeys) {
    put(14, 8, 0x07, "Archiwizacja");
    pty.resize(60, 20);
    raise(SIGWINCH);
    uint16_t key = 0;
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("Powiększ okno terminala do 80×25 znaków (teraz 60×20)"));
    // Ctrl+C gets through; the letter typed before it waits.
    pty.type("x\x03");
    ASSERT_TRUE(peek_soon(console, &key));
    EXPECT_EQ(key, keys::CTRL_C);
    EXPECT_EQ(console->wait_key(), keys::CTRL_C);
    EXPECT_FALSE(console->peek_key(&key));
    // Enlarged: the whole screen comes back, and so does the key.
    size_t mark = pty.mark();
    pty.resize(100, 30);
    raise(SIGWINCH);
    ASSERT_TRUE(console->peek_key(&key));
    EXPECT_EQ(key, 0x2D78);
    EXPECT_TRUE(pty.wait_for("Archiwizacja", mark));
}

TEST_F(TerminalPty, StopRestoresTheTty) {
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
    // A terminal too small hides the cursor: stopping must show it again.
    pty.resize(40, 10);
    raise(SIGWINCH);
    uint16_t key;
    console->peek_key(&key);
    ASSERT_TRUE(pty.wait_for("(teraz 40×10)"));
    size_t mark = pty.mark();
    stop_terminal();
    stop_terminal(); // a second call does nothing
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(same_modes(before, after));
    // Back to the normal screen (rmcup) with a visible cursor (cnorm).
    EXPECT_TRUE(pty.wait_for("\x1b[?1049l", mark));
    EXPECT_TRUE(pty.wait_for("\x1b[?25h", mark));
    // A closed terminal has no keys: a caller waiting for one must not
    // be fed made-up keys.
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_THROW(console->wait_key(), std::runtime_error);
    // The console can be set up again.
    pty.resize(80, 25);
    console = start_terminal_on(pty.slave(), pty.slave(), TERMINAL_TYPE);
    ASSERT_NE(console, nullptr);
    pty.type("\r");
    EXPECT_EQ(console->wait_key(), keys::ENTER);
}

// A child process runs the console and dies by a signal; the parent
// checks how it died, that the tty is back as before and whether the hook
// ran.
int hook_fd = -1;
void hook() {
    char byte = 'H';
    if (write(hook_fd, &byte, 1) != 1) _exit(90);
}

struct FatalCase {
    int signal_number;
    bool hook_runs;
};

TEST(TerminalSignals, FatalSignalsRestoreTheTerminal) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator is not safe to use in a child forked while
    // the pty reader thread runs (the child hangs in it); the normal build
    // runs this test.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    const FatalCase cases[] = {{SIGTERM, true},  {SIGHUP, true},   {SIGQUIT, false},
                               {SIGSEGV, false}, {SIGABRT, false}, {SIGFPE, false}};
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        Pty pty;
        ASSERT_TRUE(pty.ok());
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
        int hook_pipe[2];
        ASSERT_EQ(pipe(hook_pipe), 0);
        pid_t child = pty.fork_quietly();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            close(hook_pipe[0]);
            hook_fd = hook_pipe[1];
            terminal_fatal_signal_hook = hook;
            bios::Console* console = start_terminal_on(pty.slave(), pty.slave(), TERMINAL_TYPE);
            if (!console) _exit(91);
            uint16_t key;
            put(0, 0, 0x1F, "DORPAK");
            console->peek_key(&key);
            raise(c.signal_number);
            _exit(92);
        }
        close(hook_pipe[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 91) GTEST_SKIP() << "no terminfo";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal_number);
        char byte = 0;
        ssize_t got = read(hook_pipe[0], &byte, 1);
        EXPECT_EQ(got == 1 && byte == 'H', c.hook_runs);
        close(hook_pipe[0]);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
        EXPECT_TRUE(same_modes(before, after));
        EXPECT_TRUE(pty.wait_for("DORPAK"));
        EXPECT_TRUE(pty.wait_for("\x1b[?1049l", pty.output().find("DORPAK")));
    }
}

TEST(TerminalSignals, LostTerminalEndsAsHangUp) {
    int hook_pipe[2];
    ASSERT_EQ(pipe(hook_pipe), 0);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(master);
        close(hook_pipe[0]);
        hook_fd = hook_pipe[1];
        terminal_fatal_signal_hook = hook;
        bios::Console* console = start_terminal_on(slave, slave, TERMINAL_TYPE);
        if (!console) _exit(91);
        char ready = 'R';
        if (write(hook_fd, &ready, 1) != 1) _exit(93);
        console->wait_key();
        _exit(92);
    }
    close(slave);
    close(hook_pipe[1]);
    char byte = 0;
    ASSERT_EQ(read(hook_pipe[0], &byte, 1), 1);
    if (byte != 'R') GTEST_SKIP();
    // Drain what the child drew, then hang up.
    char buffer[4096];
    pollfd fd{master, POLLIN, 0};
    while (poll(&fd, 1, 200) > 0 && read(master, buffer, sizeof buffer) > 0) {
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    EXPECT_EQ(read(hook_pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'H');
    close(hook_pipe[0]);
}

// Runs terminal_available with standard input and output replaced.
struct Availability {
    bool available;
    std::string why;
};

Availability check_with(int input, int output, const char* term) {
    int saved_in = dup(STDIN_FILENO);
    int saved_out = dup(STDOUT_FILENO);
    const char* old_term = getenv("TERM");
    std::string saved_term = old_term ? old_term : "";
    fflush(stdout);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    if (term) {
        setenv("TERM", term, 1);
    } else {
        unsetenv("TERM");
    }
    char why[200] = "";
    bool available = terminal_available(why, sizeof why);
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    if (old_term) {
        setenv("TERM", saved_term.c_str(), 1);
    } else {
        unsetenv("TERM");
    }
    return {available, why};
}

TEST(TerminalAvailable, NeedsTwoTtysAndAKnownTerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    struct {
        int input;
        int output;
        const char* term;
        bool available;
        const char* why;
    } cases[] = {
        {null_fd, pty.slave(), TERMINAL_TYPE, false, "dorpak: standard input is not a terminal"},
        {pty.slave(), null_fd, TERMINAL_TYPE, false, "dorpak: standard output is not a terminal"},
        {pty.slave(), pty.slave(), nullptr, false, "dorpak: the TERM variable is not set"},
        {pty.slave(), pty.slave(), "no-such-terminal", false,
         "dorpak: terminal type 'no-such-terminal' is unknown"},
        {pty.slave(), pty.slave(), TERMINAL_TYPE, true, ""},
    };
    for (auto& c : cases) {
        Availability got = check_with(c.input, c.output, c.term);
        EXPECT_EQ(got.available, c.available) << c.why;
        if (!c.available) {
            EXPECT_EQ(got.why, c.why);
        }
    }
    close(null_fd);
}

} // namespace
