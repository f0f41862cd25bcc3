// dorpak-cli: the archive, verify and restore operations without a
// terminal, for scripts: list, verify, extract into a host directory, and
// create. It runs the very same operations as the interactive program; the
// dialogs are answered by a message hook instead of a user.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "compress/compress.h"
#include "filelist/filelist.h"
#include "main/state.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
#include "platform/console.h"
#include "platform/cp852.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"

namespace {

// Exit statuses.
constexpr int CLI_OK = 0;
constexpr int CLI_INCOMPLETE = 1; // finished, but files were left out or passed over
constexpr int CLI_USAGE = 2;
constexpr int CLI_MISSING_VOLUME = 3;
constexpr int CLI_DAMAGED = 4;
constexpr int CLI_FAILURE = 5; // disk errors, no space, nothing to archive

constexpr char ARCHIVE_DRIVE = 'A'; // drive of the volumes when reading

const char* const USAGE =
    "usage: dorpak-cli COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  list DIR [--json]                   list the records of the archive in DIR\n"
    "  verify DIR                          check every record of the archive in DIR\n"
    "  extract DIR --to OUTDIR [--overwrite] [PATTERN...]\n"
    "                                      write the records below OUTDIR\n"
    "  create OUTDIR --list FILE [--volume-size BYTES]\n"
    "                                      archive the files FILE names into OUTDIR\n"
    "\n"
    "Run 'dorpak-cli COMMAND --help' for the details of a command.\n"
    "\n"
    "exit status: 0 success; 1 finished, but files were left out or passed over;\n"
    "2 bad arguments; 3 a volume is missing; 4 the archive is damaged;\n"
    "5 disk error, no space or nothing to archive.\n";

const char* const HELP_LIST =
    "usage: dorpak-cli list DIR [--json]\n"
    "\n"
    "Reads the archive whose volumes ARCHIWUM.A01, ARCHIWUM.A02, ... lie in the\n"
    "host directory DIR and prints one line per record: path, size, date and\n"
    "time, attributes (R read-only, H hidden, S system, A archive). Every record\n"
    "is decoded and checked on the way. --json prints a JSON array instead.\n";

const char* const HELP_VERIFY =
    "usage: dorpak-cli verify DIR\n"
    "\n"
    "Runs every check of a verify on the archive in DIR (volume 1 size check,\n"
    "header check, data, trailing check and length of every record) without\n"
    "writing anything. Exit status 0 for a sound archive; otherwise the failed\n"
    "record and check are named on standard error.\n";

const char* const HELP_EXTRACT =
    "usage: dorpak-cli extract DIR --to OUTDIR [--overwrite] [PATTERN...]\n"
    "\n"
    "Writes the records of the archive in DIR below OUTDIR, the drive letter\n"
    "becoming a folder (C:\\DANE\\A.DAT becomes OUTDIR/C/DANE/A.DAT), with their\n"
    "dates, times and attributes. With PATTERNs only the records whose DOS path\n"
    "matches one of them are written: a pattern with a backslash or a colon is\n"
    "matched against the whole path, component by component, one without\n"
    "against the file name; * and ? match as in DOS. Nothing is ever written\n"
    "outside OUTDIR. Existing files are not overwritten unless --overwrite.\n";

const char* const HELP_CREATE =
    "usage: dorpak-cli create OUTDIR --list FILE [--volume-size BYTES]\n"
    "\n"
    "Archives the files that the file list FILE names (read exactly as the\n"
    "interactive program reads dorpak.ini) into volumes ARCHIWUM.A01, ... in\n"
    "OUTDIR. Drives are mapped as for the interactive program\n"
    "(DORPAK_DRIVE_<L>=DIR); C: defaults to the directory of FILE, which is\n"
    "also the current directory for relative entries. Each volume takes at\n"
    "most BYTES bytes (at least 10240; default: one volume). Old ARCHIWUM.*\n"
    "files in OUTDIR are deleted first, as the interactive program does.\n";

[[noreturn]] void finish(int status) {
    platform::terminate_program(status);
}

// Prints a DOS path (code page 852) in UTF-8.
std::string to_utf8(const char* text) {
    std::string out;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
        char32_t c = *p < 0x80 && *p >= 0x20 ? char32_t(*p) : cp852_to_unicode(*p);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------- state of a run

struct Run {
    const char* command = "";
    std::string archive_host_dir; // list, verify, extract
    std::string out_host_dir;     // extract
    bool json = false;
    bool overwrite = false;
    std::vector<std::string> patterns;
    int records = 0;
    int warnings = 0;
    bool progress = false;
    uint64_t started_ms = 0;
    uint64_t last_progress_ms = 0;
    // The first extracted file whose writing in the background failed.
    bool write_failed = false;
    bool write_disk_full = false;
    uint8_t write_error = 0;
    std::string write_failed_path;
};
Run run;

void warn(const char* what, const char* path) {
    ++run.warnings;
    std::fprintf(stderr, "dorpak-cli: %s: %s\n", what, to_utf8(path).c_str());
}

void clear_progress_line() {
    if (run.progress) std::fputs("\r\033[K", stderr);
}

[[noreturn]] void fail(int status, const std::string& message) {
    // As the interactive program does on every end: what was written so far
    // (a file being restored, a volume) reaches its disk.
    dos::flush_all();
    dos::finish_deferred(nullptr, nullptr);
    clear_progress_line();
    std::fprintf(stderr, "dorpak-cli: %s\n", message.c_str());
    finish(status);
}

std::string current_record() {
    return g_state.record_path[0] ? to_utf8(g_state.record_path) : std::string("(none)");
}

// ---------------------------------------------------------------- dialogs answered for scripts

uint16_t answer_message(uint16_t code) {
    switch (code) {
    case MSG_VOLUME_PROMPT:
        // The volumes are read from the archive drive; an extraction may
        // have mapped that letter to its output since the last volume.
        if (!run.archive_host_dir.empty()) {
            dos::map_drive(ARCHIVE_DRIVE, run.archive_host_dir.c_str());
        }
        return 0;
    case MSG_ARCHIVE_NOT_FOUND:
        fail(CLI_MISSING_VOLUME, std::string("volume ") + g_state.volume_name + " not found in " +
                                     run.archive_host_dir);
    case MSG_ARCHIVE_DAMAGED: {
        const char* reason = g_state.damage_reason ? g_state.damage_reason : "check failed";
        if (!g_state.record_path[0]) fail(CLI_DAMAGED, std::string("damaged archive: ") + reason);
        fail(CLI_DAMAGED, "damaged archive: record " + std::to_string(run.records + 1) + " (" +
                              current_record() + "): " + reason);
    }
    case MSG_BAD_METHOD:
        fail(CLI_DAMAGED, "damaged archive: record " + std::to_string(run.records + 1) + " (" +
                              current_record() + "): unknown method " +
                              std::to_string(g_state.method));
    case MSG_RESTORE_NO_SPACE:
        fail(CLI_FAILURE, "not enough space to restore");
    case MSG_NO_SPACE:
        fail(CLI_FAILURE, "not enough space for a volume in " + run.out_host_dir);
    case MSG_PATH_NOT_FOUND:
        fail(CLI_FAILURE, "cannot create a volume in " + run.out_host_dir);
    case MSG_NO_DATA:
        if (g_state.list_stream == nullptr) fail(CLI_FAILURE, "cannot read the file list");
        fail(CLI_FAILURE, "nothing to archive: the list names no file with data");
    case MSG_SOURCE_SKIPPED:
        warn("cannot read, left out", g_state.message_path);
        return 0;
    case MSG_FILE_TOO_LARGE:
        warn("4 GiB or larger, left out", g_state.message_path);
        return 0;
    case MSG_SOURCE_CHANGED:
        warn("shrank while read, filled up with zero bytes", g_state.message_path);
        return 0;
    case MSG_RESTORE_SKIPPED:
        warn("cannot create, passed over", g_state.message_path);
        return 0;
    case MSG_CONFIRM_ABORT:
        fail(CLI_FAILURE, "interrupted");
    default:
        fail(CLI_FAILURE, "unexpected condition (message " + std::to_string(code) + ")");
    }
}

const char* dos_error_text(uint8_t code) {
    switch (code) {
    case dos::ERR_WRITE_PROTECTED:
        return "write-protected";
    case dos::ERR_NOT_READY:
        return "drive not ready";
    case dos::ERR_WRITE_FAULT:
        return "write fault";
    case dos::ERR_READ_FAULT:
        return "read fault";
    case dos::ERR_CRC:
        return "data error";
    default:
        return "device failure";
    }
}

uint16_t critical_error(uint16_t dos_error, uint16_t device_word) {
    char message[96];
    if (device_word & 0x8000)
        std::snprintf(message, sizeof message, "%s", dos_error_text(uint8_t(dos_error & 0x0F)));
    else
        std::snprintf(message, sizeof message,
                      "%s on drive %c:", dos_error_text(uint8_t(dos_error & 0x0F)),
                      'A' + (device_word & 0xFF));
    dos::flush_all();
    fail(CLI_FAILURE, message);
}

// ---------------------------------------------------------------- progress on a terminal

void show_progress() {
    if (!run.progress) return;
    uint64_t now = platform::monotonic_ms();
    if (now - run.last_progress_ms < 100) return;
    run.last_progress_ms = now;
    const ProgressMeter& m = g_state.progress_meter;
    double seconds = double(now - run.started_ms) / 1000.0;
    double mb = double(m.processed) / 1e6;
    int cells = m.total ? int(uint64_t(m.processed) * 30 / m.total) : 0;
    if (cells > 30) cells = 30;
    char bar[31];
    for (int i = 0; i < 30; ++i)
        bar[i] = i < cells ? '#' : '.';
    bar[30] = 0;
    std::fprintf(stderr, "\r[%s] %.1f / %.1f MB  %.1f MB/s\033[K", bar, mb, double(m.total) / 1e6,
                 seconds > 0 ? mb / seconds : 0.0);
}

// ---------------------------------------------------------------- patterns

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}

// DOS matching of one 8.3 component: name and extension apart, '*' filling
// the rest of its part, '?' one character.
bool match_part(const char* pattern, size_t plen, const char* name, size_t nlen) {
    size_t i = 0, j = 0;
    for (; i < plen; ++i) {
        char p = upper(pattern[i]);
        if (p == '*') return true;
        if (p == '?') {
            if (j < nlen) ++j;
            continue;
        }
        if (j >= nlen || upper(name[j]) != p) return false;
        ++j;
    }
    return j == nlen;
}

bool match_component(const std::string& pattern, const std::string& name) {
    const size_t pd = pattern.find('.'), nd = name.find('.');
    // A pattern without an extension that has a star takes any extension.
    const bool any_extension = pd == std::string::npos && pattern.find('*') != std::string::npos;
    const std::string pb = pattern.substr(0, pd);
    const std::string pe = pd != std::string::npos ? pattern.substr(pd + 1)
                           : any_extension         ? std::string(1, '*')
                                                   : std::string();
    const std::string nb = name.substr(0, nd);
    const std::string ne = nd == std::string::npos ? std::string() : name.substr(nd + 1);
    return match_part(pb.data(), pb.size(), nb.data(), nb.size()) &&
           match_part(pe.data(), pe.size(), ne.data(), ne.size());
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool record_matches(const char* record_path) {
    if (run.patterns.empty()) return true;
    std::string path(record_path);
    for (const std::string& pattern : run.patterns) {
        if (pattern.find('\\') == std::string::npos && pattern.find(':') == std::string::npos) {
            size_t cut = path.find_last_of("\\:");
            if (match_component(pattern, cut == std::string::npos ? path : path.substr(cut + 1)))
                return true;
            continue;
        }
        std::vector<std::string> pp = split_path(pattern), rp = split_path(path);
        if (pp.size() != rp.size()) continue;
        bool all = true;
        for (size_t i = 0; i < pp.size() && all; ++i) {
            bool last = i + 1 == pp.size();
            if (last || pp[i].find_first_of("*?") != std::string::npos)
                all = match_component(pp[i], rp[i]);
            else
                all = pp[i].size() == rp[i].size() &&
                      std::equal(pp[i].begin(), pp[i].end(), rp[i].begin(),
                                 [](char a, char b) { return upper(a) == upper(b); });
        }
        if (all) return true;
    }
    return false;
}

// ---------------------------------------------------------------- extraction target

// The drive letter that a record path names, or the current drive.
char record_drive(const char* path) {
    if (path[0] && path[1] == ':') return upper(path[0]);
    return char('A' + dos::get_current_drive());
}

// Maps drive `letter` to OUTDIR/<letter>, so that the platform's path
// resolution keeps everything of that drive below it.
// With `known_there`, a drive mapped already is taken as it is (the
// records of one drive follow each other; a folder gone since makes the
// creation fail, and it is made again then).
bool map_output_drive(char letter, bool known_there = false) {
    if (letter < 'A' || letter > 'Z') return false;
    std::string dir = run.out_host_dir + "/" + letter;
    const char* root = dos::drive_root(letter);
    if (root && dir == root && (known_there || platform::host_directory_exists(dir.c_str())))
        return true;
    if (!platform::make_host_directories(dir.c_str())) return false;
    return dos::map_drive(letter, dir.c_str());
}

// Makes every missing directory level of a record path.
void make_record_directories(const char* path) {
    std::string p(path);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '\\' || i == 0 || (i == 2 && p[1] == ':')) continue;
        dos::make_directory(p.substr(0, i).c_str());
    }
}

dos::Stream* extract_open() {
    const char* path = g_state.record_path;
    if (!record_matches(path)) return nullptr;
    if (!map_output_drive(record_drive(path), true)) {
        warn("cannot create, passed over", path);
        return nullptr;
    }
    if (run.overwrite) {
        uint8_t attribute = 0;
        if (dos::get_attributes(path, &attribute) && (attribute & dos::ATTR_READ_ONLY))
            dos::set_attributes(path, uint8_t(attribute & ~dos::ATTR_READ_ONLY));
    }
    // Without --overwrite a file already there is left alone; the check
    // and the creation are one lookup of the name. Every missing directory
    // level is made, when the file cannot be created without (mostly the
    // directory is there from the records before it).
    bool existed = false;
    auto create = [&]() {
        return run.overwrite ? dos::create_write(path) : dos::create_new(path, &existed);
    };
    dos::Stream* out = create();
    if (!out && !existed) {
        if (!map_output_drive(record_drive(path))) {
            warn("cannot create, passed over", path);
            return nullptr;
        }
        make_record_directories(path);
        out = create();
    }
    if (existed) {
        warn("exists, not overwritten (use --overwrite)", path);
        return nullptr;
    }
    if (!out) {
        warn("cannot create, passed over", path);
        return nullptr;
    }
    // Its writing and closing go on in the background while the next
    // records are read.
    dos::defer_writes(out);
    return out;
}

void extract_finish() {
    // A file just created (or created over, its read-only mark taken off
    // first) has the archive attribute only: nothing to change then.
    if (g_state.attribute == dos::ATTR_ARCHIVE) return;
    map_output_drive(record_drive(g_state.record_path), true);
    dos::set_attributes(g_state.record_path, g_state.attribute);
}

const RestoreTarget EXTRACT_TARGET = {extract_open, extract_finish};

// ---------------------------------------------------------------- listing

std::string attribute_letters(uint8_t a) {
    std::string s;
    s += a & dos::ATTR_READ_ONLY ? 'R' : '-';
    s += a & dos::ATTR_HIDDEN ? 'H' : '-';
    s += a & dos::ATTR_SYSTEM ? 'S' : '-';
    s += a & dos::ATTR_ARCHIVE ? 'A' : '-';
    return s;
}

std::string date_time_text(uint16_t date, uint16_t time) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                  (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2u);
    return buf;
}

void list_record(bool) {
    show_progress();
    ++run.records;
    std::string path = to_utf8(g_state.record_path);
    std::string when = date_time_text(g_state.date, g_state.time);
    if (run.json) {
        clear_progress_line();
        std::printf("%s\n  {\"path\": %s, \"size\": %u, \"datetime\": \"%sT%s\", "
                    "\"attributes\": \"%s\", \"attribute_byte\": %u}",
                    run.records == 1 ? "" : ",", json_string(path).c_str(), unsigned(g_state.size),
                    when.substr(0, 10).c_str(), when.substr(11).c_str(),
                    attribute_letters(g_state.attribute).c_str(), unsigned(g_state.attribute));
    } else {
        clear_progress_line();
        std::printf("%-40s %10u  %s  %s\n", path.c_str(), unsigned(g_state.size), when.c_str(),
                    attribute_letters(g_state.attribute).c_str());
    }
}

void note_write_failure(void*, const char* dos_path, bool disk_full, uint8_t dos_error) {
    if (run.write_failed) return;
    run.write_failed = true;
    run.write_disk_full = disk_full;
    run.write_error = dos_error;
    run.write_failed_path = dos_path;
}

// Ends the run when an extracted file could not be written out.
void check_extracted_writes(bool wait) {
    if (wait)
        dos::finish_deferred(note_write_failure, nullptr);
    else
        dos::poll_deferred(note_write_failure, nullptr);
    if (!run.write_failed) return;
    std::string path = to_utf8(run.write_failed_path.c_str());
    if (run.write_disk_full) fail(CLI_FAILURE, "not enough space to restore " + path);
    fail(CLI_FAILURE, std::string(dos_error_text(run.write_error)) + " writing " + path);
}

void count_record(bool) {
    show_progress();
    ++run.records;
}

void extract_record(bool) {
    count_record(true);
    check_extracted_writes(false);
}

// ---------------------------------------------------------------- set-up

bool parse_size(const char* text, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || !end || *end || text[0] == '-' || text[0] == 0) return false;
    *value = v;
    return true;
}

[[noreturn]] void usage_error(const std::string& message, const char* help) {
    std::fprintf(stderr, "dorpak-cli: %s\n\n%s", message.c_str(), help);
    finish(CLI_USAGE);
}

void common_setup() {
    dos::set_verify_flag(true);
    dos::set_critical_handler(critical_error);
    set_message_hook(answer_message);
    run.progress = platform::stderr_is_terminal();
    g_state.progress_hook = show_progress;
    run.started_ms = platform::monotonic_ms();
}

// Maps the archive directory for reading and starts a verify or restore.
void read_archive(char operation, const char* help) {
    if (!platform::host_directory_exists(run.archive_host_dir.c_str()))
        usage_error("not a directory: " + run.archive_host_dir, help);
    char absolute[4096];
    if (!platform::absolute_host_path(run.archive_host_dir.c_str(), absolute, sizeof absolute))
        usage_error("bad path: " + run.archive_host_dir, help);
    run.archive_host_dir = absolute;
    dos::map_drive(ARCHIVE_DRIVE, absolute);
    g_state.operation_code = operation;
    g_state.target_drive = '-';
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", ARCHIVE_DRIVE);
    // The records are decoded on worker threads, one per hardware thread
    // (at most 8), and written in archive order on this one.
    restore_all_parallel(default_restore_workers());
    clear_progress_line();
}

int command_list(const std::vector<std::string>& args) {
    std::string dir;
    for (const std::string& a : args) {
        if (a == "--help") {
            std::fputs(HELP_LIST, stdout);
            return CLI_OK;
        }
        if (a == "--json")
            run.json = true;
        else if (!a.empty() && a[0] == '-')
            usage_error("unknown option " + a, HELP_LIST);
        else if (dir.empty())
            dir = a;
        else
            usage_error("more than one directory given", HELP_LIST);
    }
    if (dir.empty()) usage_error("no archive directory given", HELP_LIST);
    run.archive_host_dir = dir;
    common_setup();
    set_record_hook(list_record);
    if (run.json) std::printf("[");
    read_archive('W', HELP_LIST);
    if (run.json) std::printf("%s]\n", run.records ? "\n" : "");
    return CLI_OK;
}

int command_verify(const std::vector<std::string>& args) {
    std::string dir;
    for (const std::string& a : args) {
        if (a == "--help") {
            std::fputs(HELP_VERIFY, stdout);
            return CLI_OK;
        }
        if (!a.empty() && a[0] == '-')
            usage_error("unknown option " + a, HELP_VERIFY);
        else if (dir.empty())
            dir = a;
        else
            usage_error("more than one directory given", HELP_VERIFY);
    }
    if (dir.empty()) usage_error("no archive directory given", HELP_VERIFY);
    run.archive_host_dir = dir;
    common_setup();
    set_record_hook(count_record);
    read_archive('W', HELP_VERIFY);
    std::fprintf(stderr, "dorpak-cli: archive sound: %d records, %d volumes, %u bytes\n",
                 run.records, int(g_state.volume_number),
                 unsigned(g_state.progress_meter.processed));
    return CLI_OK;
}

int command_extract(const std::vector<std::string>& args) {
    std::string dir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            std::fputs(HELP_EXTRACT, stdout);
            return CLI_OK;
        }
        if (a == "--to") {
            if (i + 1 >= args.size()) usage_error("--to needs a directory", HELP_EXTRACT);
            run.out_host_dir = args[++i];
        } else if (a == "--overwrite") {
            run.overwrite = true;
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option " + a, HELP_EXTRACT);
        } else if (dir.empty()) {
            dir = a;
        } else {
            std::string pattern;
            for (char c : a)
                pattern += c == '/' ? '\\' : c;
            run.patterns.push_back(pattern);
        }
    }
    if (dir.empty()) usage_error("no archive directory given", HELP_EXTRACT);
    if (run.out_host_dir.empty()) usage_error("no output directory given (--to)", HELP_EXTRACT);
    char absolute[4096];
    if (!platform::absolute_host_path(run.out_host_dir.c_str(), absolute, sizeof absolute) ||
        !platform::make_host_directories(absolute))
        usage_error("cannot make the output directory " + run.out_host_dir, HELP_EXTRACT);
    run.out_host_dir = absolute;
    run.archive_host_dir = dir;
    common_setup();
    // Relative record paths go below the current drive C:.
    map_output_drive('C');
    dos::select_drive(2);
    set_restore_target(&EXTRACT_TARGET);
    set_record_hook(extract_record);
    // The extracted files are synced all at once at the end, instead of
    // one by one as they are closed.
    dos::set_verify_flag(false);
    bool synced;
    {
        platform::BackgroundSync early(run.out_host_dir.c_str(), 100);
        // New files are made in the background as well.
        dos::set_deferred_creation(true);
        read_archive('D', HELP_EXTRACT);
        check_extracted_writes(true);
        dos::set_deferred_creation(false);
        // The final sync starts at once, beside a background one that may
        // still be under way; only its result counts. The directory watch
        // is torn down meanwhile, which the host takes its time over.
        std::thread release;
        try {
            release = std::thread(dos::release_directory_watch);
        } catch (const std::system_error&) {
            // No thread: the watch goes when the program ends.
        }
        early.stop();
        synced = platform::sync_file_system(run.out_host_dir.c_str());
        if (release.joinable()) release.join();
    }
    if (!synced) fail(CLI_FAILURE, "cannot write the extracted files to their disk");
    std::fprintf(stderr, "dorpak-cli: %d records read\n", run.records);
    return run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

int command_create(const std::vector<std::string>& args) {
    std::string out, list;
    uint64_t volume_size = dos::MAX_REPORTED_FREE;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            std::fputs(HELP_CREATE, stdout);
            return CLI_OK;
        }
        if (a == "--list") {
            if (i + 1 >= args.size()) usage_error("--list needs a file", HELP_CREATE);
            list = args[++i];
        } else if (a == "--volume-size") {
            if (i + 1 >= args.size() || !parse_size(args[i + 1].c_str(), &volume_size))
                usage_error("--volume-size needs a number of bytes", HELP_CREATE);
            ++i;
            if (volume_size < uint64_t(MIN_VOLUME_FREE))
                usage_error("--volume-size must be at least 10240", HELP_CREATE);
            if (volume_size > dos::MAX_REPORTED_FREE) volume_size = dos::MAX_REPORTED_FREE;
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option " + a, HELP_CREATE);
        } else if (out.empty()) {
            out = a;
        } else {
            usage_error("more than one output directory given", HELP_CREATE);
        }
    }
    if (out.empty()) usage_error("no output directory given", HELP_CREATE);
    if (list.empty()) usage_error("no file list given (--list)", HELP_CREATE);

    char list_abs[4096], out_abs[4096];
    if (!platform::absolute_host_path(list.c_str(), list_abs, sizeof list_abs))
        usage_error("bad path: " + list, HELP_CREATE);
    if (!platform::absolute_host_path(out.c_str(), out_abs, sizeof out_abs) ||
        !platform::make_host_directories(out_abs))
        usage_error("cannot make the output directory " + out, HELP_CREATE);
    run.out_host_dir = out_abs;
    std::string list_dir(list_abs);
    std::string list_name = list_dir.substr(list_dir.rfind('/') + 1);
    list_dir.resize(list_dir.rfind('/'));
    if (list_dir.empty()) list_dir = "/";

    // From here on a disk that fails is reported as such, not taken for a
    // file list that is missing.
    common_setup();
    char error[256] = {};
    if (!dos::map_drives_from_environment(list_dir.c_str(), error, sizeof error))
        usage_error(error, HELP_CREATE);
    char dos_dir[128];
    if (!dos::host_to_dos_path(list_dir.c_str(), dos_dir, sizeof dos_dir))
        usage_error("the list file lies on no mapped drive: " + list, HELP_CREATE);
    dos::select_drive(uint8_t(upper(dos_dir[0]) - 'A'));
    dos::change_directory(dos_dir);
    dos::FindRecord list_entry;
    if (!dos::find_first(list_name.c_str(), dos::ATTR_READ_ONLY, &list_entry))
        usage_error("the file list must exist and have a DOS 8.3 name: " + list, HELP_CREATE);
    set_list_file_name(list_name.c_str());

    // The volumes go to the DOS path of OUTDIR, or to a drive letter of
    // their own when OUTDIR lies on no mapped drive.
    // At most 45 characters, so that the backslash still fits archive_dir.
    char out_dos[46];
    char out_letter = 0;
    if (dos::host_to_dos_path(out_abs, out_dos, sizeof out_dos)) {
        out_letter = out_dos[0];
        size_t n = std::strlen(out_dos);
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%s%s", out_dos,
                      n && out_dos[n - 1] == '\\' ? "" : "\\");
    } else {
        for (char l = 'Z'; l >= 'D' && !out_letter; --l)
            if (!dos::drive_mapped(l)) out_letter = l;
        if (!out_letter) fail(CLI_FAILURE, "no free drive letter for the output directory");
        dos::map_drive(out_letter, out_abs);
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", out_letter);
    }
    dos::set_free_space_override(out_letter, int64_t(volume_size));

    g_state.operation_code = 'A';
    g_state.target_drive = '-';
    archive_all_parallel(default_archive_workers());
    clear_progress_line();
    std::fprintf(stderr, "dorpak-cli: %d volumes written to %s\n", int(g_state.volume_number),
                 run.out_host_dir.c_str());
    return run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

int cli_main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return CLI_USAGE;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "help") {
        std::fputs(USAGE, stdout);
        return CLI_OK;
    }
    if (command == "--version") {
        std::printf("dorpak-cli %s\n", DORPAK_VERSION);
        return CLI_OK;
    }
    reset_program_state();
    bios::reset_bios();
    run.command = argv[1];
    if (command == "list") return command_list(args);
    if (command == "verify") return command_verify(args);
    if (command == "extract") return command_extract(args);
    if (command == "create") return command_create(args);
    std::fprintf(stderr, "dorpak-cli: unknown command '%s'\n\n%s", command.c_str(), USAGE);
    return CLI_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    int status;
    try {
        status = cli_main(argc, argv);
    } catch (const platform::ProgramTermination& end) {
        status = end.exit_code;
    }
    std::fflush(stdout);
    return status;
}
