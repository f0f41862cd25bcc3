// Find-first and find-next over host directories.
//
// A search lists the names DOS can see that match its pattern, in byte
// order of their 8.3 form, so that the order is the same from one search
// to the next. Its state lives in a fixed table of slots; the reserved
// bytes of the find record name the slot (with a generation, so that a
// record of a search whose slot was reused finds nothing more). A slot
// holds the descriptor of its directory and the matching names, read in
// one listing and sorted, so that a directory of any size costs one
// listing (a window of names read again for each part of a large
// directory made that cost grow with the square of its size).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr int SEARCH_SLOTS = 12;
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
    int dir_fd = -1;         // the directory searched (O_PATH), owned
    char rel[HOST_PATH_MAX]; // its path below the drive's root, as walked
    std::vector<Entry> entries;
    size_t next;
    // The entry last reported: what it is (a link's target) and whether it
    // is a link, for found_entry.
    struct stat last_st;
    bool last_link;
};

// Ends a search: its directory and names go.
void end_search(Search* s) {
    s->live = false;
    if (s->dir_fd >= 0) ::close(s->dir_fd); // only a path descriptor
    s->dir_fd = -1;
    std::vector<Entry>().swap(s->entries);
    s->next = 0;
}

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

bool entry_before(const Entry& a, const Entry& b) {
    int by_dos = strcmp(a.dos_name, b.dos_name);
    return by_dos != 0 ? by_dos < 0 : strcmp(a.host_name, b.host_name) < 0;
}

// Reads the directory's matching names, sorted; of two host names with the
// same DOS name only the first in byte order is kept. False with `code` on
// a device error.
bool fill_entries(Search* s, uint8_t* code) {
    s->entries.clear();
    s->next = 0;
    DIR* d = open_listing(s->dir_fd);
    if (!d) {
        // A directory that has gone has nothing more; one that cannot be
        // read would hide its files.
        return !directory_errno(errno, nullptr, code);
    }
    int err = 0;
    bool room = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        if (e->d_name[0] == '.' || strlen(e->d_name) >= sizeof(Entry::host_name)) continue;
        Entry entry;
        if (!host_name_to_dos(e->d_name, entry.dos_name) || !fcb_match(s->fcb, entry.dos_name))
            continue;
        memcpy(entry.host_name, e->d_name, strlen(e->d_name) + 1);
        try {
            s->entries.push_back(entry);
        } catch (const std::bad_alloc&) {
            room = false;
            break;
        }
    }
    // Every entry has been read when closing fails: nothing is missed.
    (void)closedir(d);
    if (!room) {
        // Not all of its names could be held: as a directory that cannot
        // be read, since files DOS should see would go unseen.
        *code = ERR_GENERAL_FAILURE;
        s->entries.clear();
        return false;
    }
    if (err != 0 && directory_errno(err, nullptr, code)) return false; // the listing is incomplete
    std::sort(s->entries.begin(), s->entries.end(), entry_before);
    auto same_name = [](const Entry& a, const Entry& b) {
        return strcmp(a.dos_name, b.dos_name) == 0;
    };
    s->entries.erase(std::unique(s->entries.begin(), s->entries.end(), same_name),
                     s->entries.end());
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
    s->entries.clear();
    s->next = 0;
    for (int i = 0; i < variants; ++i) {
        char spelling[DOS_NAME_MAX];
        case_variant(name, i, spelling);
        struct stat st;
        if (fstatat(s->dir_fd, spelling, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        Entry entry;
        memcpy(entry.dos_name, name, k + 1);
        memcpy(entry.host_name, spelling, k + 1);
        s->entries.push_back(entry); // one entry: no growth past what clear() kept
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
// 1: no more.
int report_next(Search* s, FindRecord* record) {
    for (;;) {
        if (s->next >= s->entries.size()) return 1;
        const Entry& e = s->entries[s->next++];
        VisibleEntry object;
        if (!visible_entry(s->drive, s->dir_fd, s->rel, e.host_name, &object, true)) continue;
        const struct stat& st = object.st;
        uint8_t attribute = object.link ? host_attributes(object.target_fd, nullptr, st)
                                        : host_attributes(s->dir_fd, e.host_name, st);
        if (object.target_fd >= 0) ::close(object.target_fd); // only looked at
        // Hidden, system and directory entries only when the mask asks.
        if ((attribute & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY)) & ~s->mask) continue;
        s->last_st = st;
        s->last_link = object.link;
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

bool found_entry(const FindRecord* record, FoundEntry* found) {
    Search* s = search_of(record);
    if (!s || s->next == 0 || s->dir_fd < 0) return false;
    found->search = s->generation;
    found->drive = s->drive;
    found->dir_fd = s->dir_fd;
    found->host_name = s->entries[s->next - 1].host_name;
    found->st = &s->last_st;
    found->link = s->last_link;
    return true;
}

void reset_find() {
    for (Search& s : g_searches) {
        end_search(&s);
        s.last_used = 0;
    }
    g_clock = 0;
}

} // namespace detail

bool find_first(const char* pattern, uint8_t mask, FindRecord* record) {
    // Files being committed in the background belong in the listing.
    if (g_defer_creation) wait_for_deferred_commits();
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
        if (result != Resolve::Ok || !r.exists || !r.is_dir || r.object_fd < 0) {
            r.release();
            return false;
        }
        Search* s = take_slot(record);
        end_search(s);
        s->live = true;
        s->generation = ++g_generation;
        s->last_used = ++g_clock;
        s->drive = r.drive;
        s->mask = mask;
        memcpy(s->fcb, fcb, sizeof fcb);
        s->dir_fd = r.object_fd;
        r.object_fd = -1;
        memcpy(s->rel, r.rel, strlen(r.rel) + 1);
        r.release();
        if (!fill_single_name(s) && !fill_entries(s, &code)) {
            end_search(s);
            if (critical_error(code, drive)) continue;
            return false;
        }
        if (report_next(s, record) == 0) return true;
        end_search(s);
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
        if (report_next(s, record) == 0) return true;
        end_search(s);
        return false;
    }
}

bool find_record_too_large(const FindRecord* record) {
    return record && record->bytes[0] == RECORD_MAGIC &&
           (record->bytes[RECORD_FLAGS] & FLAG_TOO_LARGE) != 0;
}

} // namespace dos
