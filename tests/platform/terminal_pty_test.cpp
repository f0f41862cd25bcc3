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

// Polls until the console has read every byte typed so far.
bool read_all_typed(bios::Console* console, int slave) {
    for (int i = 0; i < 400; ++i) {
        uint16_t key;
        console->peek_key(&key);
        int unread = -1;
        if (ioctl(slave, FIONREAD, &unread) == 0 && unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What terminal_leave_hook does in these tests instead of ending the
// program.
struct LeaveAsked {};
void throw_leave_asked() {
    throw LeaveAsked{};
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
    // The second byte has come through as well.
    ASSERT_TRUE(read_all_typed(console, pty.slave()));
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
    // Later changes are sent at the next poll, and only then: a marker
    // written to the tty after the change arrives with nothing before it.
    size_t mark = pty.mark();
    put(12, 9, 0x1F, "Weryfikacja");
    ASSERT_EQ(write(pty.slave(), "<mark>", 6), 6);
    ASSERT_TRUE(pty.wait_for("<mark>", mark));
    EXPECT_EQ(pty.output().find("Weryfikacja", mark), std::string::npos);
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("Weryfikacja", mark));
}

TEST_F(TerminalPty, KeysTypedAtTheEnlargeNoticeAreDropped) {
    put(14, 8, 0x07, "Archiwizacja");
    // A key typed while the screen showed waits through the notice.
    pty.type("a");
    ASSERT_TRUE(read_all_typed(console, pty.slave()));
    pty.resize(60, 20);
    raise(SIGWINCH);
    uint16_t key = 0;
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("Powiększ okno terminala do 80×25 znaków (teraz 60×20)"));
    // Typed at the notice: never carried out, read or not when it goes.
    pty.type("x\r\x1b[B");
    ASSERT_TRUE(read_all_typed(console, pty.slave()));
    EXPECT_FALSE(console->peek_key(&key));
    pty.type("y");
    size_t mark = pty.mark();
    pty.resize(100, 30);
    raise(SIGWINCH);
    EXPECT_TRUE(console->peek_key(&key));
    EXPECT_EQ(key, 0x1E61);
    EXPECT_EQ(console->wait_key(), 0x1E61);
    EXPECT_FALSE(console->peek_key(&key));
    EXPECT_TRUE(pty.wait_for("Archiwizacja", mark));
    // Typed with the screen back: carried out.
    pty.type("z");
    EXPECT_EQ(console->wait_key(), 0x2C7A);
}

TEST_F(TerminalPty, EscOrCtrlCAtTheEnlargeNoticeAsksToLeave) {
    struct Case {
        const char* name;
        const char* typed; // nullptr: SIGINT
    } cases[] = {{"Esc", "\x1b"}, {"Ctrl+C", "\x03"}, {"SIGINT", nullptr}};
    terminal_leave_hook = throw_leave_asked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pty.resize(80, 24);
        raise(SIGWINCH);
        uint16_t key = 0;
        EXPECT_FALSE(console->peek_key(&key));
        ASSERT_TRUE(pty.wait_for("(teraz 80×24)"));
        if (c.typed)
            pty.type(c.typed);
        else
            raise(SIGINT);
        EXPECT_THROW(console->wait_key(), LeaveAsked);
        // Elsewhere the same keys are keys: Esc and Ctrl+C are read, and
        // SIGINT is Ctrl+Break.
        pty.resize(80, 25);
        raise(SIGWINCH);
        EXPECT_FALSE(console->peek_key(&key));
        if (c.typed)
            pty.type(c.typed);
        else
            raise(SIGINT);
        EXPECT_EQ(console->wait_key(), c.typed
                                           ? uint16_t(c.typed[0] == 0x03 ? keys::CTRL_C : keys::ESC)
                                           : keys::CTRL_BREAK);
    }
    terminal_leave_hook = nullptr;
}

TEST(TerminalTypes, EveryCommonTerminalCanBeSetUp) {
    // The Linux console's entry gives no size: it comes from the tty.
    struct Case {
        const char* type;
        bool colours;
    } cases[] = {{"linux", true}, {"xterm", true}, {"screen", true}, {"vt100", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        bios::reset_bios();
        bios::Console* console = start_terminal_on(pty.slave(), pty.slave(), c.type);
        ASSERT_NE(console, nullptr);
        EXPECT_EQ(console->shows_colours(), c.colours);
        put(12, 8, 0x70, "Archiwizacja");
        uint16_t key;
        EXPECT_FALSE(console->peek_key(&key));
        EXPECT_TRUE(pty.wait_for("Archiwizacja"));
        pty.type("\r");
        EXPECT_EQ(console->wait_key(), keys::ENTER);
        stop_terminal();
    }
}

TEST(TerminalResize, ASmallTerminalIsAskedForTheScreenSizeAndGivenItsOwnBack) {
    // xterm's request: CSI 8 ; rows ; columns t.
    struct Case {
        const char* name;
        int columns, rows; // at start
        bool honoured;     // the terminal takes the size asked for
        int user_columns;  // then the user sets this width (0: not)
        bool asked;        // the screen size is asked for at start
        bool restored;     // the old size is asked for at exit
    } cases[] = {
        {"80x25 from the start", 80, 25, false, 0, false, false},
        {"larger from the start", 120, 40, false, 0, false, false},
        {"80x24, honoured", 80, 24, true, 0, true, true},
        {"70x30, honoured", 70, 30, true, 0, true, true},
        {"80x24, refused", 80, 24, false, 0, true, false},
        {"80x24, honoured, then widened by the user", 80, 24, true, 132, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        pty.resize(c.columns, c.rows);
        bios::reset_bios();
        bios::Console* console = start_terminal_on(pty.slave(), pty.slave(), TERMINAL_TYPE);
        if (!console) GTEST_SKIP() << "no terminfo entry for " << TERMINAL_TYPE;
        uint16_t key;
        console->peek_key(&key);
        // Everything sent at start has arrived once the marker has.
        ASSERT_EQ(write(pty.slave(), "<started>", 9), 9);
        ASSERT_TRUE(pty.wait_for("<started>"));
        EXPECT_EQ(pty.output().find("\x1b[8;25;80t") != std::string::npos, c.asked);
        if (c.honoured) {
            pty.resize(80, 25);
            raise(SIGWINCH);
            put(0, 0, 0x07, "DORPAK");
            console->peek_key(&key);
            EXPECT_TRUE(pty.wait_for("DORPAK"));
        }
        if (c.user_columns) {
            pty.resize(c.user_columns, 25);
            raise(SIGWINCH);
            console->peek_key(&key);
        }
        size_t mark = pty.mark();
        stop_terminal();
        ASSERT_EQ(write(pty.slave(), "<stopped>", 9), 9);
        ASSERT_TRUE(pty.wait_for("<stopped>", mark));
        std::string restore =
            "\x1b[8;" + std::to_string(c.rows) + ";" + std::to_string(c.columns) + "t";
        EXPECT_EQ(pty.output().find(restore, mark) != std::string::npos, c.restored);
        if (c.restored) {
            // Before the normal screen comes back.
            EXPECT_LT(pty.output().find(restore, mark), pty.output().find("\x1b[?1049l", mark));
        }
    }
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
    bool started_small = false; // 80x24, then resized to 80x25 as asked
};

TEST(TerminalSignals, FatalSignalsRestoreTheTerminal) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator is not safe to use in a child forked while
    // the pty reader thread runs (the child hangs in it); the normal build
    // runs this test.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    const FatalCase cases[] = {{SIGTERM, true},      {SIGHUP, true},   {SIGQUIT, false},
                               {SIGSEGV, false},     {SIGABRT, false}, {SIGFPE, false},
                               {SIGTERM, true, true}};
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        SCOPED_TRACE(c.started_small ? "started at 80x24" : "started at 80x25");
        Pty pty;
        ASSERT_TRUE(pty.ok());
        if (c.started_small) pty.resize(80, 24);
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
            if (c.started_small) {
                // The terminal takes the size it was asked for.
                winsize size{};
                size.ws_col = 80;
                size.ws_row = 25;
                if (ioctl(pty.slave(), TIOCSWINSZ, &size) != 0) _exit(94);
                raise(SIGWINCH);
            }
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
        size_t drawn = pty.output().find("DORPAK");
        EXPECT_TRUE(pty.wait_for("\x1b[?1049l", drawn));
        // Given its old size back, before the normal screen.
        size_t restored = pty.output().find("\x1b[8;24;80t", drawn);
        EXPECT_EQ(restored != std::string::npos, c.started_small);
        if (c.started_small) {
            EXPECT_LT(restored, pty.output().find("\x1b[?1049l", drawn));
        }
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
