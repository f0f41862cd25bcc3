// Where an extract writes: the drive letter of a record becomes a folder
// of OUTDIR (C:\DANE\A.DAT becomes OUTDIR/C/DANE/A.DAT), and the platform's
// path resolution keeps everything of that drive below it.
#include "cli/cli.h"
#include "main/state.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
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

dos::Stream* extract_open() {
    const char* path = g_state.record_path;
    if (!record_matches(g_run.patterns, path)) return nullptr;
    if (!map_output_drive(record_drive(path), true)) {
        warn("cannot create, passed over", path);
        return nullptr;
    }
    if (g_run.overwrite) {
        uint8_t attribute = 0;
        if (dos::get_attributes(path, &attribute) && (attribute & dos::ATTR_READ_ONLY))
            dos::set_attributes(path, uint8_t(attribute & ~dos::ATTR_READ_ONLY));
    }
    // Without --overwrite a file already there is left alone; the check
    // and the creation are one lookup of the name. Every missing directory
    // level is made, when the file cannot be created without (mostly the
    // directory is there from the records before it).
    bool existed = false;
    auto create = [&]() {
        return g_run.overwrite ? dos::create_write(path) : dos::create_new(path, &existed);
    };
    dos::Stream* out = create();
    if (!out && !existed) {
        if (!map_output_drive(record_drive(path))) {
            warn("cannot create, passed over", path);
            return nullptr;
        }
        make_record_directories(path);
        out = create();
    }
    if (existed) {
        warn("exists, not overwritten (use --overwrite)", path);
        return nullptr;
    }
    if (!out) {
        warn("cannot create, passed over", path);
        return nullptr;
    }
    // Its writing and closing go on in the background while the next
    // records are read.
    dos::defer_writes(out);
    return out;
}

void extract_finish() {
    // A file just created (or created over, its read-only mark taken off
    // first) has the archive attribute only: nothing to change then.
    if (g_state.attribute == dos::ATTR_ARCHIVE) return;
    map_output_drive(record_drive(g_state.record_path), true);
    dos::set_attributes(g_state.record_path, g_state.attribute);
}

const RestoreTarget EXTRACT_TARGET = {extract_open, extract_finish};

void note_write_failure(void*, const char* dos_path, bool disk_full, uint8_t dos_error) {
    if (g_run.write_failed) return;
    g_run.write_failed = true;
    g_run.write_disk_full = disk_full;
    g_run.write_error = dos_error;
    g_run.write_failed_path = dos_path;
}

} // namespace

bool map_output_drive(char letter, bool known_there) {
    if (letter < 'A' || letter > 'Z') return false;
    std::string dir = g_run.out_host_dir + "/" + letter;
    const char* root = dos::drive_root(letter);
    if (root && dir == root && (known_there || platform::host_directory_exists(dir.c_str())))
        return true;
    if (!platform::make_host_directories(dir.c_str())) return false;
    return dos::map_drive(letter, dir.c_str());
}

void use_extract_target() {
    set_restore_target(&EXTRACT_TARGET);
}

dos::Stream* open_extracted_file() {
    return extract_open();
}

void finish_extracted_file() {
    extract_finish();
}

dos::Stream* open_partial_file() {
    const char* path = g_state.record_path;
    bool existed = false;
    dos::Stream* out = nullptr;
    if (map_output_drive(record_drive(path), true)) {
        out = dos::create_partial(path, g_run.overwrite, &existed);
        if (!out && !existed && map_output_drive(record_drive(path))) {
            make_record_directories(path);
            out = dos::create_partial(path, g_run.overwrite, &existed);
        }
    }
    if (existed) {
        warn("a .partial file exists, not overwritten (use --overwrite)", path);
        return nullptr;
    }
    if (!out) {
        warn("cannot create its .partial file, passed over", path);
        return nullptr;
    }
    dos::defer_writes(out);
    return out;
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
