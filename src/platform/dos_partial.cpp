// The file that keeps what could be decoded of a damaged record: beside the
// file the record names, under that name with ".partial" added, so that
// nothing damaged is ever found under the record's own name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr char PARTIAL_SUFFIX[] = ".partial";

// Opens `host` for writing, never through a link and never blocking on a
// pipe: a new file, or with `overwrite` an existing regular one emptied.
// -1 with errno; EEXIST for one there without `overwrite`.
int open_partial(const char* host, bool overwrite, struct stat* st) {
    constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(host, FLAGS | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST && overwrite) fd = ::open(host, FLAGS);
    if (fd < 0) return -1;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = EISDIR; // a pipe or a device of that name: not a file to write
    if (err != 0) {
        (void)::close(fd); // nothing written
        errno = err;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        err = errno;
        (void)::close(fd); // nothing written
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

Stream* create_partial(const char* path, bool overwrite, bool* existed) {
    *existed = false;
    if (!path) return nullptr;
    static ResolvedPath r; // large; the services are not re-entered
    for (;;) {
        const char* rest;
        const int drive = path_drive(path, &rest);
        uint8_t code = 0;
        if (fault_hit(Service::Create, &code)) {
            if (critical_error(code, drive)) continue;
            return nullptr;
        }
        const Resolve result = resolve(path, true, &r);
        if (result == Resolve::Device) {
            if (critical_error(r.device_error, drive)) continue;
            return nullptr;
        }
        if (result != Resolve::Ok || r.is_dir) return nullptr;
        char host[HOST_PATH_MAX];
        const int n = snprintf(host, sizeof host, "%s%s", r.entry, PARTIAL_SUFFIX);
        if (n < 0 || size_t(n) >= sizeof host) return nullptr;
        struct stat st;
        const int fd = open_partial(host, overwrite, &st);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EEXIST) {
                *existed = true;
                return nullptr;
            }
            if (device_errno(errno, Io::Other, true, &code) && critical_error(code, r.drive))
                continue;
            return nullptr;
        }
        return start_write_stream(fd, r.drive, path, host, st);
    }
}

} // namespace dos
