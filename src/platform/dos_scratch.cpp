// Scratch files: files of no name for data that a run sets aside for a
// while (the archive's coded data that its pool cannot hold). Each is made
// in $TMPDIR (else /tmp) with O_TMPFILE, or, where the host lacks that,
// made under a unique name that is removed at once; either way nothing of
// it is left once it is closed, however the process ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"

namespace dos {

namespace {

std::atomic<int> g_scratch_open{0};
std::atomic<int64_t> g_free_override{-1};

const char* scratch_directory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] ? tmp : "/tmp";
}

// All `size` bytes at `offset` through `transfer` (pread or pwrite), on
// through short transfers and interruptions; false on an error or the end.
template <class Byte, class Transfer>
bool transfer_all(int fd, uint64_t offset, Byte* p, size_t size, Transfer transfer) {
    while (size > 0) {
        const ssize_t n = transfer(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

} // namespace

int open_scratch() {
    const char* dir = scratch_directory();
    int fd = -1;
    do {
        fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        char path[4096];
        const int n = std::snprintf(path, sizeof path, "%s/.dorpak-scratch-XXXXXX", dir);
        if (n <= 0 || size_t(n) >= sizeof path) return -1;
        fd = ::mkostemp(path, O_CLOEXEC);
        if (fd < 0) return -1;
        if (::unlink(path) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (fd < 0) return -1;
    g_scratch_open.fetch_add(1);
    return fd;
}

bool write_scratch(int fd, uint64_t offset, const void* data, size_t size) {
    return transfer_all(fd, offset, static_cast<const char*>(data), size, ::pwrite);
}

bool read_scratch(int fd, uint64_t offset, void* data, size_t size) {
    return transfer_all(fd, offset, static_cast<char*>(data), size, ::pread);
}

void close_scratch(int fd) {
    if (fd < 0) return;
    // Nothing written to it is kept, so a failed close loses nothing.
    (void)::close(fd);
    g_scratch_open.fetch_sub(1);
}

int scratch_files_open() {
    return g_scratch_open.load();
}

bool scratch_shares_drive(int fd, uint64_t device, bool* shares) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    *shares = uint64_t(st.st_dev) == device;
    return true;
}

bool scratch_free_space(int fd, uint64_t* bytes) {
    if (fd < 0) return false;
    const int64_t fake = g_free_override.load();
    if (fake >= 0) {
        *bytes = uint64_t(fake);
        return true;
    }
    struct statvfs v;
    int r = 0;
    do {
        r = ::fstatvfs(fd, &v);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    *bytes = uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
    return true;
}

void set_scratch_free_space_override(int64_t bytes) {
    g_free_override.store(bytes < 0 ? -1 : bytes);
}

} // namespace dos
