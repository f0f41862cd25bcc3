// What the DOS service files share among themselves: the drive table,
// 8.3 names, path resolution, device errors and the test seams.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace dos::detail {

constexpr size_t HOST_PATH_MAX = 4096;
constexpr int DRIVE_COUNT = 26;
// A DOS directory path below the root, without drive and leading backslash.
constexpr size_t DOS_DIR_MAX = 128;

// ---------------------------------------------------------------- drives

struct Drive {
    bool mapped = false;
    char root[HOST_PATH_MAX] = {};
    uint64_t capacity = 0;       // 0: the host's free space
    char cwd[DOS_DIR_MAX] = {};  // canonical DOS names joined by backslashes
    int64_t free_override = -1;  // bytes, -1 none
    int64_t full_allowance = -1; // bytes the medium still takes, -1 unlimited
    // The real path of `root` as last worked out, with the directory's
    // device and inode then: used while both paths still name it.
    bool real_known = false;
    char real_root[HOST_PATH_MAX] = {};
    uint64_t real_device = 0;
    uint64_t real_inode = 0;
    uint64_t real_mount = 0; // 0: the host does not tell mounts apart
};

extern Drive g_drives[DRIVE_COUNT];

// The current drive (0 = A:): the one selected, otherwise C: when mapped,
// otherwise the first mapped one, otherwise C:.
int current_drive_index();
// The drive a DOS path names (0 = A:) and the text after its "X:" prefix;
// -1 for a prefix that is not a letter.
int path_drive(const char* path, const char** rest);
// The real path of a mapped drive's root; false when it is missing or not
// a directory (the drive is then not ready).
bool drive_root_real(int drive, char* out, size_t size);
// True when `path` (a real path) is `root` or lies below it.
bool inside_root(const char* path, const char* root);

void reset_drives();

// ---------------------------------------------------------------- names

constexpr size_t DOS_NAME_MAX = 13; // 8 + dot + 3 + NUL

enum class NameKind : uint8_t {
    Host,    // a host name: must be a valid 8.3 name as it stands
    Given,   // a name from a DOS caller: cut to 8.3, no wildcards
    Pattern, // a search pattern: cut to 8.3, * and ? allowed
};
// Splits a code page 852 name of `length` bytes into name and extension
// (case kept, NUL-terminated); * fills the rest of its part with ?.
bool split_83(const char* text, size_t length, NameKind kind, char name[9], char ext[4]);
// The 11-character blank-padded, upper-case form (as in a directory entry).
void fcb_form(const char name[9], const char ext[4], char fcb[11]);
// The upper-case DOS name of a host name; false when DOS cannot see it.
bool host_name_to_dos(const char* host_name, char dos_name[DOS_NAME_MAX]);
void upper_case(char* text);
// The host spellings of an upper-case DOS name that is plain ASCII: every
// case-variant of its letters, which are the only host names DOS sees as
// that name. Returns how many there are, or 0 when the name is not plain
// ASCII or has more than MAX_CASE_LETTERS letters (then reading the
// directory is cheaper than trying them).
constexpr int MAX_CASE_LETTERS = 6;
int case_variants(const char* dos_name);
// The `index`-th spelling (0: the upper-case one), in byte order.
void case_variant(const char* dos_name, int index, char* out);

// ---------------------------------------------------------------- resolution

enum class Resolve : uint8_t { Ok, NotFound, InvalidDrive, Device };

struct ResolvedPath {
    int drive;
    bool exists;
    bool is_dir;
    uint8_t device_error;      // with Resolve::Device
    struct stat st;            // of the object (a link's target), when it exists
    char host[HOST_PATH_MAX];  // the object, links inside the drive followed
    char entry[HOST_PATH_MAX]; // the directory entry itself (a link stays a link)
    char dos[DOS_DIR_MAX];     // canonical DOS path below the root
};

Resolve resolve(const char* dos_path, bool allow_new_leaf, ResolvedPath* out);

// Tell the lookup's memory of directory listings that this program made
// or removed an entry (a host path), so that it is kept up to date.
void note_entry_created(const char* host_path);
void note_entry_removed(const char* host_path);
void reset_directory_names();

// Looks `host_name` up in host directory `dir`: false when DOS cannot see
// it (a link leading outside `root`, a dangling link, a device or pipe).
bool visible_entry(const char* dir, const char* host_name, const char* root, char* target,
                   size_t target_size, struct stat* st);

// ---------------------------------------------------------------- attributes

// The DOS attribute byte of a host object.
uint8_t host_attributes(const char* host, const struct stat& st);

// ---------------------------------------------------------------- errors

enum class Io : uint8_t {
    Read,  // a read of data: anything unexpected is a general failure
    Write, // a write of data: likewise
    Other, // any other call: only the device errors reach the handler
};
// The DOS error code of a device-level errno; false for an ordinary one.
bool device_errno(int err, Io io, bool writing, uint8_t* code);
// The DOS error code of host directory `dir` that cannot be listed: false
// when it simply is not there (or is no directory, which is looked at
// again: a listing that says "no such directory" of one that is there is
// a failure); any other failure is a device-level one, since files DOS
// should see would go unseen.
bool directory_errno(int err, const char* dir, uint8_t* code);
// Counts one call of `service`; true (with the code) when the test seam
// makes this call fail at the device level.
bool fault_hit(Service service, uint8_t* code);
// Reports a device-level failure of `drive` to the critical-error handler.
// True: retry the call. False: the call fails (no handler, or one that
// did not answer retry). An abort ends the program here.
bool critical_error(uint8_t code, int drive);
// While one lives, device failures just fail (flush on the way out).
struct HandlerQuiet {
    HandlerQuiet();
    ~HandlerQuiet();
    HandlerQuiet(const HandlerQuiet&) = delete;
    HandlerQuiet& operator=(const HandlerQuiet&) = delete;
};

// ---------------------------------------------------------------- deferred output

// Queue the held bytes, the time stamp and the closing of a deferred
// stream (the bytes are copied; the closing takes the descriptor over).
bool deferred_write(Stream* s, const uint8_t* data, uint32_t length);
void deferred_times(Stream* s, const struct timespec& mtime);
void deferred_close(Stream* s, bool sync);
// Waits while a file of that device and inode has deferred steps left.
void wait_for_deferred_file(uint64_t device, uint64_t inode);
// Deferred creation: the file at `host_path` is made in the background
// (with O_EXCL) before the stream's other steps are carried out.
void deferred_create(Stream* s, const char* host_path);
// Waits while a deferred creation of `host_path` has steps left; true
// when it had to.
bool wait_for_deferred_path(const char* host_path);
// Waits until every file being made in the background has been made.
void wait_for_deferred_creations();
// On while set_deferred_creation has it on.
extern bool g_defer_creation;
// The lookups' memory of names: a name whose file is being made in the
// background.
void note_entry_pending(const char* host_path);
// True when the memory of names is kept up to date by the host's
// notifications, which deferred creation needs.
bool names_are_watched();

// A writing stream on `fd`, a regular file just opened for `dos_path` at
// `host_path` on `drive` (its medium noted from `st`); nullptr, with `fd`
// closed, when every stream is in use.
Stream* start_write_stream(int fd, int drive, const char* dos_path, const char* host_path,
                           const struct stat& st);

void reset_errors();
void reset_find();
void reset_streams();
void reset_files();

} // namespace dos::detail
