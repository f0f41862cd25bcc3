// Files that a search reported, held for worker threads: each worker opens,
// reads and closes its own files from the descriptor of their directory
// (as the search reached it, beneath the drive's root), so that the
// program's thread resolves each directory once and opens no file.
//
// The directories are held in a fixed table, each with the number of its
// files still held. Only the program's thread changes the table; a held
// file reaches a worker through the hand-off that passes it the file, and
// its directory stays as it is until the file is let go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr int HELD_DIRECTORIES = 256;

struct HeldDirectory {
    int fd = -1; // a duplicate of the search's O_PATH descriptor, owned
    int files = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

HeldDirectory g_held[HELD_DIRECTORIES];
// The search whose directory was held last, and where: its further files
// share that directory without another look at it.
uint32_t g_last_search = 0;
int g_last_held = -1;

// The held directory of a search's directory, taken when it is not held
// yet; -1 when the table is full or the descriptor cannot be taken.
int held_directory(const FoundEntry& found) {
    if (g_last_held >= 0 && g_last_search == found.search && g_held[g_last_held].fd >= 0)
        return g_last_held;
    struct stat st;
    if (fstat(found.dir_fd, &st) != 0) return -1;
    int slot = -1;
    for (int i = 0; i < HELD_DIRECTORIES && slot < 0; ++i) {
        const HeldDirectory& h = g_held[i];
        if (h.fd >= 0 && h.device == uint64_t(st.st_dev) && h.inode == uint64_t(st.st_ino))
            slot = i;
    }
    for (int i = 0; i < HELD_DIRECTORIES && slot < 0; ++i) {
        HeldDirectory& h = g_held[i];
        if (h.fd >= 0) continue;
        h.fd = fcntl(found.dir_fd, F_DUPFD_CLOEXEC, 0);
        if (h.fd < 0) return -1;
        h.files = 0;
        h.device = uint64_t(st.st_dev);
        h.inode = uint64_t(st.st_ino);
        slot = i;
    }
    if (slot >= 0) {
        g_last_search = found.search;
        g_last_held = slot;
    }
    return slot;
}

} // namespace

bool hold_listed(const FindRecord* record, ListedFile* file) {
    // Injected open failures go to the opens of the program's thread, which
    // count them in order.
    if (fault_armed(Service::Open)) return false;
    FoundEntry found;
    if (!record || !found_entry(record, &found) || found.link) return false;
    const size_t length = strlen(found.host_name);
    if (!S_ISREG(found.st->st_mode) || length >= sizeof file->host_name) return false;
    const int slot = held_directory(found);
    if (slot < 0) return false;
    ++g_held[slot].files;
    file->directory = slot;
    file->drive = uint8_t(found.drive);
    memcpy(file->host_name, found.host_name, length + 1);
    return true;
}

void release_listed(ListedFile* file) {
    if (!file || file->directory < 0 || file->directory >= HELD_DIRECTORIES) return;
    const int slot = file->directory;
    HeldDirectory& h = g_held[slot];
    file->directory = -1;
    if (--h.files > 0) return;
    if (h.fd >= 0) ::close(h.fd); // only a path descriptor
    h = HeldDirectory{};
    if (g_last_held == slot) g_last_held = -1;
}

int open_listed(const ListedFile& file, ListedOpen* opened, uint8_t* error) {
    *error = 0;
    opened->known = opened->stamped = false;
    if (file.directory < 0 || file.directory >= HELD_DIRECTORIES) return -1;
    for (;;) {
        // The name was a plain file when listed; one that is now a link
        // (or anything else swapped in) is not followed, and a pipe is
        // never waited on.
        int fd = openat(g_held[file.directory].fd, file.host_name,
                        O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (!device_errno(errno, Io::Other, false, error)) *error = 0;
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd); // only looked at
            return -1;
        }
        opened->stamped = true;
        opened->stamp.size = uint64_t(st.st_size);
        opened->stamp.change_seconds = int64_t(st.st_ctim.tv_sec);
        opened->stamp.change_nanoseconds = int64_t(st.st_ctim.tv_nsec);
        if (uint64_t(st.st_size) <= 0xFFFFFFFFull) {
            opened->known = true;
            unix_to_dos_time(st.st_mtime, &opened->time_word, &opened->date_word);
            opened->size = uint32_t(st.st_size);
        }
        return fd;
    }
}

bool listed_stamp(int fd, FileStamp* stamp) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    stamp->size = uint64_t(st.st_size);
    stamp->change_seconds = int64_t(st.st_ctim.tv_sec);
    stamp->change_nanoseconds = int64_t(st.st_ctim.tv_nsec);
    return true;
}

void close_listed(int fd) {
    if (fd >= 0) ::close(fd); // read only: nothing to lose
}

bool report_listed_failure(const ListedFile& file, uint8_t error) {
    return critical_error(error, file.drive);
}

} // namespace dos
