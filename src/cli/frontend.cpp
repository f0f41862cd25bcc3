// The operations' dialogs answered for a script, disk errors reported and
// the run ended, and a progress bar on a terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "main/state.h"
#include "platform/cli_host.h"
#include "platform/dos.h"
#include "screen/screen.h"

namespace cli {

namespace {

uint16_t answer_message(uint16_t code) {
    switch (code) {
    case MSG_VOLUME_PROMPT:
        // The volumes are read from the archive drive; an extraction may
        // have mapped that letter to its output since the last volume.
        if (!g_run.archive_host_dir.empty())
            dos::map_drive(ARCHIVE_DRIVE, g_run.archive_host_dir.c_str());
        return 0;
    case MSG_ARCHIVE_NOT_FOUND: {
        // Only a volume that is not there is missing; one that is there but
        // cannot be opened is a disk error, with the host's reason.
        const int err = dos::last_open_error();
        if (err != 0 && err != ENOENT && err != ENOTDIR)
            fail(CLI_FAILURE, std::string("cannot open volume ") + g_state.volume_name + " in " +
                                  g_run.archive_host_dir + ": " + std::strerror(err));
        fail(CLI_MISSING_VOLUME, std::string("volume ") + g_state.volume_name + " not found in " +
                                     g_run.archive_host_dir);
    }
    case MSG_ARCHIVE_DAMAGED: {
        const char* reason = g_state.damage_reason ? g_state.damage_reason : "check failed";
        if (!g_state.record_path[0]) fail(CLI_DAMAGED, std::string("damaged archive: ") + reason);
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
        fail(CLI_FAILURE, "not enough space for a volume in " + g_run.out_host_dir);
    case MSG_PATH_NOT_FOUND:
        fail(CLI_FAILURE, "cannot create a volume in " + g_run.out_host_dir);
    case MSG_NO_DATA:
        if (g_state.list_stream == nullptr) fail(CLI_FAILURE, "cannot read the file list");
        fail(CLI_FAILURE, "nothing to archive: the list names no file with data");
    case MSG_SOURCE_SKIPPED:
        warn("cannot read, left out", g_state.message_path);
        return 0;
    case MSG_FILE_TOO_LARGE:
        warn("4 GiB or larger, left out", g_state.message_path);
        return 0;
    case MSG_SOURCE_CHANGED:
        warn("shrank while read, filled up with zero bytes", g_state.message_path);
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
uint16_t critical_error(uint16_t dos_error, uint16_t device_word) {
    std::string message = dos_error_text(uint8_t(dos_error & 0x0F));
    if (!(device_word & 0x8000)) {
        const char* root = dos::drive_root(char('A' + (device_word & 0xFF)));
        if (root) message += std::string(" in ") + root;
    }
    if (const int err = dos::critical_host_error())
        message += std::string(": ") + std::strerror(err);
    fail(CLI_FAILURE, message);
}

} // namespace

const char* disk_error_text(uint8_t dos_error) {
    return dos_error_text(dos_error);
}

void common_setup() {
    // A run killed by a signal leaves no file being restored behind, and
    // names each.
    platform::remove_outputs_on_fatal_signals("dorpak-cli: interrupted, not written: ");
    dos::set_verify_flag(true);
    dos::set_critical_handler(critical_error);
    set_message_hook(answer_message);
    g_run.progress = platform::stderr_is_terminal();
    g_state.progress_hook = show_progress;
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
