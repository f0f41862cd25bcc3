// Plausible record heads: the tests of their parts, and the search for the
// next one in a buffer.
#include "archive/record_scan.h"

#include <cstring>

namespace {

// Bytes a path the writer makes can hold: the characters of DOS names
// (never a blank, a control byte or "*+,;<=>?[]|), no lower-case letter
// (the file list is read upper-cased, and found names are upper case), and
// the separators \ / : and the dot.
struct PathBytes {
    bool ok[256];
    constexpr PathBytes() : ok() {
        for (int c = 0x21; c < 256; ++c)
            ok[c] = c != 0x7F && !(c >= 'a' && c <= 'z');
        for (const char* p = "\"*+,;<=>?[]|"; *p; ++p)
            ok[uint8_t(*p)] = false;
    }
};
constexpr PathBytes PATH_BYTES;

bool path_byte(uint8_t c) {
    return PATH_BYTES.ok[c];
}

bool name_byte(uint8_t c) {
    return path_byte(c) && c != '\\' && c != '/' && c != ':' && c != '.';
}

bool separator(uint8_t c) {
    return c == '\\' || c == '/';
}

// Name characters, then at most one dot and more name characters, with
// at most `name_max` and `ext_max` of them (0: any number).
bool name_parts(const uint8_t* p, size_t n, size_t name_max, size_t ext_max,
                bool ext_may_be_empty) {
    size_t i = 0;
    while (i < n && name_byte(p[i]))
        ++i;
    if (i == 0 || (name_max && i > name_max)) return false;
    if (i == n) return true;
    if (p[i] != '.') return false;
    size_t ext = 0;
    for (++i; i < n; ++i, ++ext)
        if (!name_byte(p[i])) return false;
    if (ext == 0 && !ext_may_be_empty) return false;
    return !(ext_max && ext > ext_max);
}

// A directory of a file-list line: . or .., or a name (DOS cuts a longer
// name or extension, so their lengths are not limited here).
bool directory_component(const uint8_t* p, size_t n) {
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    return name_parts(p, n, 0, 0, true);
}

// The name of a found file: 8.3.
bool file_component(const uint8_t* p, size_t n) {
    return name_parts(p, n, 8, 3, false);
}

uint8_t xor_of(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

// The first byte at or after `i` (below `end`) that is not zero.
size_t skip_zeros(const uint8_t* buf, size_t i, size_t end) {
    while (i + 8 <= end) {
        uint64_t v;
        std::memcpy(&v, buf + i, 8);
        if (v != 0) break;
        i += 8;
    }
    while (i < end && buf[i] == 0)
        ++i;
    return i;
}

} // namespace

bool dos_date_exists(uint16_t date) {
    static constexpr uint8_t DAYS[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned year = 1980u + (date >> 9);
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month]) return false;
    if (month == 2 && day == 29) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        if (!leap) return false;
    }
    return true;
}

bool dos_time_exists(uint16_t time) {
    return (time >> 11) <= 23 && ((time >> 5) & 0x3F) <= 59 && (time & 0x1F) <= 29;
}

bool record_attribute_plausible(uint8_t attribute) {
    constexpr uint8_t NEVER_ARCHIVED =
        0x02 | 0x04 | 0x08 | 0x10; // hidden, system, label, directory
    return (attribute & NEVER_ARCHIVED) == 0;
}

bool record_path_plausible(const uint8_t* p, size_t n) {
    if (n == 0 || n > RECORD_PATH_WRITTEN_MAX) return false;
    for (size_t k = 0; k < n; ++k)
        if (!path_byte(p[k])) return false;
    size_t i = 0;
    if (n >= 2 && p[1] == ':') {
        if (p[0] < 'A' || p[0] > 'Z') return false;
        i = 2;
    }
    if (i < n && separator(p[i])) ++i;
    for (;;) {
        size_t j = i;
        while (j < n && !separator(p[j]))
            ++j;
        if (j == n) return file_component(p + i, j - i);
        if (!directory_component(p + i, j - i)) return false;
        i = j + 1;
    }
}

HeadTest test_record_head(const uint8_t* buf, size_t size, size_t start, bool any_method,
                          RecordHead* head) {
    if (start >= size) return HeadTest::Incomplete;
    size_t z = start;
    while (z < size && buf[z] != 0) {
        if (!path_byte(buf[z]) || z - start >= RECORD_PATH_WRITTEN_MAX) return HeadTest::NotHead;
        ++z;
    }
    if (z == size) return HeadTest::Incomplete;
    const size_t length = z - start;
    if (!record_path_plausible(buf + start, length)) return HeadTest::NotHead;
    if (size - z < RECORD_HEAD_FIXED) return HeadTest::Incomplete;
    const uint8_t* f = buf + z + 1; // the nine find-record bytes, the method, the check
    const RecordFields r = record_fields(f);
    if (!record_attribute_plausible(r.attribute) || !dos_time_exists(r.time) ||
        !dos_date_exists(r.date))
        return HeadTest::NotHead;
    if (!any_method && r.method != METHOD_LZW) return HeadTest::NotHead;
    if (uint8_t(xor_of(buf + start, length) ^ xor_of(f, RECORD_FIELDS_SIZE)) !=
        f[RECORD_HEADER_CHECK_AT])
        return HeadTest::NotHead;
    head->start = start;
    head->path_length = length;
    head->attribute = r.attribute;
    head->time = r.time;
    head->date = r.date;
    head->size = r.size;
    head->method = r.method;
    return HeadTest::Head;
}

bool find_record_head(const uint8_t* buf, size_t size, size_t from, RecordHead* head,
                      size_t* resume) {
    // A terminator at z is tested when its fixed part lies in the buffer.
    const size_t last = size >= RECORD_HEAD_FIXED ? size - RECORD_HEAD_FIXED : 0;
    size_t z = from;
    while (z <= last && size >= RECORD_HEAD_FIXED) {
        const void* hit = std::memchr(buf + z, 0, last + 1 - z);
        if (!hit) break;
        z = size_t(static_cast<const uint8_t*>(hit) - buf);
        const uint8_t* f = buf + z + 1;
        if (f[RECORD_METHOD_AT] == METHOD_LZW) {
            // The path bytes before the terminator reach back to `low`;
            // their exclusive-or from each start s on must match the
            // header check. The longest path is tried first.
            const uint8_t want = uint8_t(f[RECORD_HEADER_CHECK_AT] ^ xor_of(f, RECORD_ENTRY_SIZE));
            const size_t floor =
                z - from > RECORD_PATH_WRITTEN_MAX ? z - RECORD_PATH_WRITTEN_MAX : from;
            size_t low = z;
            uint8_t acc = 0;
            while (low > floor && path_byte(buf[low - 1]))
                acc ^= buf[--low];
            for (size_t s = low; s < z; acc ^= buf[s++]) {
                if (acc == want && test_record_head(buf, size, s, false, head) == HeadTest::Head)
                    return true;
            }
        }
        // Inside a run of zero bytes no zero but the first can end a path.
        z = z + 1 < size && buf[z + 1] == 0 ? skip_zeros(buf, z + 1, last + 1) : z + 1;
    }
    const size_t keep = size > RECORD_HEAD_MAX - 1 ? size - (RECORD_HEAD_MAX - 1) : 0;
    *resume = keep > from ? keep : from;
    return false;
}
