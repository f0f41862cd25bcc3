// DOS file and disk services on a POSIX host.
//
// Everything DORPAK does with files and disks goes through this header:
// drive letters mapped to host directories, DOS paths resolved to host
// paths, buffered streams with caller-supplied buffers, find-first and
// find-next, free space, directories, attributes, time and date words,
// the verify flag, the null device and the command interpreter.
//
// A device-level failure (an I/O error, a read-only medium, a drive whose
// root has gone) calls the installed critical-error handler, synchronously,
// from inside the failing call; answer 1 retries the call, answer 2 ends
// the program (ProgramTermination, see process.h). Without a handler the
// call simply fails. Ordinary failures (a missing file, a refused open)
// only make the call fail, as in DOS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dos {

// ---------------------------------------------------------------- constants

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_LABEL = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// DOS critical-error codes (low four bits of DI on INT 24h).
constexpr uint8_t ERR_WRITE_PROTECTED = 0;
constexpr uint8_t ERR_BAD_UNIT = 1;
constexpr uint8_t ERR_NOT_READY = 2;
constexpr uint8_t ERR_BAD_COMMAND = 3;
constexpr uint8_t ERR_CRC = 4;
constexpr uint8_t ERR_BAD_LENGTH = 5;
constexpr uint8_t ERR_SEEK = 6;
constexpr uint8_t ERR_BAD_MEDIA = 7;
constexpr uint8_t ERR_SECTOR_NOT_FOUND = 8;
constexpr uint8_t ERR_NO_PAPER = 9;
constexpr uint8_t ERR_WRITE_FAULT = 10;
constexpr uint8_t ERR_READ_FAULT = 11;
constexpr uint8_t ERR_GENERAL_FAILURE = 12;

// The largest free space a DOS call can report: 65535 clusters of 32 KiB.
constexpr uint32_t MAX_REPORTED_FREE = 2147450880u;

// ---------------------------------------------------------------- drives

// Maps drive `letter` (A..Z, either case) to the host directory `host_root`.
// `capacity` 0 means the drive's free space is the host's; otherwise the
// drive behaves as a disk of that many bytes with 512-byte clusters.
bool map_drive(char letter, const char* host_root, uint64_t capacity = 0);
// Maps drive `letter` to folder `name` of host directory `parent` (an
// extraction's OUTDIR/C), made when it is missing. The folder is made and
// opened without following links, and the drive keeps that folder
// whatever later happens to its name. No DOS disk: its free space is the
// host's, without the DOS cap. False with the host's errno in *host_error:
// ELOOP or ENOTDIR when the name is a link or no directory, EACCES or
// EROFS when it cannot be written to, or the error of making it.
bool map_drive_folder(char letter, const char* parent, const char* name, int* host_error);
// True when drive `drive` (0 = default, 1 = A:) is such a folder; then
// *bytes is the free space the host reports for it.
bool host_folder_free_space(uint8_t drive, uint64_t* bytes);
void unmap_drive(char letter);
void unmap_all_drives();
bool drive_mapped(char letter);
// Host root of a mapped drive, or nullptr.
const char* drive_root(char letter);

// Reads DORPAK_DRIVE_<L> and DORPAK_DRIVE_<L>_SIZE from the environment.
// When C: is not mapped afterwards it is mapped to `program_dir`. Returns
// false (with a message in `error`) when a setting is unusable.
bool map_drives_from_environment(const char* program_dir, char* error, size_t error_size);

// The DOS path (for example C:\FK\DORPAK) of a host path that lies inside a
// mapped drive; false when it lies inside none.
bool host_to_dos_path(const char* host_path, char* dos_path, size_t size);

// Resolves a DOS path to a host path, as the file services do. Existing
// components are matched case-insensitively; with `allow_new_leaf` the last
// component may be missing and is then spelled as DOS gives it. Never
// yields a path outside the drive's root. False when the drive is not
// mapped or a component is missing or not visible to DOS. As in DOS, a
// name or extension longer than 8.3 is cut to 8 and 3 characters, `.` and
// `..` are taken from the text of the path (`..` at the root stays there),
// and / separates components like \.
bool resolve_path(const char* dos_path, char* host_path, size_t size, bool allow_new_leaf);

// ---------------------------------------------------------------- current drive and directory

uint8_t get_current_drive();             // INT 21h 19h: 0 = A:
void select_drive(uint8_t drive);        // INT 21h 0Eh
bool change_directory(const char* path); // INT 21h 3Bh
bool make_directory(const char* path);   // INT 21h 39h
bool delete_file(const char* path);      // INT 21h 41h; never a read-only file
// Current directory of a drive (0 = default, 1 = A:), without drive and
// leading backslash, as INT 21h 47h gives it.
bool get_current_directory(uint8_t drive, char* out, size_t size);

// ---------------------------------------------------------------- attributes, time words

bool set_attributes(const char* path, uint8_t attribute);  // INT 21h 43h AL=1
bool get_attributes(const char* path, uint8_t* attribute); // INT 21h 43h AL=0

// DOS time word: hours bits 11-15, minutes 5-10, seconds/2 0-4.
// DOS date word: year-1980 bits 9-15, month 5-8, day 0-4. Local time.
void unix_to_dos_time(time_t t, uint16_t* time_word, uint16_t* date_word);
time_t dos_to_unix_time(uint16_t time_word, uint16_t date_word);

// ---------------------------------------------------------------- find-first / find-next

constexpr size_t FIND_ATTRIBUTE = 21;
constexpr size_t FIND_TIME = 22;
constexpr size_t FIND_DATE = 24;
constexpr size_t FIND_SIZE = 26;
constexpr size_t FIND_NAME = 30;
constexpr size_t FIND_NAME_SIZE = 13; // the 8.3 name and its terminator

// The 43-byte DOS find record. Bytes 0..20 belong to the platform.
struct FindRecord {
    uint8_t bytes[43];

    uint8_t attribute() const { return bytes[FIND_ATTRIBUTE]; }
    uint16_t time() const { return uint16_t(bytes[FIND_TIME] | bytes[FIND_TIME + 1] << 8); }
    uint16_t date() const { return uint16_t(bytes[FIND_DATE] | bytes[FIND_DATE + 1] << 8); }
    uint32_t size() const {
        return uint32_t(bytes[FIND_SIZE]) | uint32_t(bytes[FIND_SIZE + 1]) << 8 |
               uint32_t(bytes[FIND_SIZE + 2]) << 16 | uint32_t(bytes[FIND_SIZE + 3]) << 24;
    }
    const char* name() const { return reinterpret_cast<const char*>(bytes + FIND_NAME); }
};
static_assert(sizeof(FindRecord) == 43);
static_assert(FIND_NAME + FIND_NAME_SIZE == sizeof(FindRecord));

// Mask 0x01: ordinary files, read-only and archive ones included; never
// hidden, system, directories or labels. Mask with 0x10: directories too.
// Wildcards * and ? match the name and the extension separately; a pattern
// without an extension (such as *) matches only names without one. Names
// come in byte order of their 8.3 form. Several searches may be in progress
// at once (their state is found through the reserved bytes). A file of 4 GiB
// or more is reported with size 0xFFFFFFFF and find_record_too_large.
bool find_first(const char* pattern, uint8_t mask, FindRecord* record);
// Whether a name matches a pattern by these rules, the pattern cut to 8.3
// as DOS cuts it and both compared in DOS upper case. False for a pattern
// or a name that DOS cannot take.
bool match_name(const char* pattern, const char* name);
bool find_next(FindRecord* record);
// True when the file the record describes is too large for the 32-bit size
// field (its size then reads 0xFFFFFFFF); such a file must not be archived.
bool find_record_too_large(const FindRecord* record);

// ---------------------------------------------------------------- free space

struct FreeSpace {
    uint16_t sectors_per_cluster; // 0xFFFF: invalid drive
    uint16_t available_clusters;
    uint16_t bytes_per_sector;
    uint16_t total_clusters;
};
// INT 21h 36h; drive 0 = default, 1 = A:.
FreeSpace get_free_space(uint8_t drive);

// ---------------------------------------------------------------- verify flag, command interpreter

void set_verify_flag(bool on); // INT 21h 2Eh
bool verify_flag();
// Runs a command line through /bin/sh from the current directory, its
// output kept off the screen. Returns when it has ended.
int run_command(const char* command_line);

// ---------------------------------------------------------------- streams

enum class StreamMode : uint8_t { Closed, Read, Write, Null };

// Why an output file was not made, or not committed.
enum class OutputFailure : uint8_t {
    None,
    Exists,       // a file DOS sees has that name (and it is not to be replaced)
    ReadOnly,     // the file of that name is read-only (and DOS rules apply)
    Obstacle,     // the name is held by what DOS cannot see or replace: a pipe, a
                  // device, a socket, a directory, a link leading out or to nothing
    CannotCreate, // its directory is missing, or the host refused (last_open_error)
    DiskFull,     // the medium took no more bytes
    WriteError,   // a write, the sync, the close or the rename failed (host_error)
};

// A buffered stream. The fields are public so that the inline helpers
// below can serve the per-byte paths; only this module and those helpers
// change them. Outside the platform, read them at most.
struct Stream {
    int fd = -1;
    StreamMode mode = StreamMode::Closed;
    bool text = false;      // read in text mode: CR LF becomes LF
    bool at_eof = false;    // reading: the host file has no more bytes
    uint8_t error = 0xFF;   // last DOS error of this stream, 0xFF none
    bool disk_full = false; // writing: the medium took no more bytes
    // Reading with an exact length (set_exact_length): bytes still to be
    // delivered, and whether the file ended early and zero bytes were given.
    bool exact_length = false;
    uint32_t length_left = 0;
    bool short_filled = false;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t pos = 0; // reading: next byte; writing: bytes held
    uint32_t len = 0; // reading: bytes held
    char dos_path[128] = {};
    char host_path[4096] = {};
    // Platform bookkeeping: the drive (0 = A:, 0xFF none) that device
    // errors name, and a CR held back in text mode until the next byte
    // shows whether an LF follows it.
    uint8_t drive = 0xFF;
    bool pending_cr = false;
    // Writing: the place in the file of buffer[0]. Held bytes are written
    // there by position, so that a flush interrupted by another one (a
    // fatal signal flushing on the way out) writes no byte twice.
    uint64_t file_offset = 0;
    // Writing: the bytes before this offset have been sent to the medium.
    uint64_t written_behind = 0;
    // Writing: the medium the file was created on. host_path begins with
    // the real path of the drive's root (root_length characters); before
    // each write that root must still be the same directory, or the disk
    // has been taken away. A root that is the same directory on a new
    // mount (the disk put back) has the file opened anew, which also finds
    // a disk put back write-protected.
    uint32_t root_length = 0;
    uint64_t root_device = 0;
    uint64_t root_inode = 0;
    uint64_t root_mount = 0; // 0: the host does not tell mounts apart
    uint64_t file_device = 0;
    uint64_t file_inode = 0;
    // Writing through the background threads (defer_writes).
    bool deferred = false;
    int deferred_ticket = -1;
    // Writing: the directory the file is in (O_PATH), owned; -1 none.
    int dir_fd = -1;
    // An output file (create_output): it is written under `temp_name` in
    // that directory (or, `unnamed`, as a file of no name at all, where the
    // host allows) and takes `final_name` (a host name) only when it is
    // committed. `pending` is its slot in the table a fatal signal walks.
    bool output = false;
    bool unnamed = false;
    bool name_was_free = false; // no entry held the name when it was made
    uint64_t dir_device = 0;    // the directory's identity
    uint64_t dir_inode = 0;
    uint8_t output_flags = 0;
    bool replaces_link = false;
    int pending = -1;
    char temp_name[48] = {};
    char final_name[256] = {};
};

// A failed open yields nullptr (also when all streams of the fixed pool
// are open); last_open_error() then tells why. Names are files: NUL, CON,
// AUX, PRN, COM1-4, LPT1-3 and CLOCK$ (with any extension) are host files
// like any other; the null device is only open_null(). As in DOS, a
// read-only file cannot be created over; a file created over gets the
// archive attribute only.
Stream* open_read(const char* path, bool text_mode);
Stream* create_write(const char* path); // byte mode, truncating
Stream* open_null(); // the program's own null device: takes every byte, keeps none
// As find_first(path, read-only | hidden | system) and, when that finds
// nothing, create_write(path), with one lookup of the name: *existed tells
// that a file of that name is there (and was left alone).
Stream* create_new(const char* path, bool* existed);

// The host errno of the last open or creation that failed; 0 when the
// name is simply not there for DOS (missing, or not visible), EMFILE when
// the streams of the pool were all in use.
int last_open_error();

// ---------------------------------------------------------------- output files

// A restored file. create_output makes it in the directory of `path` as a
// file of no name (O_TMPFILE, where the host has it) or under a temporary
// host name that DOS cannot see (".dorpak-PID-N"), so that no listing
// shows it and the file of that name (if any) stays as it is. It is written, stamped
// (set_time_date) and ended with exactly one of:
//   commit_output:  after every check of its record passed: its attribute
//                   byte applied, synced while the verify flag is on,
//                   closed, then renamed to its name (over the file of
//                   that name, whose spelling it keeps). A hard link at the
//                   name is broken, never written through.
//   abandon_output: its record failed, or the operation stops: closed and
//                   removed; the file of its name is left as it was.
// Every way out of the program (flush_all, reset_platform) abandons the
// output files not yet committed, and a fatal signal removes them too
// (remove_outputs_on_signal); a later run removes those of a run that was
// killed when it makes a file in that directory.
//
// Flags: without OUTPUT_REPLACE a file of that name that DOS sees is left
// alone (OutputFailure::Exists); with it, the file is replaced, unless it
// is read-only (ReadOnly) and OUTPUT_REPLACE_READ_ONLY is not given. A
// name held by anything else (Obstacle) is never replaced.
constexpr uint8_t OUTPUT_REPLACE = 0x01;
constexpr uint8_t OUTPUT_REPLACE_READ_ONLY = 0x02;
Stream* create_output(const char* path, uint8_t flags, OutputFailure* failure);
// True when the file has its name. A deferred stream returns at once with
// true, and a failure is reported later like a failed write. False with
// *failure (optional) otherwise; the temporary file is then gone, and the
// stream is released either way.
bool commit_output(Stream* s, uint8_t attribute, OutputFailure* failure = nullptr);
// With `keep_name` (a host name in the same directory, for example
// "A.DAT.partial") the file is kept under that name instead of removed; a
// file already there is replaced only with `replace_kept` (never anything
// but a plain file). False when the file could not be removed, or not
// kept under that name (it is removed then).
bool abandon_output(Stream* s, const char* keep_name = nullptr, bool replace_kept = false);
// For a fatal signal's handler (async-signal-safe): removes every output
// file not yet committed and writes one line "`prefix`DOS-PATH" for each
// to `report_fd` (-1: none).
void remove_outputs_on_signal(int report_fd, const char* prefix);

// Hands the stream a buffer for full buffering (16384 bytes in DORPAK).
// Until then a stream has a small buffer of its own; bytes it holds move
// into the new buffer.
void set_buffer(Stream* s, uint8_t* buffer, uint32_t size);

// Refills a reading stream; returns the next byte or -1 at the end of the
// file or after a read error (reported through the critical-error handler).
int fill_and_get(Stream* s);

inline int get_byte(Stream* s) {
    if (s->pos < s->len) return s->buffer[s->pos++];
    return fill_and_get(s);
}

// Writes the held bytes out. False when the medium refused them: then
// `disk_full` tells a full medium, and the bytes that did not reach the
// medium are still held at the start of the buffer (pos of them).
bool flush(Stream* s);

inline bool put_byte(Stream* s, uint8_t b) {
    if (s->pos >= s->capacity && !flush(s)) return false;
    s->buffer[s->pos++] = b;
    return true;
}

// The buffer of a stream for the fast paths, without a call per byte.
//
// Reading: peek gives the bytes the buffer holds that are not yet taken,
// consume takes `n` of them (at most as many as peek gave). refill, once
// they are all taken, reads the next bytes of the file into the buffer and
// gives how many it holds then: 0 at the end of the file, or after a read
// error (reported through the critical-error handler, as get_byte does).
inline size_t peek(const Stream* s, const uint8_t** data) {
    *data = s->buffer + s->pos;
    return s->len - s->pos;
}
inline void consume(Stream* s, size_t n) {
    s->pos += uint32_t(n);
}
size_t refill(Stream* s);

// Writing: fill gives the room left in the buffer, where the caller may put
// up to that many bytes, and commit makes `n` of them part of the stream.
// Neither writes to the file; flush does, and put_byte when the room is
// used up. A stream of the null device takes bytes the same way.
inline size_t fill(Stream* s, uint8_t** room) {
    *room = s->buffer + s->pos;
    return s->capacity - s->pos;
}
inline void commit(Stream* s, size_t n) {
    s->pos += uint32_t(n);
}
// After a flush that the medium refused: the bytes still held (those that
// did not reach it), and giving them up, so that writing can go on.
inline size_t held(const Stream* s, const uint8_t** data) {
    *data = s->buffer;
    return s->mode == StreamMode::Write || s->mode == StreamMode::Null ? s->pos : 0;
}
void drop_held(Stream* s);

// Reading: the stream ends after exactly `length` bytes. Later bytes of the
// file are not delivered; when the file ends sooner, zero bytes fill up
// the rest and `short_filled` is set.
void set_exact_length(Stream* s, uint32_t length);
// Time word, date word and size of the open file as it is now. False when
// unknown (the null device) or when the size does not fit 32 bits.
bool stream_info(Stream* s, uint16_t* time_word, uint16_t* date_word, uint32_t* size);
// What tells whether an open file has changed: its size and the time of its
// last change (of its data or its entry), to the nanosecond. False when
// unknown (the null device).
struct FileStamp {
    uint64_t size;
    int64_t change_seconds;
    int64_t change_nanoseconds;
};
bool stream_stamp(const Stream* s, FileStamp* stamp);

// Reads up to `size` bytes; returns how many were read.
size_t read_block(Stream* s, void* data, size_t size);
// Asks the host to bring the whole file of reading stream `s` into memory
// ahead of its reads, so that they seldom wait for the disk. Only a hint:
// nothing changes where the host does not take it.
void read_ahead(const Stream* s);

// Reads up to `size` bytes of the file of reading stream `s` from byte
// `offset` on, past its buffer and without moving it (byte mode; the
// stream's own reads are not affected). Several threads may call it at
// once, for the same stream or others, while the streams stay open; it
// never calls the critical-error handler. True with *count (0 at the end
// of the file); false with *error, the DOS error code that a read of the
// stream would have reported. A stream that is not reading a file fails
// with ERR_GENERAL_FAILURE.
bool read_at(const Stream* s, uint64_t offset, void* data, size_t size, size_t* count,
             uint8_t* error);
// Reports a failure of read_at on `s` as a failing read of the stream
// does: notes `error` in the stream and calls the critical-error handler.
// True: read again. False: the read fails. An abort ends the program here.
// Only from the thread that runs the program.
bool report_read_failure(Stream* s, uint8_t error);

// ---------------------------------------------------------------- listed files, on any thread

// A file that find_first or find_next has just reported, held so that a
// worker thread can open, read and close it later whatever the search does
// meanwhile: the descriptor of its directory (one for every file held of
// that directory, the directory reached once beneath the drive's root) and
// its host name. Held and let go on the program's thread; opened, read and
// closed on any thread, never calling the critical-error handler (a
// failure comes back as a DOS error code for the program's thread to
// report with report_listed_failure).
struct ListedFile {
    int directory = -1; // the held directory, -1 none
    uint8_t drive = 0;  // 0 = A:
    char host_name[40] = {};
};
// Holds the file `record` reports. False when it is not held so (a link, a
// directory table full, or failures of opening armed in the fault seam):
// open it by its path instead.
bool hold_listed(const FindRecord* record, ListedFile* file);
// Lets the held file go (its directory goes with its last file); the
// program's thread only, and no open of it may be under way.
void release_listed(ListedFile* file);
// What open_listed found: the open file's time word, date word and size
// (known false when they cannot be read or the size does not fit 32 bits,
// as stream_info), and its stamp (stamped false when unknown).
struct ListedOpen {
    bool known;
    uint16_t time_word;
    uint16_t date_word;
    uint32_t size;
    bool stamped;
    FileStamp stamp;
};
// Opens a held file for reading, never through a link and only a plain
// file, and looks at it once: its descriptor, or -1 when it cannot be
// opened (*error: the DOS error code of a device-level failure, else 0).
int open_listed(const ListedFile& file, ListedOpen* opened, uint8_t* error);
// Reads as read_at does (the same fault seam) from descriptor `fd` of
// open_listed.
bool read_listed(int fd, uint64_t offset, void* data, size_t size, size_t* count, uint8_t* error);
// The stamp of an open listed file now; false when unknown.
bool listed_stamp(int fd, FileStamp* stamp);
void close_listed(int fd);
// Reports a failure of read_listed to the critical-error handler as a
// failing read of the file's drive does. True: read again. Only from the
// thread that runs the program.
bool report_listed_failure(const ListedFile& file, uint8_t error);

// Writes `size` bytes; returns how many were taken.
size_t write_block(Stream* s, const void* data, size_t size);
// Text mode: reads characters up to and including LF, at most size-1,
// NUL-terminated (as fgets). False when not one character could be read.
bool read_line(Stream* s, char* line, size_t size);
bool seek_start(Stream* s);
// Sets the DOS time and date of the open file (INT 21h 57h AL=1). The held
// bytes are written first, so that later flushes do not change them.
bool set_time_date(Stream* s, uint16_t time_word, uint16_t date_word);
// Flushes (synced to the medium while the verify flag is on) and closes.
// False when the bytes could not be written or the close failed; the
// stream is released either way.
bool close(Stream* s);
// Deferred output: from now on the stream's writes, time stamp and
// closing are carried out by background threads, in order, while the
// caller goes on (fault seams, the disk-full allowance and the opening
// stay with the caller). close() then returns before the file is closed;
// a failure of any of these steps marks the file and is handed to the
// report of the next poll_deferred or finish_deferred. A file that is
// opened again (by its device and inode) waits until its deferred steps
// are done. The per-write check that the disk is still in its drive is
// not made for these streams. False when the stream is no output, or when
// the host gives no background thread: the stream then writes directly.
bool defer_writes(Stream* s);
// With this on, a new file that create_write or create_new makes is made
// in the background too (the stream is deferred from the start): its name
// counts as there at once, and a failure to make the file is reported as
// a failed write. False (and off) where the host cannot notify the lookups
// of new directory entries. While no background thread can be started, the
// files are made directly, as with this off.
bool set_deferred_creation(bool on);
// Ends the watching of directories that the lookups' memory of names uses,
// closing the host's notification descriptor (a later lookup sets it up
// again). The host can take milliseconds to tear the watch down, so a
// caller with other work may run this on a thread of its own, as long as
// no other service of this layer runs meanwhile.
void release_directory_watch();
// A deferred file that failed: what happened (DiskFull, WriteError with
// the DOS error and the host's errno, Exists or Obstacle when its name was
// taken meanwhile), or OutputFailure::None for one that was never ended
// (a run cut short). Its temporary file is gone.
using DeferredReport = void (*)(void* context, const char* dos_path, OutputFailure failure,
                                uint8_t dos_error, int host_error);
// Reports the deferred files that have failed so far; true when none.
bool poll_deferred(DeferredReport report, void* context);
// Waits until every deferred step is done, stops the threads and reports
// the failures, and the files never ended; true when none.
bool finish_deferred(DeferredReport report, void* context);
// The host's error number (errno) behind the failure of this thread's last
// flush, seek_start or close, 0 when that call did not fail on the host
// (it succeeded, or a test seam failed it); for messages that give the
// host's reason.
int last_host_error();
// Closes without writing held bytes (after a full medium was handled).
// An output file is abandoned.
void discard(Stream* s);
// Flushes every open writing stream and abandons the output files not yet
// committed (other than those whose commit a background thread has been
// given). Used on the way out (abort, shutdown, a fatal signal): it never
// calls the critical-error handler and never throws; what cannot be
// written stays unwritten.
void flush_all();

// ---------------------------------------------------------------- scratch files, on any thread

// A file of no name for data that a run sets aside for a while, read and
// written by position: made in $TMPDIR (else /tmp), and gone once it is
// closed, however the process ends. -1 when none can be made.
int open_scratch();
// Writes all `size` bytes at `offset`; false when they could not all be
// written (a full disk, a size limit, a device error).
bool write_scratch(int fd, uint64_t offset, const void* data, size_t size);
// Reads exactly `size` bytes from `offset`; false when they cannot be read.
bool read_scratch(int fd, uint64_t offset, void* data, size_t size);
void close_scratch(int fd);
// Scratch files open now (a test seam: none is left after an operation).
int scratch_files_open();
// The host file system that drive `letter`'s root lies on (its device
// number); false when the drive is not mapped or its root cannot be found.
bool drive_device(char letter, uint64_t* device);
// Whether scratch file `fd` lies on the file system `device` (as
// drive_device gives it) in *shares; false when that cannot be told.
bool scratch_shares_drive(int fd, uint64_t device, bool* shares);
// The bytes that may still be written to the file system of scratch file
// `fd` (by a user without the reserve of the superuser); false when that
// cannot be told.
bool scratch_free_space(int fd, uint64_t* bytes);
// A test seam: scratch_free_space reports `bytes` (-1: the host's).
void set_scratch_free_space_override(int64_t bytes);

// ---------------------------------------------------------------- critical errors

// Called with the DOS error word (low byte: error code) and the device word
// (bit 15 set for a device that is not a disk; low byte the drive number,
// 0 = A:). Returns 1 to retry, 2 to abort.
using CriticalHandler = uint16_t (*)(uint16_t dos_error, uint16_t device_word);
void set_critical_handler(CriticalHandler handler);
CriticalHandler critical_handler();
// While the handler runs: the host's errno of the failure (0 when the host
// gave none, as for a test seam).
int critical_host_error();

// ---------------------------------------------------------------- test seams

// What one call of each service is: Open and Create, one open of a file
// for reading or writing; Read and Write, one read(2) or write(2) of stream
// bytes; Flush, one call of flush() on a writing stream (put_byte, close and
// set_time_date call it too); Close, the sync (verify flag on) and close of
// a stream; Seek, one seek_start; ReadAt, one call of read_at (counted
// safely from several threads); the others, one call of the function of
// that name (get_free_space for FreeSpace, set_time_date for SetTime).
enum class Service : uint8_t {
    Open,
    Create,
    Read,
    Write,
    Flush,
    Close,
    Seek,
    FindFirst,
    FindNext,
    FreeSpace,
    Delete,
    MakeDir,
    ChangeDir,
    SetAttributes,
    SetTime,
    ReadAt,
    Sync, // the sync of a closing file with the verify flag on
    Count
};
// Makes calls number `first` .. `first + count - 1` (1 = the next call) of
// `service` fail at the device level with `dos_error`, as if the hardware
// had failed; the failure goes to the critical-error handler like a real one.
void inject_fault(Service service, uint32_t first, uint8_t dos_error, uint32_t count = 1);
void clear_faults();
// Makes get_free_space of drive `letter` report `bytes` (rounded down to
// 512) until cleared with a negative value.
void set_free_space_override(char letter, int64_t bytes);
// Makes the medium of drive `letter` full after it has taken `after_bytes`
// more bytes: later writes of streams on that drive fail as on a full disk
// (ENOSPC), until cleared with a negative value.
void inject_disk_full(char letter, int64_t after_bytes);

// Calls `hook(context)` before each write(2) of stream bytes (not from
// inside the hook itself), so that a test can change the medium between
// two writes of one volume; nullptr removes it.
using WriteHook = void (*)(void* context);
void set_write_hook(WriteHook hook, void* context);

// Makes every resolution beneath a root walk one name at a time, as on a
// host without openat2 (true), or use openat2 where the host has it. The
// environment variable DORPAK_NO_OPENAT2=1 does the same for a whole run.
void force_component_walk(bool on);
// Makes output files under temporary names (true), as on a host without
// files of no name, or of no name where the host has them.
void force_named_outputs(bool on);
// How many listings of host directories the services have made so far
// (lookups, searches, the sweep of leftovers, free space).
uint64_t directory_listings();

// Forgets every drive, stream (closed without writing), search, fault,
// override, current drive and directory, the verify flag, the handler and
// the write hook.
void reset_platform();

} // namespace dos
