// The archive format: volume files and their headers, file records and
// their check bytes, and the in-memory table of closed volumes.
//
// An archive is one byte stream of file records, cut into volume files
// ARCHIWUM.A01, ARCHIWUM.A02, ... (the two digits are the volume number
// mod 100). Every volume starts with a header that is not part of the
// stream: the flag byte (1 final, 0 another volume follows) and, in
// volume 1 only, the total size of the archived files (32 bits,
// little-endian) and the exclusive-or of those four bytes.
//
// A record is: path bytes (never zero), 0x00, attribute, time word, date
// word, size (the nine bytes of the find record, little-endian), method,
// header check (exclusive-or of everything before it), the compressed
// data (16-bit words, an even number of bytes), trailing check
// (exclusive-or of every byte of the record before it).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t METHOD_LZW = 0;
constexpr int32_t MIN_VOLUME_FREE = 10240;
constexpr int VOLUME_TABLE_SIZE = 100;
constexpr size_t VOLUME_HEADER_SIZE_FIRST = 6;
constexpr size_t VOLUME_HEADER_SIZE_OTHER = 1;

constexpr uint8_t VOLUME_FLAG_FINAL = 1;
constexpr uint8_t VOLUME_FLAG_MORE = 0;

// "ARCHIWUM.A" and two digits, NUL-terminated.
constexpr size_t VOLUME_NAME_SIZE = 13;
constexpr char VOLUME_NAME_PREFIX[] = "ARCHIWUM.A";
// What the writer clears from a disk before it writes a volume there.
constexpr char VOLUME_SEARCH_NAME[] = "ARCHIWUM.*";

// The longest record path the writer puts into the stream, and the longest
// a reader keeps.
constexpr size_t RECORD_PATH_WRITTEN_MAX = 127;
constexpr size_t RECORD_PATH_READ_MAX = 255;

// At offset 0 of every volume file; total_size and size_check in volume 1 only.
struct VolumeHeader {
    uint8_t last_volume_flag;
    uint32_t total_size;
    uint8_t size_check;
};

// The fixed part of a record after its path and terminator, in stream order.
struct FileRecordHeader {
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    uint8_t method;
    uint8_t header_check;
};

// A record as a whole (path, header, data, trailing check).
struct FileRecord {
    char path[256];
    FileRecordHeader header;
    uint8_t trailing_check;
};

// What the directory entry of a closed, full volume showed right after it
// was closed; size 0 marks an entry not in use (a full volume always holds
// more than its header).
struct VolumeTableEntry {
    uint16_t time;
    uint16_t date;
    uint32_t size;
};
struct VolumeTable {
    VolumeTableEntry entries[VOLUME_TABLE_SIZE];
};

// The volume writer's own bookkeeping. When a disk takes fewer bytes than
// it reported free, the bytes it refused are carried over to the next
// volume; they have already entered the running check.
constexpr uint32_t CARRY_BUFFER_SIZE = 16384;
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
    uint8_t carry[CARRY_BUFFER_SIZE];
};

// Exclusive-or of `size` bytes, starting from `check`.
uint8_t check_byte(const uint8_t* data, size_t size, uint8_t check = 0);
