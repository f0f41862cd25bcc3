// The volume reader: gives the restore and verify operations the archive
// stream one byte at a time, opening the volume files in their order,
// asking for each disk, checking volume 1's header and, before a restore,
// the free space of the current drive.
#include <cstdio>

#include "archive/archive.h"
#include "filelist/filelist.h"
#include "platform/dos.h"

namespace {

// Ends the program with the damaged-archive message.
[[noreturn]] void archive_damaged(const char* reason) {
    g_state.damage_reason = reason;
    show_message(MSG_ARCHIVE_DAMAGED);
    end_program();
}

// The rest of volume 1's header after its flag byte: the total size and
// its check byte. The end of the file anywhere inside it is a damaged
// archive as much as a wrong check byte is; the report says how short the
// volume is.
void read_first_header(dos::Stream* s) {
    constexpr int REST = int(VOLUME_HEADER_SIZE_FIRST - VOLUME_HEADER_SIZE_OTHER);
    int bytes[REST];
    for (int i = 0; i < REST; ++i) {
        bytes[i] = dos::get_byte(s);
        if (bytes[i] >= 0) continue;
        static char reason[80];
        const int length = g_state.last_volume_flag < 0 ? 0 : 1 + i;
        std::snprintf(reason, sizeof reason,
                      "%s is %d byte%s long, too short for its %u-byte header", g_state.volume_name,
                      length, length == 1 ? "" : "s", unsigned(VOLUME_HEADER_SIZE_FIRST));
        archive_damaged(reason);
    }
    const uint32_t total = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                           uint32_t(bytes[3]) << 24;
    if (bytes[4] != (bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]))
        archive_damaged(damage_text(DamageReason::SizeCheck));
    g_state.total_size = total;
    g_state.progress_meter.total = total;

    if (g_state.operation_code == 'W') return;
    // Room for what is to be restored, less what the listed files occupy
    // now (the restore replaces them); signed, as DOS programs compared.
    const uint32_t existing = total_source_size();
    // A host folder (an extraction's) is no DOS disk: its real free space
    // counts, without the DOS cap.
    uint64_t host_free = 0;
    if (dos::host_folder_free_space(uint8_t(dos::get_current_drive() + 1), &host_free)) {
        if (host_free < uint64_t(total) - (existing < total ? existing : total)) {
            show_message(MSG_RESTORE_NO_SPACE);
            end_program();
        }
        return;
    }
    const int32_t free = free_bytes_on_drive(char('A' + dos::get_current_drive()));
    if (free < int32_t(total - existing)) {
        show_message(MSG_RESTORE_NO_SPACE);
        end_program();
    }
}

// Asks for the next volume until its file opens, shows it and reads its
// header.
void open_next_volume() {
    ++g_state.volume_number;
    form_volume_name(g_state.volume_number, g_state.volume_name);
    dos::Stream* s = nullptr;
    for (;;) {
        if (show_message(MSG_VOLUME_PROMPT) == 2) end_program();
        std::snprintf(g_state.volume_path, sizeof g_state.volume_path, "%.46s%.12s",
                      g_state.archive_dir, g_state.volume_name);
        s = dos::open_read(g_state.volume_path, false);
        if (s != nullptr) break;
        show_message(MSG_ARCHIVE_NOT_FOUND);
    }
    frontend().show_volume_number();
    frontend().show_volume_path();
    dos::set_buffer(s, g_state.volume_buffer, STREAM_BUFFER_SIZE);
    g_state.input_stream = s;
    // The header bypasses the running check.
    g_state.last_volume_flag = int16_t(dos::get_byte(s));
    if (g_state.volume_number == 1) read_first_header(s);
}

} // namespace

int read_archive_byte_slow() {
    for (;;) {
        if (dos::Stream* s = g_state.input_stream) {
            int b = dos::get_byte(s);
            if (b >= 0) {
                g_state.running_check ^= uint8_t(b);
                return b;
            }
            // A volume that has been read to its end has nothing left to
            // lose; how its closing went does not matter.
            dos::close(s);
            g_state.input_stream = nullptr;
        }
        // A nonzero flag (or -1, an empty file) marked the volume that
        // has just ended as the final one.
        if (g_state.last_volume_flag != 0) return -1;
        open_next_volume();
    }
}
