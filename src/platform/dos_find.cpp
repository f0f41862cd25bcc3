// Find-first and find-next over host directories.
//
// A search lists the names DOS can see that match its pattern, in byte
// order of their 8.3 form, so that the order is the same from one search
// to the next. Its state lives in a fixed table of slots; the reserved
// bytes of the find record name the slot (with a generation, so that a
// record of a search whose slot was reused finds nothing more). A slot
// holds a window of the next names in order; a directory with more names
// than fit is read again from the last name taken, so no name is lost.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr int SEARCH_SLOTS = 12;
// A directory with more matching names than a window holds is read once
// per window, so the window is large enough that the directories of big
// installations (tens of thousands of files) take a few readings, not
// hundreds. Only the part of a window a search fills is ever touched.
constexpr int WINDOW = 4096;
constexpr uint8_t RECORD_MAGIC = 0xD5;
constexpr size_t RECORD_FLAGS = 20;
constexpr uint8_t FLAG_TOO_LARGE = 0x01;

struct Entry {
    char dos_name[DOS_NAME_MAX];
    char host_name[40]; // a valid 8.3 name takes at most 36 bytes of UTF-8
};

struct Search {
    bool live;
    uint32_t generation;
    uint64_t last_used;
    int drive;
    uint8_t mask;
    char fcb[11];
    char dir[HOST_PATH_MAX];  // host directory searched
    char root[HOST_PATH_MAX]; // real root of its drive
    char last[DOS_NAME_MAX];  // the greatest name taken into the window
    bool more;                // names beyond the window may follow `last`
    int count;
    int next;
    Entry entries[WINDOW];
};

Search g_searches[SEARCH_SLOTS];
uint32_t g_generation = 0;
uint64_t g_clock = 0;

bool fcb_match(const char pattern[11], const char* dos_name) {
    char name[9], ext[4];
    const char* dot = strchr(dos_name, '.');
    size_t length = dot ? size_t(dot - dos_name) : strlen(dos_name);
    if (!split_83(dos_name, strlen(dos_name), NameKind::Given, name, ext) || length > 8)
        return false;
    char fcb[11];
    fcb_form(name, ext, fcb);
    for (int i = 0; i < 11; ++i) {
        if (pattern[i] != '?' && pattern[i] != fcb[i]) return false;
    }
    return true;
}

// Inserts a name into the sorted window; of two host names with the same
// DOS name the first in byte order is kept. False when the name fell out
// of (or pushed another out of) a full window.
bool add_to_window(Search* s, const char* dos_name, const char* host_name) {
    int lo = 0, hi = s->count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (strcmp(s->entries[mid].dos_name, dos_name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < s->count && strcmp(s->entries[lo].dos_name, dos_name) == 0) {
        Entry& e = s->entries[lo];
        if (strcmp(host_name, e.host_name) < 0)
            memcpy(e.host_name, host_name, strlen(host_name) + 1);
        return true;
    }
    bool dropped = false;
    if (s->count == WINDOW) {
        if (lo == WINDOW) return false;
        --s->count; // the greatest name leaves; a later reading finds it again
        dropped = true;
    }
    memmove(&s->entries[lo + 1], &s->entries[lo], sizeof(Entry) * size_t(s->count - lo));
    Entry& e = s->entries[lo];
    memcpy(e.dos_name, dos_name, strlen(dos_name) + 1);
    memcpy(e.host_name, host_name, strlen(host_name) + 1);
    ++s->count;
    return !dropped;
}

// Reads the directory for the next window of names after `last`. False
// with `code` on a device error.
bool fill_window(Search* s, uint8_t* code) {
    s->count = 0;
    s->next = 0;
    s->more = false;
    DIR* d = opendir(s->dir);
    if (!d) {
        // A directory that has gone has nothing more; one that cannot be
        // read would hide its files.
        return !directory_errno(errno, s->dir, code);
    }
    int err = 0;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        if (e->d_name[0] == '.' || strlen(e->d_name) >= sizeof(Entry::host_name)) continue;
        char dos_name[DOS_NAME_MAX];
        if (!host_name_to_dos(e->d_name, dos_name) || !fcb_match(s->fcb, dos_name)) continue;
        if (s->last[0] && strcmp(dos_name, s->last) <= 0) continue;
        if (!add_to_window(s, dos_name, e->d_name)) s->more = true;
    }
    // Every entry has been read when closing fails: nothing is missed.
    (void)closedir(d);
    if (err != 0 && directory_errno(err, s->dir, code)) return false; // the listing is incomplete
    if (s->count > 0) memcpy(s->last, s->entries[s->count - 1].dos_name, DOS_NAME_MAX);
    return true;
}

// A pattern without wildcards names one DOS name. When that name is plain
// ASCII with few letters, its spellings are tried in byte order: the first
// that exists is the one a full reading would keep, and none existing
// means the reading would find nothing. False when this does not settle it
// (the caller reads the directory).
bool fill_single_name(Search* s) {
    char name[DOS_NAME_MAX];
    size_t k = 0;
    for (int i = 0; i < 11; ++i) {
        char c = s->fcb[i];
        if (c == '?') return false;
        if (i == 8 && c != ' ') name[k++] = '.';
        if (c != ' ') name[k++] = c;
    }
    name[k] = 0;
    if (k == 0 || name[0] == '.') return false;
    const int variants = case_variants(name);
    if (variants == 0) return false;
    s->count = 0;
    s->next = 0;
    s->more = false;
    for (int i = 0; i < variants; ++i) {
        char spelling[DOS_NAME_MAX];
        case_variant(name, i, spelling);
        char path[HOST_PATH_MAX];
        int n =
            snprintf(path, sizeof path, "%s/%s", strcmp(s->dir, "/") == 0 ? "" : s->dir, spelling);
        if (n < 0 || size_t(n) >= sizeof path) return false;
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        s->count = 1;
        memcpy(s->entries[0].dos_name, name, k + 1);
        memcpy(s->entries[0].host_name, spelling, k + 1);
        memcpy(s->last, name, k + 1);
        return true;
    }
    return true;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Reports the next visible, matching name into the record. 0: found,
// 1: no more, 2: device error (code set).
int report_next(Search* s, FindRecord* record, uint8_t* code) {
    for (;;) {
        if (s->next >= s->count) {
            if (!s->more || !s->last[0]) return 1;
            if (!fill_window(s, code)) return 2;
            if (s->count == 0) return 1;
        }
        const Entry& e = s->entries[s->next++];
        char target[HOST_PATH_MAX];
        struct stat st;
        if (!visible_entry(s->dir, e.host_name, s->root, target, sizeof target, &st)) continue;
        uint8_t attribute = host_attributes(target, st);
        // Hidden, system and directory entries only when the mask asks.
        if ((attribute & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY)) & ~s->mask) continue;
        uint16_t time_word, date_word;
        unix_to_dos_time(st.st_mtime, &time_word, &date_word);
        bool too_large = !S_ISDIR(st.st_mode) && uint64_t(st.st_size) > 0xFFFFFFFFull;
        uint32_t size = S_ISDIR(st.st_mode) ? 0 : too_large ? 0xFFFFFFFFu : uint32_t(st.st_size);
        uint8_t* b = record->bytes;
        memset(b, 0, sizeof record->bytes);
        b[0] = RECORD_MAGIC;
        b[1] = uint8_t(s - g_searches);
        put32(b + 2, s->generation);
        b[RECORD_FLAGS] = too_large ? FLAG_TOO_LARGE : 0;
        b[FIND_ATTRIBUTE] = attribute;
        put16(b + FIND_TIME, time_word);
        put16(b + FIND_DATE, date_word);
        put32(b + FIND_SIZE, size);
        memcpy(b + FIND_NAME, e.dos_name, strlen(e.dos_name) + 1);
        s->last_used = ++g_clock;
        return 0;
    }
}

Search* search_of(const FindRecord* record) {
    const uint8_t* b = record->bytes;
    if (b[0] != RECORD_MAGIC || b[1] >= SEARCH_SLOTS) return nullptr;
    Search* s = &g_searches[b[1]];
    uint32_t generation =
        uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 24;
    return s->live && s->generation == generation ? s : nullptr;
}

Search* take_slot(FindRecord* record) {
    // A record that starts a new search reuses its own slot.
    if (Search* own = search_of(record)) return own;
    Search* oldest = &g_searches[0];
    for (Search& s : g_searches) {
        if (!s.live) return &s;
        if (s.last_used < oldest->last_used) oldest = &s;
    }
    return oldest; // the search least recently used is forgotten
}

// Splits a pattern into its directory part (kept as DOS text) and the
// 11-character form of its last name.
bool split_pattern(const char* pattern, char* dir, size_t dir_size, char fcb[11]) {
    size_t n = strlen(pattern);
    size_t cut = n;
    while (cut > 0 && pattern[cut - 1] != '\\' && pattern[cut - 1] != '/' &&
           !(cut == 2 && pattern[1] == ':'))
        --cut;
    if (cut >= dir_size) return false;
    memcpy(dir, pattern, cut);
    dir[cut] = 0;
    const char* name = pattern + cut;
    size_t length = n - cut;
    if (length == 0) return false; // a path ending in a backslash names no file
    char base[9], ext[4];
    if (!split_83(name, length, NameKind::Pattern, base, ext)) return false;
    fcb_form(base, ext, fcb);
    return true;
}

} // namespace

bool match_name(const char* pattern, const char* name) {
    char base[9], ext[4], fcb[11];
    if (!split_83(pattern, strlen(pattern), NameKind::Pattern, base, ext)) return false;
    fcb_form(base, ext, fcb);
    return fcb_match(fcb, name);
}

namespace detail {

void reset_find() {
    for (Search& s : g_searches) {
        s.live = false;
        s.last_used = 0;
    }
    g_clock = 0;
}

} // namespace detail

bool find_first(const char* pattern, uint8_t mask, FindRecord* record) {
    // Files being made in the background belong in the listing.
    if (g_defer_creation) wait_for_deferred_creations();
    if (!pattern || !record) return false;
    static ResolvedPath r;
    char dir[DOS_DIR_MAX + 4];
    char fcb[11];
    for (;;) {
        const char* rest;
        int drive = path_drive(pattern, &rest);
        uint8_t code = 0;
        if (fault_hit(Service::FindFirst, &code)) {
            if (critical_error(code, drive)) continue;
            return false;
        }
        if (!split_pattern(pattern, dir, sizeof dir, fcb)) return false;
        if (mask == ATTR_LABEL) return false; // no volume labels here
        Resolve result = resolve(dir, false, &r);
        if (result == Resolve::Device) {
            if (critical_error(r.device_error, drive)) continue;
            return false;
        }
        if (result != Resolve::Ok || !r.exists || !r.is_dir) return false;
        char root[HOST_PATH_MAX];
        if (!drive_root_real(r.drive, root, sizeof root)) {
            if (critical_error(ERR_NOT_READY, r.drive)) continue;
            return false;
        }
        Search* s = take_slot(record);
        s->live = true;
        s->generation = ++g_generation;
        s->last_used = ++g_clock;
        s->drive = r.drive;
        s->mask = mask;
        memcpy(s->fcb, fcb, sizeof fcb);
        memcpy(s->dir, r.host, strlen(r.host) + 1);
        memcpy(s->root, root, strlen(root) + 1);
        s->last[0] = 0;
        if (!fill_single_name(s) && !fill_window(s, &code)) {
            s->live = false;
            if (critical_error(code, r.drive)) continue;
            return false;
        }
        int found = report_next(s, record, &code);
        if (found == 0) return true;
        s->live = false;
        if (found == 2 && critical_error(code, r.drive)) continue;
        return false;
    }
}

bool find_next(FindRecord* record) {
    if (!record) return false;
    for (;;) {
        Search* s = search_of(record);
        uint8_t code = 0;
        if (fault_hit(Service::FindNext, &code)) {
            if (critical_error(code, s ? s->drive : get_current_drive())) continue;
            return false;
        }
        if (!s) return false;
        // A window that ran out at a device error is read again on retry.
        int found = report_next(s, record, &code);
        if (found == 0) return true;
        if (found == 2 && critical_error(code, s->drive)) continue;
        s->live = false;
        return false;
    }
}

bool find_record_too_large(const FindRecord* record) {
    return record && record->bytes[0] == RECORD_MAGIC &&
           (record->bytes[RECORD_FLAGS] & FLAG_TOO_LARGE) != 0;
}

} // namespace dos
