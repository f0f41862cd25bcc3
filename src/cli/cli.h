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
//   sources.cpp         the volume files that the SOURCEs of a command hold
//   salvage.cpp         salvage: every intact record of a damaged archive
//   salvage_report.cpp  salvage's report, as text or JSON
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dos {
struct Stream;
}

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

// ---------------------------------------------------------------- the run

struct Run {
    std::string archive_host_dir; // list, verify, extract
    std::string out_host_dir;     // extract, create
    bool json = false;
    bool overwrite = false;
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
    std::string last_warning; // what the last warning said
};
extern Run g_run;

// ---------------------------------------------------------------- commands

int command_list(const std::vector<std::string>& args);
int command_verify(const std::vector<std::string>& args);
int command_extract(const std::vector<std::string>& args);
int command_create(const std::vector<std::string>& args);
int command_salvage(const std::vector<std::string>& args);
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
// The file of the record in g_state below OUTDIR, made as an extract makes
// it (nullptr, with a warning, when it is passed over: it exists without
// --overwrite, or cannot be made); and its finishing after it was closed
// (its attributes).
dos::Stream* open_extracted_file();
void finish_extracted_file();
// Where what could be decoded of a damaged record goes: the file the record
// names with ".partial" added (nullptr, with a warning, when passed over).
dos::Stream* open_partial_file();

// ---------------------------------------------------------------- sources

// One volume file found among the SOURCEs of a command.
struct VolumeFile {
    std::string host_path; // a readable host file holding exactly the volume's bytes
                           // (for a volume inside an image: a copy in a private
                           // temporary directory, removed when the run ends)
    int name_number;       // the two digits of its name ARCHIWUM.Ann (1..99, 0 for A00)
    std::string origin;    // for messages: the SOURCE it came from (and the image's name)
};
// Collects the volumes of `sources`: a directory (its ARCHIWUM.Ann files, and the
// floppy images it holds), a volume file, or a floppy image (its ARCHIWUM.Ann
// files). Ordered by name number, then by the order in which they were found
// (command-line order, then name order within a directory). False with a message
// naming the SOURCE when one is missing, unreadable, or (for an image) cannot be
// read by mtools or holds no volume.
bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error);

// ---------------------------------------------------------------- salvage report

enum class SalvageState : uint8_t { Recovered, Partial, Lost };
// A record whose head was found.
struct SalvagedRecord {
    std::string path; // its DOS path, code page 852
    SalvageState state;
    uint32_t size;           // as its head gives it
    uint64_t bytes;          // decoded bytes kept (all of them when recovered)
    int volume;              // where its head begins: the volume's number and
    uint64_t offset;         // the offset in its file
    std::string file;        // the host file written, below OUTDIR ("" none)
    std::string reason;      // why it is not whole
    std::string not_written; // why a whole record was not written ("" it was)
};
// A stretch of a volume that held nothing recognisable.
struct SkippedStretch {
    int volume;
    uint64_t offset;
    uint64_t length;
    std::string note; // what it probably is ("" nothing known)
};
// Something about a volume: missing, a duplicate, not used, unreadable
// sectors. `loss`: it counts as something lost or skipped.
struct VolumeNote {
    int volume;
    std::string origin; // the file it names ("" none)
    std::string text;
    bool loss;
};
// The report goes to standard output as it is made, one line each, or
// with --json as one document at the end. report_start begins a new one.
void report_start();
void report_record(const SalvagedRecord& record);
void report_stretch(const SkippedStretch& stretch);
void report_volume(const VolumeNote& note);
// The last line with the counts (or the JSON document); `total_size` is
// what volume 1 names (-1 unknown). The exit status: 0 when every record
// came back whole and nothing was skipped, else 1.
int report_end(int64_t total_size);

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
