// dorpak-cli's frontend: the operations' dialogs answered for a script,
// disk errors reported and the run ended, a progress bar on a terminal,
// the records reported to the command that runs.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "cli/cli.h"
#include "common/common.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
#include "platform/dos.h"

namespace cli {

namespace {

uint16_t answer_message(uint16_t code) {
    switch (code) {
    case MSG_VOLUME_PROMPT:
        // Reading: the archive drive is mapped to where the volume asked
        // for lies. Writing images: the volume just closed goes into one.
        if (g_state.operation_code != 'A')
            map_wanted_volume();
        else if (g_run.floppy_kib)
            next_floppy_image();
        return 0;
    case MSG_ARCHIVE_NOT_FOUND: {
        // Only a volume that is not there is missing; one that is there but
        // cannot be opened is a disk error, with the host's reason.
        const int err = dos::last_open_error();
        if (err != 0 && err != ENOENT && err != ENOTDIR)
            fail(CLI_FAILURE,
                 "cannot open volume " + volume_host_path() + ": " + std::strerror(err));
        fail(CLI_MISSING_VOLUME, "volume " + volume_host_path() + " not found");
    }
    case MSG_ARCHIVE_DAMAGED: {
        int host_error = 0;
        if (g_state.operation_code == 'A' && volume_close_failed(&host_error))
            fail(CLI_FAILURE, "cannot close volume " + volume_host_path() + ": " +
                                  (host_error ? std::strerror(host_error) : "the disk refused it") +
                                  "; the volumes in " + g_run.out_host_dir +
                                  " are an incomplete archive");
        const std::string reason = g_state.damage_reason ? g_state.damage_reason : "check failed";
        // Damage before any record (a volume header), or a first record
        // whose head failed before its path ended: what was read there is
        // no path, so the volume is named instead.
        if (!g_state.record_path[0])
            fail(CLI_DAMAGED, "damaged archive: " + reason + " (" + volume_host_path() + ")");
        if (g_run.records == 0 && !g_state.record_path_ended)
            fail(CLI_DAMAGED, "damaged archive: the first record's head is damaged before its "
                              "path ends (" +
                                  reason + "; " + volume_host_path() + ")");
        fail(CLI_DAMAGED, "damaged archive: record " + std::to_string(g_run.records + 1) + " (" +
                              current_record() + "): " + reason);
    }
    case MSG_BAD_METHOD:
        fail(CLI_DAMAGED, "damaged archive: record " + std::to_string(g_run.records + 1) + " (" +
                              current_record() + "): unknown method " +
                              std::to_string(g_state.method));
    case MSG_RESTORE_NO_SPACE:
        fail(CLI_FAILURE, std::string("not enough space to restore ") +
                              (g_state.record_path[0] ? current_record() : "the archive"));
    case MSG_NO_SPACE:
        if (volume_name_taken()) {
            // Volume 101 would go over volume 1. Nothing more is written;
            // the rest is counted, so that the end can say which volume
            // size would have done (or, asked again, it cannot).
            if (counting_instead_of_writing())
                fail(CLI_FAILURE, "the archive needs more than 100 volumes; the volumes in " +
                                      g_run.out_host_dir + " are an incomplete archive");
            count_instead_of_writing();
            return 0;
        }
        fail(CLI_FAILURE, "not enough space for a volume in " + g_run.out_host_dir);
    case MSG_PATH_NOT_FOUND:
        fail(CLI_FAILURE, "cannot create a volume in " + g_run.out_host_dir);
    case MSG_NO_DATA:
        if (g_state.list_stream == nullptr) fail(CLI_FAILURE, "cannot read the file list");
        name_unmatched_entries();
        fail(CLI_FAILURE, "nothing to archive: the list names no file with data");
    case MSG_SOURCE_SKIPPED:
        ++g_run.left_out;
        warn("cannot read, left out", g_state.message_path);
        return 0;
    case MSG_FILE_TOO_LARGE:
        ++g_run.left_out;
        warn("4 GiB or larger, left out", g_state.message_path);
        return 0;
    case MSG_SOURCE_CHANGED:
        ++g_run.changed;
        warn("shrank while read, filled up with zero bytes", g_state.message_path);
        return 0;
    case MSG_SOURCE_GREW:
        ++g_run.changed;
        warn("changed while read, its copy may be incomplete or inconsistent",
             g_state.message_path);
        return 0;
    case MSG_RESTORE_SKIPPED:
        warn("cannot create, passed over", g_state.message_path);
        return 0;
    case MSG_CONFIRM_ABORT:
        fail(CLI_FAILURE, "interrupted");
    default:
        fail(CLI_FAILURE, "unexpected condition (message " + std::to_string(code) + ")");
    }
}

const char* dos_error_text(uint8_t code) {
    switch (code) {
    case dos::ERR_WRITE_PROTECTED:
        return "write-protected";
    case dos::ERR_NOT_READY:
        return "drive not ready";
    case dos::ERR_WRITE_FAULT:
        return "write fault";
    case dos::ERR_READ_FAULT:
        return "read fault";
    case dos::ERR_CRC:
        return "data error";
    default:
        return "device failure";
    }
}

// A disk error ends the run, named by the host directory of its drive
// (the drive letters are the program's own) and the host's reason.
[[noreturn]] void report_disk_error(uint16_t dos_error, uint16_t device_word) {
    std::string message = dos_error_text(uint8_t(dos_error & 0x0F));
    if (!(device_word & 0x8000)) {
        const char* root = dos::drive_root(char('A' + (device_word & 0xFF)));
        if (root) message += std::string(" in ") + root;
    }
    if (const int err = dos::critical_host_error())
        message += std::string(": ") + std::strerror(err);
    fail(CLI_FAILURE, message);
}

CliFrontend cli_frontend;

} // namespace

uint16_t CliFrontend::message(uint16_t code) {
    return answer_message(code);
}
void CliFrontend::progress(const ProgressMeter&) {
    show_progress();
}
dos::Stream* CliFrontend::open_restore_output() {
    return g_run.extract_target ? open_extracted_file() : open_recorded_path();
}
void CliFrontend::record_done(bool written) {
    if (g_run.on_record) g_run.on_record(written);
}
int CliFrontend::run_command(const char* command_line) {
    return dos::run_command(command_line);
}
uint16_t CliFrontend::critical_error(uint16_t dos_error, uint16_t device_word) {
    report_disk_error(dos_error, device_word);
}
// Every message that ends the program ends the run first, with its report;
// nothing is left to end it here.
void CliFrontend::quit() {
    fail(CLI_FAILURE, "the operation ended unexpectedly");
}

const char* disk_error_text(uint8_t dos_error) {
    return dos_error_text(dos_error);
}

void common_setup() {
    // A run killed by a signal leaves no file being restored behind, and
    // names each.
    platform::remove_outputs_on_fatal_signals("dorpak-cli: interrupted, not written: ");
    dos::set_verify_flag(true);
    set_frontend(g_run.frontend ? g_run.frontend : &cli_frontend);
    install_critical_handler();
    g_run.progress = platform::stderr_is_terminal();
    g_run.started_ms = platform::monotonic_ms();
}

void clear_progress_line() {
    if (g_run.progress) std::fputs("\r\033[K", stderr);
}

void show_progress() {
    if (!g_run.progress) return;
    uint64_t now = platform::monotonic_ms();
    if (now - g_run.last_progress_ms < 100) return;
    g_run.last_progress_ms = now;
    const ProgressMeter& m = g_state.progress_meter;
    double seconds = double(now - g_run.started_ms) / 1000.0;
    double mb = double(m.processed) / 1e6;
    int cells = m.total ? int(uint64_t(m.processed) * 30 / m.total) : 0;
    if (cells > 30) cells = 30;
    char bar[31];
    for (int i = 0; i < 30; ++i)
        bar[i] = i < cells ? '#' : '.';
    bar[30] = 0;
    std::fprintf(stderr, "\r[%s] %.1f / %.1f MB  %.1f MB/s\033[K", bar, mb, double(m.total) / 1e6,
                 seconds > 0 ? mb / seconds : 0.0);
}

} // namespace cli
