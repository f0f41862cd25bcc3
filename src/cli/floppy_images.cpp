// FAT floppy images, through mtools run as child processes: the volumes
// copied out of an image for reading, and create's images, each freshly
// formatted and holding one volume.
//
// create --floppy-images writes the volumes as it does into a directory,
// each as large as a blank disk of the format has free space, to a
// staging directory of its own; at the prompt for the next disk the
// volume just closed goes into its image, which is checked, written to
// its medium and only then given its name DISKnn.IMG in OUTDIR.
#include <cstdio>

#include "archive/archive.h"
#include "cli/cli.h"
#include "common/common.h"
#include "platform/cli_host.h"
#include "platform/dos.h"
#include "platform/host_process.h"

namespace cli {

namespace {

// mtools is told each image with -i, so that no drive needs configuring,
// and not to check an image's geometry against a drive's configuration.
const std::vector<std::string> MTOOLS_ENVIRONMENT = {"MTOOLS_SKIP_CHECK=1"};
// The most of a root directory listing that is taken.
constexpr size_t LISTING_LIMIT = size_t(1) << 20;

const char* const IMAGE_SUFFIXES[] = {".IMG", ".IMA", ".VFD", ".FLP", ".DSK"};
const uint64_t FLOPPY_SIZES[] = {360, 720, 1200, 1440, 2880};

platform::ChildResult mtools(const std::vector<std::string>& argv, size_t output_limit = 0) {
    return platform::run_child(argv, MTOOLS_ENVIRONMENT, output_limit);
}

bool succeeded(const platform::ChildResult& r) {
    return r.started && r.status == 0;
}

// What mtools said about a failure, on one line.
std::string complaint(const platform::ChildResult& r, const char* tool) {
    if (!r.started) return r.err + " (floppy images need mtools)";
    std::string text;
    size_t at = 0;
    while (at < r.err.size()) {
        size_t end = r.err.find('\n', at);
        if (end == std::string::npos) end = r.err.size();
        std::string line = r.err.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
    }
    if (text.empty()) text = std::string(tool) + " ended with status " + std::to_string(r.status);
    return text;
}

std::string volume_name_of(int number) {
    char name[VOLUME_NAME_SIZE];
    form_volume_name(int16_t(number), name);
    return name;
}

// The byte count of the "... bytes free" line of an mdir listing, its
// digits grouped by blanks or separators; 0 when there is none.
uint64_t bytes_free(const std::string& listing) {
    size_t at = listing.find("bytes free");
    if (at == std::string::npos) return 0;
    std::string digits;
    while (at > 0) {
        char c = listing[at - 1];
        if (c >= '0' && c <= '9')
            digits.insert(digits.begin(), c);
        else if (c != ' ' && c != ',' && c != '.' && c != '\'')
            break;
        --at;
    }
    if (digits.empty() || digits.size() > 12) return 0;
    return std::stoull(digits);
}

// ---------------------------------------------------------------- writing

struct ImageWriter {
    std::string work;    // a work directory in OUTDIR: images are made there
    std::string staging; // the archive drive's directory, where the volumes are written
    std::string out_dos; // OUTDIR as a DOS path ending in a backslash
    int placed = 0;      // volumes put into their images so far
    bool cleared = false;
};
ImageWriter writer;

// DISK01.IMG ... DISK100.IMG.
std::string image_name(int number) {
    char name[24];
    std::snprintf(name, sizeof name, "DISK%02d.IMG", number);
    return name;
}

// A new image of the size asked for. Every one has the label DORPAK, so
// that a desktop mounts each of a set at the same place.
void format_image(const std::string& path) {
    std::string why;
    if (!platform::remove_host_file(path.c_str(), &why)) fail(CLI_FAILURE, why);
    platform::ChildResult r = mtools({"mformat", "-C", "-i", path, "-f",
                                      std::to_string(g_run.floppy_kib), "-v", "DORPAK", "::"});
    if (!succeeded(r))
        fail(CLI_FAILURE, "cannot format a floppy image: " + complaint(r, "mformat"));
}

// OUTDIR's old images go as old volumes go: every DISK*.IMG that DOS sees
// and lets be deleted.
void delete_old_images() {
    const std::string pattern = writer.out_dos + "DISK*.IMG";
    dos::FindRecord found;
    bool more = dos::find_first(pattern.c_str(), dos::ATTR_READ_ONLY, &found);
    while (more) {
        const std::string path = writer.out_dos + found.name();
        if (dos::delete_file(path.c_str()))
            more = dos::find_first(pattern.c_str(), dos::ATTR_READ_ONLY, &found);
        else
            more = dos::find_next(&found);
    }
}

// Puts closed volume `number` into a new image of its own and gives the
// image its name once it holds exactly that volume and is on its medium.
void place_volume(int number) {
    const std::string name = volume_name_of(number);
    const std::string staged = writer.staging + "/" + name;
    const std::string disk = image_name(number);
    const std::string part = writer.work + "/" + disk;
    const std::string back = writer.work + "/BACK";
    const std::string what = "volume " + std::to_string(number) + " (" + disk + ")";
    format_image(part);
    platform::ChildResult r = mtools({"mcopy", "-m", "-i", part, staged, "::" + name});
    if (!succeeded(r)) fail(CLI_FAILURE, "cannot write " + what + ": " + complaint(r, "mcopy"));

    std::string why;
    if (!platform::remove_host_file(back.c_str(), &why)) fail(CLI_FAILURE, why);
    r = mtools({"mcopy", "-n", "-m", "-i", part, "::" + name, back});
    if (!succeeded(r)) fail(CLI_FAILURE, "cannot read back " + what + ": " + complaint(r, "mcopy"));
    bool same = false;
    if (!platform::same_host_contents(staged.c_str(), back.c_str(), &same, &why))
        fail(CLI_FAILURE, "cannot check " + what + ": " + why);
    if (!same) fail(CLI_FAILURE, "the image of " + what + " does not hold the volume as written");
    if (!platform::remove_host_file(back.c_str(), &why)) fail(CLI_FAILURE, why);

    // An old image that could not be deleted (read-only, hidden, system)
    // is not written over.
    uint8_t attribute = 0;
    if (dos::get_attributes((writer.out_dos + disk).c_str(), &attribute))
        fail(CLI_FAILURE, "cannot replace " + disk + " in " + g_run.out_host_dir +
                              ": it is there and cannot be deleted");
    if (!platform::commit_host_file(part.c_str(), (g_run.out_host_dir + "/" + disk).c_str(), &why))
        fail(CLI_FAILURE, "cannot write " + what + ": " + why);
    if (!platform::remove_host_file(staged.c_str(), &why)) fail(CLI_FAILURE, why);
    writer.placed = number;
}

// The volumes in an mdir listing of a root directory: lines that begin
// with a short name "ARCHIWUM Ann" (either case) and go on with a size.
std::vector<ImageVolume> listed_volumes(const std::string& listing) {
    std::vector<ImageVolume> volumes;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (line.size() < VOLUME_NAME_SIZE || line[8] != ' ') continue;
        std::string name = line.substr(0, VOLUME_NAME_SIZE - 1);
        name[8] = '.';
        const int number = volume_name_number(name);
        if (number < 0) continue;
        size_t digits = line.find_first_not_of(' ', VOLUME_NAME_SIZE - 1);
        size_t digits_end = line.find_first_not_of("0123456789", digits);
        if (digits == std::string::npos || digits_end == digits || digits_end - digits > 10)
            continue; // a directory of that name
        volumes.push_back({number, std::stoull(line.substr(digits, digits_end - digits))});
    }
    return volumes;
}

} // namespace

bool floppy_image_name(const std::string& name) {
    if (name.size() <= 4) return false;
    for (const char* suffix : IMAGE_SUFFIXES) {
        bool same = true;
        for (size_t i = 0; i < 4; ++i) {
            char c = name[name.size() - 4 + i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != suffix[i]) same = false;
        }
        if (same) return true;
    }
    return false;
}

bool list_image_volumes(const std::string& image, std::vector<ImageVolume>* volumes,
                        std::string* error, int* status) {
    *status = CLI_FAILURE;
    platform::ChildResult listing = mtools({"mdir", "-a", "-i", image, "::"}, LISTING_LIMIT);
    if (!succeeded(listing)) {
        *error = "cannot read the floppy image " + image + ": " + complaint(listing, "mdir");
        return false;
    }
    if (listing.out_cut) {
        *error = "the root directory of the floppy image " + image + " is too large to list";
        return false;
    }
    *volumes = listed_volumes(listing.out);
    if (volumes->empty()) {
        *status = CLI_MISSING_VOLUME;
        *error = "the floppy image " + image + " holds no volume (ARCHIWUM.A01, ...)";
        return false;
    }
    *status = CLI_OK;
    return true;
}

bool copy_image_volumes(const std::string& image, const std::vector<ImageVolume>& volumes,
                        const std::string& into, std::string* error) {
    const std::string failed = "cannot copy the volumes out of the floppy image " + image + ": ";
    if (!platform::make_host_directories(into.c_str())) {
        *error = failed + "cannot make the directory " + into;
        return false;
    }
    std::vector<std::string> argv = {"mcopy", "-n", "-m", "-Q", "-i", image};
    for (const ImageVolume& v : volumes)
        argv.push_back("::/" + volume_name_of(v.name_number));
    argv.push_back(into + "/");
    platform::ChildResult copy = mtools(argv);
    if (!succeeded(copy)) {
        *error = failed + complaint(copy, "mcopy");
        return false;
    }
    // Each copy under its name in capitals, whatever spelling mcopy gave
    // it, and as long as the image's directory says: mcopy copies no more
    // than an image cut short holds, and says nothing of it.
    std::vector<std::string> copied;
    std::string why;
    if (!platform::list_host_directory(into.c_str(), &copied, &why)) {
        *error = failed + why;
        return false;
    }
    for (const std::string& name : copied) {
        const int number = volume_name_number(name);
        if (number < 0) continue;
        const std::string canonical = volume_name_of(number);
        const std::string from = into + "/" + name, to = into + "/" + canonical;
        if (name != canonical && !platform::rename_host_file(from.c_str(), to.c_str(), &why)) {
            *error = failed + why;
            return false;
        }
    }
    for (const ImageVolume& v : volumes) {
        const std::string canonical = volume_name_of(v.name_number);
        uint64_t got = 0;
        if (!platform::host_file_size((into + "/" + canonical).c_str(), &got)) {
            *error = failed + "no file for " + canonical;
            return false;
        }
        if (got != v.size) {
            *error = "the floppy image " + image + " is damaged or cut short: " + canonical +
                     " gave " + std::to_string(got) + " of its " + std::to_string(v.size) +
                     " bytes";
            return false;
        }
    }
    return true;
}

bool floppy_size_supported(uint64_t kib) {
    for (uint64_t size : FLOPPY_SIZES)
        if (size == kib) return true;
    return false;
}

uint32_t floppy_volume_size() {
    std::string why;
    if (!platform::make_work_directory(g_run.out_host_dir.c_str(), &writer.work, &why))
        fail(CLI_FAILURE, why);
    writer.staging = writer.work + "/S";
    if (!platform::make_host_directories(writer.staging.c_str()))
        fail(CLI_FAILURE, "cannot make a work directory in " + g_run.out_host_dir);
    const std::string blank = writer.work + "/BLANK.IMG";
    format_image(blank);
    platform::ChildResult r = mtools({"mdir", "-i", blank, "::"}, LISTING_LIMIT);
    if (!succeeded(r))
        fail(CLI_FAILURE, "cannot read a blank floppy image: " + complaint(r, "mdir"));
    const uint64_t free = bytes_free(r.out);
    if (free < uint64_t(MIN_VOLUME_FREE) || free % 512 != 0 ||
        free > uint64_t(g_run.floppy_kib) * 1024)
        fail(CLI_FAILURE, "mdir gives no free space for a blank " +
                              std::to_string(g_run.floppy_kib) + " KB image");
    if (!platform::remove_host_file(blank.c_str(), &why)) fail(CLI_FAILURE, why);
    return uint32_t(free);
}

void use_floppy_images(char letter, const char* out_dos_dir) {
    writer.out_dos = out_dos_dir; // it may be archive_dir itself
    if (!dos::map_drive(letter, writer.staging.c_str()))
        fail(CLI_FAILURE, "cannot use the work directory " + writer.staging);
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", letter);
}

void next_floppy_image() {
    const int number = g_state.volume_number;
    if (!writer.cleared) {
        delete_old_images();
        writer.cleared = true;
    }
    while (writer.placed + 1 < number)
        place_volume(writer.placed + 1);
    if (number > VOLUME_NAME_PERIOD)
        fail(CLI_FAILURE, "more than " + std::to_string(VOLUME_NAME_PERIOD) +
                              " volumes: a set of floppy images holds at most " +
                              std::to_string(VOLUME_NAME_PERIOD) + " (" + image_name(1) + " to " +
                              image_name(VOLUME_NAME_PERIOD) + "); the archive is not complete");
}

int finish_floppy_images() {
    while (writer.placed < g_state.volume_number)
        place_volume(writer.placed + 1);
    return writer.placed;
}

} // namespace cli
