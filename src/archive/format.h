// The archive format: volume files and their headers, file records and
// their check bytes, and the in-memory table of closed volumes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t METHOD_LZW = 0;
constexpr int32_t MIN_VOLUME_FREE = 10240;
constexpr int VOLUME_TABLE_SIZE = 100;
constexpr size_t VOLUME_HEADER_SIZE_FIRST = 6;
constexpr size_t VOLUME_HEADER_SIZE_OTHER = 1;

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

struct VolumeTableEntry {
    uint16_t time;
    uint16_t date;
    uint32_t size;
};
struct VolumeTable {
    VolumeTableEntry entries[VOLUME_TABLE_SIZE];
};

