// What the DOS service files share among themselves: the drive table,
// 8.3 names, path resolution, descriptors beneath a drive's root, output
// files under temporary names, device errors and the test seams.
#pragma once

#include <dirent.h>
#include <limits.h>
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
    // The root directory itself (O_PATH): everything of the drive is
    // reached from it. Opened anew when the root's path names another
    // directory (another disk put in), unless the drive is pinned to the
    // folder it was mapped to (an extraction's OUTDIR/<letter>).
    int root_fd = -1;
    bool pinned = false;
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
// The real path of a mapped drive's root, its descriptor made ready in
// g_drives[drive].root_fd; false when it is missing or not a directory
// (the drive is then not ready).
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

// ---------------------------------------------------------------- descriptors beneath a root

// Opens `rel`, a host path relative to directory `base_fd` ('/' between
// its names), so that nothing reached on the way lies outside `base_fd`,
// whatever links it meets and whatever is renamed meanwhile: with openat2
// and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS where the host has it,
// otherwise by a walk of one name at a time, each opened with O_NOFOLLOW
// from the descriptor of the one before and links read and followed by
// the walk itself. With `follow` false any link on the way fails it
// (ELOOP). A link with an absolute target and ".." above `base_fd` fail
// (EXDEV), as RESOLVE_BENEATH has them. -1 with errno on failure.
int open_beneath(int base_fd, const char* rel, int flags, bool follow);
// Opens directory `dir_fd` (any descriptor of it) for a listing, counted
// for directory_listings(); nullptr with errno when it cannot be read.
DIR* open_listing(int dir_fd);
// The host path of an open descriptor (as the kernel names it); false when
// the host cannot tell (no /proc).
bool descriptor_path(int fd, char* out, size_t size);
// "/proc/self/fd/N" or "/proc/self/fd/N/NAME": the object of descriptor N
// (or the entry NAME of directory N) as a path that the host resolves
// through the descriptor itself, for the calls that take no descriptor.
bool descriptor_name(int fd, const char* name, char* out, size_t size);

// ---------------------------------------------------------------- resolution

enum class Resolve : uint8_t { Ok, NotFound, InvalidDrive, Device };

// What a DOS path resolved to. Every descriptor in it is its own, closed
// when it is resolved again or destroyed; a caller that keeps one takes it
// out (and sets the field to -1).
struct ResolvedPath {
    int drive = -1;
    bool exists = false;
    bool is_dir = false;
    bool is_link = false; // the entry is a link (leading inside the drive)
    // A new leaf whose name no entry holds, not even one DOS cannot see
    // (the memory of names or a listing says so).
    bool name_surely_free = false;
    uint8_t device_error = 0; // with Resolve::Device
    struct stat st = {};      // of the object (a link's target), when it exists
    // The directory that holds the entry: its descriptor (O_PATH), owned
    // unless it is the drive's root, and its stat. -1 for the root itself.
    int dir_fd = -1;
    bool owns_dir = false;
    struct stat dir_st = {};
    // The object itself (O_PATH) when it is a directory or a link's
    // target; -1 for a plain file (reached through dir_fd and name).
    int object_fd = -1;
    char name[NAME_MAX + 1] = {};   // the entry's host name in its directory
    char rel[HOST_PATH_MAX] = {};   // the entry's path below the root, as walked
    char host[HOST_PATH_MAX] = {};  // the object, links inside the drive followed
    char entry[HOST_PATH_MAX] = {}; // the directory entry itself (a link stays a link)
    char dos[DOS_DIR_MAX] = {};     // canonical DOS path below the root

    ResolvedPath() = default;
    ResolvedPath(const ResolvedPath&) = delete;
    ResolvedPath& operator=(const ResolvedPath&) = delete;
    ~ResolvedPath() { release(); }
    // Closes the descriptors still held.
    void release();
    // The descriptor of the directory holding the entry, taken out (a dup
    // of the root's); -1 when there is none.
    int take_dir();
};

Resolve resolve(const char* dos_path, bool allow_new_leaf, ResolvedPath* out);
// The descriptor of the drive's root as resolve() last made it ready.
int drive_root_fd(int drive);

// Tell the lookup's memory of directory listings that this program made
// or removed entry `name` of the directory with stat `dir`, so that it is
// kept up to date. `dir_fd` (or -1) lets the memory take the directory's
// new times.
void note_entry_created(const struct stat& dir, int dir_fd, const char* name);
void note_entry_removed(const struct stat& dir);
void reset_directory_names();

// What an entry of a directory is for DOS.
struct VisibleEntry {
    struct stat st;     // of the object (a link's target)
    bool link;          // the entry is a link inside the drive
    int target_fd = -1; // a link's target (O_PATH), when asked for; owned
};
// Looks entry `host_name` of directory `dir_fd` up: false when DOS cannot
// see it (a link leading outside the drive, a dangling link, a device or
// a pipe). `rel_dir` is the directory's path below the drive's root as
// walked, for following a link beneath the root. With `keep_target` a
// link's target stays open in out->target_fd, and its path below the root
// goes to `rel_out` when one is given.
bool visible_entry(int drive, int dir_fd, const char* rel_dir, const char* host_name,
                   VisibleEntry* out, bool keep_target, char* rel_out = nullptr,
                   size_t rel_size = 0);

// The entry that a live search last reported into `record`. False when
// the search has ended.
struct FoundEntry {
    uint32_t search;       // the search's number (none is used twice)
    int drive;             // 0 = A:
    int dir_fd;            // its directory, still the search's own
    const char* host_name; // the entry's host name
    const struct stat* st; // of the object (a link's target)
    bool link;             // the entry is a link inside the drive
};
bool found_entry(const FindRecord* record, FoundEntry* found);

// ---------------------------------------------------------------- attributes

// The DOS attribute byte of a host object: entry `name` of directory
// `dir_fd`, or with `name` nullptr the object of descriptor `dir_fd`.
uint8_t host_attributes(int dir_fd, const char* name, const struct stat& st);
// Writes the DOS attribute byte to an open file (read-only as the owner's
// write permission last, the other bits in the extended attribute); 0 or
// the errno of the failure. `fresh`: the file was just made and has no
// extended attribute yet.
int apply_attributes(int fd, const struct stat& st, uint8_t attribute, bool fresh);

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
// Whether failures of `service` are to come (the program's thread only).
bool fault_armed(Service service);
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

// ---------------------------------------------------------------- output files

// A file made by create_output lives under a temporary name until it is
// committed. Its name, and the directory it is in, are also kept in a
// fixed table that a fatal signal's handler walks (pending_*).
constexpr size_t TEMP_NAME_MAX = 48;
// Forms the temporary name of the next output file of this process.
void next_temp_name(char out[TEMP_NAME_MAX]);
// Enters an output file in the table; its slot, or -1 when it is full
// (the file is then only removed by its owner, or by the next run).
int pending_add(int dir_fd, const char* temp_name, const char* dos_path);
// Its commit is queued (a way out in order lets it be carried out), or it
// is being renamed to its name (a signal leaves it alone).
void pending_commit_queued(int slot);
void pending_renaming(int slot);
// Takes the file out of the table, before its directory is closed.
void pending_remove(int slot);
// Removes the leftovers of runs that have ended (temporary files of
// processes that no longer exist) from directory `dir_fd`, once per
// directory and run. A listing of it that a caller makes anyway hands
// each name to pending_sweep_name instead, and then notes it swept.
void pending_sweep(int dir_fd, const struct stat& dir_st);
void pending_sweep_name(int dir_fd, const char* name);
void pending_note_swept(const struct stat& dir_st);
void reset_outputs();

// Removes the files of the outputs not committed and not being committed
// (a way out in order).
void remove_uncommitted_outputs();

// How an output file ends, in the order of its steps: its attribute byte
// applied, synced when `sync`, closed, then renamed to its name (commit)
// or removed (abandon; renamed to `keep_name` when one is given). A name
// that holds something other than a file (or than the link it held when
// the output was made) is never replaced. 0 or the errno of the step that
// failed, with *failure what it means for the user; the temporary file is
// gone then. The file's descriptor (-1: none) is closed; the directory's
// is left to the caller, which takes `slot` out of the table first.
struct OutputEnd {
    bool commit = false;
    uint8_t attribute = 0;
    bool sync = false;
    uint8_t flags = 0;          // the create_output flags
    bool replaces_link = false; // the name held a link inside the drive
    bool write_out = false;     // once it has its name, start writing it out (a hint)
    bool expect_free = false;   // the name was free when the output was made
    char keep_name[NAME_MAX + 1] = {};
};
// `unnamed`: the file has no name yet (O_TMPFILE); it is then linked to
// its name (or, to replace a file, to its temporary name first).
int end_output(int fd, int dir_fd, const char* temp_name, bool unnamed, const char* final_name,
               const OutputEnd& how, int slot, OutputFailure* failure);
// Makes the file of an output in directory `dir_fd`: of no name where
// the host allows (*unnamed set), else under `temp_name`, without ever
// opening anything already there. -1 with errno.
int make_output_file(int dir_fd, const char* temp_name, bool* unnamed);

// ---------------------------------------------------------------- deferred output

// Queue the held bytes, the time stamp and the ending of a deferred
// stream (the bytes are copied; the ending takes the descriptors over).
bool deferred_write(Stream* s, const uint8_t* data, uint32_t length);
void deferred_times(Stream* s, const struct timespec& mtime);
void deferred_end(Stream* s, const OutputEnd& how);
// Deferred creation: the temporary file of output stream `s` is made in
// the background (with O_EXCL) before the stream's other steps. False
// when no background thread can run: the caller makes the file itself.
bool deferred_create(Stream* s);
// Waits while an output of entry `name` of the directory with that device
// and inode is in flight; true when it had to.
bool wait_for_deferred_name(uint64_t device, uint64_t inode, const char* name);
// Waits until every output whose commit has been queued has its name.
void wait_for_deferred_commits();
// On while set_deferred_creation has it on.
extern bool g_defer_creation;
// The lookups' memory of names: entry `name` of directory `dir` will be
// there once its output is committed in the background.
void note_entry_pending(const struct stat& dir, const char* name);
// True when the memory of names is kept up to date by the host's
// notifications, which deferred creation needs.
bool names_are_watched();

// The errno of the last failed open or creation (0: the name is not there
// for DOS), for last_open_error().
extern int g_last_open_errno;

void reset_errors();
void reset_find();
void reset_streams();
void reset_files();

} // namespace dos::detail
