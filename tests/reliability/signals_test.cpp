// SIGTERM and SIGHUP while the program archives or restores on a real
// terminal (a pseudo-terminal): the terminal is given back as it was, an
// archive's volume holds what the program had produced up to the signal
// (the bytes it held in its buffer included, none of them twice), a
// restore leaves its complete files and nothing of the one it was writing
// (under any name), and the next run starts cleanly.
//
// The program runs in a child process, as the entry point sets it up: the
// terminal console, the fatal-signal hook that flushes every stream. The
// signal comes at a chosen progress poll of the operation, in the middle of
// the third file, where the output buffer holds part of a block, so that
// every run shows what it must.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/terminal.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace reliability;
namespace fs = std::filesystem;

namespace {

// Volumes and restored files are written in blocks of the stream buffer,
// so a file that nobody flushed at the end is a whole number of blocks.
constexpr size_t BLOCK = 16384;
constexpr int FILE_COUNT = 8;
constexpr size_t FILE_SIZE = 200000;
// A progress poll comes every 4096 symbols: about 50 per file. This one
// lies in the third file.
constexpr int SIGNAL_AT_POLL = 88;
const std::string PROGRAM = "C:\\KWOTA\\DORPAK.EXE";

// Ledger lines: compressible, with runs of zero bytes.
std::string ledger(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 128);
    char line[128];
    while (s.size() < n) {
        unsigned month = 1 + unsigned(rng() % 12), day = 1 + unsigned(rng() % 28);
        unsigned number = unsigned(rng() % 1000000);
        int pad = int(rng() % 20);
        unsigned zloty = unsigned(rng() % 100000), grosze = unsigned(rng() % 100);
        int k =
            std::snprintf(line, sizeof line, "1996-%02u-%02u FV %06u KOWALSKI JAN %*s%9u.%02u\r\n",
                          month, day, number, pad, "", zloty, grosze);
        s.append(line, size_t(k));
        if (rng() % 8 == 0) s.append(rng() % 64, '\0');
    }
    s.resize(n);
    return s;
}

std::string file_name(int i) {
    return "F" + std::to_string(10 + i) + ".DAT";
}

// The console of the run: the real terminal shows the screen and gets the
// polls, the keys come from a script, and the signal is raised at the
// chosen poll, as if it had come from outside just then.
class SignalledTerminal : public bios::Console {
  public:
    SignalledTerminal(bios::Console* terminal, std::deque<uint16_t> keys, int signal_number)
        : terminal_(terminal), keys_(std::move(keys)), signal_number_(signal_number) {}

    uint16_t wait_key() override {
        uint16_t ignored;
        terminal_->peek_key(&ignored); // the screen as the user would see it
        if (keys_.empty()) _exit(80);  // an unexpected prompt
        uint16_t key = keys_.front();
        keys_.pop_front();
        return key;
    }
    bool peek_key(uint16_t*) override {
        if (++polls_ == SIGNAL_AT_POLL) raise(signal_number_);
        uint16_t ignored;
        terminal_->peek_key(&ignored);
        return false;
    }
    void beep() override { terminal_->beep(); }
    bool shows_colours() override { return terminal_->shows_colours(); }
    void invalidate() override { terminal_->invalidate(); }

  private:
    bios::Console* terminal_;
    std::deque<uint16_t> keys_;
    int signal_number_;
    int polls_ = 0;
};

void flush_everything() {
    dos::flush_all();
}

struct Case {
    int signal_number;
    bool restore; // otherwise an archive
};

class Signals : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary() << ": build dorpak-cli first";
        root = temp.path();
        program_dir = root + "/C/KWOTA";
        make_dirs(program_dir + "/DANE");
        write_file(program_dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        write_file(program_dir + "/dorpak.ini", "C:\\KWOTA\\DANE\\*.DAT\r\n");
        for (int i = 0; i < FILE_COUNT; ++i) {
            sources.push_back(ledger(FILE_SIZE, uint32_t(100 + i)));
            write_file(program_dir + "/DANE/" + file_name(i), sources.back());
        }
        // The archive that the restores read, made by the command-line program.
        full_archive = root + "/full";
        RunResult made = run_process(
            {cli_binary(), "create", full_archive, "--list", program_dir + "/dorpak.ini"},
            {"DORPAK_DRIVE_C=" + root + "/C", "TZ=UTC"}, "", 60000);
        ASSERT_EQ(made.exit_code, 0) << made.errors;
    }

    // Runs the program in a child on a pseudo-terminal, with D: mapped to
    // `d_dir`: it chooses the operation, types D:\ at the path prompt and
    // gets the signal at the chosen poll. Returns the wait status; `shown`
    // gets what the terminal was sent, `before` and `after` its settings.
    int interrupted_run(const Case& k, const std::string& d_dir, std::string* shown,
                        termios* before, termios* after) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return -1;
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 25;
        ioctl(master, TIOCSWINSZ, &size);
        tcgetattr(slave, before);
        std::deque<uint16_t> script;
        if (k.restore) script = {keys::DOWN, keys::SPACE};
        for (uint16_t key : {keys::F10, keys::ENTER, bios::ascii_key_word('D'),
                             bios::ascii_key_word(':'), bios::ascii_key_word('\\'), keys::ENTER})
            script.push_back(key);
        pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            close(master);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("TZ", "UTC", 1);
            tzset();
            fresh_program();
            if (!dos::map_drive('C', (root + "/C").c_str()) || !dos::map_drive('D', d_dir.c_str()))
                _exit(81);
            // As the entry point does it.
            terminal_fatal_signal_hook = flush_everything;
            bios::Console* terminal = start_terminal_on(slave, slave, "xterm-256color");
            if (!terminal) _exit(82);
            SignalledTerminal console(terminal, script, k.signal_number);
            bios::set_console(&console);
            int code = run_program({PROGRAM});
            _exit(70 + code); // the signal never came
        }
        close(slave);
        // What the child draws is read as it comes, so that it never waits
        // on a full terminal.
        int status = -1;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) shown->append(buffer, size_t(n));
            }
            pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the program did not end within a minute";
                break;
            }
        }
        for (pollfd fd{master, POLLIN, 0}; poll(&fd, 1, 0) > 0;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown->append(buffer, size_t(n));
        }
        // The tty's settings as the program left them, read through a
        // descriptor of its own (the child's has gone).
        int reopened = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (reopened >= 0) {
            tcgetattr(reopened, after);
            close(reopened);
        }
        close(master);
        return status;
    }

    // The files below `dir` (Fnn.DAT): a run of complete sources, then at
    // most one prefix of the next source, then nothing. Returns the size of
    // that prefix (-1 when there is none) and the count of complete files.
    void check_restored_prefix(const std::string& dir, long* cut_size, int* complete) {
        *cut_size = -1;
        *complete = 0;
        bool ended = false;
        for (int i = 0; i < FILE_COUNT; ++i) {
            SCOPED_TRACE(file_name(i));
            std::string path = dir + "/" + file_name(i);
            if (!fs::exists(path)) {
                ended = true;
                continue;
            }
            EXPECT_FALSE(ended) << "a file after the one cut off";
            std::string got = read_whole(path);
            if (got == sources[size_t(i)]) {
                EXPECT_EQ(*cut_size, -1) << "a complete file after the one cut off";
                ++*complete;
                continue;
            }
            EXPECT_EQ(*cut_size, -1) << "a second file cut off";
            EXPECT_LT(got.size(), sources[size_t(i)].size());
            EXPECT_TRUE(sources[size_t(i)].compare(0, got.size(), got) == 0)
                << "not what the program had produced: bytes lost or doubled";
            *cut_size = long(got.size());
            ended = true;
        }
    }

    TempDir temp;
    std::string root, program_dir, full_archive;
    std::vector<std::string> sources;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

} // namespace

TEST_F(Signals, AnInterruptedRunKeepsWhatItWroteAndGivesTheTerminalBack) {
    const Case cases[] = {
        {SIGTERM, false},
        {SIGHUP, false},
        {SIGTERM, true},
        {SIGHUP, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(strsignal(k.signal_number)) +
                     (k.restore ? " during a restore" : " during an archive"));
        const std::string d_dir = k.restore ? full_archive : root + "/D";
        fs::remove_all(root + "/D");
        make_dirs(root + "/D");
        if (k.restore) fs::remove_all(program_dir + "/DANE");
        fs::remove(program_dir + "/dorpak.cfg");

        std::string shown;
        termios before{}, after{};
        int status = interrupted_run(k, d_dir, &shown, &before, &after);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WTERMSIG(status), k.signal_number);
        // The terminal is given back: its settings, the normal screen after
        // the progress screen.
        EXPECT_TRUE(same_modes(before, after)) << "the terminal settings were not given back";
        size_t progress = shown.find("PRZETWORZONE DANE");
        ASSERT_NE(progress, std::string::npos) << "the progress screen was never shown";
        EXPECT_NE(shown.find("\x1b[?1049l", progress), std::string::npos);
        // The interrupted run did not write its settings.
        EXPECT_FALSE(fs::exists(program_dir + "/dorpak.cfg"));

        long cut = -1;
        int complete = 0;
        if (!k.restore) {
            std::string volume = read_whole(root + "/D/ARCHIWUM.A01");
            ASSERT_GE(volume.size(), 6u);
            // It starts with the header of volume 1: final, the total, its check.
            EXPECT_EQ(uint8_t(volume[0]), 1);
            uint32_t total = 0;
            for (int i = 0; i < 4; ++i)
                total |= uint32_t(uint8_t(volume[1 + size_t(i)])) << (8 * i);
            EXPECT_EQ(total, uint32_t(FILE_COUNT * FILE_SIZE));
            EXPECT_EQ(uint8_t(volume[5]), uint8_t(volume[1] ^ volume[2] ^ volume[3] ^ volume[4]));
            // The bytes held at the signal were written: the volume ends
            // inside a block.
            EXPECT_NE(volume.size() % BLOCK, 0u) << volume.size();
            // What is in it decodes to the sources as far as it goes.
            RunResult x = run_process({cli_binary(), "extract", root + "/D", "--to", root + "/x"},
                                      {}, "", 60000);
            EXPECT_TRUE(x.exit_code == 0 || x.errors.find("damaged archive") != std::string::npos)
                << x.errors;
            check_restored_prefix(root + "/x/C/KWOTA/DANE", &cut, &complete);
            fs::remove_all(root + "/x");
        } else {
            check_restored_prefix(program_dir + "/DANE", &cut, &complete);
            // The file being restored at the signal is not left, under its
            // name or another.
            EXPECT_EQ(cut, -1) << "a partial file under its final name";
            for (const auto& e : fs::directory_iterator(program_dir + "/DANE"))
                EXPECT_NE(e.path().filename().string()[0], '.')
                    << "a temporary file left: " << e.path();
        }
        EXPECT_EQ(complete, 2) << "cut off after " << cut << " bytes";

        // The next run starts cleanly: its menu, and a settings file of 48
        // bytes at its end.
        bios::MemoryConsole& console = fresh_program();
        ASSERT_TRUE(dos::map_drive('C', (root + "/C").c_str()));
        console.push_keys({keys::ESC, keys::ENTER});
        EXPECT_EQ(run_program({PROGRAM}), 0);
        EXPECT_EQ(read_whole(program_dir + "/dorpak.cfg").size(), 48u);
    }
}
