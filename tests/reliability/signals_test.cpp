// SIGTERM and SIGHUP while the real program archives or restores in a
// terminal (tmux): the terminal is given back as it was, an archive's
// volume holds what the program had produced up to the signal (the bytes
// it held in its buffer included, none of them twice), a restore leaves
// its complete files and nothing of the one it was writing (under any
// name), and the next run starts cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/tmux_harness.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace reliability;
namespace fs = std::filesystem;

namespace {

// Volumes and restored files are written in blocks of the stream buffer,
// so a file that nobody flushed at the end is a whole number of blocks.
constexpr size_t BLOCK = 16384;
constexpr int FILE_COUNT = 24;
constexpr size_t FILE_SIZE = 8000000; // 192 MB in all: a few seconds of archiving

// Ledger lines: compressible, but not so much that archiving is instant.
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
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.DAT", i + 1);
    return name;
}

struct Case {
    int signal_number;
    bool restore; // otherwise an archive
};

class Signals : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!e2e::tmux_available()) GTEST_SKIP() << "tmux is not installed";
        ASSERT_TRUE(fs::exists(dorpak_binary())) << dorpak_binary() << ": build dorpak first";
        ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary() << ": build dorpak-cli first";
        root = temp.path();
        program_dir = root + "/C/KWOTA";
        run_dir = root + "/run";
        make_dirs(program_dir + "/DANE");
        make_dirs(run_dir);
        fs::copy_file(dorpak_binary(), program_dir + "/dorpak");
        write_file(program_dir + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
        write_file(program_dir + "/dorpak.ini", "C:\\KWOTA\\DANE\\*.DAT\r\n");
        for (int i = 0; i < FILE_COUNT; ++i) {
            sources.push_back(ledger(FILE_SIZE, uint32_t(100 + i)));
            write_file(program_dir + "/DANE/" + file_name(i), sources.back());
        }
    }

    // Starts the program in an 80x25 pane with D: mapped to `d_dir`; the
    // script records the tty settings before and after, the program's pid
    // and its exit status. The program gets a minute at most.
    void start(const std::string& d_dir) {
        session.reset();
        for (const char* name : {"exit.txt", "stty_before.txt", "stty_after.txt", "dorpak.pid"})
            fs::remove(run_dir + "/" + name);
        std::string script = "cd '" + program_dir + "' || exit 1\n";
        script += "if infocmp tmux-256color >/dev/null 2>&1; then TERM=tmux-256color\n"
                  "else TERM=screen-256color; fi\n"
                  "export TERM TZ=UTC DORPAK_DRIVE_C='" +
                  root + "/C' DORPAK_DRIVE_D='" + d_dir + "'\n";
        script += "ulimit -c 0\n";
        script += "stty -g > '" + run_dir + "/stty_before.txt'\n";
        script += "timeout --foreground 60 sh -c 'echo $$ > \"" + run_dir +
                  "/dorpak.pid\"; exec ./dorpak'\n";
        script += "status=$?\n";
        script += "stty -g > '" + run_dir + "/stty_after.txt'\n";
        script += "echo \"EXIT=$status\" > '" + run_dir + "/exit.tmp' && mv '" + run_dir +
                  "/exit.tmp' '" + run_dir + "/exit.txt'\n";
        script += "exec sleep 30\n";
        write_file(run_dir + "/run.sh", script);
        session = std::make_unique<e2e::TmuxSession>(program_dir, run_dir + "/run.sh", 80, 25,
                                                     std::vector<std::string>{});
        ASSERT_TRUE(session->started());
        ASSERT_TRUE(session->wait_for_text(" Co mam robić ? ")) << session->text();
    }

    pid_t program_pid() {
        if (!e2e::wait_for_file(run_dir + "/dorpak.pid")) return -1;
        return pid_t(std::stol(read_whole(run_dir + "/dorpak.pid")));
    }

    std::string exit_line() {
        if (!e2e::wait_for_file(run_dir + "/exit.txt", 20000)) return "no exit";
        std::string line = read_whole(run_dir + "/exit.txt");
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    // Chooses the operation, types D:\ at the path prompt, waits until the
    // third file is under way and sends the signal. `too_late`: the run
    // had ended by itself before the signal came (a loaded machine).
    void interrupt(const Case& k, bool* too_late) {
        *too_late = false;
        if (k.restore) session->send_keys({"Down", "Space"});
        session->send_keys({"F10", "Enter"});
        ASSERT_TRUE(session->wait_for_text("Podaj ścieżkę dostępu do pliku archiwum nr  1"))
            << session->text();
        session->send_text("D:\\");
        session->send_keys({"Enter"});
        // The name field (column 23 of row 8) shows the file under way; a
        // restore passes each file quickly, so any of the third to the
        // twentieth will do.
        ASSERT_TRUE(session->wait_until(
            [](const e2e::PaneScreen& screen) {
                const std::string name = screen.text(23, 8, 7);
                if (name.size() != 7 || name[0] != 'F' || name.compare(3, 4, ".DAT") != 0)
                    return false;
                int n = std::atoi(name.c_str() + 1);
                return n >= 3 && n <= 20;
            },
            30000))
            << session->text();
        pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, k.signal_number) == 0 || errno == ESRCH, true);
        const std::string line = exit_line();
        if (line == "EXIT=0") {
            *too_late = true;
            return;
        }
        EXPECT_EQ(line, "EXIT=" + std::to_string(128 + k.signal_number));
        ASSERT_TRUE(e2e::wait_for_file(run_dir + "/stty_after.txt"));
        EXPECT_EQ(read_whole(run_dir + "/stty_before.txt"), read_whole(run_dir + "/stty_after.txt"))
            << "the terminal settings were not given back";
    }

    // The files below `dir` (DANE/Fnn.DAT): a run of complete sources, then
    // at most one prefix of the next source, then nothing. Returns the
    // size of that prefix (-1 when there is none) and the count of
    // complete files.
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

    // One interrupted run; `conclusive` false when it proved nothing
    // because the program held no bytes at the signal (it is run again).
    void interrupted_run(const Case& k, bool* conclusive) {
        *conclusive = false;
        const std::string d_dir = k.restore ? full_archive : root + "/D";
        fs::remove_all(root + "/D");
        make_dirs(root + "/D");
        if (k.restore) fs::remove_all(program_dir + "/DANE");
        start(d_dir);
        bool too_late = false;
        interrupt(k, &too_late);
        session.reset();
        if (::testing::Test::HasFatalFailure() || too_late) return;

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
            if (volume.size() % BLOCK == 0) return;
            // What is in it decodes to the sources as far as it goes.
            RunResult x = run_process({cli_binary(), "extract", root + "/D", "--to", root + "/x"},
                                      {}, "", 60000);
            EXPECT_TRUE(x.exit_code == 0 || x.errors.find("damaged archive") != std::string::npos)
                << x.errors;
            long cut = -1;
            int complete = 0;
            check_restored_prefix(root + "/x/C/KWOTA/DANE", &cut, &complete);
            EXPECT_GE(complete, 2);
            fs::remove_all(root + "/x");
        } else {
            long cut = -1;
            int complete = 0;
            check_restored_prefix(program_dir + "/DANE", &cut, &complete);
            EXPECT_GE(complete, 2);
            // The file being restored at the signal is not left, under its
            // name or another.
            EXPECT_EQ(cut, -1) << "a partial file under its final name";
            for (const auto& e : fs::directory_iterator(program_dir + "/DANE"))
                EXPECT_NE(e.path().filename().string()[0], '.')
                    << "a temporary file left: " << e.path();
        }

        // The next run starts cleanly: its menu, and a settings file of 48
        // bytes at its end. The interrupted run did not write one.
        const std::string cfg = program_dir + "/dorpak.cfg";
        EXPECT_TRUE(!fs::exists(cfg) || fs::file_size(cfg) == 48);
        start(d_dir);
        session->send_keys({"Escape", "Enter"});
        EXPECT_EQ(exit_line(), "EXIT=0");
        EXPECT_EQ(read_whole(cfg).size(), 48u);
        session.reset();
        fs::remove(cfg);
        *conclusive = true;
    }

    TempDir temp;
    std::string root, program_dir, run_dir, full_archive;
    std::vector<std::string> sources;
    std::unique_ptr<e2e::TmuxSession> session;
};

} // namespace

TEST_F(Signals, AnInterruptedRunKeepsWhatItWroteAndGivesTheTerminalBack) {
    // The archive that the restores read, made by the command-line program.
    full_archive = root + "/full";
    RunResult made =
        run_process({cli_binary(), "create", full_archive, "--list", program_dir + "/dorpak.ini"},
                    {"DORPAK_DRIVE_C=" + root + "/C", "TZ=UTC"}, "", 120000);
    ASSERT_EQ(made.exit_code, 0) << made.errors;

    const Case cases[] = {
        {SIGTERM, false},
        {SIGHUP, false},
        {SIGTERM, true},
        {SIGHUP, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(strsignal(k.signal_number)) +
                     (k.restore ? " during a restore" : " during an archive"));
        // A signal that lands just after a block was written finds nothing
        // held, and one that comes after the run has ended by itself finds
        // no program: such a run shows nothing and is run again.
        bool conclusive = false;
        for (int attempt = 0; attempt < 6 && !conclusive; ++attempt) {
            interrupted_run(k, &conclusive);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(conclusive) << "no attempt showed held bytes written at the signal (each "
                                   "ended on a whole block, or before the signal)";
    }
}
