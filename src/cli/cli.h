// dorpak-cli: the archive, verify and restore operations without a
// terminal, for scripts. It runs the very same operations as the
// interactive program; their dialogs are answered here instead of by a
// user. The room's files:
//   entry_cli.cpp       main and the choice of command
//   commands.cpp        list, verify, extract and create, with their help
//   arguments.cpp       the one command-line parser they share
//   patterns.cpp        which records an extract's PATTERNs choose
//   extract_target.cpp  where an extract writes (OUTDIR/<drive>/...)
//   sources.cpp         the volumes of a reading command's SOURCEs
//   floppy_images.cpp   FAT floppy images through mtools: read, write
//   frontend.cpp        the dialogs answered, disk errors, progress
//   output.cpp          text for the user: UTF-8, JSON, warnings, listings
//   sources.cpp         the volume files that the SOURCEs of a command hold
//   salvage.cpp         salvage: every intact record of a damaged archive
//   salvage_report.cpp  salvage's report, as text or JSON
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"

namespace cli {

class CliFrontend;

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

// One volume file found among the SOURCEs of a command.
struct VolumeFile {
    std::string host_path; // a readable host file holding exactly the volume's bytes
                           // (for a volume inside an image: a copy in a private
                           // temporary directory, removed when the run ends)
    int name_number;       // the two digits of its name ARCHIWUM.Ann (1..99, 0 for A00)
    std::string origin;    // for messages: the SOURCE it came from (and the image's name)
};

struct Run {
    std::string sources_text;  // the SOURCEs, for messages
    std::string volume_origin; // where the volume being read came from
    std::string out_host_dir;  // extract, create
    int floppy_kib = 0;        // create --floppy-images: the size of the images
    bool json = false;
    bool overwrite = false;
    int threads = 0;                   // --threads; 0: the processors this process may use
    std::vector<std::string> patterns; // DOS patterns, backslashes
    int records = 0;
    int warnings = 0;
    bool progress = false; // a progress bar on standard error
    // Where the records of a restore go: below OUTDIR (extract), else the
    // operations' own target (only a verify's null device is ever asked for).
    bool extract_target = false;
    // The command's report of each record (the frontend's record_done).
    void (*on_record)(bool written) = nullptr;
    // The frontend common_setup installs; nullptr: dorpak-cli's own (a
    // test puts one in its place that changes single answers).
    CliFrontend* frontend = nullptr;
    uint64_t started_ms = 0;
    uint64_t last_progress_ms = 0;
    // What an extract or a create did, for the line it ends with.
    int files_written = 0;
    int left_out = 0;               // create: not archived; extract: chosen by no PATTERN
    int passed_over = 0;            // extract: chosen, but not written
    int changed = 0;                // create: files that changed while they were read
    std::vector<bool> pattern_used; // extract: which PATTERNs chose a record
    // The first extracted file whose writing in the background failed.
    bool write_failed = false;
    bool write_disk_full = false;
    uint8_t write_error = 0;
    std::string write_failed_path;
    std::string last_warning; // what the last warning said
};
extern Run g_run;

// The processors to work on: --threads, else those this process may use.
int threads_to_use();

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

    // How many operands came before each option, in the order of `options`.
    std::vector<size_t> operands_before;

    bool has(const char* name) const;
    // The value of an option given, or nullptr.
    const std::string* value(const char* name) const;
    // How many operands came before the option `name` (its last use), or
    // all of them when it was not given.
    size_t operands_before_option(const char* name) const;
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
// Whether one pattern chooses DOS record path `path`, by the same rules.
bool pattern_matches(const std::string& pattern, const char* path);

// ---------------------------------------------------------------- sources

// The number of a volume file's name ARCHIWUM.Ann (either case): nn, 0 to
// 99; -1 for any other name.
int volume_name_number(const std::string& name);

// Collects the volumes of `sources`: a directory (its ARCHIWUM.Ann files, and the
// floppy images it holds), a volume file, or a floppy image (its ARCHIWUM.Ann
// files). Ordered by name number, then by the order in which they were found
// (command-line order, then name order within a directory). False with a message
// naming the SOURCE when one is missing, unreadable, or (for an image) cannot be
// read by mtools or holds no volume.
bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error);
// As above, with the exit status that a failure calls for: CLI_USAGE for a
// SOURCE that is not there, CLI_MISSING_VOLUME for an image without
// volumes, CLI_FAILURE for one that cannot be read.
bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error, int* status);
// The file of archive volume `number` (1, 2, ...) among collected
// `volumes`: volumes 1, 101, 201 ... are all named ARCHIWUM.A01, and are
// taken in the order found. nullptr when there is none.
const VolumeFile* find_volume(const std::vector<VolumeFile>& volumes, int number);
// Gathers the volumes of a reading command's SOURCEs, or ends the run
// with the status the failure calls for; the images are then copied out
// in the background as the reading comes near their volumes.
void use_sources(const std::vector<std::string>& sources, const char* help);
// At the prompt for volume g_state.volume_number of a reading command:
// maps the archive drive to the directory of that volume's file (copied
// out of its image first, if it lies in one). Ends the run
// (CLI_MISSING_VOLUME) when no SOURCE holds it.
void map_wanted_volume();
// Stops the copying of images in the background; at the end of a run.
void finish_sources();

// ---------------------------------------------------------------- floppy images

// Whether a name in a directory is that of a floppy image (.IMG, .IMA,
// .VFD, .FLP or .DSK, in either case).
bool floppy_image_name(const std::string& name);
// A volume file in the root directory of a floppy image.
struct ImageVolume {
    int name_number; // of its name ARCHIWUM.Ann
    uint64_t size;   // as the image's directory gives it
};
// The volumes in the root of floppy image `image`, through mdir. False
// with a message and exit status when mtools cannot read the image
// (CLI_FAILURE) or it holds no volume (CLI_MISSING_VOLUME).
bool list_image_volumes(const std::string& image, std::vector<ImageVolume>* volumes,
                        std::string* error, int* status);
// Copies `volumes` of `image` into the new directory `into` with one
// mcopy, each under its name in capitals. False with a message when
// mtools cannot, or a copy is not as long as the image's directory says.
bool copy_image_volumes(const std::string& image, const std::vector<ImageVolume>& volumes,
                        const std::string& into, std::string* error);
// The image sizes that create writes (KB, as mformat -f takes them).
bool floppy_size_supported(uint64_t kib);
// create --floppy-images: formats a blank image of g_run.floppy_kib in a
// work directory of OUTDIR and returns its free space, the size of every
// volume but the final one. Ends the run when mtools cannot.
uint32_t floppy_volume_size();
// Writes the volumes to staging drive `letter` (archive_dir becomes its
// root); OUTDIR's old DISK*.IMG files are deleted through `out_dos_dir`,
// its DOS path with a final backslash.
void use_floppy_images(char letter, const char* out_dos_dir);
// At the volume prompt of create --floppy-images: the volumes closed so
// far each go into an image of their own, DISK01.IMG, DISK02.IMG, ...;
// before the first, the old images are deleted. Ends the run before a
// volume past the 100th.
void next_floppy_image();
// After the final volume: puts it into its image. How many were written.
int finish_floppy_images();

// ---------------------------------------------------------------- extraction target

// Maps drive `letter` to the folder OUTDIR/<letter> for an extract, made
// and held without following links. With `known_there`, a drive mapped
// already is taken as it is. False for a letter that is none; a folder
// that is a link, or cannot be written to, ends the run (status 5).
bool map_output_drive(char letter, bool known_there = false);
// Makes the records of a restore go below OUTDIR.
void use_extract_target();
// Ends the run when an extracted file could not be written out; `wait`
// waits for every file in the background first. Every file that could not
// be completed is named.
void check_extracted_writes(bool wait);
// The file of the record in g_state below OUTDIR, made as an extract makes
// it (nullptr, with a warning, when it is passed over: it exists without
// --overwrite, or cannot be made). It takes its name with commit_output,
// or is dropped with abandon_output.
dos::Stream* open_extracted_file();
// Where what could be decoded of a damaged record goes: a file made as the
// record's own would be (nullptr, with a warning, when passed over), which
// keep_partial_file then keeps under the record's name with ".partial"
// added, a name DOS cannot see. False (with a warning) when it could not
// be kept: one is there without --overwrite, or it could not be renamed.
dos::Stream* open_partial_file();
bool keep_partial_file(dos::Stream* out);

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

// Waits for the files in the background and names those that could not
// be completed (on the way out of a run that fails).
void report_unfinished_writes();

// ---------------------------------------------------------------- frontend

// dorpak-cli's frontend: it answers the operations' dialogs and disk errors
// for a script (a disk error, a missing volume, damage, a full disk end the
// run with their report and exit status), shows progress on a terminal and
// hands each record to g_run.on_record. Nothing of the progress screen is
// shown.
class CliFrontend : public Frontend {
  public:
    uint16_t message(uint16_t code) override;
    void progress(const ProgressMeter& meter) override;
    void progress_finished() override {}
    void show_file_name(const char*) override {}
    void show_volume_number() override {}
    void show_volume_path() override {}
    void source_opened(const char*) override {}
    dos::Stream* open_restore_output() override;
    void record_done(bool written) override;
    int run_command(const char* command_line) override;
    uint16_t critical_error(uint16_t dos_error, uint16_t device_word) override;
    [[noreturn]] void quit() override;
};
// Installs the frontend (g_run.frontend, or dorpak-cli's own) and the
// handling of a run's end by a fatal signal.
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
// The host path of the volume being read or written, for messages.
std::string volume_host_path();
// After a create found nothing to archive: names each entry of the list
// that matches no file, with the host directory of the drive it uses.
void name_unmatched_entries();

} // namespace cli
