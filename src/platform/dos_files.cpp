// Directory and file services by path, attributes, time and date words,
// free space, the verify flag and the command interpreter.
//
// DOS attributes on the host: read-only is the owner's write permission
// (directories are never made read-only); hidden, system and archive live
// in the extended attribute user.DOSATTRIB as the text "0x%x" of the
// attribute byte. A file without it has the archive bit only. On a file
// system that keeps no user extended attributes read-only still works,
// while hidden and system bits set through DOS are lost: every file then
// reads as an ordinary archive file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace detail {

namespace {

constexpr const char* ATTRIBUTE_XATTR = "user.DOSATTRIB";
constexpr uint64_t CLUSTER = 512;

bool g_verify = false;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "0x21" as written here, and also "21" of hex digits that cannot be
// decimal, decimal digits ("33"), surrounding blanks and trailing NULs.
bool parse_attribute_text(const char* text, size_t length, uint8_t* value) {
    while (length > 0 && (text[length - 1] == 0 || text[length - 1] == ' ' ||
                          text[length - 1] == '\n' || text[length - 1] == '\t'))
        --length;
    size_t i = 0;
    while (i < length && text[i] == ' ')
        ++i;
    bool hex = false;
    if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= length) return false;
    bool all_decimal = true;
    for (size_t k = i; k < length; ++k) {
        if (hex_digit(text[k]) < 0) return false;
        if (text[k] < '0' || text[k] > '9') all_decimal = false;
    }
    unsigned base = hex || !all_decimal ? 16 : 10;
    unsigned result = 0;
    for (size_t k = i; k < length; ++k) {
        result = result * base + unsigned(hex_digit(text[k]));
        if (result > 0xFF) return false;
    }
    *value = uint8_t(result);
    return true;
}

// getxattrat (Linux 6.13): an entry's attribute read from its directory's
// descriptor, never through a link and without a path through /proc. -1
// with ENOSYS where the host lacks it.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
#ifdef __x86_64__
constexpr long GETXATTRAT_CALL = 464;
#else
constexpr long GETXATTRAT_CALL = -1;
#endif
std::atomic<bool> g_no_getxattrat{GETXATTRAT_CALL < 0};

ssize_t entry_xattr(int dir_fd, const char* name, char* text, size_t size) {
    if (g_no_getxattrat.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    XattrArgs args{uint64_t(uintptr_t(text)), uint32_t(size), 0};
    const long n = syscall(GETXATTRAT_CALL, dir_fd, name, AT_SYMLINK_NOFOLLOW, ATTRIBUTE_XATTR,
                           &args, sizeof args);
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Unknown to the host, or refused by a filter of system calls.
        g_no_getxattrat.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return ssize_t(n);
}

// Reads the attribute text of entry `name` of directory `fd` (or of the
// object of `fd` itself with `name` nullptr), through the descriptor.
bool read_attribute_xattr(int fd, const char* name, uint8_t* value) {
    char text[32];
    char path[HOST_PATH_MAX];
    ssize_t n = name ? entry_xattr(fd, name, text, sizeof text) : -1;
    const bool by_directory = name && (n >= 0 || errno != ENOSYS);
    if (by_directory) {
        // Read (or found missing) from the directory's descriptor.
    } else if (descriptor_name(fd, name, path, sizeof path)) {
        n = name ? lgetxattr(path, ATTRIBUTE_XATTR, text, sizeof text)
                 : getxattr(path, ATTRIBUTE_XATTR, text, sizeof text);
    } else {
        // No /proc: the entry itself opened for the reading.
        int own = name ? openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        if (own < 0) return false;
        n = fgetxattr(own, ATTRIBUTE_XATTR, text, sizeof text);
        ::close(own); // only read
    }
    // ENODATA (none), ENOTSUP (the file system keeps none) and a value
    // that cannot be an attribute text all mean: no stored bits.
    if (n <= 0) return false;
    return parse_attribute_text(text, size_t(n), value);
}

// Where attributes are written: an open file, or (a file that cannot be
// opened for reading) a path descriptor reached through its /proc name.
struct AttributeTarget {
    int fd;
    bool by_name;
    char name[64];

    int change_mode(mode_t mode) const {
        int r = by_name ? chmod(name, mode) : fchmod(fd, mode);
        return r == 0 ? 0 : errno;
    }
    // 0 or an errno value. A file system without user extended attributes
    // is not an error: the hidden and system bits are then lost.
    int write_xattr(uint8_t value) const {
        char text[8];
        int n = snprintf(text, sizeof text, "0x%x", value);
        int r = by_name ? setxattr(name, ATTRIBUTE_XATTR, text, size_t(n), 0)
                        : fsetxattr(fd, ATTRIBUTE_XATTR, text, size_t(n), 0);
        if (r == 0 || errno == ENOTSUP) return 0;
        return errno;
    }
    // False only when the file surely has no stored attribute (none, or a
    // file system that keeps none): it then reads as an archive file
    // already.
    bool may_have_xattr() const {
        ssize_t n = by_name ? getxattr(name, ATTRIBUTE_XATTR, nullptr, 0)
                            : fgetxattr(fd, ATTRIBUTE_XATTR, nullptr, 0);
        return n >= 0 || (errno != ENODATA && errno != ENOTSUP);
    }
};

int apply_to(const AttributeTarget& t, const struct stat& st, uint8_t attribute, bool fresh) {
    if (S_ISDIR(st.st_mode)) return t.write_xattr(uint8_t(ATTR_DIRECTORY | (attribute & 0x06)));
    bool read_only = attribute & ATTR_READ_ONLY;
    mode_t mode = st.st_mode & 07777;
    mode_t writable = mode | S_IWUSR;
    mode_t wanted = read_only ? mode_t(mode & ~mode_t(0222)) : writable;
    // The extended attribute can only be written while the file is
    // writable; the permissions come last.
    if (writable != mode) {
        if (int err = t.change_mode(writable)) return err;
    }
    // Archive only is what a file without the extended attribute reads
    // as (every file just made): nothing to write then.
    uint8_t stored = uint8_t(attribute & 0x27);
    int err = stored == ATTR_ARCHIVE && (fresh || !t.may_have_xattr()) ? 0 : t.write_xattr(stored);
    mode_t final_mode = err == 0 ? wanted : mode;
    if (final_mode != writable) {
        int mode_err = t.change_mode(final_mode);
        if (err == 0) err = mode_err;
    }
    return err;
}

// One service on a DOS path. `call` returns 0 for success, -1 for an
// ordinary failure, or an errno value; a device-level one goes to the
// critical-error handler, and a retry runs seam, resolution and call again.
template <typename Call>
bool path_service(Service service, const char* path, bool allow_new_leaf, bool writing,
                  Call&& call) {
    static ResolvedPath r;
    // A file being committed in the background is there for every service.
    if (g_defer_creation) wait_for_deferred_commits();
    for (;;) {
        const char* rest;
        int drive = path_drive(path, &rest);
        uint8_t code = 0;
        if (service != Service::Count && fault_hit(service, &code)) {
            if (critical_error(code, drive)) continue;
            return false;
        }
        Resolve result = resolve(path, allow_new_leaf, &r);
        if (result == Resolve::Device) {
            if (critical_error(r.device_error, drive)) continue;
            return false;
        }
        if (result != Resolve::Ok) return false;
        int err = call(r);
        r.release();
        if (err == 0) return true;
        errno = err > 0 ? err : 0;
        if (err > 0 && device_errno(err, Io::Other, writing, &code) &&
            critical_error(code, r.drive))
            continue;
        return false;
    }
}

// The space the files below directory `dir_fd` take on a disk of 512-byte
// clusters, `depth` levels deep at most. Links are not followed, and
// every directory is opened from the one above it. An unreadable
// directory below the root is passed over; its files then count as free
// space, which the host's own limit still caps.
uint64_t used_space(int dir_fd, int depth) {
    DIR* d = open_listing(dir_fd);
    if (!d) return 0;
    uint64_t used = 0;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(own, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            used += (uint64_t(st.st_size) + CLUSTER - 1) / CLUSTER * CLUSTER;
        } else if (S_ISDIR(st.st_mode) && depth > 0) {
            int sub = openat(own, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            used += used_space(sub, depth - 1);
            ::close(sub); // only a path descriptor
        }
    }
    (void)closedir(d); // only read
    return used;
}

FreeSpace dos_free_space(uint64_t free_bytes, uint64_t total_bytes) {
    if (free_bytes > MAX_REPORTED_FREE) free_bytes = MAX_REPORTED_FREE;
    if (total_bytes > MAX_REPORTED_FREE) total_bytes = MAX_REPORTED_FREE;
    if (total_bytes < free_bytes) total_bytes = free_bytes;
    uint64_t sectors = free_bytes / 512;
    uint16_t per_cluster = 1;
    while (per_cluster < 64 && sectors / per_cluster > 0xFFFF)
        per_cluster = uint16_t(per_cluster * 2);
    uint64_t clusters = sectors / per_cluster;
    uint64_t total = total_bytes / 512 / per_cluster;
    FreeSpace space;
    space.sectors_per_cluster = per_cluster;
    space.available_clusters = uint16_t(clusters > 0xFFFF ? 0xFFFF : clusters);
    space.bytes_per_sector = 512;
    space.total_clusters = uint16_t(total > 0xFFFF ? 0xFFFF : total);
    return space;
}

} // namespace

uint8_t host_attributes(int dir_fd, const char* name, const struct stat& st) {
    uint8_t stored = 0;
    bool has = read_attribute_xattr(dir_fd, name, &stored);
    if (S_ISDIR(st.st_mode)) return uint8_t(ATTR_DIRECTORY | (has ? stored & 0x06 : 0));
    uint8_t attribute =
        has ? uint8_t(stored & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE)) : ATTR_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attribute |= ATTR_READ_ONLY;
    return attribute;
}

int apply_attributes(int fd, const struct stat& st, uint8_t attribute, bool fresh) {
    AttributeTarget t{fd, false, {}};
    return apply_to(t, st, attribute, fresh);
}

void reset_files() {
    g_verify = false;
}

} // namespace detail

using namespace detail;

bool change_directory(const char* path) {
    return path_service(Service::ChangeDir, path, false, false, [](ResolvedPath& r) {
        if (!r.exists || !r.is_dir) return -1;
        memcpy(g_drives[r.drive].cwd, r.dos, strlen(r.dos) + 1);
        return 0;
    });
}

bool make_directory(const char* path) {
    return path_service(Service::MakeDir, path, true, true, [](ResolvedPath& r) {
        if (r.exists) return -1;
        if (mkdirat(r.dir_fd, r.name, 0777) != 0) return errno;
        note_entry_created(r.dir_st, r.dir_fd, r.name);
        return 0;
    });
}

bool delete_file(const char* path) {
    return path_service(Service::Delete, path, false, true, [](ResolvedPath& r) {
        if (!r.exists || r.is_dir) return -1;
        // DOS refuses to delete a read-only file (whoever runs the program).
        if (!(r.st.st_mode & S_IWUSR)) return -1;
        // The entry itself goes: a link, not what it leads to.
        if (unlinkat(r.dir_fd, r.name, 0) != 0) return errno;
        note_entry_removed(r.dir_st);
        return 0;
    });
}

bool set_attributes(const char* path, uint8_t attribute) {
    return path_service(Service::SetAttributes, path, false, true, [attribute](ResolvedPath& r) {
        if (!r.exists || (attribute & ATTR_LABEL)) return -1;
        if (!r.is_dir && (attribute & ATTR_DIRECTORY)) return -1;
        // The object as resolved: a directory or a link's target through
        // its own descriptor, a file opened from its directory without
        // following a link. One that cannot be opened for reading is
        // changed through the /proc name of a path descriptor.
        AttributeTarget t{-1, false, {}};
        int own = -1;
        if (r.object_fd >= 0) {
            t.by_name = true;
            if (!descriptor_name(r.object_fd, nullptr, t.name, sizeof t.name)) return EIO;
        } else {
            own = openat(r.dir_fd, r.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (own < 0 && errno == EACCES) {
                own = openat(r.dir_fd, r.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
                t.by_name = own >= 0 && descriptor_name(own, nullptr, t.name, sizeof t.name);
                if (own >= 0 && !t.by_name) {
                    ::close(own);
                    return EACCES;
                }
            }
            if (own < 0) return errno == ELOOP ? -1 : errno;
            struct stat st;
            if (fstat(own, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(own); // not the file looked up: renamed meanwhile
                return -1;
            }
            r.st = st;
            t.fd = own;
        }
        int err = apply_to(t, r.st, attribute, false);
        if (own >= 0) ::close(own); // its changes are made
        return err;
    });
}

bool get_attributes(const char* path, uint8_t* attribute) {
    return path_service(Service::Count, path, false, false, [attribute](ResolvedPath& r) {
        if (!r.exists) return -1;
        *attribute = r.object_fd >= 0 ? host_attributes(r.object_fd, nullptr, r.st)
                                      : host_attributes(r.dir_fd, r.name, r.st);
        return 0;
    });
}

void unix_to_dos_time(time_t t, uint16_t* time_word, uint16_t* date_word) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980) {
        // Before the DOS epoch: the earliest time DOS can hold.
        *time_word = 0;
        *date_word = uint16_t(1 << 5 | 1);
        return;
    }
    if (tm.tm_year + 1900 > 2107) {
        *time_word = uint16_t(23 << 11 | 59 << 5 | 29);
        *date_word = uint16_t(127 << 9 | 12 << 5 | 31);
        return;
    }
    int seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec; // a leap second
    *time_word = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | seconds / 2);
    *date_word = uint16_t((tm.tm_year + 1900 - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

time_t dos_to_unix_time(uint16_t time_word, uint16_t date_word) {
    // The last conversion is remembered (files restored one after another
    // often share their time), for as long as TZ says the same: the host's
    // conversion looks at the zone file each time.
    static struct {
        bool valid;
        uint16_t time_word, date_word;
        bool has_zone;
        char zone[128];
        time_t result;
    } last = {};
    const char* zone = getenv("TZ");
    bool zone_fits = !zone || strlen(zone) < sizeof last.zone;
    if (last.valid && zone_fits && last.time_word == time_word && last.date_word == date_word &&
        last.has_zone == (zone != nullptr) && (!zone || strcmp(zone, last.zone) == 0))
        return last.result;
    struct tm tm = {};
    tm.tm_year = 80 + (date_word >> 9);
    tm.tm_mon = ((date_word >> 5) & 0x0F) - 1;
    tm.tm_mday = date_word & 0x1F;
    tm.tm_hour = time_word >> 11;
    tm.tm_min = (time_word >> 5) & 0x3F;
    tm.tm_sec = (time_word & 0x1F) * 2;
    tm.tm_isdst = -1;
    time_t result = mktime(&tm);
    last.valid = zone_fits;
    last.time_word = time_word;
    last.date_word = date_word;
    last.has_zone = zone != nullptr;
    if (zone && zone_fits) memcpy(last.zone, zone, strlen(zone) + 1);
    last.result = result;
    return result;
}

FreeSpace get_free_space(uint8_t drive) {
    const FreeSpace invalid = {0xFFFF, 0, 0, 0};
    int d = drive == 0 ? current_drive_index() : drive - 1;
    if (d < 0 || d >= DRIVE_COUNT || !g_drives[d].mapped) return invalid;
    for (;;) {
        uint8_t code = 0;
        if (fault_hit(Service::FreeSpace, &code)) {
            if (critical_error(code, d)) continue;
            return invalid;
        }
        char root[HOST_PATH_MAX];
        if (!drive_root_real(d, root, sizeof root)) {
            if (critical_error(ERR_NOT_READY, d)) continue;
            return invalid;
        }
        const Drive& dr = g_drives[d];
        uint64_t capacity = dr.capacity / CLUSTER * CLUSTER;
        if (dr.free_override >= 0) {
            uint64_t bytes = uint64_t(dr.free_override) / CLUSTER * CLUSTER;
            return dos_free_space(bytes, capacity > bytes ? capacity : bytes);
        }
        struct statvfs v;
        if (fstatvfs(dr.root_fd, &v) != 0) {
            if (device_errno(errno, Io::Other, false, &code) && critical_error(code, d)) continue;
            return invalid;
        }
        uint64_t host_free = uint64_t(v.f_bavail) * v.f_frsize;
        uint64_t host_total = uint64_t(v.f_blocks) * v.f_frsize;
        if (dr.capacity == 0) return dos_free_space(host_free, host_total);
        uint64_t used = used_space(dr.root_fd, 64);
        uint64_t free_bytes = capacity > used ? capacity - used : 0;
        if (free_bytes > host_free) free_bytes = host_free;
        return dos_free_space(free_bytes, capacity);
    }
}

void set_verify_flag(bool on) {
    g_verify = on;
}
bool verify_flag() {
    return g_verify;
}

int run_command(const char* command_line) {
    static ResolvedPath r;
    if (resolve("", false, &r) != Resolve::Ok || !r.is_dir) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(127);
        if (null_fd > 2) ::close(null_fd);
        if (fchdir(r.object_fd) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace dos
