// Drive letters mapped to host directories, the current drive and the
// current directory of each drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace detail {

// Maps drive letters to host directories and keeps, per drive, the host path, the real path and
// the identity of the directory held open. map_drive only records a path, which drive_root_real
// opens on first use and checks again on later calls. map_drive_folder makes and opens its folder
// at once and pins it, so that the path is not looked at again. Code that wants a drive's
// descriptor calls drive_root_real first and then uses root_fd. The table and the selected drive
// are shared globals, changed here without a lock.
Drive g_drives[DRIVE_COUNT];

namespace {

int g_selected = -1; // drive chosen by select_drive, -1 none

int letter_index(char letter) {
    if (letter >= 'a' && letter <= 'z') return letter - 'a';
    if (letter >= 'A' && letter <= 'Z') return letter - 'A';
    return -1;
}

// Copies the whole text or nothing: one that does not fit with its NUL leaves `out` as it was. A
// buffer of 4 holds "abc" but refuses "abcd".
bool copy_text(char* out, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n >= size) return false;
    memcpy(out, text, n + 1);
    return true;
}

} // namespace

int current_drive_index() {
    // unmap_drive leaves g_selected alone, so the mapping is tested here. The choice takes effect
    // again once that drive is mapped anew.
    if (g_selected >= 0 && g_drives[g_selected].mapped) return g_selected;
    if (g_drives[2].mapped) return 2;
    for (int d = 0; d < DRIVE_COUNT; ++d) {
        if (g_drives[d].mapped) return d;
    }
    // With no drive mapped this is still C:, so callers have to test `mapped` themselves.
    return 2;
}

// "b:x" gives 1 and leaves "x" in `rest`; "1:x" gives -1, as its prefix is no letter. A path
// without a colon in second place belongs to the current drive.
int path_drive(const char* path, const char** rest) {
    if (path[0] != 0 && path[1] == ':') {
        *rest = path + 2;
        return letter_index(path[0]);
    }
    *rest = path;
    return current_drive_index();
}

namespace {

// Device (as stat gives it), inode, type and mount of a path or, with
// `path` "" and AT_EMPTY_PATH, of a descriptor, in one call.
bool look(int dir_fd, const char* path, int flags, struct stat* out, uint64_t* mount) {
    // Only the device, inode and mode of `out` are filled in; the other fields stay unset and must
    // not be read.
    struct statx sx;
    if (statx(dir_fd, path, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return false;
    // Put together as a dev_t, so that it compares equal to the st_dev that fstatat gives in
    // map_drive_folder.
    out->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->st_ino = ino_t(sx.stx_ino);
    out->st_mode = mode_t(sx.stx_mode);
    *mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

// Leaves `mapped`, the path and the current directory, so an unpinned drive is simply opened again
// by the next drive_root_real.
void close_root(Drive& d) {
    if (d.root_fd >= 0) ::close(d.root_fd); // only a path descriptor
    d.root_fd = -1;
    d.real_known = false;
}

// Takes `fd` as the drive's root, with its identity and its real path.
bool take_root(Drive& d, int fd, const char* fallback_real) {
    // `fd` belongs to this function from here on: it is closed on failure and kept in the drive on
    // success.
    struct stat st;
    uint64_t mount = 0;
    char real[HOST_PATH_MAX];
    if (!look(fd, "", AT_EMPTY_PATH, &st, &mount) || !S_ISDIR(st.st_mode) ||
        (!descriptor_path(fd, real, sizeof real) &&
         !(fallback_real && copy_text(real, sizeof real, fallback_real)))) {
        ::close(fd);
        return false;
    }
    // The old root is let go only after the new one has passed its checks. This also clears
    // real_known, which is therefore set last.
    close_root(d);
    d.root_fd = fd;
    copy_text(d.real_root, sizeof d.real_root, real);
    d.real_device = uint64_t(st.st_dev);
    d.real_inode = uint64_t(st.st_ino);
    d.real_mount = mount;
    d.real_known = true;
    return true;
}

} // namespace

bool drive_root_real(int drive, char* out, size_t size) {
    if (drive < 0 || drive >= DRIVE_COUNT || !g_drives[drive].mapped) return false;
    Drive& d = g_drives[drive];
    // A pinned drive answers from what was stored when it was mapped, even if its folder has since
    // been renamed.
    if (d.pinned) return d.real_known && copy_text(out, size, d.real_root);
    struct stat st;
    uint64_t mount = 0;
    // One statx of the root's path: while it still names the directory
    // held, that is the root. A root gone, or now another directory (a
    // disk taken out, another put in), is opened anew.
    if (d.real_known && d.root_fd >= 0 && look(AT_FDCWD, d.root, 0, &st, &mount) &&
        S_ISDIR(st.st_mode) && uint64_t(st.st_dev) == d.real_device &&
        uint64_t(st.st_ino) == d.real_inode && mount == d.real_mount)
        return copy_text(out, size, d.real_root);
    int fd = ::open(d.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // The drive stays mapped without a root, so a later call tries the path again and finds a
        // directory that has come back.
        close_root(d);
        return false;
    }
    char resolved[PATH_MAX];
    if (!take_root(d, fd, realpath(d.root, resolved))) return false;
    return copy_text(out, size, d.real_root);
}

// Opens nothing: after map_drive this is -1 until drive_root_real has succeeded. The descriptor
// stays the drive's own, and callers must not close it.
int drive_root_fd(int drive) {
    if (drive < 0 || drive >= DRIVE_COUNT || !g_drives[drive].mapped) return -1;
    return g_drives[drive].root_fd;
}

bool inside_root(const char* path, const char* root) {
    size_t n = strlen(root);
    // The general test would fail for the root "/": in "/srv" the character after the prefix is
    // 's', not a slash.
    if (n == 1 && root[0] == '/') return path[0] == '/';
    // The character after the prefix must end a component, so "/srv/cd" is not inside "/srv/c".
    return strncmp(path, root, n) == 0 && (path[n] == 0 || path[n] == '/');
}

void reset_drives() {
    for (Drive& d : g_drives) {
        close_root(d);
        d.pinned = false;
        d.mapped = false;
        d.root[0] = 0;
        d.capacity = 0;
        d.cwd[0] = 0;
        // -1 means no override. 0 cannot serve for that, since it stands for a full disk.
        d.free_override = -1;
        d.full_allowance = -1;
        d.real_known = false;
    }
    g_selected = -1;
}

} // namespace detail

using namespace detail;

// The directory is neither opened nor tested here, so a path that does not exist yet is accepted
// and fails only when the drive is used.
bool map_drive(char letter, const char* host_root, uint64_t capacity) {
    int d = letter_index(letter);
    if (d < 0 || !host_root || !host_root[0]) return false;
    char root[HOST_PATH_MAX];
    if (host_root[0] == '/') {
        if (!copy_text(root, sizeof root, host_root)) return false;
    } else {
        // A relative root is taken from the directory current now, so that a
        // later change of the host's directory does not move the drive.
        char here[HOST_PATH_MAX];
        if (!getcwd(here, sizeof here)) return false;
        int n = snprintf(root, sizeof root, "%s/%s", here, host_root);
        if (n < 0 || size_t(n) >= sizeof root) return false;
    }
    size_t n = strlen(root);
    // "/srv/c//" becomes "/srv/c", while "/" keeps its only slash.
    while (n > 1 && root[n - 1] == '/')
        root[--n] = 0;
    Drive& drive = g_drives[d];
    // Without this, the descriptor and identity of the earlier mapping would outlive the change of
    // path.
    close_root(drive);
    drive.pinned = false;
    memcpy(drive.root, root, n + 1);
    drive.mapped = true;
    drive.capacity = capacity;
    drive.cwd[0] = 0;
    return true;
}

bool map_drive_folder(char letter, const char* parent, const char* name, int* host_error) {
    *host_error = 0;
    int d = letter_index(letter);
    if (d < 0 || !parent || !name || !name[0] || strchr(name, '/')) {
        *host_error = EINVAL;
        return false;
    }
    char root[HOST_PATH_MAX];
    // A parent of "/" is written as nothing, giving "/name" and not "//name".
    int n = snprintf(root, sizeof root, "%s/%s", strcmp(parent, "/") == 0 ? "" : parent, name);
    if (n < 0 || size_t(n) >= sizeof root) {
        *host_error = ENAMETOOLONG;
        return false;
    }
    // The folder is looked up, made and opened relative to this descriptor, so these steps share
    // one parent even if its path is renamed meanwhile.
    int parent_fd = ::open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
        *host_error = errno;
        return false;
    }
    // `err` is passed by value, so errno has been read before close can change it.
    auto failed = [&](int err) {
        ::close(parent_fd); // only a path descriptor
        *host_error = err;
        return false;
    };
    Drive& drive = g_drives[d];
    // Mapped to it already: as long as the name still holds that folder.
    if (drive.mapped && drive.pinned && drive.root_fd >= 0 && strcmp(drive.root, root) == 0) {
        struct stat st;
        // The early return leaves the current directory of the drive as it is, where a new mapping
        // would go back to the root.
        if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            uint64_t(st.st_dev) == drive.real_device && uint64_t(st.st_ino) == drive.real_inode) {
            ::close(parent_fd);
            return true;
        }
    }
    // EEXIST is no failure yet; the open that follows decides whether what is there is a
    // directory.
    if (mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return failed(errno);
    // Never through a link: one in its place is refused (ELOOP, or ENOTDIR
    // for a link to something else).
    int fd = openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(errno == ENOENT ? ENOTDIR : errno);
    // Written to through the descriptor's own path, so that the test is of
    // the folder held.
    char own[64];
    bool writable =
        descriptor_name(fd, nullptr, own, sizeof own) &&
                faccessat(AT_FDCWD, own, W_OK | X_OK, AT_EACCESS) == 0
            ? true
            : faccessat(parent_fd, name, W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
    if (!writable) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return failed(err);
    }
    close_root(drive);
    if (!take_root(drive, fd, root)) return failed(ENOTDIR);
    ::close(parent_fd);
    memcpy(drive.root, root, strlen(root) + 1);
    drive.mapped = true;
    drive.pinned = true;
    // Capacity 0 means no limit of its own: get_free_space then reports the host's figures.
    drive.capacity = 0;
    drive.cwd[0] = 0;
    return true;
}

// `drive` counts from 1 for A:, with 0 for the current drive. Only pinned drives are answered, and
// the count is not capped as get_free_space caps its own.
bool host_folder_free_space(uint8_t drive, uint64_t* bytes) {
    int d = drive == 0 ? current_drive_index() : drive - 1;
    if (d < 0 || d >= DRIVE_COUNT || !g_drives[d].mapped || !g_drives[d].pinned) return false;
    const Drive& dr = g_drives[d];
    if (dr.free_override >= 0) {
        *bytes = uint64_t(dr.free_override);
        return true;
    }
    struct statvfs v;
    // f_bavail, used below, leaves out blocks reserved for the superuser, and it counts in units
    // of f_frsize.
    if (dr.root_fd < 0 || fstatvfs(dr.root_fd, &v) != 0) return false;
    *bytes = uint64_t(v.f_bavail) * v.f_frsize;
    return true;
}

// The free space override and the disk-full allowance survive unmapping; reset_drives clears them.
void unmap_drive(char letter) {
    int d = letter_index(letter);
    if (d < 0) return;
    close_root(g_drives[d]);
    g_drives[d].pinned = false;
    g_drives[d].mapped = false;
    g_drives[d].root[0] = 0;
    g_drives[d].cwd[0] = 0;
}

void unmap_all_drives() {
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        unmap_drive(letter);
}

bool drive_mapped(char letter) {
    int d = letter_index(letter);
    return d >= 0 && g_drives[d].mapped;
}

// Points into the drive table, so the text changes when the letter is mapped again or unmapped.
const char* drive_root(char letter) {
    int d = letter_index(letter);
    return d >= 0 && g_drives[d].mapped ? g_drives[d].root : nullptr;
}

// A bad setting does not stop the loop: the remaining letters are still mapped, and the result is
// false at the end.
bool map_drives_from_environment(const char* program_dir, char* error, size_t error_size) {
    bool ok = true;
    if (error && error_size > 0) error[0] = 0;
    // The first unusable setting is the one reported.
    auto failed = [&]() {
        bool first = ok;
        ok = false;
        return first && error && error_size > 0;
    };
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char name[32];
        snprintf(name, sizeof name, "DORPAK_DRIVE_%c", letter);
        const char* root = getenv(name);
        snprintf(name, sizeof name, "DORPAK_DRIVE_%c_SIZE", letter);
        const char* size_text = getenv(name);
        bool has_root = root && root[0];
        bool has_size = size_text && size_text[0];
        uint64_t capacity = 0;
        if (has_size) {
            char* end = nullptr;
            errno = 0;
            unsigned long long value = strtoull(size_text, &end, 10);
            // strtoull would take leading blanks and a sign, turning "-1" into a huge size, so the
            // first character must be a digit. "1440K" fails on the rest after the number, and an
            // overflow on errno.
            if (size_text[0] < '0' || size_text[0] > '9' || errno != 0 || *end != 0) {
                if (failed())
                    snprintf(error, error_size, "%s: not a number of bytes: %s", name, size_text);
                continue;
            }
            if (!has_root) {
                if (failed())
                    snprintf(error, error_size, "%s is set but DORPAK_DRIVE_%c is not", name,
                             letter);
                continue;
            }
            capacity = value;
        }
        if (has_root && !map_drive(letter, root, capacity) && failed())
            snprintf(error, error_size, "DORPAK_DRIVE_%c: unusable directory: %s", letter, root);
    }
    // Also reached when the setting for C: was refused: the program directory then stands in, but
    // the result stays false.
    if (!g_drives[2].mapped && program_dir && program_dir[0] && !map_drive('C', program_dir, 0) &&
        failed())
        snprintf(error, error_size, "C: cannot be mapped to the program directory %s", program_dir);
    return ok;
}

bool host_to_dos_path(const char* host_path, char* dos_path, size_t size) {
    // The real path of the object, or of its directory when it does not
    // exist (yet).
    char real[HOST_PATH_MAX];
    if (!realpath(host_path, real)) {
        const char* slash = strrchr(host_path, '/');
        // A missing object needs a name after its last slash, so "new.txt" and "/srv/new/" are
        // both refused.
        if (!slash || slash[1] == 0) return false;
        char parent[HOST_PATH_MAX];
        size_t n = size_t(slash - host_path);
        if (n == 0) n = 1; // the host root
        if (n >= sizeof parent) return false;
        memcpy(parent, host_path, n);
        parent[n] = 0;
        char parent_real[PATH_MAX];
        if (!realpath(parent, parent_real)) return false;
        int w = snprintf(real, sizeof real, "%s/%s", strcmp(parent_real, "/") ? parent_real : "",
                         slash + 1);
        if (w < 0 || size_t(w) >= sizeof real) return false;
    }
    // The drive with the longest root that holds it.
    int best = -1;
    size_t best_length = 0;
    char root[HOST_PATH_MAX];
    for (int d = 0; d < DRIVE_COUNT; ++d) {
        // Also passes over drives that are unmapped or whose root cannot be opened now.
        if (!drive_root_real(d, root, sizeof root) || !inside_root(real, root)) continue;
        size_t n = strlen(root);
        // With C: on "/srv" and D: on "/srv/d", the file "/srv/d/x" goes to D:, length 6 against
        // 4. On equal roots the earlier letter wins.
        if (best < 0 || n > best_length) {
            best = d;
            best_length = n;
        }
    }
    if (best < 0) return false;
    char out[DOS_DIR_MAX + 3];
    size_t n = 0;
    out[n++] = char('A' + best);
    out[n++] = ':';
    out[n++] = '\\';
    // A root of "/" has no name to skip. For others `p` then stands at the slash after the root,
    // or at the end for the root itself.
    const char* p = real + (best_length == 1 ? 0 : best_length);
    while (*p == '/')
        ++p;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t length = end ? size_t(end - p) : strlen(p);
        char component[NAME_MAX + 1];
        if (length > NAME_MAX) return false;
        memcpy(component, p, length);
        component[length] = 0;
        char dos_name[DOS_NAME_MAX];
        if (!host_name_to_dos(component, dos_name)) return false;
        size_t k = strlen(dos_name);
        // n is 3 right after "C:\", which already ends in a backslash, so only later components
        // get one in front.
        if (n > 3) {
            if (n + 1 >= sizeof out) return false;
            out[n++] = '\\';
        }
        // Keeps one byte free for the closing NUL.
        if (n + k >= sizeof out) return false;
        memcpy(out + n, dos_name, k);
        n += k;
        p += length;
        while (*p == '/')
            ++p;
    }
    out[n] = 0;
    // The result is copied only when complete, so a failure leaves `dos_path` untouched.
    return copy_text(dos_path, size, out);
}

// Counts from 0 for A:, as select_drive does, while get_current_directory counts from 1.
uint8_t get_current_drive() {
    return uint8_t(current_drive_index());
}

void select_drive(uint8_t drive) {
    // As INT 21h 0Eh: a drive that does not exist leaves the current one.
    if (drive < DRIVE_COUNT && g_drives[drive].mapped) g_selected = drive;
}

// Gives an empty text for a drive just mapped, and fails if `out` is too small.
bool get_current_directory(uint8_t drive, char* out, size_t size) {
    int d = drive == 0 ? current_drive_index() : drive - 1;
    if (d < 0 || d >= DRIVE_COUNT || !g_drives[d].mapped) return false;
    return copy_text(out, size, g_drives[d].cwd);
}

bool drive_device(char letter, uint64_t* device) {
    const int d = detail::letter_index(letter);
    char root[HOST_PATH_MAX];
    // Called for its effect as well: it refreshes real_device when another directory has taken the
    // root's place.
    if (d < 0 || !detail::drive_root_real(d, root, sizeof root)) return false;
    *device = detail::g_drives[d].real_device;
    return true;
}

void set_free_space_override(char letter, int64_t bytes) {
    int d = letter_index(letter);
    // Any negative value removes the override. get_free_space rounds the rest down to 512-byte
    // clusters, so 1000 counts as 512.
    if (d >= 0) g_drives[d].free_override = bytes < 0 ? -1 : bytes;
}

void inject_disk_full(char letter, int64_t after_bytes) {
    int d = letter_index(letter);
    if (d >= 0) g_drives[d].full_allowance = after_bytes < 0 ? -1 : after_bytes;
}

// Clears the critical-error handler and armed faults too, so a caller has to install its handler
// and map its drives again afterwards.
void reset_platform() {
    reset_streams();
    reset_find();
    reset_directory_names();
    reset_errors();
    reset_files();
    reset_drives();
}

} // namespace dos
