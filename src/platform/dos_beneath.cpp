// Opening host paths beneath a directory descriptor, so that no link and
// no rename made meanwhile leads outside it.
//
// Where the host has openat2, the kernel does it (RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, RESOLVE_NO_SYMLINKS where links must not be
// followed). Elsewhere (kernels before 5.6, or a sandbox that refuses the
// call) the path is walked one name at a time: every name is opened with
// O_NOFOLLOW from the descriptor of the directory before it, a link is
// read and its target walked in its place, and ".." goes back to the
// descriptor of the level before, never above the first one. Both give the
// same answers: absolute link targets and climbing above the base fail
// with EXDEV, too many links with ELOOP.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

// 0: not tried yet, 1: openat2 works, 2: walk one name at a time.
std::atomic<int> g_openat2_state{0};
std::atomic<bool> g_force_walk{false};
std::atomic<uint64_t> g_listings{0};

bool walk_asked_for() {
    static const bool asked = [] {
        const char* v = std::getenv("DORPAK_NO_OPENAT2");
        return v && v[0] == '1';
    }();
    return asked;
}

constexpr int MAX_LINKS = 40; // as the host's own limit
constexpr int MAX_LEVELS = 128;
constexpr size_t PENDING_MAX = 2 * PATH_MAX;

// -1 with errno; EAGAIN when renames kept racing the lookup.
int call_openat2(int base_fd, const char* rel, int flags, bool follow) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
    for (int tries = 0;; ++tries) {
        long fd = syscall(SYS_openat2, base_fd, rel, &how, sizeof how);
        if (fd >= 0) return int(fd);
        // EAGAIN: a rename raced the lookup, and the kernel asks to try again.
        if (errno == EINTR || (errno == EAGAIN && tries < 32)) continue;
        return -1;
    }
}

// The names still to walk, front first, in a fixed buffer: the path's
// own, and those of the link targets put in front of them.
struct Pending {
    char text[PENDING_MAX];
    size_t start = 0; // text[start..] holds the names left, '/'-separated

    bool set(const char* path) {
        size_t n = std::strlen(path);
        if (n >= sizeof text) return false;
        start = sizeof text - 1 - n;
        std::memcpy(text + start, path, n + 1);
        return true;
    }
    // Puts `path` and a '/' in front of what is left.
    bool push_front(const char* path, size_t n) {
        if (n + 1 > start) return false;
        start -= n + 1;
        std::memcpy(text + start, path, n);
        text[start + n] = '/';
        return true;
    }
    // Takes the next name into `name`; false when none is left.
    bool next(char* name, size_t size, bool* last) {
        while (text[start] == '/')
            ++start;
        if (text[start] == 0) return false;
        size_t n = 0;
        while (text[start + n] && text[start + n] != '/')
            ++n;
        if (n >= size) n = size - 1; // longer than any host name: fails as such
        std::memcpy(name, text + start, n);
        name[n] = 0;
        start += n;
        while (text[start] == '/')
            ++start;
        *last = text[start] == 0;
        return true;
    }
};

int walk(int base_fd, const char* rel, int flags, bool follow) {
    static thread_local Pending pending;
    if (!pending.set(rel)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int levels[MAX_LEVELS]; // levels[0] is the base, not ours
    int depth = 0;
    levels[0] = base_fd;
    int links = 0;
    auto unwind = [&](int err) {
        for (int i = depth; i > 0; --i)
            ::close(levels[i]);
        errno = err;
        return -1;
    };
    char name[NAME_MAX + 2];
    bool last = false;
    // An empty path is the base itself.
    if (!pending.next(name, sizeof name, &last)) {
        int fd = openat(base_fd, ".", flags | O_CLOEXEC);
        return fd;
    }
    for (;;) {
        if (std::strcmp(name, ".") == 0) {
            // the same directory
        } else if (std::strcmp(name, "..") == 0) {
            if (depth == 0) return unwind(EXDEV);
            ::close(levels[depth--]);
        } else {
            struct stat st;
            if (fstatat(levels[depth], name, &st, AT_SYMLINK_NOFOLLOW) != 0) return unwind(errno);
            if (S_ISLNK(st.st_mode)) {
                if (!follow) return unwind(ELOOP);
                if (++links > MAX_LINKS) return unwind(ELOOP);
                char target[PATH_MAX];
                ssize_t n = readlinkat(levels[depth], name, target, sizeof target - 1);
                if (n < 0) return unwind(errno);
                target[n] = 0;
                if (target[0] == '/') return unwind(EXDEV);
                if (last) {
                    if (!pending.set(target)) return unwind(ENAMETOOLONG);
                } else if (!pending.push_front(target, size_t(n))) {
                    return unwind(ENAMETOOLONG);
                }
                if (!pending.next(name, sizeof name, &last)) {
                    // A link to "." or "": its own directory.
                    std::strcpy(name, ".");
                    last = true;
                }
                continue;
            }
            int want = last ? flags : O_PATH | O_DIRECTORY;
            int fd = openat(levels[depth], name, want | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // Renamed into a link since it was looked at: look again.
                if (errno == ELOOP && follow && ++links <= MAX_LINKS) continue;
                return unwind(errno);
            }
            if (last) {
                for (int i = depth; i > 0; --i)
                    ::close(levels[i]);
                return fd;
            }
            if (depth + 1 >= MAX_LEVELS) {
                ::close(fd);
                return unwind(ENAMETOOLONG);
            }
            levels[++depth] = fd;
        }
        if (last) {
            // The path ended in "." or "..": the directory reached.
            int fd = openat(levels[depth], ".", flags | O_CLOEXEC);
            int err = errno;
            for (int i = depth; i > 0; --i)
                ::close(levels[i]);
            errno = err;
            return fd;
        }
        if (!pending.next(name, sizeof name, &last)) return unwind(ENOENT);
    }
}

} // namespace

void force_component_walk(bool on) {
    g_force_walk.store(on);
}

uint64_t directory_listings() {
    return g_listings.load();
}

namespace detail {

int open_beneath(int base_fd, const char* rel, int flags, bool follow) {
    if (!g_force_walk.load() && !walk_asked_for() && g_openat2_state.load() != 2) {
        int fd = call_openat2(base_fd, rel, flags, follow);
        if (fd >= 0) {
            g_openat2_state.store(1);
            return fd;
        }
        // Renames that never stop racing the host's lookup: this once, the
        // walk of one name at a time, which they cannot hold up.
        if (errno == EAGAIN) return walk(base_fd, rel, flags, follow);
        // ENOSYS: an older kernel; EPERM: a sandbox that refuses the call
        // (openat2 itself never gives EPERM for these flags).
        if (!(errno == ENOSYS || (errno == EPERM && g_openat2_state.load() == 0))) return -1;
        g_openat2_state.store(2);
    }
    return walk(base_fd, rel, flags, follow);
}

DIR* open_listing(int dir_fd) {
    g_listings.fetch_add(1);
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd); // only opened for the listing
        errno = err;
    }
    return d;
}

bool descriptor_name(int fd, const char* name, char* out, size_t size) {
    int n = name ? std::snprintf(out, size, "/proc/self/fd/%d/%s", fd, name)
                 : std::snprintf(out, size, "/proc/self/fd/%d", fd);
    return n > 0 && size_t(n) < size;
}

bool descriptor_path(int fd, char* out, size_t size) {
    char link[64];
    if (!descriptor_name(fd, nullptr, link, sizeof link) || size == 0) return false;
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0 || out[0] != '/') return false;
    out[n] = 0;
    return true;
}

} // namespace detail

} // namespace dos
