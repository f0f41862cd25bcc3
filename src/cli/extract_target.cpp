// Where an extract writes: the drive letter of a record becomes a folder
// of OUTDIR (C:\DANE\A.DAT becomes OUTDIR/C/DANE/A.DAT), made and held
// without following links, and the platform's path resolution keeps
// everything of that drive below it. Each file is written under a name of
// its own and takes its name only once its record has passed every check;
// what is in the way of a name (a link, a pipe, a file of another run) is
// passed over with its name.
#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "common/common.h"
#include "operations/operations.h"
#include "platform/cp852.h"
#include "platform/dos.h"

namespace cli {

namespace {

// The drive letter that a record path names, or the current drive.
char record_drive(const char* path) {
    if (path[0] && path[1] == ':') return char(cp852::upper(uint8_t(path[0])));
    return char('A' + dos::get_current_drive());
}

// Makes every missing directory level of a record path.
void make_record_directories(const char* path) {
    std::string p(path);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '\\' || i == 0 || (i == 2 && p[1] == ':')) continue;
        dos::make_directory(p.substr(0, i).c_str());
    }
}

// Why a file that was not made, or not committed, is passed over.
const char* passed_over_text(dos::OutputFailure failure) {
    switch (failure) {
    case dos::OutputFailure::Exists:
        return "exists, not overwritten (use --overwrite)";
    case dos::OutputFailure::Obstacle:
        return "name taken by a directory, link, pipe or device, passed over";
    case dos::OutputFailure::ReadOnly:
        return "read-only, not overwritten";
    default:
        return "cannot create, passed over";
    }
}

dos::Stream* extract_open() {
    const char* path = g_state.record_path;
    if (!record_matches(g_run.patterns, path)) return nullptr;
    if (!map_output_drive(record_drive(path), true)) {
        warn("cannot create, passed over", path);
        return nullptr;
    }
    // Without --overwrite a file already there is left alone; with it, it
    // is replaced (read-only or not) once the record has passed.
    const uint8_t flags =
        g_run.overwrite ? uint8_t(dos::OUTPUT_REPLACE | dos::OUTPUT_REPLACE_READ_ONLY) : uint8_t(0);
    dos::OutputFailure failure = dos::OutputFailure::None;
    dos::Stream* out = dos::create_output(path, flags, &failure);
    if (!out && failure == dos::OutputFailure::CannotCreate) {
        // Every missing directory level is made, when the file cannot be
        // created without (mostly the directory is there from the records
        // before it).
        if (!map_output_drive(record_drive(path))) {
            warn("cannot create, passed over", path);
            return nullptr;
        }
        make_record_directories(path);
        out = dos::create_output(path, flags, &failure);
    }
    if (!out) {
        if (failure == dos::OutputFailure::DiskFull)
            fail(CLI_FAILURE, "not enough space to restore " + to_utf8(path));
        warn(passed_over_text(failure), path);
        return nullptr;
    }
    // Its writing, stamping and committing go on in the background while
    // the next records are read.
    dos::defer_writes(out);
    return out;
}

// Names every extracted file that the background threads could not
// complete; the first that failed for want of room or a disk error is
// kept for the message that ends the run.
void note_write_failure(void*, const char* dos_path, dos::OutputFailure failure, uint8_t dos_error,
                        int host_error) {
    switch (failure) {
    case dos::OutputFailure::Exists:
    case dos::OutputFailure::Obstacle:
    case dos::OutputFailure::ReadOnly:
        warn(passed_over_text(failure), dos_path);
        return;
    case dos::OutputFailure::None:
        warn("left unfinished, not written", dos_path);
        return;
    case dos::OutputFailure::DiskFull:
        warn("not enough space, not written", dos_path);
        break;
    default: {
        std::string what = disk_error_text(dos_error);
        if (host_error) what += std::string(" (") + std::strerror(host_error) + ")";
        warn((what + ", not written").c_str(), dos_path);
        break;
    }
    }
    if (g_run.write_failed) return;
    g_run.write_failed = true;
    g_run.write_disk_full = failure == dos::OutputFailure::DiskFull;
    g_run.write_error = dos_error;
    g_run.write_failed_path = dos_path;
}

} // namespace

bool map_output_drive(char letter, bool known_there) {
    if (letter < 'A' || letter > 'Z') return false;
    const std::string dir = g_run.out_host_dir + "/" + letter;
    const char* root = dos::drive_root(letter);
    if (known_there && root && dir == root) return true;
    int err = 0;
    if (dos::map_drive_folder(letter, g_run.out_host_dir.c_str(), std::string(1, letter).c_str(),
                              &err))
        return true;
    // A drive folder is never gone through when it is a link, and one that
    // cannot be written to fails the whole run: nothing could be written.
    if (err == ELOOP || err == ENOTDIR)
        fail(CLI_FAILURE, dir + " is a link or no folder; refusing to extract through it");
    fail(CLI_FAILURE, "cannot write to " + dir + ": " + std::strerror(err));
}

void use_extract_target() {
    g_run.extract_target = true;
}

dos::Stream* open_extracted_file() {
    return extract_open();
}

dos::Stream* open_partial_file() {
    const char* path = g_state.record_path;
    // Made as the record's own file would be, but it never takes the
    // record's name: it is kept under NAME.partial when it is abandoned
    // (keep_partial_file). Not in the background, so that whether it was
    // kept is known at once.
    const uint8_t flags = dos::OUTPUT_REPLACE | dos::OUTPUT_REPLACE_READ_ONLY;
    dos::OutputFailure failure = dos::OutputFailure::None;
    dos::Stream* out = nullptr;
    if (map_output_drive(record_drive(path), true)) {
        out = dos::create_output(path, flags, &failure);
        if (!out && failure == dos::OutputFailure::CannotCreate &&
            map_output_drive(record_drive(path))) {
            make_record_directories(path);
            out = dos::create_output(path, flags, &failure);
        }
    }
    if (!out) {
        if (failure == dos::OutputFailure::DiskFull)
            fail(CLI_FAILURE, "not enough space to restore " + to_utf8(path));
        warn("cannot create its .partial file, passed over", path);
    }
    return out;
}

bool keep_partial_file(dos::Stream* out) {
    const std::string kept = std::string(out->final_name) + ".partial";
    if (dos::abandon_output(out, kept.c_str(), g_run.overwrite)) return true;
    warn(g_run.overwrite ? "cannot keep its .partial file, passed over"
                         : "a .partial file exists, not overwritten (use --overwrite)",
         g_state.record_path);
    return false;
}

void report_unfinished_writes() {
    dos::finish_deferred(note_write_failure, nullptr);
}

void check_extracted_writes(bool wait) {
    if (wait)
        dos::finish_deferred(note_write_failure, nullptr);
    else
        dos::poll_deferred(note_write_failure, nullptr);
    if (!g_run.write_failed) return;
    std::string path = to_utf8(g_run.write_failed_path.c_str());
    if (g_run.write_disk_full) fail(CLI_FAILURE, "not enough space to restore " + path);
    fail(CLI_FAILURE, std::string(disk_error_text(g_run.write_error)) + " writing " + path);
}

} // namespace cli
