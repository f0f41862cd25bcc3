// dorpak-cli: the archive, verify and restore operations without a
// terminal, for scripts. It runs the very same operations as the
// interactive program; their dialogs are answered here instead of by a
// user. The room's files:
//   entry_cli.cpp       main and the choice of command
//   commands.cpp        list, verify, extract and create, with their help
//   arguments.cpp       the one command-line parser they share
//   patterns.cpp        which records an extract's PATTERNs choose
//   extract_target.cpp  where an extract writes (OUTDIR/<drive>/...)
//   frontend.cpp        the dialogs answered, disk errors, progress
//   output.cpp          text for the user: UTF-8, JSON, warnings, listings
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// ---------------------------------------------------------------- exit statuses

constexpr int CLI_OK = 0;
constexpr int CLI_INCOMPLETE = 1; // finished, but files were left out or passed over
constexpr int CLI_USAGE = 2;
constexpr int CLI_MISSING_VOLUME = 3;
constexpr int CLI_DAMAGED = 4;
constexpr int CLI_FAILURE = 5; // disk errors, no space, nothing to archive

// The drive letter the volumes are read from.
constexpr char ARCHIVE_DRIVE = 'A';
// The most --threads takes.
constexpr int MAX_THREADS = 1024;

// ---------------------------------------------------------------- the run

struct Run {
    std::string archive_host_dir; // list, verify, extract
    std::string out_host_dir;     // extract, create
    bool json = false;
    bool overwrite = false;
    int threads = 0;                   // --threads; 0: the processors this process may use
    std::vector<std::string> patterns; // DOS patterns, backslashes
    int records = 0;
    int warnings = 0;
    bool progress = false; // a progress bar on standard error
    uint64_t started_ms = 0;
    uint64_t last_progress_ms = 0;
    // The first extracted file whose writing in the background failed.
    bool write_failed = false;
    bool write_disk_full = false;
    uint8_t write_error = 0;
    std::string write_failed_path;
};
extern Run g_run;

// ---------------------------------------------------------------- commands

int command_list(const std::vector<std::string>& args);
int command_verify(const std::vector<std::string>& args);
int command_extract(const std::vector<std::string>& args);
int command_create(const std::vector<std::string>& args);
extern const char* const USAGE;

// ---------------------------------------------------------------- arguments

// An option a command takes: "--to" with a value named for messages
// ("a directory"), or a flag (value_name nullptr).
struct Option {
    const char* name;
    const char* value_name;
};
struct Arguments {
    bool help = false;                 // --help was given
    std::vector<std::string> operands; // the rest, in order
    // Options given, with their values ("" for a flag); a later one wins.
    std::vector<std::pair<std::string, std::string>> options;

    bool has(const char* name) const;
    // The value of an option given, or nullptr.
    const std::string* value(const char* name) const;
};
// Splits `args` by `options` (and --help). False with a message for an
// unknown option or one that lacks its value.
bool parse_arguments(const std::vector<std::string>& args, const std::vector<Option>& options,
                     Arguments* out, std::string* error);
// A byte count in decimal; false for anything else.
bool parse_size(const char* text, uint64_t* value);

// ---------------------------------------------------------------- patterns

// Whether DOS record path `path` is chosen by one of `patterns` (all of
// them with an empty list). A pattern with a backslash or a colon is
// matched against the whole path, component by component; one without,
// against the file name. Components match as the DOS file search matches
// names, with one difference: a pattern without an extension that has a
// star takes any extension ("S*" chooses SALDO.DBF), because on a command
// line that is what a user means by it.
bool record_matches(const std::vector<std::string>& patterns, const char* path);

// ---------------------------------------------------------------- extraction target

// Maps drive `letter` to OUTDIR/<letter> for an extract. With
// `known_there`, a drive mapped already is taken as it is.
bool map_output_drive(char letter, bool known_there = false);
// Makes the records of a restore go below OUTDIR (set_restore_target).
void use_extract_target();
// Ends the run when an extracted file could not be written out; `wait`
// waits for every file in the background first.
void check_extracted_writes(bool wait);

// ---------------------------------------------------------------- frontend

// Answers the operations' dialogs and disk errors for a script, and shows
// progress on a terminal.
void common_setup();
void show_progress();
void clear_progress_line();
// The words for a DOS critical-error code ("write fault", ...).
const char* disk_error_text(uint8_t dos_error);

// ---------------------------------------------------------------- output

// A code page 852 text from outside (a record path, a volume) in UTF-8,
// control bytes as \xNN.
std::string to_utf8(const char* text);
std::string json_string(const std::string& utf8);
std::string attribute_letters(uint8_t attribute);
std::string date_time_text(uint16_t date, uint16_t time);
// "dorpak-cli: WHAT: PATH" on standard error, counted as a warning.
void warn(const char* what, const char* dos_path);
// Writes out what was written so far, says `message` and ends with `status`.
[[noreturn]] void fail(int status, const std::string& message);
[[noreturn]] void usage_error(const std::string& message, const char* help);
[[noreturn]] void finish(int status);
// The record being read, for messages.
std::string current_record();
// Record hooks: a listing line (text or JSON), a count.
void list_record(bool written);
void count_record(bool written);

} // namespace cli
