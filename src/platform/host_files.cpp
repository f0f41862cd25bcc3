// Host files for the command-line program: kinds, listings, links and
// copies, comparisons and renames that reach the medium, and the private
// work directories that are removed however the run ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/cli_host.h"

namespace platform {

namespace {

// One allocation of this size serves the whole copy; the comparison takes two, one per file.
constexpr size_t COPY_BLOCK = 65536;

// Reads errno, so call it before any clean-up call such as close() that may change it. Returns
// false so that callers can report and leave in one statement; a null `error` drops the text.
bool failed(std::string* error, const std::string& what, const char* path) {
    if (error) *error = what + " " + path + ": " + std::strerror(errno);
    return false;
}

// Reads until `size` bytes or the end of the file; -1 on an error.
ssize_t read_full(int fd, char* data, size_t size) {
    // A short read is no sign of the end, so the loop goes on until read() gives 0. A count below
    // `size` therefore means end of file, which the block-by-block comparison relies on.
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// Continues after partial writes and interruptions. A write of 0 bytes counts as failure, since
// repeating it could loop forever.
bool write_full(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies until a read gives 0 bytes: a file of 150000 bytes goes through as blocks of 65536, 65536
// and 18928. On failure no partial copy is left under `to`.
bool copy_host_file(const char* from, const char* to, std::string* error) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed(error, "cannot open", from);
    // O_EXCL refuses a `to` that exists, so the unlink() after a later failure can only concern
    // the file created here. The copy gets owner-only access, not the mode of the source.
    int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        failed(error, "cannot create", to);
        ::close(in);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[COPY_BLOCK]);
    char* block = buffer.get();
    bool ok = true;
    for (;;) {
        ssize_t n = read_full(in, block, COPY_BLOCK);
        if (n < 0) {
            ok = failed(error, "cannot read", from);
            break;
        }
        if (n == 0) break;
        if (!write_full(out, block, size_t(n))) {
            ok = failed(error, "cannot write", to);
            break;
        }
    }
    ::close(in); // read only: nothing to lose
    // A delayed write error may surface only at close(), so its result decides too; an earlier
    // error keeps its own message.
    if (::close(out) != 0 && ok) ok = failed(error, "cannot write", to);
    if (!ok) ::unlink(to);
    return ok;
}

// `flags` gives the access mode, and O_DIRECTORY where a directory is to be synced. The message is
// made before the descriptor is closed, while errno is still that of fsync().
bool sync_path(const char* path, int flags, std::string* error) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return failed(error, "cannot open", path);
    bool ok = ::fsync(fd) == 0;
    if (!ok) failed(error, "cannot write to its medium", path);
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------- work directories

char work_paths[WORK_DIRECTORY_LIMIT][PATH_MAX];
// Number of slots of work_paths in use, from 0 up. It is raised only after a slot holds a finished
// path, so the signal handler never walks into a half-written one. Fixed arrays spare the handler
// any allocation.
std::atomic<int> work_count{0};
bool handlers_installed = false;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Empties the directory open as `dir`, going `depth` levels further down.
// Only calls that may be made in a signal handler.
void empty_directory(int dir, int depth) {
    // The kernel packs records of varying length here, hence the alignment and the steps by
    // d_reclen below.
    alignas(8) char entries[4096];
    for (;;) {
        // Removing entries disturbs the position in the directory, so each pass reads from the
        // start again. Another pass follows only if this one removed something, which keeps the
        // loop finite when entries refuse to go.
        if (::lseek(dir, 0, SEEK_SET) < 0) return;
        ssize_t n = ::getdents64(dir, entries, sizeof entries);
        if (n <= 0) return;
        bool removed = false;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* e = reinterpret_cast<const struct dirent64*>(entries + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (::unlinkat(dir, name, 0) == 0) {
                removed = true;
                continue;
            }
            // EISDIR is how Linux answers a plain unlink of a directory. At depth 0 such a
            // directory is left alone, which bounds both the recursion and the stack used by the
            // buffers.
            if (errno != EISDIR || depth == 0) continue;
            // O_NOFOLLOW keeps the removal inside the tree: a symbolic link is itself unlinked,
            // its target never entered.
            int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                empty_directory(sub, depth - 1);
                ::close(sub);
            }
            if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
        }
        if (!removed) return; // what is left cannot be removed
    }
}

void remove_work_tree(const char* path) {
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // Depth 2 clears the files of the directory itself and of two levels below: path/a/b/file
    // goes, while a directory path/a/b/c stays and so keeps its parents. Code that puts deeper
    // trees here must raise it.
    empty_directory(dir, 2);
    ::close(dir);
    ::rmdir(path);
}

void remove_all_work_trees() {
    // The acquire pairs with the release store in make_work_directory(): whoever sees the count n
    // also sees the first n paths complete.
    const int n = work_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        remove_work_tree(work_paths[i]);
}

// Runs in signal context, so everything reached from here must stay async-signal-safe: no
// allocation, no stdio, no locks.
void on_cleanup_signal(int signal_number) {
    const int saved = errno;
    remove_all_work_trees();
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // With the default action back, the signal raised below ends the program as that signal would
    // have, and the parent sees the true cause. The signal is blocked while its handler runs, so
    // it takes effect once the handler returns.
    sigaction(signal_number, &default_action, nullptr);
    errno = saved;
    raise(signal_number);
}

// The signals that would end the program without a word remove the work
// directories first; one that the program ignores stays ignored.
void install_cleanup_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction current;
        // Only a default disposition is replaced; this spares an ignored signal, as under nohup,
        // and a handler set elsewhere.
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_cleanup_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr); // without it only the clean-up on a signal is missing
    }
}

} // namespace

// stat() follows links, so a link counts as what it points to, and a dangling one as Missing.
// Failures other than ENOENT, such as a denied search, give Other, so that Missing is not reported
// for something that may exist.
HostKind host_path_kind(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return errno == ENOENT ? HostKind::Missing : HostKind::Other;
    if (S_ISDIR(st.st_mode)) return HostKind::Directory;
    if (S_ISREG(st.st_mode)) return HostKind::File;
    return HostKind::Other;
}

// lstat() looks at the link itself, unlike host_path_kind(); a path that cannot be examined gives
// false.
bool host_is_symlink(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Regular files only, through links as well; on false `*size` is left untouched.
bool host_file_size(const char* path, uint64_t* size) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = uint64_t(st.st_size);
    return true;
}

bool host_file_readable(const char* path, std::string* error) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(error, "cannot read", path);
    ::close(fd); // opened to see that it opens
    return true;
}

bool list_host_directory(const char* path, std::vector<std::string>* names, std::string* error) {
    names->clear();
    DIR* dir = ::opendir(path);
    if (!dir) return failed(error, "cannot read the directory", path);
    for (;;) {
        // readdir() returns null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    const bool ok = errno == 0;
    if (!ok) failed(error, "cannot read the directory", path);
    ::closedir(dir);
    // The host gives entries in no particular order; sorting by bytes makes the result repeatable.
    // After a read error the names found so far are still in the list, so callers must heed the
    // result.
    std::sort(names->begin(), names->end());
    return ok;
}

bool link_or_copy_host_file(const char* from, const char* to, std::string* error) {
    char real[PATH_MAX];
    // Resolves links first, so that the hard link is made to the file itself and not to a symbolic
    // link.
    if (!::realpath(from, real)) return failed(error, "cannot find", from);
    // Any failure to link, for example across file systems, falls back to copying. If `to` already
    // exists both ways refuse it. A linked `to` shares its contents with the source, so writing
    // into one changes the other.
    if (::link(real, to) == 0) return true;
    return copy_host_file(real, to, error);
}

// The return value tells whether the comparison could be made, `*same` how it came out; `*same`
// means nothing when false is returned.
bool same_host_contents(const char* a, const char* b, bool* same, std::string* error) {
    int fa = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fa < 0) return failed(error, "cannot open", a);
    int fb = ::open(b, O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        failed(error, "cannot open", b);
        ::close(fa);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[2 * COPY_BLOCK]);
    char* block_a = buffer.get();
    char* block_b = block_a + COPY_BLOCK;
    bool ok = true;
    *same = true;
    for (;;) {
        ssize_t na = read_full(fa, block_a, COPY_BLOCK);
        ssize_t nb = read_full(fb, block_b, COPY_BLOCK);
        if (na < 0 || nb < 0) {
            ok = failed(error, "cannot read", na < 0 ? a : b);
            break;
        }
        // Both reads fill whole blocks except at the end of file, so unequal counts mean unequal
        // lengths. Two counts of 0 compare equal and end the loop just below.
        if (na != nb || std::memcmp(block_a, block_b, size_t(na)) != 0) {
            *same = false;
            break;
        }
        if (na == 0) break;
    }
    ::close(fa); // read only
    ::close(fb);
    return ok;
}

// Replaces an existing `to` and does not sync; commit_host_file() is the one that waits for the
// medium.
bool rename_host_file(const char* from, const char* to, std::string* error) {
    if (::rename(from, to) == 0) return true;
    return failed(error, "cannot rename", from);
}

// A file already gone counts as removed, so repeating the call does no harm.
bool remove_host_file(const char* path, std::string* error) {
    if (::unlink(path) == 0 || errno == ENOENT) return true;
    return failed(error, "cannot remove", path);
}

// The order matters: contents are synced before the rename, so that after a crash `final` does not
// name a file whose data never arrived. The directory is synced last, because the new name lives
// there. If only that last step fails, false is returned although the rename has happened.
bool commit_host_file(const char* path, const char* final, std::string* error) {
    if (!sync_path(path, O_RDONLY, error)) return false;
    if (::rename(path, final) != 0) return failed(error, "cannot rename", path);
    std::string dir(final);
    size_t slash = dir.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    return sync_path(dir.c_str(), O_RDONLY | O_DIRECTORY, error);
}

// Calls must not overlap: the slot is chosen from the count before the count is raised. A null
// `parent` means TMPDIR, or /tmp when that is unset or empty.
bool make_work_directory(const char* parent, std::string* path, std::string* error) {
    const int n = work_count.load(std::memory_order_relaxed);
    if (n >= WORK_DIRECTORY_LIMIT) {
        if (error) *error = "too many work directories";
        return false;
    }
    std::string base;
    if (parent) {
        base = parent;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && tmp[0] ? tmp : "/tmp";
    }
    std::string pattern = base + "/.dorpak-XXXXXX";
    // Equal to PATH_MAX is already too long, as the slot must hold the closing zero as well.
    if (pattern.size() >= PATH_MAX) {
        if (error) *error = "path too long: " + base;
        return false;
    }
    // mkdtemp() replaces the six X in place, so the slot ends up with the real name. If it fails
    // the count stays, and the next call reuses the slot.
    std::memcpy(work_paths[n], pattern.c_str(), pattern.size() + 1);
    if (!::mkdtemp(work_paths[n]))
        return failed(error, "cannot make a work directory in", base.c_str());
    install_cleanup_handlers();
    work_count.store(n + 1, std::memory_order_release);
    *path = work_paths[n];
    return true;
}

void remove_work_directories() {
    remove_all_work_trees();
    // Reset only after the removal, so a signal in between still finds the paths; one already
    // removed merely fails to open. Afterwards all slots are free again.
    work_count.store(0, std::memory_order_release);
}

namespace {

// Takes the error number as an argument, so it is fixed before building the text can disturb
// errno.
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

HostReadFile::~HostReadFile() {
    close();
}

// Closes whatever was open before, so one object can serve several files. Unlike in the functions
// above, `error` must not be null. The members are set only on success.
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
    // The kind is checked on the open descriptor, not the path, so it holds for the very file that
    // will be read.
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

// On success a `*count` below `size` means the file ended. `unreadable` is only added to, never
// cleared; on false `*count` is not set.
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
        // For a HOST_SECTOR of 2048, a failure at 5000 gives a sector end of 6144 and a second try
        // of at most 1144 bytes. The long read may have failed because of a later sector, so the
        // short one often still succeeds.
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
        // Zeros stand in only for bytes the file had when opened: with a size of 5500 the example
        // fills 500 bytes, not 1144, and the next failure, at 5500, ends the loop.
        if (at >= size_) break;
        if (at + take > size_) take = size_t(size_ - at);
        std::memset(out + done, 0, take);
        // The start of the sector is recorded, 4096 in the example, even when the request began in
        // its middle.
        unreadable->push_back(at / HOST_SECTOR * HOST_SECTOR);
        done += take;
    }
    *count = done;
    return true;
}

} // namespace platform
