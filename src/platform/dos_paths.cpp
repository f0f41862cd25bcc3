// 8.3 names and the resolution of DOS paths to host paths.
//
// A DOS path is turned into a list of names first (".", ".." and the
// current directory taken from its text, as DOS does), then each name is
// looked up in its host directory, case-insensitively among the host names
// that DOS can see. Links are followed only when they stay inside the
// drive's root, so no DOS path ever leads outside it.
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

// The DOS names present in one host directory, read once and kept while
// the directory is unchanged (same device, inode, modification and change
// times) or changed only by entries this program created itself. It only
// rules names out: a name it holds is still looked up on the disk, so a
// stale entry costs time, never a wrong answer. Creating many new files
// in one directory (a restore) then costs one listing instead of one per
// file or one stat per case-variant of each name.
struct DirectoryNames {
    static constexpr uint32_t SLOTS = 16384;
    static constexpr uint32_t MAX_NAMES = 12288; // larger directories are not kept
    bool valid = false;
    char dir[HOST_PATH_MAX] = {};
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
    struct timespec changed = {};
    uint32_t count = 0;
    // Watched for new entries (inotify): then every name made by anyone
    // since the listing arrives as an event, and the times need not match.
    bool watched = false;
    int watch = -1;
    char names[SLOTS][DOS_NAME_MAX] = {};
};

DirectoryNames g_names;
int g_notify_fd = -1;
bool g_notify_tried = false;

uint32_t name_hash(const char* name) {
    uint32_t h = 2166136261u;
    for (; *name; ++name)
        h = (h ^ uint8_t(*name)) * 16777619u;
    return h;
}

// Adds a DOS name; false when the table is full.
bool add_name(const char* dos_name) {
    DirectoryNames& c = g_names;
    for (uint32_t i = name_hash(dos_name) & (c.SLOTS - 1);; i = (i + 1) & (c.SLOTS - 1)) {
        if (c.names[i][0] == 0) {
            if (c.count >= c.MAX_NAMES) return false;
            copy_text(c.names[i], DOS_NAME_MAX, dos_name);
            ++c.count;
            return true;
        }
        if (strcmp(c.names[i], dos_name) == 0) return true;
    }
}

bool has_name(const char* dos_name) {
    const DirectoryNames& c = g_names;
    for (uint32_t i = name_hash(dos_name) & (c.SLOTS - 1);; i = (i + 1) & (c.SLOTS - 1)) {
        if (c.names[i][0] == 0) return false;
        if (strcmp(c.names[i], dos_name) == 0) return true;
    }
}

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void note_directory(const struct stat& st) {
    g_names.device = st.st_dev;
    g_names.inode = st.st_ino;
    g_names.modified = st.st_mtim;
    g_names.changed = st.st_ctim;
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
                char dos_name[DOS_NAME_MAX];
                if (host_name_to_dos(e->name, dos_name) && !add_name(dos_name)) c.valid = false;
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

// Watches `dir` for new entries in place of the one watched before;
// false when the host cannot.
bool watch_directory(const char* dir) {
    DirectoryNames& c = g_names;
    if (notify_fd() < 0) return false;
    if (c.watched) {
        take_events(); // the old directory's, dropped with it
        (void)inotify_rm_watch(g_notify_fd, c.watch);
        c.watched = false;
    }
    int w = inotify_add_watch(g_notify_fd, dir,
                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (w < 0) return false;
    c.watch = w;
    c.watched = true;
    return true;
}

// True when the names held are those of `dir` as `st` shows it now.
bool names_current(const char* dir, const struct stat& st) {
    DirectoryNames& c = g_names;
    if (!c.valid || strcmp(c.dir, dir) != 0 || c.device != st.st_dev || c.inode != st.st_ino)
        return false;
    if (c.watched) {
        take_events();
        return c.valid;
    }
    return same_times(c.modified, st.st_mtim) && same_times(c.changed, st.st_ctim);
}

// True when `dir` surely holds no entry whose DOS name is `wanted`.
// `dir_st`: the directory's stat just taken, or nullptr.
bool surely_missing(const char* dir, const char* wanted, const struct stat* dir_st) {
    DirectoryNames& c = g_names;
    struct stat st;
    if (dir_st)
        st = *dir_st;
    else if (stat(dir, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (names_current(dir, st)) return !has_name(wanted);

    // Read anew. The times are those from before the listing, so a change
    // made while it was read is noticed at the next use.
    c.valid = false;
    if (!copy_text(c.dir, sizeof c.dir, dir)) return false;
    // Watched before it is listed: a name made meanwhile is in one or the
    // other. Unwatched, the directory's times keep the memory honest.
    (void)watch_directory(dir);
    DIR* d = opendir(dir);
    if (!d) return false;
    memset(c.names, 0, sizeof c.names);
    c.count = 0;
    bool complete = true;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            complete = errno == 0;
            break;
        }
        if (e->d_name[0] == '.') continue; // never a DOS name
        char dos_name[DOS_NAME_MAX];
        if (host_name_to_dos(e->d_name, dos_name) && !add_name(dos_name)) {
            complete = false;
            break;
        }
    }
    (void)closedir(d); // only read
    if (!complete) return false;
    note_directory(st);
    c.valid = true;
    return !has_name(wanted);
}

void split_host_path(const char* path, char* dir, size_t size, const char** name) {
    const char* slash = strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    size_t n = slash ? size_t(slash - path) : 0;
    if (n == 0 && slash) n = 1; // the host root
    if (n >= size) n = 0;
    memcpy(dir, path, n);
    dir[n] = 0;
}

struct Found {
    char entry_name[NAME_MAX + 1];
    char target[HOST_PATH_MAX];
    char dos_name[DOS_NAME_MAX];
    struct stat st;
};

// Finds the host entry of DOS name `given` in `dir`: an exact spelling
// first, otherwise the first case-variant in byte order.
Lookup lookup(const char* dir, const struct stat* dir_st, const char* given, const char* root,
              Found* found, uint8_t* code) {
    char wanted[DOS_NAME_MAX];
    copy_text(wanted, sizeof wanted, given);
    upper_case(wanted);
    // Names remembered for this directory as it is now answer a name that
    // is not there without looking for any spelling of it.
    if (dir_st && names_current(dir, *dir_st) && !has_name(wanted)) return Lookup::Missing;
    char exact[HOST_NAME_83_MAX];
    if (!cp852::to_utf8(given, exact, sizeof exact)) exact[0] = 0;

    // The exact spelling wins over every case-variant whenever DOS can see
    // it, so one lstat settles the common case without reading the whole
    // directory (which made opening each file of a large directory cost as
    // much as listing it).
    char exact_dos[DOS_NAME_MAX];
    if (exact[0] && host_name_to_dos(exact, exact_dos) && strcmp(exact_dos, wanted) == 0 &&
        visible_entry(dir, exact, root, found->target, sizeof found->target, &found->st)) {
        copy_text(found->entry_name, sizeof found->entry_name, exact);
        copy_text(found->dos_name, sizeof found->dos_name, exact_dos);
        return Lookup::Found;
    }

    if (surely_missing(dir, wanted, dir_st)) return Lookup::Missing;

    // A plain ASCII name with few letters has few spellings: trying each
    // in byte order (after the exact one) finds what the listing would, and
    // their absence is as sure an answer as a complete listing.
    const int variants = case_variants(wanted);
    bool settled = variants > 0;
    // The spellings are looked up relative to the directory, which spares
    // walking the whole path again for each of them.
    int dir_fd = variants > 2 ? ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    for (int i = 0; settled && i < variants; ++i) {
        char spelling[DOS_NAME_MAX];
        case_variant(wanted, i, spelling);
        if (strcmp(spelling, exact) == 0) continue; // not visible, seen above
        char path[HOST_PATH_MAX];
        struct stat st;
        if (!join(path, sizeof path, dir, spelling)) {
            settled = false;
        } else if ((dir_fd >= 0 ? fstatat(dir_fd, spelling, &st, AT_SYMLINK_NOFOLLOW)
                                : lstat(path, &st)) != 0) {
            settled = errno == ENOENT; // anything else: the listing tells
        } else if (visible_entry(dir, spelling, root, found->target, sizeof found->target,
                                 &found->st)) {
            if (dir_fd >= 0) (void)::close(dir_fd); // only looked through
            copy_text(found->entry_name, sizeof found->entry_name, spelling);
            copy_text(found->dos_name, sizeof found->dos_name, wanted);
            return Lookup::Found;
        }
    }
    if (dir_fd >= 0) (void)::close(dir_fd); // only looked through
    if (settled) return Lookup::Missing;

    DIR* d = opendir(dir);
    if (!d) return directory_errno(errno, dir, code) ? Lookup::Device : Lookup::Missing;
    bool have = false;
    bool have_exact = false;
    int err = 0;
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
        if (have && (have_exact || (!is_exact && strcmp(e->d_name, found->entry_name) > 0)))
            continue;
        char target[HOST_PATH_MAX];
        struct stat st;
        if (!visible_entry(dir, e->d_name, root, target, sizeof target, &st)) continue;
        have = true;
        have_exact = is_exact;
        copy_text(found->entry_name, sizeof found->entry_name, e->d_name);
        copy_text(found->target, sizeof found->target, target);
        copy_text(found->dos_name, sizeof found->dos_name, dos_name);
        found->st = st;
    }
    (void)closedir(d); // every entry has been read
    // A listing cut short may have missed the name.
    if (err != 0 && directory_errno(err, dir, code)) return Lookup::Device;
    return have ? Lookup::Found : Lookup::Missing;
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

// Adds the name of a new entry (a host path) when its directory is the one
// remembered; true when it is, and the memory still holds.
bool remember_new_entry(const char* host_path, char* dir, size_t dir_size) {
    DirectoryNames& c = g_names;
    if (!c.valid) return false;
    const char* name;
    split_host_path(host_path, dir, dir_size, &name);
    if (strcmp(dir, c.dir) != 0) return false;
    char dos_name[DOS_NAME_MAX];
    if (host_name_to_dos(name, dos_name) && !add_name(dos_name)) c.valid = false;
    return c.valid;
}

} // namespace

void note_entry_created(const char* host_path) {
    char dir[HOST_PATH_MAX];
    if (!remember_new_entry(host_path, dir, sizeof dir)) return;
    // The listing was checked just before the entry was made, so the
    // directory's new times are those of this change.
    struct stat st;
    g_names.valid = stat(dir, &st) == 0;
    if (g_names.valid) note_directory(st);
}

void note_entry_pending(const char* host_path) {
    char dir[HOST_PATH_MAX];
    (void)remember_new_entry(host_path, dir, sizeof dir);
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

void note_entry_removed(const char* host_path) {
    char dir[HOST_PATH_MAX];
    const char* name;
    split_host_path(host_path, dir, sizeof dir, &name);
    if (strcmp(dir, g_names.dir) == 0) g_names.valid = false;
}

void reset_directory_names() {
    if (g_names.watched) (void)inotify_rm_watch(g_notify_fd, g_names.watch);
    g_names.watched = false;
    g_names.valid = false;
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

bool visible_entry(const char* dir, const char* host_name, const char* root, char* target,
                   size_t target_size, struct stat* st) {
    char path[HOST_PATH_MAX];
    if (!join(path, sizeof path, dir, host_name)) return false;
    struct stat own;
    if (lstat(path, &own) != 0) return false;
    if (S_ISLNK(own.st_mode)) {
        char real[PATH_MAX];
        if (!realpath(path, real) || !inside_root(real, root)) return false;
        if (stat(real, st) != 0) return false;
        if (!copy_text(target, target_size, real)) return false;
    } else {
        *st = own;
        if (!copy_text(target, target_size, path)) return false;
    }
    return S_ISREG(st->st_mode) || S_ISDIR(st->st_mode);
}

Resolve resolve(const char* dos_path, bool allow_new_leaf, ResolvedPath* out) {
    const char* rest;
    int drive = path_drive(dos_path, &rest);
    out->drive = drive;
    out->exists = false;
    out->is_dir = false;
    out->device_error = 0;
    out->host[0] = 0;
    out->entry[0] = 0;
    out->dos[0] = 0;
    if (drive < 0 || drive >= DRIVE_COUNT || !g_drives[drive].mapped) return Resolve::InvalidDrive;
    char root[HOST_PATH_MAX];
    if (!drive_root_real(drive, root, sizeof root)) {
        out->device_error = ERR_NOT_READY;
        return Resolve::Device;
    }

    char list[MAX_COMPONENTS][DOS_NAME_MAX];
    int count = 0;
    if (*rest != '\\' && *rest != '/' && !add_components(g_drives[drive].cwd, list, &count))
        return Resolve::NotFound;
    if (!add_components(rest, list, &count)) return Resolve::NotFound;

    char host[HOST_PATH_MAX];
    copy_text(host, sizeof host, root);
    copy_text(out->entry, sizeof out->entry, root);
    struct stat st;
    if (count == 0 && stat(root, &st) != 0) { // the root itself is the object
        out->device_error = ERR_NOT_READY;
        return Resolve::Device;
    }
    static Found found; // large; the services are not re-entered
    for (int i = 0; i < count; ++i) {
        bool last = i == count - 1;
        uint8_t code = 0;
        // The directory's own stat, taken as its name was looked up.
        Lookup r = lookup(host, i > 0 ? &st : nullptr, list[i], root, &found, &code);
        if (r == Lookup::Device) {
            out->device_error = code;
            return Resolve::Device;
        }
        if (r == Lookup::Missing) {
            if (!last || !allow_new_leaf) return Resolve::NotFound;
            // A new name is spelled as DOS gives it.
            char spelled[HOST_NAME_83_MAX];
            char upper[DOS_NAME_MAX];
            copy_text(upper, sizeof upper, list[i]);
            upper_case(upper);
            if (!cp852::to_utf8(list[i], spelled, sizeof spelled) ||
                !join(out->host, sizeof out->host, host, spelled) || !append_dos(out->dos, upper))
                return Resolve::NotFound;
            copy_text(out->entry, sizeof out->entry, out->host);
            return Resolve::Ok;
        }
        if (!last && !S_ISDIR(found.st.st_mode)) return Resolve::NotFound;
        if (!append_dos(out->dos, found.dos_name)) return Resolve::NotFound;
        if (last && !join(out->entry, sizeof out->entry, host, found.entry_name))
            return Resolve::NotFound;
        copy_text(host, sizeof host, found.target);
        st = found.st;
    }
    out->exists = true;
    out->is_dir = S_ISDIR(st.st_mode);
    out->st = st;
    copy_text(out->host, sizeof out->host, host);
    return Resolve::Ok;
}

} // namespace detail

bool resolve_path(const char* dos_path, char* host_path, size_t size, bool allow_new_leaf) {
    static detail::ResolvedPath r;
    if (detail::resolve(dos_path, allow_new_leaf, &r) != detail::Resolve::Ok) return false;
    size_t n = strlen(r.host);
    if (n >= size) return false;
    memcpy(host_path, r.host, n + 1);
    return true;
}

} // namespace dos
