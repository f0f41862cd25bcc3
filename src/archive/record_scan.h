// Finding record heads in bytes whose framing is lost (a damaged archive,
// a volume that begins inside a record): whether bytes can be the head of
// a record as the writer makes it, and where the next such head begins.
// Plain functions over a byte buffer; no state, no platform.
//
// A plausible head is: a path of DOS path characters in a form the writer
// makes (an optional drive, directories, an 8.3 file name, all in upper
// case, at most RECORD_PATH_WRITTEN_MAX characters), the terminator, the
// nine find-record bytes (an attribute that a search for archived files
// gives, a time and a date that can exist), method 0 and a matching header
// check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"

struct RecordHead {
    size_t start; // its first path byte
    size_t path_length;
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    uint8_t method;

    // The byte after the header check: the first byte of the data.
    size_t data_start() const { return start + path_length + RECORD_HEAD_FIXED; }
};

// A DOS date word of a day that exists (1980-01-01 to 2107-12-31); a time
// word of a time of day (seconds even).
bool dos_date_exists(uint16_t date);
bool dos_time_exists(uint16_t time);
// An attribute the writer's search gives: no directory, label, hidden or
// system bit.
bool record_attribute_plausible(uint8_t attribute);
// Whether `length` bytes are a record path in a form the writer makes.
bool record_path_plausible(const uint8_t* path, size_t length);

enum class HeadTest : uint8_t {
    Head,       // a whole plausible head
    NotHead,    // not one
    Incomplete, // the buffer ends before that can be told
};
// Tests buf[start..size) for a plausible head beginning exactly at
// `start`. With `any_method` the method byte may be anything (the header
// check still covers it). *head is filled for Head.
HeadTest test_record_head(const uint8_t* buf, size_t size, size_t start, bool any_method,
                          RecordHead* head);

// Finds the first plausible head (method 0) that begins at or after
// `from` and lies wholly within buf[0, size). Of heads that share a
// terminator, the longest path is taken. Cheap tests come first: a zero
// byte, a zero method byte after the nine bytes that follow it, the header
// check over the path bytes before it; only then the full test. False when there is
// none: *resume is then where a head could still begin that the buffer
// does not hold whole (the caller keeps the bytes from there on and
// appends more).
bool find_record_head(const uint8_t* buf, size_t size, size_t from, RecordHead* head,
                      size_t* resume);
