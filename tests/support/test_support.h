// Shared helpers of the tests: temporary host directories mapped as DOS
// drives, a fresh program state, the in-memory console, and running the
// whole program in-process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/archive_builder.h"
#include "support/test_data.h"

namespace testing_support {

// A temporary host directory, removed with everything below it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Path of a file or directory below this one.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// While it lives, this process may write no file beyond `bytes` bytes: the
// host refuses more with EFBIG, as a full disk refuses them, and the signal
// it sends with that is ignored. Both are as before at its end.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct Saved;
    Saved* saved_;
};

// Resets the platform, the BIOS state, ProgramState and the screen's state,
// installs the test frontend (support/test_frontend.h) with none of a
// test's own answers, and a fresh in-memory console whose keys the test
// then scripts.
bios::MemoryConsole& fresh_program();

// Runs program_main in-process with `arguments` (argument 0 included) and
// returns the exit code of the ProgramTermination it ends with.
// KeyboardExhausted propagates, failing the test.
int run_program(const std::vector<std::string>& arguments);

// Files: whole contents, writing (parent directories made), and listing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
void make_dirs(const std::string& path);
// Every name in a host directory, hidden ones included.
std::set<std::string> names_in(const std::string& dir);

// What stands at a host path, as lstat and a read see it, to compare
// before and after an operation.
struct PathState {
    bool exists = false;
    std::string kind;     // "file", "link", "fifo", "dir"
    std::string contents; // a file's bytes, a link's target
    ino_t inode = 0;
    nlink_t links = 0;
    time_t mtime = 0;
    mode_t mode = 0;
    bool operator==(const PathState&) const = default;
};
PathState state_of(const std::string& path);

// The one way the tests run another program: `argv` as an argument vector
// (no shell; argv[0] is looked up on PATH), standard input from /dev/null,
// `environment` (NAME=value) laid over this process's environment, in
// `directory` (empty: the current one). The child leads a process group of
// its own, which is killed when `timeout_ms` passes first.
struct RunResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1; // when it exited
    int signal = 0;     // when a signal ended it
    std::string output; // standard output
    std::string errors; // standard error
    // The shell's way of putting it: the exit code, or 128 + the signal.
    int status() const { return signal ? 128 + signal : exit_code; }
};
constexpr int RUN_TIMEOUT_MS = 300000;
RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {},
                      const std::string& directory = "", int timeout_ms = RUN_TIMEOUT_MS);
// True when `program` is found on PATH.
bool on_path(const std::string& program);

// The characters of a screen row segment, as code page 852 bytes.
std::string screen_text(int column, int row, int count);
uint8_t screen_attr(int column, int row);
uint8_t screen_char(int column, int row);
// All 25 rows as text, one per line (for failure messages).
std::string screen_dump();

} // namespace testing_support
