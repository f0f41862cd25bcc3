// What the fault tests share: floppy disks made of small tmpfs file
// systems, source trees to archive and compare, code page 852 texts, and
// running a program as a subprocess with a time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace reliability {

// ---------------------------------------------------------------- floppies

// A floppy drive whose disks are tmpfs file systems of 1,474,560 bytes.
// Every disk is mounted at a directory of its own (its medium) and is "in
// the drive" while that medium is bind-mounted onto the drive's root, so
// a disk taken out and put back is the same disk with the same contents,
// as with a real floppy. Everything mounted is unmounted by the destructor.
class FloppyDrive {
  public:
    static constexpr uint64_t CAPACITY = 1474560;

    // `base`: an empty directory; the drive's root is base/A.
    explicit FloppyDrive(const std::string& base);
    ~FloppyDrive();
    FloppyDrive(const FloppyDrive&) = delete;
    FloppyDrive& operator=(const FloppyDrive&) = delete;

    // False (with the reason) when this process may not mount file
    // systems: not root, or mounting is refused.
    bool usable(std::string* why);

    const std::string& root() const { return root_; }
    // A new, empty disk, not yet in the drive; its number.
    int new_disk();
    // Puts disk `disk` into the empty drive.
    void insert(int disk);
    // Takes the disk out of the drive. A file the program still holds
    // open stays open on it (the mount is detached lazily).
    void take_out();
    // Sets or clears the write protection of the disk in the drive.
    void write_protect(bool on);
    // A disk of its own mounted straight onto the drive's root: once taken
    // out it can never be put back (nothing else holds it).
    void insert_loose_disk();
    // The host directory that holds the files of disk `disk`.
    std::string medium(int disk) const;
    // The disk in the drive: its number, 0 for none, -1 for a loose disk.
    int in_drive() const { return in_drive_; }
    // Free bytes of an empty disk as the host reports them.
    static uint64_t free_bytes(const std::string& directory);

  private:
    std::string base_;
    std::string root_;
    std::vector<std::string> media_;
    int in_drive_ = 0;
    int stacked_ = 0; // mounts on root_
};

// ---------------------------------------------------------------- source trees

struct SourceFile {
    std::string path; // below the C: directory, with '/'
    std::string contents;
    bool read_only = false;
    time_t mtime = 0;
};

using testing_support::random_bytes;
using testing_support::table_like;

// Writes the files below `c_dir` with their times and permissions.
void write_tree(const std::string& c_dir, const std::vector<SourceFile>& files);
// Empty string when every file below `c_dir` has its contents, time and
// read-only state; otherwise what differs.
std::string compare_tree(const std::string& c_dir, const std::vector<SourceFile>& files);
// Removes the files and makes them writable first.
void remove_tree(const std::string& c_dir, const std::vector<SourceFile>& files);

// A local time far enough back for DOS time words (2-second steps).
time_t sample_time(int day);

// ---------------------------------------------------------------- texts

// A message text as the screen holds it: code page 852 bytes of UTF-8.
std::string cp852(const std::string& utf8);
// True when screen row `row` holds `cp852_text` at `column`.
bool screen_shows(int column, int row, const std::string& cp852_text);
// True when the screen holds `cp852_text` anywhere.
bool screen_contains(const std::string& cp852_text);

// ---------------------------------------------------------------- subprocesses

using testing_support::on_path;
using testing_support::run_process;
using testing_support::RunResult;

// The command-line program and the interactive one of this build.
std::string cli_binary();
std::string dorpak_binary();

// Whole contents of a file; empty when it cannot be read.
std::string read_whole(const std::string& path);

} // namespace reliability
