// Host files read as they are found, by host path: the kind of a path,
// the names of a directory, and reads at any offset that go on past the
// sectors a damaged disk cannot give.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cli_host.h"

namespace platform {

namespace {

std::string error_text(const char* what, const char* path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

// One pread, again after an interruption: the bytes read, 0 at the end of
// the file, -1 with errno.
ssize_t read_once(int fd, void* data, size_t size, uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, data, size, off_t(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Errors of the medium itself: the sector is bad, the rest may be fine.
bool medium_error(int err) {
    return err == EIO || err == ENXIO || err == EBADMSG;
}

} // namespace

HostKind host_kind(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return HostKind::Missing;
    if (S_ISDIR(st.st_mode)) return HostKind::Directory;
    if (S_ISREG(st.st_mode)) return HostKind::File;
    return HostKind::Other;
}

bool list_host_directory(const char* path, std::vector<std::string>* names, std::string* error) {
    names->clear();
    DIR* d = ::opendir(path);
    if (!d) {
        *error = error_text("cannot read the directory", path, errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    const int err = errno;
    (void)::closedir(d); // only read
    if (err != 0) {
        *error = error_text("cannot read the directory", path, err);
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

HostReadFile::~HostReadFile() {
    close();
}

bool HostReadFile::open(const char* path, std::string* error) {
    close();
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); // a pipe never blocks the open
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = error_text("cannot open", path, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = error_text("cannot look at", path, errno);
        (void)::close(fd); // only opened
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = std::string("not a regular file: ") + path;
        (void)::close(fd); // only opened
        return false;
    }
    fd_ = fd;
    size_ = uint64_t(st.st_size);
    return true;
}

void HostReadFile::close() {
    if (fd_ >= 0) (void)::close(fd_); // only read
    fd_ = -1;
    size_ = 0;
}

bool HostReadFile::read_at(uint64_t offset, void* data, size_t size, size_t* count,
                           std::vector<uint64_t>* unreadable, std::string* error) {
    uint8_t* out = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read_once(fd_, out + done, size - done, offset + done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == 0) break;
        if (!medium_error(errno)) {
            *error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        // A bad place: the sector it lies in is given as zero bytes, and
        // the reading goes on with the next one.
        const uint64_t at = offset + done;
        const uint64_t sector_end = (at / HOST_SECTOR + 1) * HOST_SECTOR;
        size_t take = size_t(std::min<uint64_t>(sector_end - at, size - done));
        ssize_t m = read_once(fd_, out + done, take, at);
        if (m > 0) {
            done += size_t(m);
            continue;
        }
        if (m == 0) break;
        if (!medium_error(errno)) {
            *error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (at >= size_) break;
        if (at + take > size_) take = size_t(size_ - at);
        std::memset(out + done, 0, take);
        unreadable->push_back(at / HOST_SECTOR * HOST_SECTOR);
        done += take;
    }
    *count = done;
    return true;
}

} // namespace platform
