// The interactive program's archive to another disk ("Inny dysk") against
// dorpak-cli create of the same tree, run side by side. The program runs
// in this process as its entry point sets it up, with a scripted keyboard
// in place of the terminal: once single-threaded (no worker started, as
// the program archived to another disk before it ran on workers) and once
// on the workers that the processors allow. Every run's volumes are
// compared with the others'. Prints the best and the median wall-clock
// times of each and their ratios to create's.
//
// usage: dorpak_interactive_bench [--corpus DIR] [--mib N] [--runs R] [--work DIR]
// Without --corpus, bench/make-corpus writes one of N MiB (64) below the
// work directory.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/program.h"
#include "operations/operations.h"
#include "platform/console.h"
#include "platform/cpus.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "dorpak_interactive_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_whole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) die("cannot write " + path);
}

// Runs argv (no shell) with `extra` laid over this process's environment;
// dies unless it exits with 0.
void run_or_die(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings(extra);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) env_strings.push_back(entry);
    }
    std::vector<char*> env;
    for (const std::string& e : env_strings)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0)
        die("cannot start " + argv[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
}

struct Paths {
    std::string corpus;  // C:
    std::string program; // P:, the program's directory with dorpak.ini
    std::string out;     // D:, the other disk
};

// A line C:\SUB\*.* for every directory of the corpus that holds files.
std::string file_list(const std::string& corpus) {
    std::vector<std::string> dirs = {corpus};
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_directory()) dirs.push_back(e.path().string());
    std::sort(dirs.begin(), dirs.end());
    std::string text;
    for (const std::string& dir : dirs) {
        bool files = false;
        for (const auto& e : fs::directory_iterator(dir))
            files = files || e.is_regular_file();
        if (!files) continue;
        std::string line = "C:";
        for (char c : dir.substr(corpus.size()))
            line += c == '/' ? '\\' : c;
        text += line + "\\*.*\r\n";
    }
    return text;
}

using Clock = std::chrono::steady_clock;

// One interactive archive to D:\, from the start of the program to its
// end; `serial`: no worker is started. Returns the seconds.
double interactive_run(const Paths& p, bool serial) {
    fs::remove_all(p.out);
    fs::create_directories(p.out);
    fs::remove(p.program + "/dorpak.cfg"); // no saved path in the prompt
    dos::reset_platform();
    bios::reset_bios();
    reset_program_state();
    reset_screen_state();
    set_frontend(&interactive_frontend());
    bios::MemoryConsole keyboard;
    keyboard.push_keys({keys::F10, keys::ENTER}); // archive, to the other disk
    keyboard.push_text("D:\\");
    keyboard.push_key(keys::ENTER);
    bios::set_console(&keyboard);
    if (!dos::map_drive('C', p.corpus.c_str()) || !dos::map_drive('P', p.program.c_str()) ||
        !dos::map_drive('D', p.out.c_str()))
        die("cannot map the drives");
    set_worker_start_limit(serial ? 0 : -1);
    char program_path[] = "P:\\DORPAK.EXE";
    char* argv[] = {program_path, nullptr};
    int code = -1;
    const Clock::time_point start = Clock::now();
    try {
        program_main(1, argv);
    } catch (const platform::ProgramTermination& end) {
        code = end.exit_code;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bios::set_console(nullptr);
    if (code != 0) die("the interactive program ended with " + std::to_string(code));
    if (!keyboard.keys.empty()) die("the interactive program did not take its keys");
    if (archive_workers_started() != (serial ? 0 : default_archive_workers()))
        die("the archive did not run on the workers asked for");
    return seconds;
}

double create_run(const Paths& p, const std::string& out) {
    fs::remove_all(out);
    const Clock::time_point start = Clock::now();
    run_or_die({DORPAK_CLI_PATH, "create", out, "--list", p.program + "/dorpak.ini"},
               {"DORPAK_DRIVE_C=" + p.corpus, "DORPAK_DRIVE_P=" + p.program});
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string volumes_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names)
        all += n + '\0' + read_whole(dir + "/" + n);
    return all;
}

struct Times {
    std::vector<double> runs;
    double best() const { return *std::min_element(runs.begin(), runs.end()); }
    double median() const {
        std::vector<double> s = runs;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string corpus, work = "/tmp/dorpak-interactive-bench";
    int mib = 64, runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--corpus")
            corpus = value();
        else if (a == "--mib")
            mib = std::atoi(value().c_str());
        else if (a == "--runs")
            runs = std::atoi(value().c_str());
        else if (a == "--work")
            work = value();
        else
            die("usage: dorpak_interactive_bench [--corpus DIR] [--mib N] [--runs R] [--work DIR]");
    }
    if (runs < 1) die("--runs must be at least 1");
    fs::create_directories(work);
    if (corpus.empty()) {
        corpus = work + "/corpus";
        run_or_die({"python3", std::string(DORPAK_SOURCE_DIR) + "/bench/make-corpus", corpus,
                    "--mib", std::to_string(mib)},
                   {});
    }
    Paths p{fs::absolute(corpus).string(), work + "/program", work + "/D"};
    fs::create_directories(p.program);
    write_whole(p.program + "/dorpak.ini", file_list(p.corpus));
    write_whole(p.program + "/INST.DTA", std::string("\x01\x00\x01\x00", 4));
    const std::string cli_out = work + "/create";

    Times serial, parallel, create;
    std::string reference;
    for (int r = 0; r < runs; ++r) {
        // Each run in turn, so that the load of the machine meets all three.
        serial.runs.push_back(interactive_run(p, true));
        const std::string serial_volumes = volumes_of(p.out);
        parallel.runs.push_back(interactive_run(p, false));
        if (volumes_of(p.out) != serial_volumes)
            die("the interactive archive on workers differs from the single-threaded one");
        create.runs.push_back(create_run(p, cli_out));
        if (volumes_of(cli_out) != serial_volumes)
            die("dorpak-cli create differs from the interactive archive");
        if (reference.empty()) reference = serial_volumes;
        if (serial_volumes != reference) die("two runs wrote different archives");
    }

    std::printf("interactive archive to \"Inny dysk\" vs dorpak-cli create, %s, %d runs, "
                "%d usable processors (%d workers)\n",
                p.corpus.c_str(), runs, platform::usable_cpus(), default_archive_workers());
    std::printf("%-34s %9s %9s %12s %12s\n", "", "best s", "median s", "best/create",
                "median/create");
    auto row = [&](const char* name, const Times& t) {
        std::printf("%-34s %9.3f %9.3f %12.2f %12.2f\n", name, t.best(), t.median(),
                    t.best() / create.best(), t.median() / create.median());
    };
    row("interactive, single-threaded", serial);
    row("interactive, on workers", parallel);
    row("dorpak-cli create", create);
    return 0;
}
