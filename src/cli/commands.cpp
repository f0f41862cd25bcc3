// The commands: list, verify, extract and create, each with its help.
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "archive/format.h"
#include "cli/cli.h"
#include "filelist/filelist.h"
#include "main/state.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
#include "platform/cp852.h"
#include "platform/cpus.h"
#include "platform/dos.h"

namespace cli {

Run g_run;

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
    "Every command takes --threads N: work on N processors (1: all on one\n"
    "thread); by default on those this process may use.\n"
    "\n"
    "Run 'dorpak-cli COMMAND --help' for the details of a command.\n"
    "\n"
    "exit status: 0 success; 1 finished, but files were left out or passed over;\n"
    "2 bad arguments; 3 a volume is missing; 4 the archive is damaged;\n"
    "5 disk error, no space or nothing to archive.\n";

namespace {

#define THREADS_HELP                                                                               \
    "\n--threads N works on N processors (1: everything on one thread, as the\n"                   \
    "interactive program does); by default on the processors this process may\n"                   \
    "use (its affinity mask and its control group's CPU quota). The result is\n"                   \
    "the same however many.\n"

const Option THREADS_OPTION = {"--threads", "a number of processors"};

const char* const HELP_LIST =
    "usage: dorpak-cli list DIR [--json] [--threads N]\n"
    "\n"
    "Reads the archive whose volumes ARCHIWUM.A01, ARCHIWUM.A02, ... lie in the\n"
    "host directory DIR and prints one line per record: path, size, date and\n"
    "time, attributes (R read-only, H hidden, S system, A archive). Every record\n"
    "is decoded and checked on the way. --json prints a JSON array instead.\n" THREADS_HELP;

const char* const HELP_VERIFY =
    "usage: dorpak-cli verify DIR [--threads N]\n"
    "\n"
    "Runs every check of a verify on the archive in DIR (volume 1 size check,\n"
    "header check, data, trailing check and length of every record) without\n"
    "writing anything. Exit status 0 for a sound archive; otherwise the failed\n"
    "record and check are named on standard error.\n" THREADS_HELP;

const char* const HELP_EXTRACT =
    "usage: dorpak-cli extract DIR --to OUTDIR [--overwrite] [--threads N] [PATTERN...]\n"
    "\n"
    "Writes the records of the archive in DIR below OUTDIR, the drive letter\n"
    "becoming a folder (C:\\DANE\\A.DAT becomes OUTDIR/C/DANE/A.DAT), with their\n"
    "dates, times and attributes. With PATTERNs only the records whose DOS path\n"
    "matches one of them are written: a pattern with a backslash or a colon is\n"
    "matched against the whole path, component by component, one without\n"
    "against the file name; * and ? match as in DOS. Nothing is ever written\n"
    "outside OUTDIR. Existing files are not overwritten unless --overwrite.\n" THREADS_HELP;

const char* const HELP_CREATE =
    "usage: dorpak-cli create OUTDIR --list FILE [--volume-size BYTES] [--threads N]\n"
    "\n"
    "Archives the files that the file list FILE names (read exactly as the\n"
    "interactive program reads dorpak.ini) into volumes ARCHIWUM.A01, ... in\n"
    "OUTDIR. Drives are mapped as for the interactive program\n"
    "(DORPAK_DRIVE_<L>=DIR); C: defaults to the directory of FILE, which is\n"
    "also the current directory for relative entries. Each volume takes at\n"
    "most BYTES bytes (at least 10240; default: one volume). Old ARCHIWUM.*\n"
    "files in OUTDIR are deleted first, as the interactive program does.\n" THREADS_HELP;

// Parses a command's arguments (and --threads, which every command takes);
// --help prints `help` (true: done).
bool parse_or_help(const std::vector<std::string>& args, std::vector<Option> options,
                   const char* help, Arguments* parsed) {
    options.push_back(THREADS_OPTION);
    std::string error;
    if (!parse_arguments(args, options, parsed, &error)) usage_error(error, help);
    if (parsed->help) {
        std::fputs(help, stdout);
        return true;
    }
    g_run.threads = 0;
    if (const std::string* n = parsed->value("--threads")) {
        uint64_t threads = 0;
        if (!parse_size(n->c_str(), &threads) || threads < 1 || threads > MAX_THREADS)
            usage_error("--threads needs a number from 1 to " + std::to_string(MAX_THREADS), help);
        g_run.threads = int(threads);
    }
    return false;
}

// The processors to work on: --threads, else those this process may use.
int threads_to_use() {
    return g_run.threads > 0 ? g_run.threads : platform::usable_cpus();
}

// The one archive directory a reading command takes.
std::string archive_directory(const Arguments& a, const char* help) {
    if (a.operands.empty()) usage_error("no archive directory given", help);
    if (a.operands.size() > 1) usage_error("more than one directory given", help);
    return a.operands[0];
}

// Maps the archive directory for reading and starts a verify or restore.
void read_archive(char operation, const char* help) {
    if (!platform::host_directory_exists(g_run.archive_host_dir.c_str()))
        usage_error("not a directory: " + g_run.archive_host_dir, help);
    char absolute[4096];
    if (!platform::absolute_host_path(g_run.archive_host_dir.c_str(), absolute, sizeof absolute))
        usage_error("bad path: " + g_run.archive_host_dir, help);
    g_run.archive_host_dir = absolute;
    dos::map_drive(ARCHIVE_DRIVE, absolute);
    g_state.operation_code = operation;
    g_state.target_drive = '-';
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", ARCHIVE_DRIVE);
    // The records are decoded on worker threads and written in archive
    // order on this one (on one processor, all of it on this thread).
    restore_all_parallel(restore_workers_for(threads_to_use()));
    clear_progress_line();
}

void extract_record(bool) {
    count_record(true);
    check_extracted_writes(false);
}

} // namespace

int command_list(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {{"--json", nullptr}}, HELP_LIST, &a)) return CLI_OK;
    g_run.archive_host_dir = archive_directory(a, HELP_LIST);
    g_run.json = a.has("--json");
    common_setup();
    set_record_hook(list_record);
    if (g_run.json) std::printf("[");
    read_archive('W', HELP_LIST);
    if (g_run.json) std::printf("%s]\n", g_run.records ? "\n" : "");
    return CLI_OK;
}

int command_verify(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {}, HELP_VERIFY, &a)) return CLI_OK;
    g_run.archive_host_dir = archive_directory(a, HELP_VERIFY);
    common_setup();
    set_record_hook(count_record);
    read_archive('W', HELP_VERIFY);
    std::fprintf(stderr, "dorpak-cli: archive sound: %d records, %d volumes, %u bytes\n",
                 g_run.records, int(g_state.volume_number),
                 unsigned(g_state.progress_meter.processed));
    return CLI_OK;
}

int command_extract(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {{"--to", "a directory"}, {"--overwrite", nullptr}}, HELP_EXTRACT, &a))
        return CLI_OK;
    if (a.operands.empty()) usage_error("no archive directory given", HELP_EXTRACT);
    const std::string* to = a.value("--to");
    if (!to) usage_error("no output directory given (--to)", HELP_EXTRACT);
    g_run.overwrite = a.has("--overwrite");
    for (size_t i = 1; i < a.operands.size(); ++i) {
        std::string pattern;
        for (char c : a.operands[i])
            pattern += c == '/' ? '\\' : c;
        g_run.patterns.push_back(pattern);
    }
    char absolute[4096];
    if (!platform::absolute_host_path(to->c_str(), absolute, sizeof absolute) ||
        !platform::make_host_directories(absolute))
        usage_error("cannot make the output directory " + *to, HELP_EXTRACT);
    g_run.out_host_dir = absolute;
    g_run.archive_host_dir = a.operands[0];
    common_setup();
    // Relative record paths go below the current drive C:.
    map_output_drive('C');
    dos::select_drive(2);
    use_extract_target();
    set_record_hook(extract_record);
    // The extracted files are synced all at once at the end, instead of
    // one by one as they are closed.
    dos::set_verify_flag(false);
    bool synced;
    {
        platform::BackgroundSync early(g_run.out_host_dir.c_str(), 100);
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
        synced = platform::sync_file_system(g_run.out_host_dir.c_str());
        if (release.joinable()) release.join();
    }
    if (!synced) fail(CLI_FAILURE, "cannot write the extracted files to their disk");
    std::fprintf(stderr, "dorpak-cli: %d records read\n", g_run.records);
    return g_run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

int command_create(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {{"--list", "a file"}, {"--volume-size", "a number of bytes"}},
                      HELP_CREATE, &a))
        return CLI_OK;
    if (a.operands.empty()) usage_error("no output directory given", HELP_CREATE);
    if (a.operands.size() > 1) usage_error("more than one output directory given", HELP_CREATE);
    const std::string& out = a.operands[0];
    const std::string* list = a.value("--list");
    if (!list) usage_error("no file list given (--list)", HELP_CREATE);
    uint64_t volume_size = dos::MAX_REPORTED_FREE;
    if (const std::string* size = a.value("--volume-size")) {
        if (!parse_size(size->c_str(), &volume_size))
            usage_error("--volume-size needs a number of bytes", HELP_CREATE);
        if (volume_size < uint64_t(MIN_VOLUME_FREE))
            usage_error("--volume-size must be at least 10240", HELP_CREATE);
        if (volume_size > dos::MAX_REPORTED_FREE) volume_size = dos::MAX_REPORTED_FREE;
    }

    char list_abs[4096], out_abs[4096];
    if (!platform::absolute_host_path(list->c_str(), list_abs, sizeof list_abs))
        usage_error("bad path: " + *list, HELP_CREATE);
    if (!platform::absolute_host_path(out.c_str(), out_abs, sizeof out_abs) ||
        !platform::make_host_directories(out_abs))
        usage_error("cannot make the output directory " + out, HELP_CREATE);
    g_run.out_host_dir = out_abs;
    std::string list_dir(list_abs);
    std::string list_name = list_dir.substr(list_dir.rfind('/') + 1);
    list_dir.resize(list_dir.rfind('/'));
    if (list_dir.empty()) list_dir.assign(1, '/');

    // From here on a disk that fails is reported as such, not taken for a
    // file list that is missing.
    common_setup();
    char error[256] = {};
    if (!dos::map_drives_from_environment(list_dir.c_str(), error, sizeof error))
        usage_error(error, HELP_CREATE);
    char dos_dir[128];
    if (!dos::host_to_dos_path(list_dir.c_str(), dos_dir, sizeof dos_dir))
        usage_error("the list file lies on no mapped drive: " + *list, HELP_CREATE);
    dos::select_drive(uint8_t(cp852::upper(uint8_t(dos_dir[0])) - 'A'));
    dos::change_directory(dos_dir);
    dos::FindRecord list_entry;
    if (!dos::find_first(list_name.c_str(), dos::ATTR_READ_ONLY, &list_entry))
        usage_error("the file list must exist and have a DOS 8.3 name: " + *list, HELP_CREATE);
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
    {
        // The volumes are written out to their disk as they grow, so that
        // the sync of each one as it is closed has little left to do.
        platform::BackgroundSync early(g_run.out_host_dir.c_str(), 50);
        archive_all_parallel(archive_workers_for(threads_to_use()));
    }
    clear_progress_line();
    std::fprintf(stderr, "dorpak-cli: %d volumes written to %s\n", int(g_state.volume_number),
                 g_run.out_host_dir.c_str());
    return g_run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

} // namespace cli
