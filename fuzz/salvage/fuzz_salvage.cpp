// libFuzzer target over the whole salvage path: dorpak-cli salvage run
// in-process on arbitrary volumes (the reading of the volumes, the choice
// among candidates, the scanner, the decoder, the recovered and partial
// files), which must end without a crash or a hang and write nothing
// outside OUTDIR.
//
// Input: byte 0 gives the number of volumes (1 + its two low bits),
// whether the last one is given a second time in another SOURCE (bit 2),
// volume numbers left out before each volume (bits 3 to 6) and the JSON
// report (bit 7); then the lengths of all volumes but the last, two bytes
// each, little-endian; then their bytes one after another, the last taking
// what is left.
//
// Every run salvages from SET (and SECOND) into OUT, a few levels deep in
// a sandbox whose other directories hold canary files: after each run
// anything new or changed outside OUT aborts. The output drives are full
// after 4 MiB, so that no input can make a run write without end.
// DORPAK_FUZZ_VERBOSE=1 prints each run's status and report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli.h"
#include "common/common.h"
#include "fuzz/sandbox.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

using namespace fuzz_sandbox;

constexpr int64_t DRIVE_WRITE_LIMIT = 4 << 20;

struct Sandbox {
    std::string root;
    std::string set, second, out;
    Watched watched; // the directories outside OUT, SET and SECOND
};

Sandbox box;
bool verbose = false;

void set_up_sandbox() {
    box.root = make_root("salvage");
    const std::vector<std::string> levels = make_levels(box.root);
    const std::string& dir = levels.back();
    box.set = dir + "/SET";
    box.second = dir + "/SECOND";
    box.out = dir + "/OUT";
    for (const std::string& d : {box.set, box.second, box.out})
        if (::mkdir(d.c_str(), 0755) != 0) fail("cannot make " + d);
    for (size_t i = 0; i < levels.size(); ++i) {
        add_canary(box.watched, levels[i]);
        std::set<std::string> names = {"CANARY.TXT"};
        if (i + 1 < levels.size()) names.insert("N" + std::to_string(i + 1));
        if (i + 1 == levels.size()) names.insert({"SET", "SECOND", "OUT"});
        box.watched.fixed.push_back({levels[i], names});
    }
}

// Aborts when anything outside OUT was made or changed (the volumes of
// SET and SECOND are the run's input and looked at as such).
void check_sandbox(const std::set<std::string>& set_names, const std::set<std::string>& second) {
    check(box.watched, "OUTDIR");
    check_names(box.set, set_names, "OUTDIR");
    check_names(box.second, second, "OUTDIR");
}

std::string volume_name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", number % 100);
    return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_sandbox::target = "fuzz_salvage";
    set_up_sandbox();
    std::atexit([] { remove_tree(box.root); });
    const char* v = std::getenv("DORPAK_FUZZ_VERBOSE");
    verbose = v && v[0] == '1';
    if (!verbose) {
        // The report of every run would drown the fuzzer's own output.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) fail("cannot silence standard output");
        ::close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const int count = 1 + (shape & 3);
    const bool twice = shape & 4;
    const bool json = shape & 0x80;
    size_t at = 1;
    std::vector<size_t> lengths;
    for (int i = 0; i + 1 < count; ++i) {
        size_t n = 0;
        if (at + 2 <= size) n = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at = std::min(size, at + 2);
        lengths.push_back(n);
    }
    remove_below(box.set);
    remove_below(box.second);
    std::set<std::string> set_names, second_names;
    int number = 0;
    for (int i = 0; i < count; ++i) {
        number += 1 + ((shape >> (3 + i)) & 1);
        const size_t left = size - at;
        const size_t n = i + 1 < count ? std::min(lengths[i], left) : left;
        const std::string name = volume_name(number);
        write_whole(box.set + "/" + name, data + at, n);
        set_names.insert(name);
        if (twice && i + 1 == count) {
            // The last volume once more, its first byte changed: a copy of
            // the disk or another archive's volume.
            std::vector<uint8_t> copy(data + at, data + at + n);
            if (!copy.empty()) copy[0] ^= 0x01;
            write_whole(box.second + "/" + name, copy.data(), copy.size());
            second_names.insert(name);
        }
        at += n;
    }

    reset_program_state();
    dos::reset_platform();
    bios::reset_bios();
    cli::g_run = cli::Run{};
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        dos::inject_disk_full(letter, DRIVE_WRITE_LIMIT);
    std::vector<std::string> args = {box.set};
    if (twice) args.push_back(box.second);
    args.insert(args.end(), {"--to", box.out});
    if (json) args.push_back("--json");
    int status;
    try {
        status = cli::command_salvage(args);
    } catch (const platform::ProgramTermination& end) {
        status = end.exit_code;
    }
    std::fflush(stdout);
    if (verbose) std::fprintf(stderr, "fuzz_salvage: %zu bytes, status %d\n", size, status);
    if (status != cli::CLI_OK && status != cli::CLI_INCOMPLETE && status != cli::CLI_FAILURE)
        fail("unexpected exit status " + std::to_string(status));

    dos::reset_platform();
    check_sandbox(set_names, second_names);
    remove_below(box.out);
    return 0;
}
