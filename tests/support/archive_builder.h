// Archives built byte by byte, for tests that need a set the writer would
// never make (hostile paths, damage, cuts at chosen places) or one made
// without running the writer: records from their fields, and volumes from
// a stream, with every part exposed so that a test can tamper with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One file as a record holds it (by default attribute 0x20, 10:30:00 on
// 15 March 1996).
struct Entry {
    std::string path; // the record's DOS path
    std::string data;
    uint8_t attribute = 0x20;
    uint16_t time = 0x53C0;
    uint16_t date = 0x206F;
};

// The exclusive-or of every byte of `s`.
uint8_t xor_of(const std::string& s);

// A record's data as the encoder writes it.
std::string encoded(const std::string& data);

// Codes of the given widths packed lowest bit first into 16-bit words, the
// last word completed with zero bits: data no encoder writes.
std::string packed_codes(const std::vector<std::pair<uint32_t, int>>& codes);

// The record's head: path, terminator, attribute, time, date, `size`,
// `method` and the header check over them.
std::string record_head(const Entry& e, uint32_t size, uint8_t method = 0);

// A record whose head, data and trailing check can be tampered with.
struct Record {
    std::string head;
    std::string data;
    char trailing;
    std::string bytes() const { return head + data + trailing; }
};
// The record the writer makes of `e`.
Record record_of(const Entry& e);

// A volume's header: the flag (final or not), and for volume 1 the total
// size and its check.
std::string volume_header(int number, bool final, uint32_t total);

// The volumes of `stream` cut after the stream offsets `cuts` (ascending);
// every volume but the last has flag 0.
std::vector<std::string> volumes_cut(const std::string& stream, uint32_t total,
                                     const std::vector<size_t>& cuts);

// The volumes that the writing rule makes of `stream`: volume k may take
// allowance[k] bytes (the last value repeats), header included; a volume
// is full, flag 0, only when more of the stream is left than it holds.
std::vector<std::string> volumes_by_rule(const std::string& stream, uint32_t total,
                                         const std::vector<uint32_t>& allowance);

// The archive stream held by a row of volumes (volume 1 first).
std::string stream_of(const std::vector<std::string>& volumes);

// The file name of volume `number` (ARCHIWUM.A01 ...).
std::string volume_file_name(int number);

// A one-volume archive (the bytes of ARCHIWUM.A01) of records that each
// hold the three bytes "ABC" (attribute 0x20, 15 March 1996 10:30:00), with
// whatever paths a test needs, so that hostile paths can be tried.
std::string archive_of_abc_records(const std::vector<std::string>& paths);

} // namespace testing_support
