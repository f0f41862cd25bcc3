// libFuzzer target over the whole read path of a restore: the volume
// reader, the record checks, the decoder and the creation of the restored
// files at their recorded paths, exactly as restore_all runs them.
//
// Input: the bytes of the archive. The first two bytes, little-endian, are
// the length L of volume 1: 0 makes the rest one volume ARCHIWUM.A01;
// otherwise the first L bytes of the rest are ARCHIWUM.A01 and the others
// ARCHIWUM.A02 (possibly empty), and when fewer than L bytes follow there
// is no ARCHIWUM.A02 at all. An input shorter than two bytes is volume 1
// as it stands.
//
// Every run restores into drive C:, a directory that holds only what is
// laid there before the run: links to a directory outside the drive
// (absolute, and relative climbing out of it), to places inside it and to
// nothing, a hard link to a canary outside, and a pipe. The volumes lie in
// drive A:. Both sit a few levels deep inside a sandbox whose other
// directories hold canary files: after each run anything new or changed
// outside A: and C: (a path that climbed out of its drive, or went through
// a link) aborts, and a run that hangs (a pipe opened) is a finding of
// libFuzzer's own. Dialogs
// are answered by the frontend: the volume prompt with 0, a file that
// cannot be created is passed over, and every message that ends the
// program ends the run. DORPAK_FUZZ_VERBOSE=1 prints how each run ended
// (the message code) and the files it restored.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/common.h"
#include "fuzz/sandbox.h"
#include "main/program.h"
#include "operations/operations.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"

namespace fs = std::filesystem;

namespace {

using namespace fuzz_sandbox;

// A restored drive of 64 MiB whose medium is full after 4 MiB of writes:
// the free-space test and the disk-full path are both reachable, and no
// input can make a run write without end.
constexpr uint64_t DRIVE_CAPACITY = 64ull << 20;
constexpr int64_t DRIVE_WRITE_LIMIT = 4 << 20;

struct RunEnded {
    uint16_t code;
};

uint16_t answer(uint16_t code) {
    switch (code) {
    case MSG_VOLUME_PROMPT:
        return 0;
    case MSG_RESTORE_SKIPPED:
        return 0; // the record is read and checked without being written
    default:
        throw RunEnded{code}; // damaged, unknown method, missing volume, no space, ...
    }
}

struct Sandbox {
    std::string root;
    std::string a_dir;
    std::string c_dir;
    // The directories outside the drives, each with the names it may
    // hold, and their canaries.
    Watched watched;
};

Sandbox box;
// DORPAK_FUZZ_VERBOSE=1: how each run ended and what it restored.
bool verbose = false;

void set_up_sandbox() {
    box.root = make_root("restore");
    const std::vector<std::string> levels = make_levels(box.root);
    const std::string& dir = levels.back();
    box.a_dir = dir + "/A";
    box.c_dir = dir + "/C";
    if (::mkdir(box.a_dir.c_str(), 0755) != 0 || ::mkdir(box.c_dir.c_str(), 0755) != 0)
        fail("cannot make the drives in " + dir);
    std::string side = box.root + "/SIDE";
    if (::mkdir(side.c_str(), 0755) != 0) fail("cannot make " + side);
    for (size_t i = 0; i < levels.size(); ++i) {
        add_canary(box.watched, levels[i]);
        std::set<std::string> names = {"CANARY.TXT"};
        if (i + 1 < levels.size()) names.insert("N" + std::to_string(i + 1));
        if (i == 0) names.insert("SIDE");
        if (i + 1 == levels.size()) names.insert({"A", "C"});
        box.watched.fixed.push_back({levels[i], names});
    }
    add_canary(box.watched, side);
    box.watched.fixed.push_back({side, {"CANARY.TXT"}});
}

// The links and the pipe of drive C:, laid out anew before each run.
void lay_out_drive() {
    const std::string side = box.root + "/SIDE";
    struct Link {
        const char* name;
        std::string target;
    } links[] = {
        {"OUT", side},                           // a directory outside, absolute
        {"UP", "../../.."},                      // climbs out, relative
        {"SIDEWAY", "../../../../SIDE"},         // a directory outside, relative
        {"LEAK.TXT", side + "/CANARY.TXT"},      // a file outside
        {"IN", "."},                             // the drive itself
        {"DANE", "IN/DANE2"},                    // a directory inside, through a link
        {"DANGLING.DAT", "NOWHERE.DAT"},         // to nothing
        {"ABS.DAT", box.c_dir + "/DANE2/A.DAT"}, // a file inside, absolute
    };
    if (::mkdir((box.c_dir + "/DANE2").c_str(), 0755) != 0) fail("cannot make DANE2");
    write_whole(box.c_dir + "/DANE2/A.DAT", reinterpret_cast<const uint8_t*>("old"), 3);
    for (const Link& l : links)
        if (::symlink(l.target.c_str(), (box.c_dir + "/" + l.name).c_str()) != 0)
            fail(std::string("cannot link ") + l.name);
    if (::link((side + "/CANARY.TXT").c_str(), (box.c_dir + "/HARD.TXT").c_str()) != 0)
        fail("cannot make the hard link to the canary");
    if (::mkfifo((box.c_dir + "/PIPE.DAT").c_str(), 0644) != 0) fail("cannot make the pipe");
}

void lay_out_volumes(const uint8_t* data, size_t size) {
    remove_below(box.a_dir);
    const std::string v1 = box.a_dir + "/ARCHIWUM.A01", v2 = box.a_dir + "/ARCHIWUM.A02";
    if (size < 2) {
        write_whole(v1, data, size);
        return;
    }
    size_t first = size_t(data[0]) | size_t(data[1]) << 8;
    data += 2;
    size -= 2;
    if (first == 0 || first > size) {
        write_whole(v1, data, size);
        return;
    }
    write_whole(v1, data, first);
    write_whole(v2, data + first, size - first);
}

// The interactive program's frontend, its dialogs answered by answer().
struct FuzzFrontend : InteractiveFrontend {
    uint16_t message(uint16_t code) override { return answer(code); }
};
FuzzFrontend fuzz_frontend;

} // namespace

// The sandbox is removed at a normal exit and kept after a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_sandbox::target = "fuzz_restore";
    set_up_sandbox();
    std::atexit([] { remove_tree(box.root); });
    const char* v = std::getenv("DORPAK_FUZZ_VERBOSE");
    verbose = v && v[0] == '1';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lay_out_volumes(data, size);
    lay_out_drive();

    reset_program_state();
    reset_screen_state();
    dos::reset_platform();
    bios::reset_bios();
    set_frontend(&fuzz_frontend);
    if (!dos::map_drive('A', box.a_dir.c_str()) ||
        !dos::map_drive('C', box.c_dir.c_str(), DRIVE_CAPACITY))
        fail("cannot map the drives");
    dos::select_drive(2);
    dos::inject_disk_full('C', DRIVE_WRITE_LIMIT);
    g_state.operation_code = 'D';
    g_state.target_drive = '-';
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "A:\\");

    int ended = 0; // 0: the archive's end was reached
    try {
        restore_all();
    } catch (const RunEnded& e) {
        ended = e.code;
    } catch (const platform::ProgramTermination&) {
        ended = -1;
    }
    if (verbose) {
        std::fprintf(stderr, "fuzz_restore: %zu bytes, ended with %d after %d volume(s)\n", size,
                     ended, int(g_state.volume_number));
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(box.c_dir, ec))
            std::fprintf(stderr, "  restored %s\n", e.path().c_str() + box.c_dir.size());
    }

    // Closes whatever the run left open before the files are looked at.
    dos::reset_platform();
    check(box.watched, "the drives");
    remove_below(box.c_dir);
    return 0;
}
