// The commands: list, verify, extract and create, each with its help
// (salvage has a file of its own).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "cli/cli.h"
#include "common/common.h"
#include "filelist/filelist.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
#include "platform/cp852.h"
#include "platform/cpus.h"
#include "platform/dos.h"
#include "platform/engine.h"

namespace cli {

Run g_run;

const char* const USAGE =
    "usage: dorpak-cli COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  list SOURCE... [--json]             list the records of the archive\n"
    "  verify SOURCE...                    check every record of the archive\n"
    "  extract SOURCE... --to OUTDIR [--overwrite] [PATTERN...]\n"
    "                                      write the records below OUTDIR\n"
    "  create OUTDIR --list FILE [--volume-size BYTES | --floppy-images SIZE]\n"
    "                                      archive the files FILE names into OUTDIR\n"
    "  salvage SOURCE... --to OUTDIR [--overwrite] [--json]\n"
    "                                      every intact file of a damaged archive\n"
    "\n"
    "A SOURCE is a directory holding volumes ARCHIWUM.A01, ARCHIWUM.A02, ... or\n"
    "floppy images of them, a volume file, or a floppy image file.\n"
    "list, verify, extract and create take --threads N: work on N processors\n"
    "(1: all on one thread); by default on those this process may use.\n"
    "\n"
    "Run 'dorpak-cli COMMAND --help' for the details of a command.\n"
    "\n"
    "exit status: 0 success; 1 finished, but files were left out or passed over;\n"
    "2 bad arguments; 3 a volume is missing; 4 the archive is damaged;\n"
    "5 disk error, no space or nothing to archive.\n";

namespace {

#define THREADS_HELP                                                                               \
    "\n--threads N works on N processors (1: everything on one thread, as the\n"                   \
    "interactive program does, and so do list, verify and extract on 2); by\n"                     \
    "default on the processors this process may use (its affinity mask and its\n"                  \
    "control group's CPU quota). The result is the same however many.\n"

const Option THREADS_OPTION = {"--threads", "a number of processors"};

// What every reading command says of its SOURCEs.
#define SOURCES_HELP                                                                               \
    "Each SOURCE is a directory holding the volumes ARCHIWUM.A01, ARCHIWUM.A02,\n"                 \
    "... or floppy images of them (*.IMG, *.IMA, *.VFD, *.FLP, *.DSK), a volume\n"                 \
    "file, or a floppy image file (FAT12/FAT16, any image that mtools reads).\n"                   \
    "The volumes are found by name, so the order of the SOURCEs does not matter.\n"

const char* const HELP_LIST =
    "usage: dorpak-cli list SOURCE... [--json] [--threads N]\n"
    "\n"
    "Reads the archive whose volumes the SOURCEs hold and prints one line per\n"
    "record: path, size, date and time, attributes (R read-only, H hidden,\n"
    "S system, A archive). Every record is decoded and checked on the way.\n"
    "--json prints a JSON array instead.\n"
    "\n" SOURCES_HELP THREADS_HELP;

const char* const HELP_VERIFY =
    "usage: dorpak-cli verify SOURCE... [--threads N]\n"
    "\n"
    "Runs every check of a verify on the archive whose volumes the SOURCEs hold\n"
    "(volume 1 size check, header check, data, trailing check and length of\n"
    "every record) without writing anything. Exit status 0 for a sound archive;\n"
    "otherwise the failed record and check are named on standard error.\n"
    "\n" SOURCES_HELP THREADS_HELP;

const char* const HELP_EXTRACT =
    "usage: dorpak-cli extract SOURCE... --to OUTDIR [--overwrite] [--threads N]\n"
    "                          [PATTERN...]\n"
    "\n"
    "Writes the records of the archive whose volumes the SOURCEs hold below\n"
    "OUTDIR, the drive letter becoming a folder (C:\\DANE\\A.DAT becomes\n"
    "OUTDIR/C/DANE/A.DAT), with their dates, times and attributes. The SOURCEs\n"
    "come before --to, the PATTERNs after it. With PATTERNs only the records\n"
    "whose DOS path matches one of them are written: a pattern with a backslash\n"
    "or a colon is matched against the whole path, component by component, one\n"
    "without against the file name; * and ? match as in DOS. Nothing is ever\n"
    "written outside OUTDIR. Existing files are not overwritten unless\n"
    "--overwrite, and a file is replaced only once its record has passed every\n"
    "check. A PATTERN that matches no record is named (exit status 1).\n"
    "The run ends with one line: the files written, left out (chosen by no\n"
    "PATTERN) and passed over (chosen, but not written: there already, or not\n"
    "creatable).\n"
    "\n" SOURCES_HELP THREADS_HELP;

const char* const HELP_CREATE =
    "usage: dorpak-cli create OUTDIR --list FILE [--volume-size BYTES | --floppy-images SIZE]\n"
    "                         [--threads N]\n"
    "\n"
    "Archives the files that the file list FILE names (read exactly as the\n"
    "interactive program reads dorpak.ini) into volumes ARCHIWUM.A01, ... in\n"
    "OUTDIR. Drives are mapped as for the interactive program\n"
    "(DORPAK_DRIVE_<L>=DIR); C: defaults to the directory of FILE, which is\n"
    "also the current directory for relative entries. Each volume takes at\n"
    "most BYTES bytes (at least 10240; default: one volume). Old ARCHIWUM.*\n"
    "files in OUTDIR are deleted first, as the interactive program does.\n"
    "Volume names repeat after 100: an archive that needs more volumes stops\n"
    "before volume 101 would be written over volume 1 (exit status 5) and\n"
    "names the smallest BYTES that holds it in 100. A file that changes while\n"
    "it is read is named (exit status 1). The run ends with one line: the\n"
    "files written, left out (unreadable, 4 GiB or larger) and passed over.\n"
    "When the list names no file with data, each entry that matches no file\n"
    "is named with the host directory of its drive.\n"
    "\n"
    "--floppy-images SIZE (360, 720, 1200, 1440 or 2880 KB) writes the volumes\n"
    "into freshly formatted FAT floppy images OUTDIR/DISK01.IMG, DISK02.IMG, ...\n"
    "instead, one volume on each, every one as large as the free space of a\n"
    "blank disk of that format (1457664 bytes for 1440): the very volumes the\n"
    "interactive program writes to such disks. Old DISK*.IMG files in OUTDIR are\n"
    "deleted first. A set holds at most 100 images. Needs mtools.\n" THREADS_HELP;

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

// Reads the archive of the collected volumes: a verify or a restore.
void read_archive(char operation) {
    g_state.operation_code = operation;
    g_state.target_drive = '-';
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", ARCHIVE_DRIVE);
    // The records are decoded on worker threads and written in archive
    // order on this one (on one processor, all of it on this thread).
    restore_all_parallel(restore_workers_for(threads_to_use()));
    clear_progress_line();
}

// A DOS drive letter that nothing maps, from Z: down.
char free_drive_letter() {
    for (char l = 'Z'; l >= 'D'; --l)
        if (!dos::drive_mapped(l)) return l;
    fail(CLI_FAILURE, "no free drive letter for the output directory");
}

void extract_record(bool written) {
    count_record(written);
    const char* path = g_state.record_path;
    if (written)
        ++g_run.files_written;
    else if (record_matches(g_run.patterns, path))
        ++g_run.passed_over;
    else
        ++g_run.left_out;
    for (size_t i = 0; i < g_run.patterns.size(); ++i)
        if (!g_run.pattern_used[i] && pattern_matches(g_run.patterns[i], path))
            g_run.pattern_used[i] = true;
    check_extracted_writes(false);
}

void create_record(bool) {
    show_progress();
    ++g_run.files_written;
}

// The line a run ends with: what became of the files.
void say_what_was_done(const std::string& what) {
    std::string changed;
    if (g_run.changed) changed = " (" + std::to_string(g_run.changed) + " changed while read)";
    std::fprintf(stderr, "dorpak-cli: %s: %d file%s written%s, %d left out, %d passed over\n",
                 what.c_str(), g_run.files_written, g_run.files_written == 1 ? "" : "s",
                 changed.c_str(), g_run.left_out, g_run.passed_over);
}

// Volumes of the archive stream's length that the archive directory's
// allowance `volume` takes: the first one holds its longer header.
uint64_t volumes_needed(uint64_t stream, uint64_t volume) {
    const uint64_t first = volume - VOLUME_HEADER_SIZE_FIRST;
    if (stream <= first) return 1;
    const uint64_t other = volume - VOLUME_HEADER_SIZE_OTHER;
    return 1 + (stream - first + other - 1) / other;
}

// After a create that would have needed more than 100 volumes: the
// smallest --volume-size whose volumes hold the whole stream in 100, as
// the output drive measures each volume's room (0 when none does).
uint64_t smallest_volume_size(char letter, uint64_t stream) {
    auto room = [&](uint64_t size) {
        dos::set_free_space_override(letter, int64_t(size));
        return uint64_t(free_bytes_on_drive(letter));
    };
    auto fits = [&](uint64_t size) {
        uint64_t r = room(size);
        return r >= uint64_t(MIN_VOLUME_FREE) &&
               volumes_needed(stream, r) <= uint64_t(VOLUME_NAME_PERIOD);
    };
    uint64_t low = uint64_t(MIN_VOLUME_FREE), high = dos::MAX_REPORTED_FREE;
    if (!fits(high)) return 0;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (fits(mid))
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

} // namespace

int threads_to_use() {
    return g_run.threads > 0 ? g_run.threads : platform::usable_cpus();
}

int command_list(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {{"--json", nullptr}}, HELP_LIST, &a)) return CLI_OK;
    use_sources(a.operands, HELP_LIST);
    g_run.json = a.has("--json");
    common_setup();
    g_run.on_record = list_record;
    if (g_run.json) std::printf("[");
    read_archive('W');
    if (g_run.json) std::printf("%s]\n", g_run.records ? "\n" : "");
    return CLI_OK;
}

int command_verify(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {}, HELP_VERIFY, &a)) return CLI_OK;
    use_sources(a.operands, HELP_VERIFY);
    common_setup();
    g_run.on_record = count_record;
    read_archive('W');
    std::fprintf(stderr, "dorpak-cli: archive sound: %d records, %d volumes, %u bytes\n",
                 g_run.records, int(g_state.volume_number),
                 unsigned(g_state.progress_meter.processed));
    return CLI_OK;
}

int command_extract(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args, {{"--to", "a directory"}, {"--overwrite", nullptr}}, HELP_EXTRACT, &a))
        return CLI_OK;
    const std::string* to = a.value("--to");
    if (!to) usage_error("no output directory given (--to)", HELP_EXTRACT);
    // The SOURCEs come before --to, the PATTERNs after it.
    const size_t source_count = a.operands_before_option("--to");
    if (source_count == 0) usage_error("no SOURCE given before --to", HELP_EXTRACT);
    g_run.overwrite = a.has("--overwrite");
    for (size_t i = source_count; i < a.operands.size(); ++i) {
        std::string pattern;
        for (char c : a.operands[i])
            pattern += c == '/' ? '\\' : c;
        g_run.patterns.push_back(pattern);
    }
    g_run.pattern_used.assign(g_run.patterns.size(), false);
    use_sources(std::vector<std::string>(a.operands.begin(), a.operands.begin() + source_count),
                HELP_EXTRACT);
    char absolute[4096];
    if (!platform::absolute_host_path(to->c_str(), absolute, sizeof absolute))
        usage_error("bad path: " + *to, HELP_EXTRACT);
    if (!platform::make_host_directories(absolute))
        fail(CLI_FAILURE, std::string("cannot make the output directory ") + absolute + ": " +
                              std::strerror(errno));
    g_run.out_host_dir = absolute;
    common_setup();
    // Relative record paths go below the current drive C:.
    map_output_drive('C');
    dos::select_drive(2);
    use_extract_target();
    g_run.on_record = extract_record;
    // The extracted files are synced all at once at the end, instead of
    // one by one as they are closed.
    dos::set_verify_flag(false);
    bool synced;
    {
        platform::BackgroundSync early(g_run.out_host_dir.c_str(), 100);
        // New files are made in the background as well.
        dos::set_deferred_creation(true);
        read_archive('D');
        check_extracted_writes(true);
        dos::set_deferred_creation(false);
        // The final sync starts at once, beside a background one that may
        // still be under way; only its result counts. The directory watch
        // is torn down meanwhile, which the host takes its time over.
        // Without a thread for it, the watch goes first, here.
        engine::Beside release([](void*) { dos::release_directory_watch(); }, nullptr);
        early.stop();
        synced = platform::sync_file_system(g_run.out_host_dir.c_str());
        release.wait();
    }
    if (!synced) fail(CLI_FAILURE, "cannot write the extracted files to their disk");
    for (size_t i = 0; i < g_run.patterns.size(); ++i) {
        if (g_run.pattern_used[i]) continue;
        // The pattern as it was given (with backslashes).
        ++g_run.warnings;
        std::fprintf(stderr, "dorpak-cli: PATTERN %s matches no record\n",
                     g_run.patterns[i].c_str());
    }
    say_what_was_done(std::to_string(g_run.records) + " records read");
    return g_run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

int command_create(const std::vector<std::string>& args) {
    Arguments a;
    if (parse_or_help(args,
                      {{"--list", "a file"},
                       {"--volume-size", "a number of bytes"},
                       {"--floppy-images", "a floppy size (360, 720, 1200, 1440 or 2880)"}},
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
    if (const std::string* size = a.value("--floppy-images")) {
        uint64_t kib = 0;
        if (!parse_size(size->c_str(), &kib) || !floppy_size_supported(kib))
            usage_error("--floppy-images takes 360, 720, 1200, 1440 or 2880", HELP_CREATE);
        if (a.has("--volume-size"))
            usage_error("--floppy-images and --volume-size do not go together", HELP_CREATE);
        g_run.floppy_kib = int(kib);
    }

    char list_abs[4096], out_abs[4096];
    if (!platform::absolute_host_path(list->c_str(), list_abs, sizeof list_abs))
        usage_error("bad path: " + *list, HELP_CREATE);
    if (!platform::absolute_host_path(out.c_str(), out_abs, sizeof out_abs))
        usage_error("bad path: " + out, HELP_CREATE);
    if (!platform::make_host_directories(out_abs))
        fail(CLI_FAILURE, std::string("cannot make the output directory ") + out_abs + ": " +
                              std::strerror(errno));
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
        out_letter = free_drive_letter();
        dos::map_drive(out_letter, out_abs);
        std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", out_letter);
    }
    if (g_run.floppy_kib) {
        // The volumes are written to a staging directory on a drive of
        // their own, each as large as a blank disk of the format has free,
        // and go into their images from there.
        volume_size = floppy_volume_size();
        out_letter = free_drive_letter();
        use_floppy_images(out_letter, g_state.archive_dir);
        // The staged volumes are not kept: each image is written to its
        // medium once it is made, and checked there.
        dos::set_verify_flag(false);
    }
    dos::set_free_space_override(out_letter, int64_t(volume_size));

    g_state.operation_code = 'A';
    g_state.target_drive = '-';
    g_run.on_record = create_record;
    // Each volume is sent to its disk as it grows (the writer's own
    // write-behind), so that its sync as it is closed has little left to do.
    archive_all_parallel(archive_workers_for(threads_to_use()));
    clear_progress_line();
    if (counting_instead_of_writing()) {
        // Volume 101 would have gone over volume 1 of this archive; the
        // rest of the stream was only counted.
        const uint64_t volume = uint64_t(free_bytes_on_drive(out_letter));
        const uint64_t smallest = smallest_volume_size(out_letter, archive_stream_length());
        std::string message = "the archive needs more than 100 volumes of " +
                              std::to_string(volume) +
                              " bytes, and volume 101 would be written over ARCHIWUM.A01: "
                              "stopped before that. The volumes in " +
                              g_run.out_host_dir + " are an incomplete archive. ";
        if (smallest)
            message += "The smallest --volume-size that holds it in 100 volumes is " +
                       std::to_string(smallest) + ".";
        else
            message += "Not even the largest --volume-size holds it in 100 volumes.";
        fail(CLI_FAILURE, message);
    }
    if (g_run.floppy_kib) {
        const int images = finish_floppy_images();
        say_what_was_done(std::to_string(images) + (images == 1 ? " volume" : " volumes") +
                          " written to " + g_run.out_host_dir + " as floppy images DISK01.IMG" +
                          (images > 1 ? " ..." : ""));
    } else {
        const int volumes = g_state.volume_number;
        say_what_was_done(std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes") +
                          " written to " + g_run.out_host_dir);
    }
    return g_run.warnings ? CLI_INCOMPLETE : CLI_OK;
}

void name_unmatched_entries() {
    for (int16_t n = 0;; n = 1) {
        char entry[LIST_LINE_SIZE];
        std::snprintf(entry, sizeof entry, "%s", file_list_entry(n));
        if (!entry[0]) return;
        dos::FindRecord found;
        if (dos::find_first(entry, dos::ATTR_READ_ONLY, &found)) continue;
        const bool has_drive = entry[1] == ':';
        const char letter = has_drive ? char(cp852::upper(uint8_t(entry[0])))
                                      : char('A' + dos::get_current_drive());
        std::string where(1, letter);
        where += ':';
        const char* root = letter >= 'A' && letter <= 'Z' ? dos::drive_root(letter) : nullptr;
        where += root ? std::string(" is ") + root : std::string(" is not mapped");
        // A path that does not start at the root starts at the drive's
        // current directory.
        char current[128];
        if (root && entry[has_drive ? 2 : 0] != '\\' &&
            dos::get_current_directory(uint8_t(letter - 'A' + 1), current, sizeof current))
            where += std::string(", relative to ") + letter + ":\\" + to_utf8(current);
        ++g_run.warnings;
        std::fprintf(stderr, "dorpak-cli: list entry %s matches no file (%s)\n",
                     to_utf8(entry).c_str(), where.c_str());
    }
}

} // namespace cli
