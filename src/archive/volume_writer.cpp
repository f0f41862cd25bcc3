// The volume writer: turns the archive stream into volume files, each as
// long as its disk had free space, asking for every disk, clearing it of
// old archive files and measuring its free space first.
//
// A disk may take fewer bytes than it reported free (other writers, block
// overhead). The bytes it refuses are never lost: they are carried over,
// the volume is closed early as full, and the next volume starts with
// exactly the first byte that did not reach the full one.
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "platform/dos.h"

namespace {

constexpr uint8_t FIND_MASK = 0x01; // ordinary files, read-only ones included

// The writer's own bookkeeping for one archive stream. When a disk takes
// fewer bytes than it reported free, the bytes it refused are carried over
// to the next volume; they have already entered the running check.
constexpr uint32_t CARRY_BUFFER_SIZE = STREAM_BUFFER_SIZE;
struct VolumeWriterState {
    int32_t allowance;    // free space measured for the open volume
    uint32_t carry_start; // next carried byte to write
    uint32_t carry_end;   // end of the carried bytes
    // 1: the last volume file got nothing of the stream onto its disk and
    // was removed; the same volume number is asked for again.
    uint8_t retry_volume;
    // 1 while MSG_NO_SPACE is shown because the volume's name is held, in
    // the archive directory, by an earlier volume of this archive.
    uint8_t name_taken;
    // 1: no more volumes are written; the rest of the stream is counted.
    uint8_t counting;
    // 1: a volume could not be closed; close_error is the host's errno
    // behind it (0 unknown).
    uint8_t close_failed;
    int close_error;
    uint64_t stream_written; // stream bytes on the volumes closed so far
    uint64_t stream_counted; // stream bytes counted instead of written
    // The directory entries of the closed, full volumes, by number mod 100.
    VolumeTableEntry closed[VOLUME_NAME_PERIOD];
    uint8_t carry[CARRY_BUFFER_SIZE];
};
VolumeWriterState writer_state;

VolumeWriterState& writer() {
    return writer_state;
}

// An archive stream begins (no volume yet): nothing of an earlier one is
// carried, counted or remembered.
void start_stream_if_new() {
    if (g_state.volume_number == 0 && g_state.output_stream == nullptr) writer_state = {};
}

bool carry_pending() {
    return writer().carry_start < writer().carry_end;
}

uint32_t header_size() {
    return uint32_t(volume_header_size(g_state.volume_number));
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The archive directory (at most 46 characters) followed by a file name
// (at most 12) into a path buffer; the reads and the write stay bounded
// whatever the texts hold.
void join(char* out, size_t size, const char* directory, const char* name) {
    std::snprintf(out, size, "%.46s%.12s", directory, name);
}

size_t table_index(int16_t volume_number) {
    int m = volume_number % VOLUME_NAME_PERIOD;
    return size_t(m < 0 ? m + VOLUME_NAME_PERIOD : m);
}

// A file that the deletion pass found is an earlier volume of this
// archive when its name is ARCHIWUM.Add and its directory entry is the one
// recorded when volume dd was closed.
bool is_earlier_volume(const dos::FindRecord& found) {
    if (g_state.volume_number <= 1) return false;
    const char* name = found.name();
    constexpr size_t digits = sizeof VOLUME_NAME_PREFIX - 1;
    if (strnlen(name, VOLUME_NAME_SIZE) != VOLUME_NAME_SIZE - 1) return false;
    if (name[digits - 1] != 'A' || name[digits] < '0' || name[digits] > '9' ||
        name[digits + 1] < '0' || name[digits + 1] > '9')
        return false;
    const VolumeTableEntry& entry =
        writer().closed[(name[digits] - '0') * 10 + (name[digits + 1] - '0')];
    return entry.size != 0 && entry.time == found.time() && entry.date == found.date() &&
           entry.size == found.size();
}

// Deletes every ARCHIWUM.* file of the archive directory, until none is
// left or an earlier volume of this archive is met (which stays, with all
// after it). A file that cannot be deleted is passed over.
void delete_old_archives() {
    join(g_state.volume_path, sizeof g_state.volume_path, g_state.archive_dir, VOLUME_SEARCH_NAME);
    dos::FindRecord& found = g_state.volume_find_record;
    bool more = dos::find_first(g_state.volume_path, FIND_MASK, &found);
    while (more) {
        if (is_earlier_volume(found)) return;
        char path[128];
        join(path, sizeof path, g_state.archive_dir, found.name());
        if (dos::delete_file(path))
            more = dos::find_first(g_state.volume_path, FIND_MASK, &found);
        else
            more = dos::find_next(&found);
    }
}

// A volume whose closing failed cannot be vouched for, and its earlier
// bytes are no longer held, so the archive cannot be completed. The file
// is removed so that it never passes for a sound volume, and the user is
// told that the archive is damaged; the program ends there.
[[noreturn]] void volume_untrusted() {
    writer().close_failed = 1;
    writer().close_error = dos::last_host_error();
    dos::delete_file(g_state.volume_path);
    g_state.damage_reason = damage_text(DamageReason::VolumeNotClosed);
    show_message(MSG_ARCHIVE_DAMAGED);
    end_program();
}

// After the medium refused bytes of the open volume: the bytes that did not
// reach it go to the carry (those of the archive stream; header bytes are
// written again with the next volume). Returns how many bytes of the
// volume are on the medium.
uint32_t take_refused_bytes(dos::Stream* s) {
    VolumeWriterState& w = writer();
    const uint8_t* held_bytes;
    const uint32_t held = uint32_t(dos::held(s, &held_bytes));
    const uint32_t put = uint32_t(w.allowance - g_state.volume_bytes_left);
    const uint32_t on_disk = put - held;
    const uint32_t header = header_size();
    const uint32_t header_held = on_disk < header ? header - on_disk : 0;
    const uint32_t stream_held = held - header_held;
    if (carry_pending()) {
        // Refused while carried bytes were being written: the bytes held
        // are the last carried ones written, so they are carried again.
        w.carry_start -= stream_held;
    } else {
        std::memcpy(w.carry, held_bytes + header_held, stream_held);
        w.carry_start = 0;
        w.carry_end = stream_held;
    }
    dos::drop_held(s); // the refused bytes now live in the carry only
    return on_disk;
}

// Closes the open volume as full: its flag byte is rewritten to 0 and its
// directory entry recorded. `refused`: the medium has just refused the
// bytes held in the stream buffer. When nothing of the archive stream
// reached the medium the file is removed instead, and the same volume is
// asked for again as if the disk had no room.
void close_full_volume(bool refused) {
    dos::Stream* s = g_state.output_stream;
    uint32_t on_disk =
        refused ? take_refused_bytes(s) : uint32_t(writer().allowance - g_state.volume_bytes_left);
    g_state.output_stream = nullptr;
    g_state.volume_bytes_left = 0;

    if (on_disk <= header_size()) {
        dos::discard(s);
        dos::delete_file(g_state.volume_path);
        writer().retry_volume = 1;
        return;
    }

    bool rewritten = dos::seek_start(s) && dos::put_byte(s, VOLUME_FLAG_MORE) && dos::flush(s);
    if (!rewritten) {
        dos::discard(s);
        volume_untrusted();
    }
    if (!dos::close(s)) volume_untrusted();
    writer().stream_written += on_disk - header_size();

    VolumeTableEntry& entry = writer().closed[table_index(g_state.volume_number)];
    dos::FindRecord& found = g_state.volume_find_record;
    if (dos::find_first(g_state.volume_path, FIND_MASK, &found))
        entry = VolumeTableEntry{found.time(), found.date(), found.size()};
    else
        entry = VolumeTableEntry{0, 0, 0};
}

// Whether the file that the new volume would be created as is an earlier
// volume of this archive (the deletion pass leaves those in place).
bool name_held_by_earlier_volume() {
    dos::FindRecord found;
    return dos::find_first(g_state.volume_path, FIND_MASK, &found) && is_earlier_volume(found);
}

// Counting instead of writing: the stream goes to the null device, its
// bytes counted an allowance at a time.
constexpr int32_t COUNT_ALLOWANCE = 1 << 30;

// False when no stream is left for it (the medium is then asked for again).
bool start_counting() {
    dos::Stream* s = dos::open_null();
    if (s == nullptr) return false;
    dos::set_buffer(s, g_state.volume_buffer, STREAM_BUFFER_SIZE);
    g_state.output_stream = s;
    writer().allowance = COUNT_ALLOWANCE;
    g_state.volume_bytes_left = COUNT_ALLOWANCE;
    return true;
}

// A new volume: asks for the medium until a volume file
// has been created on it, then writes its header. False when the medium
// refused the header at once (the volume is then still open).
bool create_volume() {
    for (;;) {
        show_message(MSG_VOLUME_PROMPT);
        delete_old_archives();

        const char letter = archive_drive_letter();
        g_state.error_drive = 0;
        int32_t free = free_bytes_on_drive(letter);
        if (g_state.error_drive != 0) {
            show_message(MSG_PATH_NOT_FOUND);
            continue;
        }
        if (free < MIN_VOLUME_FREE) {
            g_state.error_drive = letter;
            show_message(MSG_NO_SPACE);
            continue;
        }

        join(g_state.volume_path, sizeof g_state.volume_path, g_state.archive_dir,
             g_state.volume_name);
        // Volume 101 where volume 1 still lies: that medium is full too.
        if (name_held_by_earlier_volume()) {
            g_state.error_drive = letter;
            writer().name_taken = 1;
            show_message(MSG_NO_SPACE);
            writer().name_taken = 0;
            if (writer().counting && start_counting()) return true;
            continue;
        }
        frontend().show_volume_number();
        dos::Stream* s = dos::create_write(g_state.volume_path);
        if (s == nullptr) {
            show_message(MSG_PATH_NOT_FOUND);
            continue;
        }
        frontend().show_volume_path();
        dos::set_buffer(s, g_state.volume_buffer, STREAM_BUFFER_SIZE);
        g_state.output_stream = s;
        writer().allowance = free;
        g_state.volume_bytes_left = free;

        // The header bypasses the running check.
        uint8_t header[VOLUME_HEADER_SIZE_FIRST];
        header[0] = VOLUME_FLAG_FINAL;
        const uint32_t total = g_state.total_size;
        for (int i = 0; i < 4; ++i)
            header[VOLUME_TOTAL_SIZE_AT + i] = uint8_t(total >> (8 * i));
        header[VOLUME_SIZE_CHECK_AT] = check_byte(header + VOLUME_TOTAL_SIZE_AT, 4);
        const uint32_t size = header_size();
        for (uint32_t i = 0; i < size; ++i) {
            if (!dos::put_byte(s, header[i])) return false;
            --g_state.volume_bytes_left;
        }
        return true;
    }
}

// Starts the next volume: a new number, or the same one again when the
// last attempt got nothing onto its disk.
void start_volume() {
    start_stream_if_new();
    VolumeWriterState& w = writer();
    if (w.retry_volume) {
        w.retry_volume = 0;
        g_state.error_drive = archive_drive_letter();
        show_message(MSG_NO_SPACE);
    } else {
        ++g_state.volume_number;
        form_volume_name(g_state.volume_number, g_state.volume_name);
    }
    if (!create_volume()) close_full_volume(true);
}

// Writes carried bytes into the open volume while its allowance lasts.
// False when the medium refused them.
bool drain_carry() {
    VolumeWriterState& w = writer();
    dos::Stream* s = g_state.output_stream;
    while (g_state.volume_bytes_left > 0 && w.carry_start < w.carry_end) {
        if (!dos::put_byte(s, w.carry[w.carry_start])) return false;
        ++w.carry_start;
        --g_state.volume_bytes_left;
    }
    if (w.carry_start == w.carry_end) w.carry_start = w.carry_end = 0;
    return true;
}

// Places every carried byte into a volume, closing full volumes and
// starting new ones as needed. On return nothing is carried and a volume
// is open; with `need_room` that volume can take at least one more byte.
void settle(bool need_room) {
    for (;;) {
        dos::Stream* s = g_state.output_stream;
        if (s == nullptr) {
            start_volume();
            continue;
        }
        if (g_state.volume_bytes_left > 0 && carry_pending()) {
            if (!drain_carry()) close_full_volume(true);
            continue;
        }
        if (!carry_pending() && (g_state.volume_bytes_left > 0 || !need_room)) return;
        if (writer().counting) {
            writer().stream_counted += uint32_t(writer().allowance);
            g_state.volume_bytes_left = writer().allowance;
            continue;
        }
        close_full_volume(!dos::flush(s));
    }
}

} // namespace

void write_archive_byte_slow(uint8_t b) {
    for (;;) {
        settle(true);
        if (dos::put_byte(g_state.output_stream, b)) {
            --g_state.volume_bytes_left;
            g_state.running_check ^= b;
            return;
        }
        close_full_volume(true);
    }
}

void write_archive_bytes(const uint8_t* data, size_t size) {
    while (size > 0) {
        dos::Stream* s = g_state.output_stream;
        uint8_t* room;
        size_t run;
        if (g_state.volume_bytes_left > 0 && (run = dos::fill(s, &room)) > 0) {
            if (run > size) run = size;
            if (run > size_t(g_state.volume_bytes_left)) run = size_t(g_state.volume_bytes_left);
            std::memcpy(room, data, run);
            dos::commit(s, run);
            g_state.volume_bytes_left -= int32_t(run);
            g_state.running_check = check_byte(data, run, g_state.running_check);
            data += run;
            size -= run;
            continue;
        }
        write_archive_byte_slow(*data);
        ++data;
        --size;
    }
}

char archive_drive_letter() {
    const char* dir = g_state.archive_dir;
    if (is_letter(dir[0]) && dir[1] == ':') return upper(dir[0]);
    return char('A' + dos::get_current_drive());
}

int32_t free_bytes_on_drive(char drive_letter) {
    const char letter = upper(drive_letter);
    if (letter < 'A' || letter > 'Z') {
        g_state.error_drive = drive_letter;
        return 0;
    }
    dos::FreeSpace space = dos::get_free_space(uint8_t(letter - 0x40));
    if (space.sectors_per_cluster == 0xFFFF) {
        g_state.error_drive = letter;
        return 0;
    }
    uint32_t bytes =
        uint32_t(space.available_clusters) * space.bytes_per_sector * space.sectors_per_cluster;
    return int32_t(bytes);
}

void close_final_volume() {
    start_stream_if_new();
    VolumeWriterState& w = writer();
    if (g_state.output_stream == nullptr && !carry_pending() && !w.retry_volume) return;
    for (;;) {
        settle(false);
        dos::Stream* s = g_state.output_stream;
        if (dos::flush(s)) break;
        close_full_volume(true);
    }
    dos::Stream* s = g_state.output_stream;
    const uint32_t put = uint32_t(w.allowance - g_state.volume_bytes_left);
    g_state.output_stream = nullptr;
    g_state.volume_bytes_left = 0;
    if (w.counting) {
        w.stream_counted += put;
        dos::discard(s);
        return;
    }
    if (!dos::close(s)) volume_untrusted();
    w.stream_written += put - header_size();
}

bool volume_name_taken() {
    return writer().name_taken != 0;
}

void count_instead_of_writing() {
    writer().counting = 1;
}

bool counting_instead_of_writing() {
    return writer().counting != 0;
}

uint64_t archive_stream_length() {
    return writer().stream_written + writer().stream_counted;
}

bool volume_close_failed(int* host_error) {
    *host_error = writer().close_error;
    return writer().close_failed != 0;
}

VolumeTableEntry closed_volume_entry(int16_t number) {
    return writer().closed[table_index(number)];
}
