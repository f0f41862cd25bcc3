// The archive container: the volume writer (write_archive_byte), the
// volume reader (read_archive_byte), volume names and check bytes. The
// format itself is archive/format.h; the search for record heads in
// damaged archives is archive/record_scan.h (plain functions over bytes).
//
// May touch: common/ (the program state; the frontend for prompts, the
// volume fields of the progress screen and the end of the program), the
// file list (the free-space test of a restore) and the platform's DOS
// services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"
#include "archive/record_scan.h"
#include "common/common.h"
#include "platform/dos.h"

// Fills `name` (VOLUME_NAME_SIZE bytes) with "ARCHIWUM.A%c%c" for volume
// `number`: the tens and units digits of the number mod 100.
void form_volume_name(int16_t number, char* name);

// ---------------------------------------------------------------- writer

// The out-of-line part of write_archive_byte: volume switching, the first
// volume, and disks that refuse bytes.
void write_archive_byte_slow(uint8_t b);

// Appends one byte to the archive stream. The first byte of an operation
// creates volume 1; a full volume is closed (flag 0) only when one more
// byte comes, and the next disk is asked for.
inline void write_archive_byte(uint8_t b) {
    dos::Stream* s = g_state.output_stream;
    uint8_t* room;
    if (g_state.volume_bytes_left > 0 && dos::fill(s, &room) > 0) {
        *room = b;
        dos::commit(s, 1);
        --g_state.volume_bytes_left;
        g_state.running_check ^= b;
        return;
    }
    write_archive_byte_slow(b);
}

// Appends `size` bytes, exactly as that many write_archive_byte calls would.
void write_archive_bytes(const uint8_t* data, size_t size);

// The drive of the archive directory, or the current drive when the
// directory names none.
char archive_drive_letter();

// Free space of a drive ('a' and 'A' both mean A:) as a signed byte count.
// An invalid drive sets error_drive to the letter and gives 0.
int32_t free_bytes_on_drive(char drive_letter);

// Flushes and closes the final volume at the end of an archive (its flag
// stays 1); bytes that no longer fit on its disk go on to a next volume.
void close_final_volume();

// True while the writer shows MSG_NO_SPACE because the next volume's name
// is held, in the archive directory, by an earlier volume of this archive
// (volume 101 where volume 1 lies). Written over, that volume would be
// lost, so the medium counts as full and is asked for again.
bool volume_name_taken();
// From an answer to that message: no more volumes are written, and every
// later byte of the archive stream is only counted, so that the length of
// the whole stream is known at the end (archive_stream_length).
void count_instead_of_writing();
bool counting_instead_of_writing();
// After close_final_volume: the length of the archive stream, the bytes
// on the volumes and those counted.
uint64_t archive_stream_length();
// True when a volume could not be closed (the program was then ended with
// MSG_ARCHIVE_DAMAGED); *host_error is the host's errno behind it, 0 when
// unknown.
bool volume_close_failed(int* host_error);

// What the directory entry of closed, full volume `number` showed right
// after it was closed (its number mod 100 counts); size 0 when no such
// volume has been closed in this archive. The writer keeps these from the
// first byte of an archive on, to know its own earlier volumes.
struct VolumeTableEntry {
    uint16_t time;
    uint16_t date;
    uint32_t size;
};
VolumeTableEntry closed_volume_entry(int16_t number);

// ---------------------------------------------------------------- reader

// The out-of-line part of read_archive_byte: the end of a volume, the
// prompts for the next one, the header checks, the end of the archive.
int read_archive_byte_slow();

// The next byte of the archive stream (0..255), or -1 once the final
// volume has ended, and -1 on every call after that.
inline int read_archive_byte() {
    dos::Stream* s = g_state.input_stream;
    const uint8_t* held;
    if (s != nullptr && dos::peek(s, &held) > 0) {
        const uint8_t b = *held;
        dos::consume(s, 1);
        g_state.running_check ^= b;
        return b;
    }
    return read_archive_byte_slow();
}

// The bytes of the archive stream that the open volume's buffer holds and
// that may be read now without touching a disk or the screen: *data and
// their number (0 when none is held, or no volume is open).
inline size_t peek_archive_bytes(const uint8_t** data) {
    const dos::Stream* s = g_state.input_stream;
    if (s == nullptr) return 0;
    return dos::peek(s, data);
}

// Reads `n` of the bytes that peek_archive_bytes gave, exactly as `n` calls
// of read_archive_byte would (the running check included).
inline void consume_archive_bytes(size_t n) {
    dos::Stream* s = g_state.input_stream;
    const uint8_t* held;
    dos::peek(s, &held);
    g_state.running_check = check_byte(held, n, g_state.running_check);
    dos::consume(s, n);
}
