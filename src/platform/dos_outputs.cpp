// Output files under temporary names: how they are named, the table a
// fatal signal walks to remove them, the removal of what a killed run left
// behind, and the last steps of an output (its attributes, the sync, the
// rename to its name or its removal), shared by the direct streams and the
// background lanes.
//
// Where the host allows, an output is a file of no name (O_TMPFILE) until
// it is committed, when it is linked to its name: no listing ever shows
// it, and a run that is killed leaves nothing (the host frees it). To
// replace a file, or where the host has no such files, it has a
// temporary name, ".dorpak-PID-N": DOS sees no name that begins with a
// dot, and the process id tells a later run whether the run that made it
// is still going (kill(PID, 0)). Such a file of a process that no longer
// exists is removed the first time this run makes a file in its directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "platform/cp852.h"
#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/engine.h"

namespace dos {

namespace {

using namespace detail;

constexpr const char TEMP_PREFIX[] = ".dorpak-";
// Enough for every stream of the pool and every file the background lanes
// hold at once, with room to spare.
constexpr int PENDING_SLOTS = 128;
constexpr size_t SHOWN_MAX = 3 * 128 + 1; // a DOS path of 127 bytes in UTF-8

enum : int { SLOT_FREE = 0, SLOT_TAKEN, SLOT_LIVE, SLOT_COMMIT_QUEUED, SLOT_RENAMING };

// Read by a signal handler: every field is written before the state says
// the slot is live, and the state is read before any field.
struct PendingSlot {
    std::atomic<int> state{SLOT_FREE};
    int dir_fd = -1;
    char temp[TEMP_NAME_MAX] = {};
    char shown[SHOWN_MAX] = {}; // the DOS path in UTF-8, for the report
};

PendingSlot g_pending[PENDING_SLOTS];
std::atomic<uint32_t> g_temp_counter{0};
// Files of no name can be linked to a name only through /proc.
std::atomic<int> g_unnamed_state{0}; // 0 not tried, 1 usable, 2 not
std::atomic<bool> g_force_named{false};

// Directories swept of leftovers in this run, by device and inode.
engine::Mutex g_swept_lock;
std::set<std::pair<uint64_t, uint64_t>> g_swept GUARDED_BY(g_swept_lock);

bool swept(const struct stat& st) {
    engine::Hold hold(g_swept_lock);
    return g_swept.count({uint64_t(st.st_dev), uint64_t(st.st_ino)}) > 0;
}

// The process id in a temporary name, or 0 when it is none.
long temp_owner(const char* name) {
    if (strncmp(name, TEMP_PREFIX, sizeof TEMP_PREFIX - 1) != 0) return 0;
    const char* p = name + sizeof TEMP_PREFIX - 1;
    char* end = nullptr;
    long pid = strtol(p, &end, 10);
    if (end == p || *end != '-' || pid <= 0) return 0;
    const char* q = end + 1;
    if (!*q) return 0;
    for (; *q; ++q)
        if (*q < '0' || *q > '9') return 0;
    return pid;
}

size_t text_length(const char* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= size_t(n);
    }
}

bool can_replace(const struct stat& st, const OutputEnd& how) {
    return S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && how.replaces_link);
}

// What holds `name` now means for an output that was to take it.
OutputFailure taken_by(int dir_fd, const char* name, const OutputEnd& how) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return OutputFailure::WriteError;
    if (!can_replace(st, how)) return OutputFailure::Obstacle;
    return OutputFailure::Exists;
}

// Links the file of no name open as `fd` to `name` in `dir_fd`; 0 or
// the errno (EEXIST when the name is taken).
int link_unnamed(int fd, int dir_fd, const char* name) {
    char own[64];
    if (!descriptor_name(fd, nullptr, own, sizeof own)) return ENOENT;
    return linkat(AT_FDCWD, own, dir_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives the temporary file its name without replacing anything there.
int rename_new(int dir_fd, const char* temp, const char* name) {
    if (renameat2(dir_fd, temp, dir_fd, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that kind of rename: a second name, then the
    // temporary one goes; without hard links, the plain rename.
    if (linkat(dir_fd, temp, dir_fd, name, 0) == 0) {
        (void)unlinkat(dir_fd, temp, 0); // the file has its name; a leftover is swept later
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(dir_fd, temp, dir_fd, name) == 0 ? 0 : errno;
}

} // namespace

namespace detail {

void next_temp_name(char out[TEMP_NAME_MAX]) {
    // The process id, asked once: only the program's own process makes
    // output files (a child it starts runs another program at once).
    static const pid_t pid = getpid();
    uint32_t n = g_temp_counter.fetch_add(1) + 1;
    snprintf(out, TEMP_NAME_MAX, "%s%ld-%u", TEMP_PREFIX, long(pid), n);
}

int pending_add(int dir_fd, const char* temp_name, const char* dos_path) {
    for (int i = 0; i < PENDING_SLOTS; ++i) {
        PendingSlot& p = g_pending[i];
        int expected = SLOT_FREE;
        if (!p.state.compare_exchange_strong(expected, SLOT_TAKEN)) continue;
        p.dir_fd = dir_fd;
        snprintf(p.temp, sizeof p.temp, "%s", temp_name);
        if (!cp852::to_utf8(dos_path, p.shown, sizeof p.shown))
            snprintf(p.shown, sizeof p.shown, "?");
        p.state.store(SLOT_LIVE);
        return i;
    }
    return -1;
}

void pending_commit_queued(int slot) {
    if (slot >= 0) g_pending[slot].state.store(SLOT_COMMIT_QUEUED);
}

void pending_renaming(int slot) {
    if (slot >= 0) g_pending[slot].state.store(SLOT_RENAMING);
}

void pending_remove(int slot) {
    if (slot < 0) return;
    g_pending[slot].state.store(SLOT_TAKEN);
    g_pending[slot].dir_fd = -1;
    g_pending[slot].state.store(SLOT_FREE);
}

void pending_note_swept(const struct stat& dir_st) {
    engine::Hold hold(g_swept_lock);
    try {
        g_swept.insert({uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)});
    } catch (const std::bad_alloc&) {
        // Not remembered: swept again next time, which costs a listing.
    }
}

void pending_sweep_name(int dir_fd, const char* name) {
    long pid = temp_owner(name);
    if (pid == 0 || pid == long(getpid())) return;
    // Only a process that no longer exists leaves its files for good.
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) return;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    (void)unlinkat(dir_fd, name, 0); // another run's leftover; gone either way is fine
}

void pending_sweep(int dir_fd, const struct stat& dir_st) {
    if (swept(dir_st)) return;
    DIR* d = open_listing(dir_fd);
    if (!d) return; // the file is still made; leftovers wait for another run
    while (dirent* e = readdir(d))
        if (e->d_name[0] == '.') pending_sweep_name(dir_fd, e->d_name);
    (void)closedir(d); // only read
    pending_note_swept(dir_st);
}

void reset_outputs() {
    for (PendingSlot& p : g_pending) {
        p.state.store(SLOT_FREE);
        p.dir_fd = -1;
    }
    engine::Hold hold(g_swept_lock);
    g_swept.clear();
}

// Removes the files of the live slots (not those whose commit is queued:
// a way out in order lets the lanes carry it out).
void remove_uncommitted_outputs() {
    for (PendingSlot& p : g_pending) {
        if (p.state.load() != SLOT_LIVE) continue;
        (void)unlinkat(p.dir_fd, p.temp, 0); // gone either way
    }
}

int make_output_file(int dir_fd, const char* temp_name, bool* unnamed) {
    *unnamed = false;
    if (g_unnamed_state.load() == 0)
        g_unnamed_state.store(access("/proc/self/fd", X_OK) == 0 ? 1 : 2);
    if (g_unnamed_state.load() == 1 && !g_force_named.load()) {
        int fd;
        do {
            fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            *unnamed = true;
            return fd;
        }
        // A file system without such files: named ones, here and after.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return -1;
    }
    int fd;
    do {
        // O_EXCL: nothing that has turned up meanwhile is written over.
        fd = openat(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int end_output(int fd, int dir_fd, const char* temp_name, bool unnamed, const char* final_name,
               const OutputEnd& how, int slot, OutputFailure* failure) {
    *failure = OutputFailure::None;
    int err = 0;
    if (how.commit) {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            err = fd < 0 ? EBADF : errno;
        else
            err = apply_attributes(fd, st, how.attribute, true);
        if (err == 0 && how.sync && fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
            err = errno;
    }
    // Where the file goes: its name, the name it is kept under, or nowhere.
    const char* target = how.commit ? final_name : how.keep_name[0] ? how.keep_name : nullptr;
    bool temp_named = !unnamed; // a name of its own to remove when it does not get its target
    bool placed = false;
    if (err == 0 && target && how.commit && how.expect_free) {
        // The name was free: taken at once, in a step that fails should it
        // have been taken meanwhile (then looked at below).
        pending_renaming(slot);
        int r = unnamed ? link_unnamed(fd, dir_fd, target) : rename_new(dir_fd, temp_name, target);
        if (r == 0) {
            placed = true;
            temp_named = false;
        } else if (r != EEXIST) {
            err = r;
        }
    }
    if (err == 0 && target && !placed) {
        struct stat there;
        bool present = fstatat(dir_fd, target, &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && errno != ENOENT) {
            err = errno;
        } else if (present && !can_replace(there, how)) {
            err = EEXIST;
            *failure = OutputFailure::Obstacle;
        } else if (present && !(how.flags & OUTPUT_REPLACE)) {
            err = EEXIST;
            *failure = OutputFailure::Exists;
        } else {
            pending_renaming(slot);
            if (!present) {
                err = unnamed ? link_unnamed(fd, dir_fd, target)
                              : rename_new(dir_fd, temp_name, target);
                if (err == 0) temp_named = false;
            } else {
                // Replaced in one step: the file of that name is never
                // written into, and a hard link at it is broken.
                if (unnamed) {
                    err = link_unnamed(fd, dir_fd, temp_name);
                    temp_named = err == 0;
                }
                if (err == 0) {
                    err = renameat(dir_fd, temp_name, dir_fd, target) == 0 ? 0 : errno;
                    if (err == 0) temp_named = false;
                }
            }
            if (err == EEXIST || err == ENOTEMPTY || err == EISDIR)
                *failure = taken_by(dir_fd, target, how);
        }
    }
    if (err == 0 && target) {
        if (how.write_out) (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (how.sync) {
            int d = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                // Some file systems cannot sync a directory; the file
                // itself is synced, so the result is not needed.
                (void)fsync(d);
                ::close(d);
            }
        }
    }
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR && how.commit && err == 0) err = errno;
    if (temp_named && unlinkat(dir_fd, temp_name, 0) != 0 && errno != ENOENT && err == 0 &&
        !how.commit)
        err = errno;
    if (err != 0 && *failure == OutputFailure::None)
        *failure = err == ENOSPC || err == EDQUOT || err == EFBIG ? OutputFailure::DiskFull
                                                                  : OutputFailure::WriteError;
    return err;
}

} // namespace detail

void force_named_outputs(bool on) {
    g_force_named.store(on);
}

void remove_outputs_on_signal(int report_fd, const char* prefix) {
    const size_t prefix_length = prefix ? text_length(prefix) : 0;
    for (PendingSlot& p : g_pending) {
        int state = p.state.load();
        if (state != SLOT_LIVE && state != SLOT_COMMIT_QUEUED) continue;
        (void)unlinkat(p.dir_fd, p.temp, 0); // gone either way
        if (report_fd < 0) continue;
        write_all(report_fd, prefix, prefix_length);
        write_all(report_fd, p.shown, text_length(p.shown));
        write_all(report_fd, "\n", 1);
    }
}

} // namespace dos
