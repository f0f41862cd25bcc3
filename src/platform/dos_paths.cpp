// 8.3 names and the resolution of DOS paths to host objects.
//
// A DOS path is turned into a list of names first (".", ".." and the
// current directory taken from its text, as DOS does), then each name is
// looked up in its host directory, case-insensitively among the host names
// that DOS can see. The walk starts from the descriptor of the drive's
// root and holds a descriptor of each directory it passes, every one
// opened with O_NOFOLLOW from the one before, so a name renamed into a
// link meanwhile is never gone through. A link is followed only when it
// stays inside the drive, resolved beneath the root (dos_beneath.cpp): no
// DOS path ever leads outside its drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cp852.h"
#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace detail {

namespace {

constexpr int MAX_COMPONENTS = 64;
// A valid 8.3 host name has at most 12 characters of at most 3 UTF-8 bytes.
constexpr size_t HOST_NAME_83_MAX = 12 * 3 + 1;

bool name_char_ok(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    return strchr(" \"*+,/:;<=>?[\\]|.", c) == nullptr;
}

bool copy_part(const char* text, size_t length, size_t max, NameKind kind, char* out) {
    size_t k = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(text[i]);
        if (kind == NameKind::Pattern && c == '*') {
            while (k < max)
                out[k++] = '?';
            break; // DOS ignores what follows * in the same part
        }
        if (!(kind == NameKind::Pattern && c == '?') && !name_char_ok(c)) return false;
        if (k < max) out[k++] = char(c); // DOS cuts a longer part
    }
    out[k] = 0;
    return true;
}

bool join(char* out, size_t size, const char* dir, const char* name) {
    int n = snprintf(out, size, "%s/%s", strcmp(dir, "/") == 0 ? "" : dir, name);
    return n >= 0 && size_t(n) < size;
}

bool copy_text(char* out, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n >= size) return false;
    memcpy(out, text, n + 1);
    return true;
}

// Appends the names of a DOS path text to the list, applying "." and "..".
bool add_components(const char* text, char (*list)[DOS_NAME_MAX], int* count) {
    const char* p = text;
    while (*p) {
        const char* end = p;
        while (*end && *end != '\\' && *end != '/')
            ++end;
        size_t length = size_t(end - p);
        if (length == 1 && p[0] == '.') {
            // the directory itself
        } else if (length == 2 && p[0] == '.' && p[1] == '.') {
            if (*count > 0) --*count; // at the root ".." stays there
        } else if (length > 0) {
            char name[9], ext[4];
            if (!split_83(p, length, NameKind::Given, name, ext)) return false;
            if (*count >= MAX_COMPONENTS) return false;
            snprintf(list[*count], DOS_NAME_MAX, ext[0] ? "%s.%s" : "%s%s", name, ext);
            ++*count;
        }
        p = *end ? end + 1 : end;
    }
    return true;
}

enum class Lookup : uint8_t { Found, Missing, Device };

// A set of DOS names, grown as it fills: the memory of a directory of any
// size costs one listing, never one per new file.
class NameSet {
  public:
    static constexpr uint32_t INITIAL_SLOTS = 16384;

    // False when the set could not grow (no memory): then it is not whole.
    bool add(const char* name) {
        if (uint64_t(count_ + 1) * 2 > slots_.size() && !grow()) return false;
        place(name);
        return true;
    }
    bool has(const char* name) const {
        if (slots_.empty()) return false;
        const uint32_t mask = uint32_t(slots_.size() - 1);
        for (uint32_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (slots_[i].text[0] == 0) return false;
            if (strcmp(slots_[i].text, name) == 0) return true;
        }
    }
    void clear() {
        count_ = 0;
        if (slots_.size() > INITIAL_SLOTS) {
            std::vector<Slot>().swap(slots_); // a large directory's memory goes
        } else {
            for (Slot& s : slots_)
                s.text[0] = 0;
        }
    }

  private:
    struct Slot {
        char text[DOS_NAME_MAX];
    };
    static uint32_t hash(const char* name) {
        uint32_t h = 2166136261u;
        for (; *name; ++name)
            h = (h ^ uint8_t(*name)) * 16777619u;
        return h;
    }
    void place(const char* name) {
        const uint32_t mask = uint32_t(slots_.size() - 1);
        for (uint32_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (slots_[i].text[0] == 0) {
                copy_text(slots_[i].text, DOS_NAME_MAX, name);
                ++count_;
                return;
            }
            if (strcmp(slots_[i].text, name) == 0) return;
        }
    }
    bool grow() {
        size_t size = slots_.empty() ? INITIAL_SLOTS : slots_.size() * 2;
        std::vector<Slot> old;
        old.swap(slots_);
        try {
            slots_.assign(size, Slot{});
        } catch (const std::bad_alloc&) {
            old.swap(slots_);
            return false;
        }
        count_ = 0;
        for (const Slot& s : old)
            if (s.text[0]) place(s.text);
        return true;
    }

    std::vector<Slot> slots_;
    uint32_t count_ = 0;
};

// The DOS names present in one host directory, read once and kept while
// the directory is unchanged (same device, inode, modification and change
// times) or changed only by entries this program created itself. It only
// rules names out: a name it holds is still looked up on the disk, so a
// stale entry costs time, never a wrong answer. Creating many new files
// in one directory (a restore) then costs one listing instead of one per
// file or one stat per case-variant of each name.
struct DirectoryNames {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
    struct timespec changed = {};
    // Watched for new entries (inotify): then every name made by anyone
    // since the listing arrives as an event, and the times need not match.
    bool watched = false;
    int watch = -1;
    NameSet names;
};

DirectoryNames g_names;
int g_notify_fd = -1;
bool g_notify_tried = false;

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_directory(const struct stat& st) {
    return g_names.valid && g_names.device == st.st_dev && g_names.inode == st.st_ino;
}

void note_directory(const struct stat& st) {
    g_names.device = st.st_dev;
    g_names.inode = st.st_ino;
    g_names.modified = st.st_mtim;
    g_names.changed = st.st_ctim;
}

void add_host_name(const char* host_name) {
    char dos_name[DOS_NAME_MAX];
    if (host_name_to_dos(host_name, dos_name) && !g_names.names.add(dos_name))
        g_names.valid = false;
}

// Takes the events of the watched directory: a new name is added, and
// anything that may change the names otherwise (the queue overflowing,
// the directory removed or moved) ends the memory. Removed names are kept:
// they only rule less out.
void take_events() {
    DirectoryNames& c = g_names;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(g_notify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) c.valid = false;
            return;
        }
        // A read that did not fill the buffer took every event queued.
        bool drained = size_t(n) < sizeof buffer - sizeof(struct inotify_event) - NAME_MAX - 1;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                c.valid = false;
            } else if (e->wd != c.watch) {
                // an earlier directory's
            } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                c.valid = false;
            } else if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len > 0 && e->name[0] != '.') {
                add_host_name(e->name);
            }
        }
        if (drained) return;
    }
}

// The descriptor for directory notifications, made at the first need;
// -1 when the host has none.
int notify_fd() {
    if (g_notify_fd < 0 && !g_notify_tried) {
        g_notify_tried = true;
        g_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return g_notify_fd;
}

// Watches the directory of `dir_fd` (through the descriptor, so that it
// is the directory held, whatever its name is now) for new entries in
// place of the one watched before; false when the host cannot.
bool watch_directory(int dir_fd) {
    DirectoryNames& c = g_names;
    if (notify_fd() < 0) return false;
    if (c.watched) {
        take_events(); // the old directory's, dropped with it
        (void)inotify_rm_watch(g_notify_fd, c.watch);
        c.watched = false;
    }
    char own[64];
    if (!descriptor_name(dir_fd, nullptr, own, sizeof own)) return false;
    int w = inotify_add_watch(g_notify_fd, own,
                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (w < 0) return false;
    c.watch = w;
    c.watched = true;
    return true;
}

// True when the names held are those of the directory as `st` shows it now.
bool names_current(const struct stat& st) {
    DirectoryNames& c = g_names;
    if (!same_directory(st)) return false;
    if (c.watched) {
        take_events();
        return c.valid;
    }
    return same_times(c.modified, st.st_mtim) && same_times(c.changed, st.st_ctim);
}

// True when the directory surely holds no entry whose DOS name is `wanted`.
// `dir_st`: the directory's stat just taken.
bool surely_missing(int dir_fd, const struct stat& dir_st, const char* wanted) {
    DirectoryNames& c = g_names;
    if (names_current(dir_st)) return !c.names.has(wanted);

    // Read anew. The times are those from before the listing, so a change
    // made while it was read is noticed at the next use.
    c.valid = false;
    // Watched before it is listed: a name made meanwhile is in one or the
    // other. Unwatched, the directory's times keep the memory honest.
    (void)watch_directory(dir_fd);
    DIR* d = open_listing(dir_fd);
    if (!d) return false;
    c.names.clear();
    c.valid = true; // while it is filled: add_host_name clears it on a failure
    bool complete = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            complete = errno == 0;
            break;
        }
        if (e->d_name[0] == '.') {
            // Never a DOS name; perhaps what a killed run left behind.
            pending_sweep_name(dir_fd, e->d_name);
            continue;
        }
        add_host_name(e->d_name);
        if (!c.valid) break;
    }
    (void)closedir(d); // only read
    if (!complete || !c.valid) {
        c.valid = false;
        return false;
    }
    pending_note_swept(dir_st);
    note_directory(dir_st);
    return !c.names.has(wanted);
}

struct Found {
    char entry_name[NAME_MAX + 1];
    char dos_name[DOS_NAME_MAX];
    VisibleEntry object;
    char rel[HOST_PATH_MAX]; // a link: its object's path below the root
    // Missing: no entry at all has that DOS name (the memory of names, or
    // a listing, says so), not even one DOS cannot see.
    bool none_at_all;
};

// The directories of the last paths resolved, one per level: a walk that
// finds the same name holding the same directory (by the lookup's own
// stat of the name in the parent it holds) goes on with the descriptor it
// opened then, instead of opening it again for every file.
struct CachedLevel {
    int fd = -1;
    dev_t parent_device = 0;
    ino_t parent_inode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};
CachedLevel g_levels[MAX_COMPONENTS];

void forget_levels() {
    for (CachedLevel& l : g_levels) {
        if (l.fd >= 0) ::close(l.fd); // only a path descriptor
        l.fd = -1;
    }
}

// The descriptor of directory `name` of `parent_fd` whose stat the lookup
// just took (`st`), owned by the cache of level `level`; -1 when it cannot
// be opened (renamed into something else meanwhile).
int level_directory(int level, int parent_fd, const struct stat& parent_st, const char* name,
                    const struct stat& st) {
    CachedLevel& l = g_levels[level];
    if (l.fd >= 0 && l.parent_device == parent_st.st_dev && l.parent_inode == parent_st.st_ino &&
        l.device == st.st_dev && l.inode == st.st_ino && strcmp(l.name, name) == 0)
        return l.fd;
    int fd = openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat own;
    if (fd >= 0 && (fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino)) {
        ::close(fd); // not the directory looked at: renamed meanwhile
        fd = -1;
    }
    if (fd < 0) return -1;
    if (l.fd >= 0) ::close(l.fd);
    l.fd = fd;
    l.parent_device = parent_st.st_dev;
    l.parent_inode = parent_st.st_ino;
    l.device = st.st_dev;
    l.inode = st.st_ino;
    copy_text(l.name, sizeof l.name, name);
    return fd;
}

bool join_rel(char* out, size_t size, const char* rel_dir, const char* name) {
    int n =
        rel_dir[0] ? snprintf(out, size, "%s/%s", rel_dir, name) : snprintf(out, size, "%s", name);
    return n > 0 && size_t(n) < size;
}

// The object of link `name` in directory `dir_fd`, opened beneath the
// drive's root (O_PATH), and its path below the root in `rel_out`; -1
// when it leads out of the drive or to nothing. A relative target is
// resolved by the host (or the walk) from the link's own place; an
// absolute one counts only when it names a place below the root as its
// real path or its mapped path spell it.
int follow_link(int drive, int dir_fd, const char* rel_dir, const char* name, char* rel_out,
                size_t rel_size) {
    const Drive& d = g_drives[drive];
    if (d.root_fd < 0) return -1;
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir_fd, name, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    char local[HOST_PATH_MAX];
    char* rel = rel_out ? rel_out : local;
    size_t size = rel_out ? rel_size : sizeof local;
    if (target[0] == '/') {
        const char* rest = nullptr;
        for (const char* root : {d.real_root, d.root}) {
            size_t k = strlen(root);
            if (k > 1 && strncmp(target, root, k) == 0 && (target[k] == 0 || target[k] == '/')) {
                rest = target + k;
                break;
            }
        }
        if (!rest) return -1;
        while (*rest == '/')
            ++rest;
        if (!copy_text(rel, size, *rest ? rest : ".")) return -1;
    } else if (!join_rel(rel, size, rel_dir, name)) {
        return -1;
    }
    return open_beneath(d.root_fd, rel, O_PATH, true);
}

// Finds the host entry of DOS name `given` in the directory of `dir_fd`:
// an exact spelling first, otherwise the first case-variant in byte order.
Lookup lookup(int drive, int dir_fd, const struct stat& dir_st, const char* rel_dir,
              const char* given, Found* found, uint8_t* code) {
    char wanted[DOS_NAME_MAX];
    copy_text(wanted, sizeof wanted, given);
    upper_case(wanted);
    found->none_at_all = false;
    // Names remembered for this directory as it is now answer a name that
    // is not there without looking for any spelling of it.
    if (names_current(dir_st) && !g_names.names.has(wanted)) {
        found->none_at_all = true;
        return Lookup::Missing;
    }
    char exact[HOST_NAME_83_MAX];
    if (!cp852::to_utf8(given, exact, sizeof exact)) exact[0] = 0;

    auto take = [&](const char* entry_name, const char* dos_name) {
        copy_text(found->entry_name, sizeof found->entry_name, entry_name);
        copy_text(found->dos_name, sizeof found->dos_name, dos_name);
        return Lookup::Found;
    };
    auto visible = [&](const char* name, bool keep) {
        found->object.target_fd = -1;
        return visible_entry(drive, dir_fd, rel_dir, name, &found->object, keep,
                             keep ? found->rel : nullptr, sizeof found->rel);
    };

    // The exact spelling wins over every case-variant whenever DOS can see
    // it, so one look settles the common case without reading the whole
    // directory (which made opening each file of a large directory cost as
    // much as listing it).
    char exact_dos[DOS_NAME_MAX];
    if (exact[0] && host_name_to_dos(exact, exact_dos) && strcmp(exact_dos, wanted) == 0 &&
        visible(exact, true))
        return take(exact, exact_dos);

    if (surely_missing(dir_fd, dir_st, wanted)) {
        found->none_at_all = true;
        return Lookup::Missing;
    }

    // A plain ASCII name with few letters has few spellings: trying each
    // in byte order (after the exact one) finds what the listing would, and
    // their absence is as sure an answer as a complete listing.
    const int variants = case_variants(wanted);
    bool settled = variants > 0;
    for (int i = 0; settled && i < variants; ++i) {
        char spelling[DOS_NAME_MAX];
        case_variant(wanted, i, spelling);
        if (strcmp(spelling, exact) == 0) continue; // not visible, seen above
        struct stat st;
        if (fstatat(dir_fd, spelling, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            settled = errno == ENOENT; // anything else: the listing tells
        } else if (visible(spelling, true)) {
            return take(spelling, wanted);
        }
    }
    if (settled) return Lookup::Missing;

    DIR* d = open_listing(dir_fd);
    if (!d) return directory_errno(errno, nullptr, code) ? Lookup::Device : Lookup::Missing;
    bool have = false;
    bool have_exact = false;
    int err = 0;
    char best[NAME_MAX + 1] = {};
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        if (e->d_name[0] == '.') continue; // never a DOS name, "." and ".." included
        char dos_name[DOS_NAME_MAX];
        if (!host_name_to_dos(e->d_name, dos_name) || strcmp(dos_name, wanted) != 0) continue;
        bool is_exact = strcmp(e->d_name, exact) == 0;
        if (have && (have_exact || (!is_exact && strcmp(e->d_name, best) > 0))) continue;
        VisibleEntry probe;
        if (!visible_entry(drive, dir_fd, rel_dir, e->d_name, &probe, false)) continue;
        have = true;
        have_exact = is_exact;
        copy_text(best, sizeof best, e->d_name);
    }
    (void)closedir(d); // every entry has been read
    // A listing cut short may have missed the name.
    if (err != 0 && directory_errno(err, nullptr, code)) return Lookup::Device;
    if (!have || !visible(best, true)) return Lookup::Missing;
    return take(best, wanted);
}

bool append_dos(char* dos, const char* name) {
    size_t n = strlen(dos);
    size_t k = strlen(name);
    size_t need = n + (n ? 1 : 0) + k;
    if (need >= DOS_DIR_MAX) return false;
    if (n) dos[n++] = '\\';
    memcpy(dos + n, name, k + 1);
    return true;
}

} // namespace

void note_entry_created(const struct stat& dir, int dir_fd, const char* name) {
    if (!same_directory(dir)) return;
    add_host_name(name);
    if (!g_names.valid || g_names.watched) return;
    // The listing was checked just before the entry was made, so the
    // directory's new times are those of this change.
    struct stat st;
    g_names.valid = dir_fd >= 0 && fstat(dir_fd, &st) == 0;
    if (g_names.valid) note_directory(st);
}

void note_entry_pending(const struct stat& dir, const char* name) {
    if (same_directory(dir)) add_host_name(name);
}

bool names_are_watched() {
    return notify_fd() >= 0;
}

} // namespace detail

void release_directory_watch() {
    using namespace detail;
    g_names.valid = false;
    g_names.watched = false;
    if (g_notify_fd >= 0) ::close(g_notify_fd); // its watch goes with it
    g_notify_fd = -1;
    g_notify_tried = false; // made again at the next need
}

namespace detail {

void note_entry_removed(const struct stat& dir) {
    if (same_directory(dir)) g_names.valid = false;
}

void reset_directory_names() {
    forget_levels();
    if (g_names.watched) (void)inotify_rm_watch(g_notify_fd, g_names.watch);
    g_names.watched = false;
    g_names.valid = false;
    g_names.names.clear();
}

bool split_83(const char* text, size_t length, NameKind kind, char name[9], char ext[4]) {
    size_t dot = length;
    int dots = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.' && dots++ == 0) dot = i;
    }
    if (dots > 1 || dot == 0) return false;
    size_t ext_length = dots ? length - dot - 1 : 0;
    if (kind == NameKind::Host && (dot > 8 || ext_length > 3 || (dots && ext_length == 0)))
        return false;
    if (!copy_part(text, dot, 8, kind, name)) return false;
    return copy_part(text + dot + (dots ? 1 : 0), ext_length, 3, kind, ext);
}

int case_variants(const char* dos_name) {
    int letters = 0;
    for (const char* p = dos_name; *p; ++p) {
        uint8_t c = uint8_t(*p);
        if (c >= 0x80 || (c >= 'a' && c <= 'z')) return 0;
        if (c >= 'A' && c <= 'Z' && ++letters > MAX_CASE_LETTERS) return 0;
    }
    return dos_name[0] ? 1 << letters : 0;
}

void case_variant(const char* dos_name, int index, char* out) {
    int letters = 0;
    for (const char* p = dos_name; *p; ++p)
        letters += *p >= 'A' && *p <= 'Z';
    // The leftmost letter is the highest bit, and a set bit makes its
    // letter lower case: counting up goes through the spellings in byte
    // order, since every capital sorts before every small letter.
    int bit = letters;
    size_t k = 0;
    for (const char* p = dos_name; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z' && (index >> --bit & 1)) c = char(c - 'A' + 'a');
        out[k++] = c;
    }
    out[k] = 0;
}

void fcb_form(const char name[9], const char ext[4], char fcb[11]) {
    memset(fcb, ' ', 11);
    for (int i = 0; i < 8 && name[i]; ++i)
        fcb[i] = char(cp852::upper(uint8_t(name[i])));
    for (int i = 0; i < 3 && ext[i]; ++i)
        fcb[8 + i] = char(cp852::upper(uint8_t(ext[i])));
}

void upper_case(char* text) {
    for (; *text; ++text)
        *text = char(cp852::upper(uint8_t(*text)));
}

bool host_name_to_dos(const char* host_name, char dos_name[DOS_NAME_MAX]) {
    if (strlen(host_name) >= HOST_NAME_83_MAX) return false;
    char text[DOS_NAME_MAX];
    if (!cp852::from_utf8(host_name, text, sizeof text)) return false;
    char name[9], ext[4];
    if (!split_83(text, strlen(text), NameKind::Host, name, ext)) return false;
    snprintf(dos_name, DOS_NAME_MAX, ext[0] ? "%s.%s" : "%s%s", name, ext);
    upper_case(dos_name);
    return true;
}

bool visible_entry(int drive, int dir_fd, const char* rel_dir, const char* host_name,
                   VisibleEntry* out, bool keep_target, char* rel_out, size_t rel_size) {
    out->target_fd = -1;
    out->link = false;
    struct stat own;
    if (fstatat(dir_fd, host_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(own.st_mode)) {
        out->st = own;
        return S_ISREG(own.st_mode) || S_ISDIR(own.st_mode);
    }
    int fd = follow_link(drive, dir_fd, rel_dir, host_name, rel_out, rel_size);
    if (fd < 0) return false;
    if (fstat(fd, &out->st) != 0 || !(S_ISREG(out->st.st_mode) || S_ISDIR(out->st.st_mode))) {
        ::close(fd); // only looked at
        return false;
    }
    out->link = true;
    if (keep_target)
        out->target_fd = fd;
    else
        ::close(fd); // only looked at
    return true;
}

void ResolvedPath::release() {
    if (dir_fd >= 0 && owns_dir) ::close(dir_fd);
    if (object_fd >= 0) ::close(object_fd);
    dir_fd = -1;
    owns_dir = false;
    object_fd = -1;
}

int ResolvedPath::take_dir() {
    if (dir_fd < 0) return -1;
    int fd = owns_dir ? dir_fd : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (owns_dir) {
        dir_fd = -1;
        owns_dir = false;
    }
    return fd;
}

Resolve resolve(const char* dos_path, bool allow_new_leaf, ResolvedPath* out) {
    out->release();
    const char* rest;
    int drive = path_drive(dos_path, &rest);
    out->drive = drive;
    out->exists = false;
    out->is_dir = false;
    out->is_link = false;
    out->name_surely_free = false;
    out->device_error = 0;
    out->name[0] = 0;
    out->rel[0] = 0;
    out->host[0] = 0;
    out->entry[0] = 0;
    out->dos[0] = 0;
    if (drive < 0 || drive >= DRIVE_COUNT || !g_drives[drive].mapped) return Resolve::InvalidDrive;
    char root[HOST_PATH_MAX];
    const int root_fd = drive_root_real(drive, root, sizeof root) ? g_drives[drive].root_fd : -1;
    struct stat dir_st;
    if (root_fd < 0 || fstat(root_fd, &dir_st) != 0) {
        out->device_error = ERR_NOT_READY;
        return Resolve::Device;
    }

    char list[MAX_COMPONENTS][DOS_NAME_MAX];
    int count = 0;
    if (*rest != '\\' && *rest != '/' && !add_components(g_drives[drive].cwd, list, &count))
        return Resolve::NotFound;
    if (!add_components(rest, list, &count)) return Resolve::NotFound;

    if (count == 0) { // the root itself is the object
        out->object_fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
        if (out->object_fd < 0) return Resolve::NotFound;
        out->exists = out->is_dir = true;
        out->st = dir_st;
        copy_text(out->host, sizeof out->host, root);
        copy_text(out->entry, sizeof out->entry, root);
        return Resolve::Ok;
    }

    // The directory being walked: its descriptor (the root's is the
    // drive's), host path and path below the root.
    int dir_fd = root_fd;
    bool owns = false;
    char host[HOST_PATH_MAX];
    char rel[HOST_PATH_MAX] = "";
    copy_text(host, sizeof host, root);
    auto give_up = [&](Resolve result) {
        if (owns) ::close(dir_fd);
        return result;
    };
    auto hand_over = [&]() {
        out->dir_fd = dir_fd;
        out->owns_dir = owns;
        out->dir_st = dir_st;
        owns = false;
    };
    static Found found; // large; the services are not re-entered
    for (int i = 0; i < count; ++i) {
        bool last = i == count - 1;
        uint8_t code = 0;
        Lookup r = lookup(drive, dir_fd, dir_st, rel, list[i], &found, &code);
        if (r == Lookup::Device) {
            out->device_error = code;
            return give_up(Resolve::Device);
        }
        if (r == Lookup::Missing) {
            if (!last || !allow_new_leaf) return give_up(Resolve::NotFound);
            // A new name is spelled as DOS gives it.
            char spelled[HOST_NAME_83_MAX];
            char upper[DOS_NAME_MAX];
            copy_text(upper, sizeof upper, list[i]);
            upper_case(upper);
            if (!cp852::to_utf8(list[i], spelled, sizeof spelled) ||
                !join(out->host, sizeof out->host, host, spelled) ||
                !join_rel(out->rel, sizeof out->rel, rel, spelled) || !append_dos(out->dos, upper))
                return give_up(Resolve::NotFound);
            copy_text(out->entry, sizeof out->entry, out->host);
            copy_text(out->name, sizeof out->name, spelled);
            out->name_surely_free = found.none_at_all;
            hand_over();
            return Resolve::Ok;
        }
        const VisibleEntry& object = found.object;
        const bool is_dir = S_ISDIR(object.st.st_mode);
        auto drop_target = [&]() {
            if (object.target_fd >= 0) ::close(object.target_fd);
        };
        if ((!last && !is_dir) || !append_dos(out->dos, found.dos_name)) {
            drop_target();
            return give_up(Resolve::NotFound);
        }
        char entry[HOST_PATH_MAX];
        char entry_rel[HOST_PATH_MAX];
        if (!join(entry, sizeof entry, host, found.entry_name) ||
            !(object.link ? copy_text(entry_rel, sizeof entry_rel, found.rel)
                          : join_rel(entry_rel, sizeof entry_rel, rel, found.entry_name))) {
            drop_target();
            return give_up(Resolve::NotFound);
        }
        // The object's own descriptor: a link's target as resolved beneath
        // the root, a directory opened without following a link (one
        // renamed in meanwhile fails here). On the way, a directory is the
        // one the level's cache holds while the name still holds it.
        int object_fd = object.target_fd;
        bool owns_object = true;
        if (object_fd < 0 && is_dir && !last) {
            object_fd = level_directory(i, dir_fd, dir_st, found.entry_name, object.st);
            owns_object = false;
        } else if (object_fd < 0 && is_dir) {
            object_fd =
                openat(dir_fd, found.entry_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (is_dir && object_fd < 0) return give_up(Resolve::NotFound);
        auto drop_object = [&]() {
            if (owns_object && object_fd >= 0) ::close(object_fd);
        };
        char object_host[HOST_PATH_MAX];
        if (!(object.link ? descriptor_path(object_fd, object_host, sizeof object_host)
                          : copy_text(object_host, sizeof object_host, entry))) {
            drop_object();
            return give_up(Resolve::NotFound);
        }
        if (last) {
            hand_over();
            copy_text(out->name, sizeof out->name, found.entry_name);
            copy_text(out->entry, sizeof out->entry, entry);
            copy_text(out->rel, sizeof out->rel, entry_rel);
            copy_text(out->host, sizeof out->host, object_host);
            out->object_fd = object_fd;
            out->exists = true;
            out->is_dir = is_dir;
            out->is_link = object.link;
            out->st = object.st;
            return Resolve::Ok;
        }
        // On into the directory, as the lookup saw it (or, through a link,
        // as it is now).
        struct stat st = object.st;
        if (object.link && (fstat(object_fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
            drop_object();
            return give_up(Resolve::NotFound);
        }
        if (owns) ::close(dir_fd);
        dir_fd = object_fd;
        owns = owns_object;
        dir_st = st;
        copy_text(host, sizeof host, object_host);
        copy_text(rel, sizeof rel, entry_rel);
    }
    return give_up(Resolve::NotFound); // not reached: the last name returns
}

} // namespace detail

bool resolve_path(const char* dos_path, char* host_path, size_t size, bool allow_new_leaf) {
    static detail::ResolvedPath r;
    if (detail::resolve(dos_path, allow_new_leaf, &r) != detail::Resolve::Ok) return false;
    size_t n = strlen(r.host);
    r.release();
    if (n >= size) return false;
    memcpy(host_path, r.host, n + 1);
    return true;
}

} // namespace dos
