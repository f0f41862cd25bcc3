// The archive format, in one place: volume files and their headers, file
// records and their check bytes, and the reasons for which a reader finds
// an archive damaged. Plain constants and functions over bytes; every
// other room that needs a size or an offset of the format takes it here.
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

// ---------------------------------------------------------------- volumes

constexpr uint8_t VOLUME_FLAG_FINAL = 1;
constexpr uint8_t VOLUME_FLAG_MORE = 0;

// The flag byte; in volume 1 also the total size and its check byte.
constexpr size_t VOLUME_HEADER_SIZE_FIRST = 6;
constexpr size_t VOLUME_HEADER_SIZE_OTHER = 1;
constexpr size_t volume_header_size(int volume_number) {
    return volume_number == 1 ? VOLUME_HEADER_SIZE_FIRST : VOLUME_HEADER_SIZE_OTHER;
}
// Offsets in volume 1's header.
constexpr size_t VOLUME_TOTAL_SIZE_AT = 1;
constexpr size_t VOLUME_SIZE_CHECK_AT = 5;

// "ARCHIWUM.A" and two digits, NUL-terminated. The names repeat after
// VOLUME_NAME_PERIOD volumes.
constexpr size_t VOLUME_NAME_SIZE = 13;
constexpr char VOLUME_NAME_PREFIX[] = "ARCHIWUM.A";
constexpr int VOLUME_NAME_PERIOD = 100;
// What the writer clears from a disk before it writes a volume there.
constexpr char VOLUME_SEARCH_NAME[] = "ARCHIWUM.*";

// The least free space on which the writer starts a volume.
constexpr int32_t MIN_VOLUME_FREE = 10240;

// ---------------------------------------------------------------- records

constexpr uint8_t METHOD_LZW = 0;

// The longest record path the writer puts into the stream, and the longest
// a reader keeps.
constexpr size_t RECORD_PATH_WRITTEN_MAX = 127;
constexpr size_t RECORD_PATH_READ_MAX = 255;

// The nine find-record bytes of a record (attribute, time, date, size, as
// the DOS find record holds them from its attribute on), and their offsets.
constexpr size_t RECORD_ENTRY_SIZE = 9;
constexpr size_t RECORD_ATTRIBUTE_AT = 0;
constexpr size_t RECORD_TIME_AT = 1;
constexpr size_t RECORD_DATE_AT = 3;
constexpr size_t RECORD_SIZE_AT = 5;
// After the path's terminator: the entry, the method and the header check.
constexpr size_t RECORD_METHOD_AT = RECORD_ENTRY_SIZE;
constexpr size_t RECORD_HEADER_CHECK_AT = RECORD_METHOD_AT + 1;
constexpr size_t RECORD_FIELDS_SIZE = RECORD_HEADER_CHECK_AT; // checked by the header check
// The terminator and what follows it up to the data.
constexpr size_t RECORD_HEAD_FIXED = 1 + RECORD_HEADER_CHECK_AT + 1;
// The longest head the writer makes, and the longest a reader takes.
constexpr size_t RECORD_HEAD_MAX = RECORD_PATH_WRITTEN_MAX + RECORD_HEAD_FIXED;
constexpr size_t RECORD_HEAD_READ_MAX = RECORD_PATH_READ_MAX + RECORD_HEAD_FIXED;

// The fields of a head, from its RECORD_FIELDS_SIZE bytes after the terminator.
struct RecordFields {
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    uint8_t method;
};
constexpr RecordFields record_fields(const uint8_t* f) {
    return {f[RECORD_ATTRIBUTE_AT], uint16_t(f[RECORD_TIME_AT] | f[RECORD_TIME_AT + 1] << 8),
            uint16_t(f[RECORD_DATE_AT] | f[RECORD_DATE_AT + 1] << 8),
            uint32_t(f[RECORD_SIZE_AT]) | uint32_t(f[RECORD_SIZE_AT + 1]) << 8 |
                uint32_t(f[RECORD_SIZE_AT + 2]) << 16 | uint32_t(f[RECORD_SIZE_AT + 3]) << 24,
            f[RECORD_METHOD_AT]};
}

// Exclusive-or of `size` bytes, starting from `check`.
uint8_t check_byte(const uint8_t* data, size_t size, uint8_t check = 0);

// ---------------------------------------------------------------- damage

// Why a reader found an archive damaged. A volume too short for its header
// is reported with its name and length instead (the volume reader).
enum class DamageReason : uint8_t {
    PathTooLong,     // a path longer than RECORD_PATH_READ_MAX
    HeadEnds,        // the archive ends inside a record's head
    HeaderCheck,     // the header check does not match
    DataEnds,        // the archive ends inside a record's data
    InvalidCode,     // a code the decoder cannot have been given
    DataTooLong,     // the data gives more bytes than the recorded size
    TrailingCheck,   // the trailing check byte does not match, or is missing
    EndsInRun,       // the data ends inside a run of blanks or zeros
    Length,          // the data gives fewer bytes than the recorded size
    SizeCheck,       // volume 1's size check does not match
    VolumeNotClosed, // the writer could not close a volume
};

// The words of a reason, as the reports give them.
constexpr const char* damage_text(DamageReason reason) {
    switch (reason) {
    case DamageReason::PathTooLong:
        return "path longer than 255 characters";
    case DamageReason::HeadEnds:
        return "archive ends inside a record header";
    case DamageReason::HeaderCheck:
        return "header check";
    case DamageReason::DataEnds:
        return "archive ends inside a record's data";
    case DamageReason::InvalidCode:
        return "invalid code in a record's data";
    case DamageReason::DataTooLong:
        return "data longer than the recorded size";
    case DamageReason::TrailingCheck:
        return "trailing check";
    case DamageReason::EndsInRun:
        return "data ends inside a run";
    case DamageReason::Length:
        return "length";
    case DamageReason::SizeCheck:
        return "volume 1 size check";
    case DamageReason::VolumeNotClosed:
        return "a volume could not be closed";
    }
    return "damaged";
}
