// Host services that the command-line program needs beyond the DOS ones:
// terminals, host directories and files, private work directories and a
// clock for progress reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

bool stderr_is_terminal();
// Makes a host directory and its missing parents; false with errno set.
bool make_host_directories(const char* path);
bool host_directory_exists(const char* path);
// The absolute, normalised form of a host path that need not exist yet.
bool absolute_host_path(const char* path, char* out, size_t size);
// Writes everything of the file system that holds `path` to its medium.
bool sync_file_system(const char* path);
// While one lives, the file system that holds `path` is synced every
// `interval_ms` in the background, so that the sync at the end of a long
// write has little left to do. Only a help: its failures are not reported
// (the final sync_file_system is).
class BackgroundSync {
  public:
    BackgroundSync(const char* path, unsigned interval_ms);
    // Waits for a sync under way to end.
    ~BackgroundSync();
    // No more syncs are started; one under way goes on (the final sync
    // need not wait for it to end before it starts).
    void stop();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

  private:
    struct State;
    State* state_;
};
// Milliseconds of a monotonic clock.
uint64_t monotonic_ms();
// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the output
// files not yet committed (dos::remove_outputs_on_signal), naming each on
// standard error after `prefix`, then end the program as the signal does.
void remove_outputs_on_fatal_signals(const char* prefix);

// ---------------------------------------------------------------- host files
// The functions below that take `error` put the reason for a failure there.

enum class HostKind { Missing, Directory, File, Other };
// What `path` is, its symbolic links followed.
HostKind host_path_kind(const char* path);
// Whether `path` itself is a symbolic link.
bool host_is_symlink(const char* path);
// The size of the file `path`, its symbolic links followed.
bool host_file_size(const char* path, uint64_t* size);
// Whether the file `path` can be opened for reading.
bool host_file_readable(const char* path, std::string* error);
// The names in a host directory, "." and ".." left out, in byte order.
bool list_host_directory(const char* path, std::vector<std::string>* names, std::string* error);
// Makes `to` (which must not exist) a hard link to the file `from`, its
// symbolic links followed, or a copy of it where no link can be made.
bool link_or_copy_host_file(const char* from, const char* to, std::string* error);
// Whether two files hold the same bytes.
bool same_host_contents(const char* a, const char* b, bool* same, std::string* error);
bool rename_host_file(const char* from, const char* to, std::string* error);
// Removes a file; one that is not there counts as removed.
bool remove_host_file(const char* path, std::string* error);
// Writes the file `path` to its medium, renames it to `final` (replacing
// any file of that name) and writes the directory to its medium: `final`
// is then either what it was or the whole new file.
bool commit_host_file(const char* path, const char* final, std::string* error);

// ---------------------------------------------------------------- work directories

// A private directory (mode 0700) for the run's own temporary files, made
// in `parent`, or in $TMPDIR (else /tmp) when `parent` is null. It is
// removed with everything in it (three levels deep at most) by
// remove_work_directories, and also when SIGINT, SIGTERM or SIGHUP ends
// the program. At most WORK_DIRECTORY_LIMIT exist at once.
constexpr int WORK_DIRECTORY_LIMIT = 4;
bool make_work_directory(const char* parent, std::string* path, std::string* error);
// Removes every work directory made so far.
void remove_work_directories();

// ---------------------------------------------------------------- reading around bad sectors

// A host file opened for reading at any offset. A sector (512 bytes) that
// the device cannot read is given as zero bytes and named, and the reading
// goes on: what a damaged disk still holds is read around its bad places.
constexpr uint32_t HOST_SECTOR = 512;
class HostReadFile {
  public:
    HostReadFile() = default;
    ~HostReadFile();
    HostReadFile(const HostReadFile&) = delete;
    HostReadFile& operator=(const HostReadFile&) = delete;

    // False with the host's error text (a file that is not a regular one
    // is refused).
    bool open(const char* path, std::string* error);
    void close();
    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }
    // Reads up to `size` bytes from `offset` (fewer only at the end of the
    // file): *count. The offsets of unreadable sectors, filled with zero
    // bytes, are added to *unreadable. False with the host's error text on
    // any other failure.
    bool read_at(uint64_t offset, void* data, size_t size, size_t* count,
                 std::vector<uint64_t>* unreadable, std::string* error);

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

} // namespace platform
