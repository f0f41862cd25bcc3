/*
 * Builds archives byte by byte for tests and takes them apart again. An entry becomes a record: a
 * head with its own check byte, the encoded data and a trailing check byte. Records joined
 * together form one stream, which is then cut into volumes, either at given offsets or by the room
 * each volume has. Every volume begins with a flag byte, and the first one also carries the total
 * size and its check; stream_of removes these headers to get the stream back.
 */
#include "support/archive_builder.h"

#include <cstdio>

#include "archive/format.h"
#include "common/common.h"
#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"

namespace testing_support {

uint8_t xor_of(const std::string& s) {
    uint8_t x = 0;
    for (char c : s)
        x ^= uint8_t(c);
    return x;
}

std::string encoded(const std::string& data) {
    static lzw::EncoderTables tables;
    // Reserves the largest size the encoder can need; the string is cut to the bytes really
    // written once encoding is done.
    std::string out(lzw::max_encoded_size(data.size()), '\0');
    lzw::MemoryEncoderIo io;
    io.in = reinterpret_cast<const uint8_t*>(data.data());
    io.in_size = data.size();
    io.out = reinterpret_cast<uint8_t*>(out.data());
    io.out_capacity = out.size();
    ProgressMeter meter{};
    meter.countdown = PROGRESS_INTERVAL;
    LzwState lzw{};
    RunLengthState run{};
    lzw::encode(tables, io, meter, lzw, run);
    out.resize(io.out_size);
    return out;
}

// Packs codes from the lowest bit up and writes them as 16-bit words, low byte first. Codes 0x101
// and 0x41, 9 bits each, give the 18 bits 0x8301, written as 01 83 and then 00 00 for the last two
// bits. A code must fit its width, or its upper bits spoil the next one.
std::string packed_codes(const std::vector<std::pair<uint32_t, int>>& codes) {
    std::string out;
    uint64_t bits = 0;
    int n = 0;
    for (auto [code, width] : codes) {
        bits |= uint64_t(code) << n;
        n += width;
        while (n >= 16) {
            out += char(bits & 0xFF);
            out += char((bits >> 8) & 0xFF);
            bits >>= 16;
            n -= 16;
        }
    }
    if (n > 0) {
        out += char(bits & 0xFF);
        out += char((bits >> 8) & 0xFF);
    }
    return out;
}

std::string record_head(const Entry& e, uint32_t size, uint8_t method) {
    std::string fields(RECORD_FIELDS_SIZE, '\0');
    fields[RECORD_ATTRIBUTE_AT] = char(e.attribute);
    fields[RECORD_TIME_AT] = char(e.time & 0xFF);
    fields[RECORD_TIME_AT + 1] = char(e.time >> 8);
    fields[RECORD_DATE_AT] = char(e.date & 0xFF);
    fields[RECORD_DATE_AT + 1] = char(e.date >> 8);
    for (int i = 0; i < 4; ++i)
        fields[RECORD_SIZE_AT + i] = char(size >> (8 * i));
    fields[RECORD_METHOD_AT] = char(method);
    std::string head = e.path + '\0' + fields;
    // With the check byte added, the exclusive-or over the whole head is 0.
    return head + char(xor_of(head));
}

Record record_of(const Entry& e) {
    // The size field holds the length before encoding, not that of the encoded data.
    Record r{record_head(e, uint32_t(e.data.size())), encoded(e.data), 0};
    // The exclusive-or of the record's fields and data is that of the data
    // alone, since the header check cancels the fields.
    r.trailing = char(xor_of(r.data));
    return r;
}

std::string volume_header(int number, bool final, uint32_t total) {
    std::string v(1, char(final ? VOLUME_FLAG_FINAL : VOLUME_FLAG_MORE));
    if (number == 1) {
        std::string size;
        for (int i = 0; i < 4; ++i)
            size += char(total >> (8 * i));
        v += size + char(xor_of(size));
    }
    return v;
}

// The cuts are ascending offsets into the whole stream, so n cuts give n + 1 volumes: {4, 10} on
// 15 bytes gives 0-3, 4-9 and 10-14. Two equal cuts give a volume with a header alone.
std::vector<std::string> volumes_cut(const std::string& stream, uint32_t total,
                                     const std::vector<size_t>& cuts) {
    std::vector<std::string> volumes;
    size_t at = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t end = k < cuts.size() ? cuts[k] : stream.size();
        volumes.push_back(volume_header(int(k + 1), k == cuts.size(), total) +
                          stream.substr(at, end - at));
        at = end;
    }
    return volumes;
}

std::vector<std::string> volumes_by_rule(const std::string& stream, uint32_t total,
                                         const std::vector<uint32_t>& allowance) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t k = 0;; ++k) {
        // The last allowance serves all further volumes. The list must not be empty, and each
        // allowance must be larger than the header, 6 bytes in volume 1 and 1 byte later, or the
        // stream does not advance.
        const uint32_t room = allowance[k < allowance.size() ? k : allowance.size() - 1];
        std::string v = volume_header(int(k + 1), true, total);
        size_t take = room - v.size();
        // A rest that fits exactly is not full, so that volume is the final one and no empty
        // volume follows.
        const bool full = stream.size() - at > take;
        if (!full) take = stream.size() - at;
        v += stream.substr(at, take);
        at += take;
        // The header was made as a final one; changing its flag in place leaves its length, and so
        // the room already worked out, unchanged.
        if (full) v[0] = char(VOLUME_FLAG_MORE);
        out.push_back(v);
        if (!full) return out;
    }
}

std::string stream_of(const std::vector<std::string>& volumes) {
    std::string s;
    for (size_t k = 0; k < volumes.size(); ++k) {
        const size_t header = volume_header_size(int(k + 1));
        // A volume no longer than its header adds nothing to the stream.
        if (volumes[k].size() > header) s += volumes[k].substr(header);
    }
    return s;
}

std::string volume_file_name(int number) {
    char name[VOLUME_NAME_SIZE + 8];
    // The number wraps at VOLUME_NAME_PERIOD, so volumes that far apart share a name.
    std::snprintf(name, sizeof name, "%s%02d", VOLUME_NAME_PREFIX, number % VOLUME_NAME_PERIOD);
    return name;
}

std::string archive_of_abc_records(const std::vector<std::string>& paths) {
    std::string stream;
    for (const std::string& path : paths)
        stream += record_of(Entry{path, "ABC"}).bytes();
    // The total counts bytes before encoding, three for each "ABC".
    return volume_header(1, true, uint32_t(3 * paths.size())) + stream;
}

} // namespace testing_support
