// Buffered streams on host files, from a fixed pool: reading in text or
// byte mode, writing in byte mode, output files under temporary names, and
// the null device.
//
// A stream uses the buffer its caller hands it (16384 bytes in DORPAK);
// until then it has a small buffer of its own from a static pool. Text mode
// drops a CR that directly precedes an LF; a CR at the end of a buffer is
// held back until the next read shows what follows it.
//
// A writing stream writes its held bytes by position (pwrite), so that a
// flush started again by a fatal signal's flush on the way out puts the
// same bytes at the same places. Before each write it checks that the
// disk its file was created on is still in the drive: a drive root that
// has gone, or that is now another directory (another disk), is a drive
// that is not ready; the same root on a new mount is the same disk put
// back, and the file is opened anew on it (a disk put back write-protected
// then reports so).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr int STREAM_COUNT = 16;
constexpr uint32_t FALLBACK_SIZE = 4096;

Stream g_streams[STREAM_COUNT];
uint8_t g_fallback[STREAM_COUNT][FALLBACK_SIZE];

// The errno behind the last failing flush, seek_start or close.
thread_local int g_last_host_error = 0;

WriteHook g_write_hook = nullptr;
void* g_write_hook_context = nullptr;
bool g_in_write_hook = false;

void call_write_hook() {
    if (!g_write_hook || g_in_write_hook) return;
    g_in_write_hook = true;
    g_write_hook(g_write_hook_context);
    g_in_write_hook = false;
}

Stream* free_slot() {
    for (Stream& s : g_streams) {
        if (s.mode == StreamMode::Closed) return &s;
    }
    return nullptr; // as DOS: too many open files
}

void release(Stream* s) {
    s->fd = -1;
    s->mode = StreamMode::Closed;
    s->text = false;
    s->at_eof = false;
    s->error = 0xFF;
    s->disk_full = false;
    s->buffer = nullptr;
    s->capacity = 0;
    s->pos = 0;
    s->len = 0;
    s->dos_path[0] = 0;
    s->host_path[0] = 0;
    s->drive = 0xFF;
    s->pending_cr = false;
    s->exact_length = false;
    s->length_left = 0;
    s->short_filled = false;
    s->file_offset = 0;
    s->written_behind = 0;
    s->root_length = 0;
    s->root_device = 0;
    s->root_inode = 0;
    s->root_mount = 0;
    s->file_device = 0;
    s->file_inode = 0;
    s->deferred = false;
    s->deferred_ticket = -1;
    s->dir_fd = -1;
    s->output = false;
    s->unnamed = false;
    s->name_was_free = false;
    s->dir_device = 0;
    s->dir_inode = 0;
    s->output_flags = 0;
    s->replaces_link = false;
    s->pending = -1;
    s->temp_name[0] = 0;
    s->final_name[0] = 0;
}

void copy_text(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

Stream* start(Stream* s, StreamMode mode, int fd, int drive, const char* dos_path,
              const char* host_path, bool text) {
    release(s);
    s->fd = fd;
    s->mode = mode;
    s->text = text;
    s->buffer = g_fallback[s - g_streams];
    s->capacity = FALLBACK_SIZE;
    s->drive = uint8_t(drive);
    copy_text(s->dos_path, sizeof s->dos_path, dos_path);
    copy_text(s->host_path, sizeof s->host_path, host_path);
    return s;
}

// Device, inode and mount of a directory; false when it cannot be looked
// at. The mount is 0 where the host does not report it.
struct Identity {
    uint64_t device;
    uint64_t inode;
    uint64_t mount;
};

bool identify(const char* path, Identity* id) {
    struct statx sx;
    for (;;) {
        if (statx(AT_FDCWD, path, 0, STATX_INO | STATX_MNT_ID, &sx) == 0) break;
        if (errno != EINTR) return false;
    }
    if (!(sx.stx_mask & STATX_INO)) return false;
    id->device = uint64_t(sx.stx_dev_major) << 32 | sx.stx_dev_minor;
    id->inode = sx.stx_ino;
    id->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

// Notes the medium that the file just created for writing lives on. A
// stream whose medium cannot be noted is written without the check.
// The file's path was resolved just before it was opened, which checked
// the drive's root and noted what it is: that is the medium.
void note_medium(Stream* s, const struct stat& file) {
    s->root_length = 0;
    s->file_device = uint64_t(file.st_dev);
    s->file_inode = uint64_t(file.st_ino);
    if (s->drive >= DRIVE_COUNT) return;
    const Drive& d = g_drives[s->drive];
    if (!d.mapped || !d.real_known || !inside_root(s->host_path, d.real_root)) return;
    // In the form identify() gives.
    s->root_device = uint64_t(major(dev_t(d.real_device))) << 32 | minor(dev_t(d.real_device));
    s->root_inode = d.real_inode;
    s->root_mount = d.real_mount;
    s->root_length = uint32_t(strlen(d.real_root));
}

// True when the disk the stream's file was created on is in its drive
// (opening the file anew when the disk has been put back); otherwise false
// with the DOS error: not ready, or write-protected.
bool medium_ready(Stream* s, uint8_t* code) {
    if (s->root_length == 0) return true;
    char root[HOST_PATH_MAX];
    memcpy(root, s->host_path, s->root_length);
    root[s->root_length] = 0;
    Identity id;
    if (!identify(root, &id) || id.device != s->root_device || id.inode != s->root_inode) {
        *code = ERR_NOT_READY;
        return false;
    }
    if (id.mount == s->root_mount) return true;
    // The disk put back: the file, and its directory, opened anew on it,
    // from the root's descriptor and never through a link.
    int root_fd = ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        if (!device_errno(errno, Io::Other, true, code)) *code = ERR_NOT_READY;
        return false;
    }
    const char* rel = s->host_path + s->root_length;
    while (*rel == '/')
        ++rel;
    char dir_rel[HOST_PATH_MAX];
    copy_text(dir_rel, sizeof dir_rel, rel);
    char* slash = strrchr(dir_rel, '/');
    if (slash)
        *slash = 0;
    else
        strcpy(dir_rel, ".");
    int fd = open_beneath(root_fd, rel, O_WRONLY | O_NONBLOCK, false);
    int err = errno;
    int dir_fd = s->dir_fd >= 0 ? open_beneath(root_fd, dir_rel, O_PATH | O_DIRECTORY, false) : -1;
    ::close(root_fd); // only a path descriptor
    if (fd < 0) {
        if (dir_fd >= 0) ::close(dir_fd);
        // A file that is not on the disk now: not the disk it was written on.
        if (!device_errno(err, Io::Other, true, code)) *code = ERR_NOT_READY;
        return false;
    }
    struct statx file;
    bool same = statx(fd, "", AT_EMPTY_PATH, STATX_INO, &file) == 0 &&
                uint64_t(makedev(file.stx_dev_major, file.stx_dev_minor)) == s->file_device &&
                file.stx_ino == s->file_inode && (s->dir_fd < 0 || dir_fd >= 0);
    // The stream keeps its descriptor numbers; the old ones are let go.
    if (!same || dup2(fd, s->fd) < 0 || (dir_fd >= 0 && dup2(dir_fd, s->dir_fd) < 0)) {
        (void)::close(fd); // opened only to look
        if (dir_fd >= 0) ::close(dir_fd);
        *code = ERR_NOT_READY;
        return false;
    }
    (void)::close(fd); // its duplicate s->fd is the one kept
    if (dir_fd >= 0) ::close(dir_fd);
    s->root_mount = id.mount;
    return true;
}

// Opens the host file of a DOS path, asking the critical-error handler
// about device failures. -1 when the open fails, with g_last_open_errno.
// With `existing`, a file already there is not created over: *existing is
// then set and -1 returned. The file is opened from its directory's
// descriptor without following a link; a link inside the drive is opened
// beneath the root. Only a plain file is ever opened: a pipe or a device
// renamed in meanwhile is refused (and never waited on).
int open_host(const char* path, bool writing, ResolvedPath* r, bool* existing = nullptr,
              struct stat* opened = nullptr) {
    Service service = writing ? Service::Create : Service::Open;
    bool waited = false;
    g_last_open_errno = 0;
    for (;;) {
        const char* rest;
        int drive = path_drive(path, &rest);
        uint8_t code = 0;
        if (fault_hit(service, &code)) {
            if (critical_error(code, drive)) continue;
            g_last_open_errno = EIO;
            return -1;
        }
        Resolve result = resolve(path, writing, r);
        if (result == Resolve::Device) {
            if (critical_error(r->device_error, drive)) continue;
            g_last_open_errno = EIO;
            return -1;
        }
        // A file not found for reading may be one still being committed in
        // the background.
        if (g_defer_creation && !waited && !writing &&
            (result == Resolve::NotFound || (result == Resolve::Ok && !r->exists))) {
            wait_for_deferred_commits();
            waited = true;
            continue;
        }
        if (result != Resolve::Ok) return -1;
        if (r->is_dir) {
            g_last_open_errno = EISDIR;
            return -1;
        }
        if (existing && r->exists) {
            *existing = true;
            return -1;
        }
        const int root_fd = drive_root_fd(r->drive);
        int fd;
        if (!writing) {
            if (!r->exists) return -1;
            fd = r->is_link
                     ? open_beneath(root_fd, r->rel, O_RDONLY | O_NONBLOCK, true)
                     : openat(r->dir_fd, r->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        } else if (r->exists) {
            // DOS refuses to create over a read-only file.
            if (!(r->st.st_mode & S_IWUSR)) {
                g_last_open_errno = EACCES;
                return -1;
            }
            const int flags = O_WRONLY | O_TRUNC | O_NONBLOCK;
            fd = r->is_link ? open_beneath(root_fd, r->rel, flags, true)
                            : openat(r->dir_fd, r->name, flags | O_NOFOLLOW | O_CLOEXEC);
        } else {
            // O_EXCL: a name DOS cannot see (a pipe, a link leading out of
            // the drive) is never opened in its place.
            fd = openat(r->dir_fd, r->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
            if (fd >= 0) note_entry_created(r->dir_st, r->dir_fd, r->name);
        }
        if (fd < 0) {
            if (errno == EINTR) continue;
            g_last_open_errno = errno;
            // A pipe opened without blocking has no reader (ENXIO): not a
            // device that failed, a name that is no file.
            if (errno != ENXIO && device_errno(errno, Io::Other, writing, &code) &&
                critical_error(code, r->drive))
                continue;
            return -1;
        }
        struct stat own;
        struct stat& st = opened ? *opened : own;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            g_last_open_errno = EINVAL;
            (void)::close(fd); // only read so far, or nothing at all
            return -1;
        }
        // A plain file reads and writes blocking, as every other.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (writing && r->exists) {
            // A file DOS creates anew has the archive attribute only. The
            // result is not needed: without the attribute (ENODATA) or its
            // support (ENOTSUP) the file reads as archive already.
            (void)fremovexattr(fd, "user.DOSATTRIB");
        }
        return fd;
    }
}

ssize_t read_some(Stream* s, uint8_t* into, uint32_t want) {
    for (;;) {
        uint8_t code = 0;
        if (fault_hit(Service::Read, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
            return -1;
        }
        ssize_t n = ::read(s->fd, into, want);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        device_errno(errno, Io::Read, false, &code);
        s->error = code;
        if (critical_error(code, s->drive)) continue;
        return -1;
    }
}

// Text mode: drops each CR that an LF follows within the bytes read.
uint32_t squeeze_crlf(uint8_t* bytes, uint32_t count) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] == '\r' && i + 1 < count && bytes[i + 1] == '\n') continue;
        bytes[out++] = bytes[i];
    }
    return out;
}

// Syncs the directory of descriptor `dir_fd` (its entry of a new file).
void sync_directory(int dir_fd) {
    if (dir_fd < 0) return;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems cannot sync a directory; the file itself is
    // synced, so the result is not needed.
    (void)fsync(fd);
    (void)::close(fd);
}

// Ends an output stream that is not deferred, as `how` says; 0 or the
// errno of the failure, with *failure.
int end_direct_output(Stream* s, const OutputEnd& how, OutputFailure* failure) {
    struct stat dir_st;
    bool dir_known = s->dir_fd >= 0 && fstat(s->dir_fd, &dir_st) == 0;
    int err = end_output(s->fd, s->dir_fd, s->temp_name, s->unnamed, s->final_name, how, s->pending,
                         failure);
    s->fd = -1;
    if (err == 0 && how.commit && dir_known) note_entry_created(dir_st, s->dir_fd, s->final_name);
    pending_remove(s->pending);
    s->pending = -1;
    if (s->dir_fd >= 0) ::close(s->dir_fd); // only a path descriptor
    s->dir_fd = -1;
    return err;
}

} // namespace

namespace detail {

void reset_streams() {
    for (Stream& s : g_streams) {
        if (s.mode != StreamMode::Closed && (s.output || s.deferred)) {
            abandon_output(&s);
        } else if (s.mode != StreamMode::Closed) {
            if (s.fd >= 0) (void)::close(s.fd); // without writing
            if (s.dir_fd >= 0) (void)::close(s.dir_fd);
        }
        release(&s);
    }
    finish_deferred(nullptr, nullptr);
    reset_outputs();
    g_defer_creation = false;
    g_write_hook = nullptr;
    g_write_hook_context = nullptr;
    g_in_write_hook = false;
}

} // namespace detail

Stream* open_null() {
    Stream* s = free_slot();
    if (!s) return nullptr;
    return start(s, StreamMode::Null, -1, 0xFF, "NUL", "/dev/null", false);
}

Stream* open_read(const char* path, bool text_mode) {
    if (!path) return nullptr;
    Stream* s = free_slot();
    if (!s) {
        g_last_open_errno = EMFILE;
        return nullptr;
    }
    static ResolvedPath r;
    int fd = open_host(path, false, &r);
    r.release();
    if (fd < 0) return nullptr;
    return start(s, StreamMode::Read, fd, r.drive, path, r.host, text_mode);
}

namespace detail {
bool g_defer_creation = false;
} // namespace detail

bool set_deferred_creation(bool on) {
    g_defer_creation = on && names_are_watched();
    return g_defer_creation;
}

namespace {

// The stream of a file just opened for writing by open_host.
Stream* start_writing(Stream* s, int fd, ResolvedPath& r, const char* path, const struct stat& st) {
    start(s, StreamMode::Write, fd, r.drive, path, r.host, false);
    s->dir_fd = r.take_dir();
    r.release();
    note_medium(s, st);
    return s;
}

} // namespace

Stream* create_write(const char* path) {
    if (!path) return nullptr;
    Stream* s = free_slot();
    if (!s) {
        g_last_open_errno = EMFILE;
        return nullptr;
    }
    static ResolvedPath r;
    struct stat st;
    int fd = open_host(path, true, &r, nullptr, &st);
    if (fd < 0) {
        r.release();
        return nullptr;
    }
    return start_writing(s, fd, r, path, st);
}

Stream* create_new(const char* path, bool* existed) {
    *existed = false;
    if (!path) return nullptr;
    // A pattern: as a search for the file and then a creation, which is
    // what this call saves in the common case.
    if (strpbrk(path, "*?")) {
        FindRecord found;
        if (find_first(path, ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM, &found)) {
            *existed = true;
            return nullptr;
        }
        return create_write(path);
    }
    Stream* s = free_slot();
    if (!s) {
        g_last_open_errno = EMFILE;
        return nullptr;
    }
    static ResolvedPath r;
    struct stat st;
    int fd = open_host(path, true, &r, existed, &st);
    if (fd < 0) {
        r.release();
        return nullptr;
    }
    return start_writing(s, fd, r, path, st);
}

Stream* create_output(const char* path, uint8_t flags, OutputFailure* failure) {
    OutputFailure ignored;
    if (!failure) failure = &ignored;
    *failure = OutputFailure::CannotCreate;
    g_last_open_errno = 0;
    if (!path) return nullptr;
    Stream* s = free_slot();
    if (!s) {
        g_last_open_errno = EMFILE;
        return nullptr;
    }
    static ResolvedPath r;
    // The name: what holds it, and whether it may be replaced. A file that
    // another program makes meanwhile is looked up again, once.
    bool looked_again = false;
    for (;;) {
        const char* rest;
        int drive = path_drive(path, &rest);
        uint8_t code = 0;
        if (fault_hit(Service::Create, &code)) {
            if (critical_error(code, drive)) continue;
            g_last_open_errno = EIO;
            return nullptr;
        }
        Resolve result = resolve(path, true, &r);
        if (result == Resolve::Device) {
            if (critical_error(r.device_error, drive)) continue;
            g_last_open_errno = EIO;
            return nullptr;
        }
        if (result != Resolve::Ok) return nullptr;
        // An output of that name still being committed in the background
        // is waited for, and the name looked at again.
        if (g_defer_creation &&
            wait_for_deferred_name(uint64_t(r.dir_st.st_dev), uint64_t(r.dir_st.st_ino), r.name))
            continue;
        if (!r.exists && !r.name_surely_free) {
            // A name DOS cannot see may still be taken on the host.
            struct stat st;
            if (fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISREG(st.st_mode) && !looked_again) {
                    looked_again = true;
                    continue;
                }
                *failure = OutputFailure::Obstacle;
                r.release();
                return nullptr;
            }
            if (errno != ENOENT) {
                g_last_open_errno = errno;
                r.release();
                return nullptr;
            }
        }
        break;
    }
    auto refuse = [&](OutputFailure why) {
        *failure = why;
        r.release();
        return nullptr;
    };
    if (r.exists && r.is_dir) return refuse(OutputFailure::Obstacle);
    if (r.exists && !(flags & OUTPUT_REPLACE)) return refuse(OutputFailure::Exists);
    if (r.exists && !(r.st.st_mode & S_IWUSR) && !(flags & OUTPUT_REPLACE_READ_ONLY))
        return refuse(OutputFailure::ReadOnly);
    // What a run that was killed left in this directory goes first.
    pending_sweep(r.dir_fd, r.dir_st);

    char temp[TEMP_NAME_MAX];
    next_temp_name(temp);
    char temp_host[HOST_PATH_MAX];
    {
        // Beside the entry (a link is replaced, not what it leads to).
        char dir[HOST_PATH_MAX];
        copy_text(dir, sizeof dir, r.entry);
        char* slash = strrchr(dir, '/');
        if (slash) *slash = 0;
        int n = snprintf(temp_host, sizeof temp_host, "%s/%s", dir, temp);
        if (n < 0 || size_t(n) >= sizeof temp_host) return refuse(OutputFailure::CannotCreate);
    }
    const struct stat dir_st = r.dir_st;
    start(s, StreamMode::Write, -1, r.drive, path, temp_host, false);
    s->output = true;
    s->output_flags = flags;
    s->replaces_link = r.exists && r.is_link;
    s->name_was_free = !r.exists;
    s->dir_device = uint64_t(dir_st.st_dev);
    s->dir_inode = uint64_t(dir_st.st_ino);
    copy_text(s->temp_name, sizeof s->temp_name, temp);
    copy_text(s->final_name, sizeof s->final_name, r.name);
    s->dir_fd = r.take_dir();
    r.release();
    if (s->dir_fd < 0) {
        g_last_open_errno = errno;
        release(s);
        return nullptr;
    }
    s->pending = pending_add(s->dir_fd, temp, path);
    if (g_defer_creation && deferred_create(s)) {
        note_entry_pending(dir_st, s->final_name);
        *failure = OutputFailure::None;
        return s;
    }
    for (;;) {
        int fd =
            openat(s->dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0) {
                s->fd = fd;
                note_medium(s, st);
                *failure = OutputFailure::None;
                return s;
            }
            g_last_open_errno = errno;
            (void)::close(fd);
            (void)unlinkat(s->dir_fd, temp, 0);
            break;
        }
        if (errno == EINTR) continue;
        g_last_open_errno = errno;
        uint8_t code = 0;
        if (device_errno(errno, Io::Other, true, &code) && critical_error(code, s->drive)) continue;
        if (g_last_open_errno == ENOSPC || g_last_open_errno == EDQUOT)
            *failure = OutputFailure::DiskFull;
        break;
    }
    pending_remove(s->pending);
    ::close(s->dir_fd);
    release(s);
    return nullptr;
}

bool commit_output(Stream* s, uint8_t attribute, OutputFailure* failure) {
    OutputFailure ignored;
    if (!failure) failure = &ignored;
    *failure = OutputFailure::WriteError;
    if (!s || s->mode != StreamMode::Write || !s->output) return false;
    OutputEnd how;
    how.commit = true;
    how.attribute = attribute;
    how.sync = verify_flag();
    how.flags = s->output_flags;
    how.replaces_link = s->replaces_link;
    how.expect_free = s->name_was_free;
    if (!flush(s)) {
        *failure = s->disk_full ? OutputFailure::DiskFull : OutputFailure::WriteError;
        abandon_output(s);
        return false;
    }
    for (;;) {
        uint8_t code = 0;
        if (!fault_hit(Service::Close, &code)) break;
        s->error = code;
        if (critical_error(code, s->drive)) continue;
        abandon_output(s);
        return false;
    }
    if (s->deferred) {
        pending_commit_queued(s->pending);
        deferred_end(s, how); // the descriptors go with it
        release(s);
        *failure = OutputFailure::None;
        return true;
    }
    // With the verify flag on, the file is on its medium before it takes
    // its name: on the disk it was written to.
    for (;;) {
        uint8_t code = 0;
        if (!how.sync || medium_ready(s, &code)) break;
        s->error = code;
        if (critical_error(code, s->drive)) continue;
        abandon_output(s);
        return false;
    }
    int err = end_direct_output(s, how, failure);
    const int drive = s->drive;
    release(s);
    if (err != 0 && *failure == OutputFailure::WriteError) {
        // A sync, a close or a rename that failed: a device error is told
        // to the handler once (the file is gone; the record is not
        // restored whatever the answer).
        uint8_t code = 0;
        if (device_errno(err, Io::Other, true, &code)) {
            errno = err;
            (void)critical_error(code, drive);
        }
    }
    return err == 0;
}

bool abandon_output(Stream* s, const char* keep_name, bool replace_kept) {
    if (!s || s->mode != StreamMode::Write || !s->output) return false;
    OutputEnd how;
    if (keep_name) {
        copy_text(how.keep_name, sizeof how.keep_name, keep_name);
        how.flags = replace_kept ? OUTPUT_REPLACE : 0;
        // What was decoded is kept: the held bytes go out first.
        HandlerQuiet quiet;
        (void)flush(s);
    }
    if (s->deferred) {
        deferred_end(s, how); // after what is queued for it
        release(s);
        return true;
    }
    OutputFailure failure;
    int err = end_direct_output(s, how, &failure);
    release(s);
    return err == 0;
}

void set_buffer(Stream* s, uint8_t* buffer, uint32_t size) {
    if (!s || s->mode == StreamMode::Closed || !buffer || size < 2) return;
    if (s->mode == StreamMode::Write) {
        if (s->pos > size && !flush(s)) return;
        if (s->pos > size) return;
        memmove(buffer, s->buffer, s->pos);
    } else if (s->mode == StreamMode::Read) {
        uint32_t unread = s->len - s->pos;
        if (unread > size) return;
        memmove(buffer, s->buffer + s->pos, unread);
        s->pos = 0;
        s->len = unread;
    } else {
        s->pos = 0;
    }
    s->buffer = buffer;
    s->capacity = size;
}

namespace {

// Exact length: the next bytes, at most those still owed, and zero bytes
// once the file has ended early.
int fill_exact(Stream* s) {
    if (s->length_left == 0) return -1;
    uint32_t want = s->capacity < s->length_left ? s->capacity : s->length_left;
    ssize_t n = 0;
    if (!s->at_eof) {
        n = read_some(s, s->buffer, want);
        if (n < 0) {
            s->at_eof = true;
            return -1;
        }
        if (n == 0) s->at_eof = true;
    }
    if (n == 0) {
        memset(s->buffer, 0, want);
        n = ssize_t(want);
        s->short_filled = true;
    }
    s->length_left -= uint32_t(n);
    s->len = uint32_t(n);
    s->pos = 1;
    return s->buffer[0];
}

} // namespace

int fill_and_get(Stream* s) {
    if (!s || s->mode != StreamMode::Read) return -1;
    if (s->pos < s->len) return s->buffer[s->pos++];
    s->pos = 0;
    s->len = 0;
    if (s->exact_length) return fill_exact(s);
    if (s->at_eof) return -1;
    for (;;) {
        uint32_t start_at = 0;
        if (s->pending_cr) {
            s->buffer[0] = '\r';
            start_at = 1;
        }
        ssize_t n = read_some(s, s->buffer + start_at, s->capacity - start_at);
        if (n < 0) {
            s->at_eof = true;
            s->pending_cr = false;
            return -1;
        }
        if (n == 0) {
            s->at_eof = true;
            if (!s->pending_cr) return -1;
            s->pending_cr = false; // a CR at the very end stays a CR
            s->buffer[0] = '\r';
            s->len = 1;
            s->pos = 1;
            return '\r';
        }
        uint32_t count = start_at + uint32_t(n);
        s->pending_cr = false;
        if (s->text) {
            count = squeeze_crlf(s->buffer, count);
            if (count > 0 && s->buffer[count - 1] == '\r') {
                s->pending_cr = true;
                --count;
            }
        }
        if (count == 0) continue;
        s->len = count;
        s->pos = 1;
        return s->buffer[0];
    }
}

size_t refill(Stream* s) {
    if (!s || s->mode != StreamMode::Read) return 0;
    if (s->pos < s->len) return s->len - s->pos;
    // Whatever fill_and_get gives comes from the buffer's first byte, and
    // is put back there.
    if (fill_and_get(s) < 0) return 0;
    s->pos = 0;
    return s->len;
}

void drop_held(Stream* s) {
    if (s && (s->mode == StreamMode::Write || s->mode == StreamMode::Null)) s->pos = 0;
}

// A file that is synced when it is closed (the verify flag on) has what it
// has written so far sent to its medium every WRITE_BEHIND_BYTES, without
// waiting for it: the sync at the close then has little left to do.
constexpr uint64_t WRITE_BEHIND_BYTES = 1 << 20;

void write_behind(Stream* s) {
    if (!verify_flag() || s->file_offset < s->written_behind + WRITE_BEHIND_BYTES) return;
    // Only a help: the sync at the close reports what fails.
    (void)sync_file_range(s->fd, off_t(s->written_behind),
                          off_t(s->file_offset - s->written_behind), SYNC_FILE_RANGE_WRITE);
    s->written_behind = s->file_offset;
}

bool flush(Stream* s) {
    if (!s) return false;
    if (s->mode == StreamMode::Null) {
        s->pos = 0;
        return true;
    }
    if (s->mode != StreamMode::Write) return false;
    s->disk_full = false;
    g_last_host_error = 0;
    uint8_t code = 0;
    while (fault_hit(Service::Flush, &code)) {
        s->error = code;
        if (!critical_error(code, s->drive)) return false;
    }
    int64_t* allowance = s->drive < DRIVE_COUNT ? &g_drives[s->drive].full_allowance : nullptr;
    if (s->deferred) {
        if (s->pos == 0) return true;
        while (fault_hit(Service::Write, &code)) {
            s->error = code;
            if (!critical_error(code, s->drive)) return false;
        }
        uint32_t want = s->pos;
        if (allowance && *allowance >= 0 && int64_t(want) > *allowance) want = uint32_t(*allowance);
        if (allowance && *allowance > 0) *allowance -= want;
        if (want > 0) deferred_write(s, s->buffer, want);
        s->file_offset += want;
        if (want == s->pos) {
            s->pos = 0;
            return true;
        }
        memmove(s->buffer, s->buffer + want, s->pos - want);
        s->pos -= want;
        s->disk_full = true;
        return false;
    }
    uint32_t done = 0;
    // What has reached the medium leaves the buffer, so that only what did
    // not stays held; done before each question too, since an abort there
    // flushes this stream again from the handler. A fatal signal may flush
    // the stream at any moment, so every state on the way is one from
    // which its flush writes the right bytes at the right places.
    auto keep_rest = [&] {
        if (done == 0) return;
        if (done == s->pos) {
            s->pos = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            s->file_offset += done;
        } else {
            // Only after a refused or failed write; no signal sees the
            // bytes half moved.
            sigset_t all, previous;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, &previous);
            memmove(s->buffer, s->buffer + done, s->pos - done);
            s->pos -= done;
            s->file_offset += done;
            sigprocmask(SIG_SETMASK, &previous, nullptr);
        }
        done = 0;
    };
    while (done < s->pos) {
        const uint32_t held = s->pos;
        const uint64_t offset = s->file_offset;
        call_write_hook();
        if (s->pos != held || s->file_offset != offset) {
            // The hook flushed this stream itself: what is held now is
            // what is still to be written.
            done = 0;
            continue;
        }
        if (fault_hit(Service::Write, &code)) {
            s->error = code;
            keep_rest();
            if (critical_error(code, s->drive)) continue;
            return false;
        }
        if (!medium_ready(s, &code)) {
            s->error = code;
            keep_rest();
            if (critical_error(code, s->drive)) continue;
            return false;
        }
        uint32_t want = s->pos - done;
        ssize_t n;
        if (allowance && *allowance == 0) {
            n = -1;
            errno = ENOSPC;
        } else {
            if (allowance && *allowance > 0 && int64_t(want) > *allowance)
                want = uint32_t(*allowance);
            n = ::pwrite(s->fd, s->buffer + done, want, off_t(s->file_offset + done));
            if (n > 0 && allowance && *allowance > 0) *allowance -= n;
        }
        if (n > 0) {
            done += uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        g_last_host_error = n == 0 ? ENOSPC : errno;
        if (n == 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT) {
            // A full medium is the caller's to handle, not a device error.
            s->disk_full = true;
            keep_rest();
            return false;
        }
        device_errno(errno, Io::Write, true, &code);
        s->error = code;
        keep_rest();
        if (critical_error(code, s->drive)) continue;
        return false;
    }
    keep_rest();
    write_behind(s);
    return true;
}

void set_exact_length(Stream* s, uint32_t length) {
    if (!s || s->mode != StreamMode::Read) return;
    // Bytes already held count towards the length.
    uint32_t held = s->len - s->pos;
    if (held >= length) {
        s->len = s->pos + length;
        s->length_left = 0;
    } else {
        s->length_left = length - held;
    }
    s->exact_length = true;
    s->short_filled = false;
}

bool stream_stamp(const Stream* s, FileStamp* stamp) {
    if (!s || (s->mode != StreamMode::Read && s->mode != StreamMode::Write)) return false;
    struct stat st;
    if (fstat(s->fd, &st) != 0) return false;
    stamp->size = uint64_t(st.st_size);
    stamp->change_seconds = int64_t(st.st_ctim.tv_sec);
    stamp->change_nanoseconds = int64_t(st.st_ctim.tv_nsec);
    return true;
}

int last_host_error() {
    return g_last_host_error;
}

bool stream_info(Stream* s, uint16_t* time_word, uint16_t* date_word, uint32_t* size) {
    if (!s || (s->mode != StreamMode::Read && s->mode != StreamMode::Write)) return false;
    struct stat st;
    if (fstat(s->fd, &st) != 0 || uint64_t(st.st_size) > 0xFFFFFFFFull) return false;
    unix_to_dos_time(st.st_mtime, time_word, date_word);
    *size = uint32_t(st.st_size);
    return true;
}

void read_ahead(const Stream* s) {
    if (!s || s->mode != StreamMode::Read || s->fd < 0) return;
    (void)posix_fadvise(s->fd, 0, 0, POSIX_FADV_WILLNEED);
}

size_t read_block(Stream* s, void* data, size_t size) {
    if (!s || s->mode != StreamMode::Read) return 0;
    uint8_t* out = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < size) {
        if (s->pos < s->len) {
            size_t n = s->len - s->pos;
            if (n > size - got) n = size - got;
            memcpy(out + got, s->buffer + s->pos, n);
            s->pos += uint32_t(n);
            got += n;
            continue;
        }
        int c = fill_and_get(s);
        if (c < 0) break;
        out[got++] = uint8_t(c);
    }
    return got;
}

size_t write_block(Stream* s, const void* data, size_t size) {
    if (!s) return 0;
    if (s->mode == StreamMode::Null) return size;
    if (s->mode != StreamMode::Write) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t taken = 0;
    while (taken < size) {
        if (s->pos >= s->capacity && !flush(s)) break;
        size_t n = s->capacity - s->pos;
        if (n > size - taken) n = size - taken;
        memcpy(s->buffer + s->pos, in + taken, n);
        s->pos += uint32_t(n);
        taken += n;
    }
    return taken;
}

bool read_line(Stream* s, char* line, size_t size) {
    if (!s || !line || size == 0) return false;
    size_t n = 0;
    while (n + 1 < size) {
        int c = get_byte(s);
        if (c < 0) break;
        line[n++] = char(c);
        if (c == '\n') break;
    }
    line[n] = 0;
    return n > 0;
}

bool seek_start(Stream* s) {
    if (!s || s->mode == StreamMode::Closed) return false;
    if (s->mode == StreamMode::Null) return true;
    if (s->mode == StreamMode::Write && !flush(s)) return false;
    g_last_host_error = 0;
    for (;;) {
        uint8_t code = 0;
        if (fault_hit(Service::Seek, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
            return false;
        }
        if (lseek(s->fd, 0, SEEK_SET) == 0) {
            s->file_offset = 0;
            s->written_behind = 0;
            break;
        }
        g_last_host_error = errno;
        if (device_errno(errno, Io::Other, s->mode == StreamMode::Write, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
        }
        return false;
    }
    if (s->mode == StreamMode::Read) {
        s->pos = 0;
        s->len = 0;
        s->at_eof = false;
        s->pending_cr = false;
    }
    return true;
}

bool set_time_date(Stream* s, uint16_t time_word, uint16_t date_word) {
    if (!s || s->mode == StreamMode::Closed) return false;
    if (s->mode == StreamMode::Null) return true; // nothing to stamp
    // Bytes written after the stamp would change it again.
    if (s->mode == StreamMode::Write && !flush(s)) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = dos_to_unix_time(time_word, date_word);
    times[1].tv_nsec = 0;
    for (;;) {
        uint8_t code = 0;
        if (fault_hit(Service::SetTime, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
            return false;
        }
        if (s->deferred) {
            deferred_times(s, times[1]);
            return true;
        }
        if (futimens(s->fd, times) == 0) return true;
        if (device_errno(errno, Io::Other, true, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
        }
        return false;
    }
}

bool close(Stream* s) {
    g_last_host_error = 0;
    if (!s || s->mode == StreamMode::Closed) return false;
    if (s->mode == StreamMode::Null) {
        release(s);
        return true;
    }
    // An output file takes its name only through commit_output.
    if (s->output) {
        abandon_output(s);
        return false;
    }
    bool writing = s->mode == StreamMode::Write;
    bool ok = !writing || flush(s);
    // Once a sync has failed, what was written may be lost even though a
    // second sync then succeeds (the host forgets the error): the close
    // fails whatever the dialog was answered.
    bool sync_failed = false;
    for (;;) {
        uint8_t code = 0;
        if (fault_hit(Service::Close, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
            ok = false;
            break;
        }
        // With the verify flag on, the volume is on its medium before the
        // next disk is asked for: on the disk it was written to.
        if (writing && verify_flag() && !medium_ready(s, &code)) {
            s->error = code;
            if (critical_error(code, s->drive)) continue;
            ok = false;
            break;
        }
        if (writing && verify_flag()) {
            bool seam = fault_hit(Service::Sync, &code);
            if (seam || fsync(s->fd) != 0) {
                int err = seam ? EIO : errno;
                if (err == EINVAL || err == EROFS) break; // a file that cannot be synced
                sync_failed = true;
                if (!seam) g_last_host_error = err;
                if (err == ENOSPC || err == EDQUOT) {
                    s->disk_full = true;
                    break;
                }
                if (!seam) device_errno(err, Io::Write, true, &code);
                s->error = code;
                if (critical_error(code, s->drive)) continue;
            }
        }
        break;
    }
    if (sync_failed) ok = false;
    if (::close(s->fd) != 0 && errno != EINTR) {
        g_last_host_error = errno;
        if (writing) s->error = ERR_WRITE_FAULT;
        ok = false;
    }
    if (writing && ok && verify_flag()) sync_directory(s->dir_fd);
    if (s->dir_fd >= 0) ::close(s->dir_fd); // only a path descriptor
    release(s);
    return ok;
}

void discard(Stream* s) {
    if (!s || s->mode == StreamMode::Closed) return;
    if (s->output) {
        abandon_output(s); // nothing held is wanted, nor the file
        return;
    }
    if (s->fd >= 0) (void)::close(s->fd); // nothing held is wanted
    if (s->dir_fd >= 0) (void)::close(s->dir_fd);
    release(s);
}

void set_write_hook(WriteHook hook, void* context) {
    g_write_hook = hook;
    g_write_hook_context = context;
}

void flush_all() {
    // Used on the way out (abort, shutdown, a fatal signal): a failure
    // here is not asked about again.
    HandlerQuiet quiet;
    // Deferred streams are left alone: their bytes go through a thread
    // that may not be waited for here (this may run in a signal handler).
    // An output file not committed is no file of its name: it goes.
    for (Stream& s : g_streams) {
        if (s.mode != StreamMode::Write || s.deferred) continue;
        if (s.output)
            abandon_output(&s);
        else
            flush(&s);
    }
    remove_uncommitted_outputs();
}

} // namespace dos
