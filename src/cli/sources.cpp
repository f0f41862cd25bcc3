// The SOURCEs of a reading command: directories of volumes and floppy
// images, volume files and images given one by one, in any order. They
// are collected into one list of volume files before the archive is read;
// at each volume prompt the archive drive is mapped to the directory of
// the file of the volume asked for.
//
// A volume the archive drive cannot open by its own name (a lower-case
// spelling, a symbolic link, a volume inside an image) gets a file of its
// own in a private work directory: a hard link or a copy, or what mcopy
// copied out of the image.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "archive/archive.h"
#include "cli/cli.h"
#include "main/state.h"
#include "platform/cli_host.h"
#include "platform/dos.h"

namespace cli {

namespace {

// Images read at once: each is a child process or two of a few
// milliseconds, so a set of disks is read in the time of a few.
constexpr unsigned IMAGE_READERS = 8;

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string canonical_volume_name(int name_number) {
    char name[VOLUME_NAME_SIZE];
    form_volume_name(int16_t(name_number), name);
    return name;
}

struct Found {
    VolumeFile file;
    size_t order; // its place in the order found
};

// An image to read, and what its reading gave.
struct ImageJob {
    std::string path;
    std::string into; // the directory its volumes are copied into
    size_t order;
    bool ok = false;
    int status = CLI_FAILURE;
    std::string error;
    std::vector<std::string> names;
};

struct Collection {
    std::vector<Found> found;
    std::vector<ImageJob> images;
    size_t next_order = 0;
    std::string work; // the private work directory, made when first needed
    int staged = 0;

    bool fail(int code, const std::string& message, std::string* error, int* status) {
        *error = message;
        *status = code;
        return false;
    }

    bool work_directory(std::string* error) {
        if (!work.empty()) return true;
        return platform::make_work_directory(nullptr, &work, error);
    }

    // A volume file: used where it lies when the archive drive can open it
    // there by its name, else linked or copied into the work directory.
    bool add_volume_file(const std::string& path, int number, const std::string& origin,
                         std::string* error, int* status) {
        std::string why;
        if (!platform::host_file_readable(path.c_str(), &why))
            return fail(CLI_FAILURE, "cannot read the volume file: " + why, error, status);
        const std::string name = canonical_volume_name(number);
        std::string host_path = path;
        if (base_name(path) != name || platform::host_is_symlink(path.c_str())) {
            if (!work_directory(&why)) return fail(CLI_FAILURE, why, error, status);
            std::string dir = join_path(work, "v" + std::to_string(++staged));
            host_path = join_path(dir, name);
            if (!platform::make_host_directories(dir.c_str()) ||
                !platform::link_or_copy_host_file(path.c_str(), host_path.c_str(), &why))
                return fail(CLI_FAILURE, "cannot stage " + path + ": " + why, error, status);
        }
        found.push_back({{host_path, number, origin}, next_order++});
        return true;
    }

    bool add_image(const std::string& path, std::string* error, int* status) {
        std::string why;
        if (!work_directory(&why)) return fail(CLI_FAILURE, why, error, status);
        ImageJob job;
        job.path = path;
        job.into = join_path(work, "i" + std::to_string(images.size() + 1));
        job.order = next_order++;
        images.push_back(std::move(job));
        return true;
    }

    bool add_directory(const std::string& dir, std::string* error, int* status) {
        std::vector<std::string> names;
        std::string why;
        if (!platform::list_host_directory(dir.c_str(), &names, &why))
            return fail(CLI_FAILURE, why, error, status);
        for (const std::string& name : names) {
            const std::string path = join_path(dir, name);
            int number = volume_name_number(name);
            if (number >= 0 && platform::host_path_kind(path.c_str()) == platform::HostKind::File) {
                if (!add_volume_file(path, number, dir, error, status)) return false;
            } else if (floppy_image_name(name) &&
                       platform::host_path_kind(path.c_str()) == platform::HostKind::File) {
                if (!add_image(path, error, status)) return false;
            }
        }
        return true;
    }

    bool add_source(const std::string& source, std::string* error, int* status) {
        switch (platform::host_path_kind(source.c_str())) {
        case platform::HostKind::Missing:
            return fail(CLI_USAGE, "no such file or directory: " + source, error, status);
        case platform::HostKind::Other:
            return fail(CLI_USAGE, "not a directory, volume file or floppy image: " + source, error,
                        status);
        case platform::HostKind::Directory:
            return add_directory(source, error, status);
        case platform::HostKind::File:
            break;
        }
        int number = volume_name_number(base_name(source));
        if (number >= 0) return add_volume_file(source, number, source, error, status);
        return add_image(source, error, status);
    }

    // Reads every image, several at once; each worker takes the next image
    // not yet taken and leaves its result in that image's job.
    void read_images() {
        std::atomic<size_t> next{0};
        auto work = [this, &next] {
            for (size_t i; (i = next.fetch_add(1)) < images.size();) {
                ImageJob& j = images[i];
                j.ok = copy_image_volumes(j.path, j.into, &j.names, &j.error, &j.status);
            }
        };
        unsigned helpers = std::min<unsigned>(IMAGE_READERS, std::thread::hardware_concurrency());
        if (helpers > images.size()) helpers = unsigned(images.size());
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < helpers; ++i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break; // the others (and this thread) read the rest
            }
        }
        work();
        for (std::thread& t : threads)
            t.join();
    }
};

} // namespace

int volume_name_number(const std::string& name) {
    if (name.size() != VOLUME_NAME_SIZE - 1) return -1;
    for (size_t i = 0; i + 2 < name.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != VOLUME_NAME_PREFIX[i]) return -1;
    }
    const char tens = name[10], units = name[11];
    if (tens < '0' || tens > '9' || units < '0' || units > '9') return -1;
    return (tens - '0') * 10 + (units - '0');
}

bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error, int* status) {
    volumes->clear();
    Collection c;
    for (const std::string& source : sources)
        if (!c.add_source(source, error, status)) return false;
    c.read_images();
    // The first image that failed, in the order given, is the one named.
    for (const ImageJob& j : c.images) {
        if (!j.ok) return c.fail(j.status, j.error, error, status);
        for (const std::string& name : j.names)
            c.found.push_back(
                {{join_path(j.into, name), volume_name_number(name), j.path}, j.order});
    }
    // Within one image its volumes keep their name order.
    std::stable_sort(c.found.begin(), c.found.end(), [](const Found& a, const Found& b) {
        if (a.file.name_number != b.file.name_number)
            return a.file.name_number < b.file.name_number;
        return a.order < b.order;
    });
    for (Found& f : c.found)
        volumes->push_back(std::move(f.file));
    return true;
}

bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error) {
    int status = CLI_OK;
    return collect_volumes(sources, volumes, error, &status);
}

const VolumeFile* find_volume(const std::vector<VolumeFile>& volumes, int number) {
    if (number < 1) return nullptr;
    const int name_number = number % VOLUME_TABLE_SIZE;
    int skip = (number - 1) / VOLUME_TABLE_SIZE;
    for (const VolumeFile& v : volumes)
        if (v.name_number == name_number && skip-- == 0) return &v;
    return nullptr;
}

void use_sources(const std::vector<std::string>& sources, const char* help) {
    if (sources.empty()) usage_error("no SOURCE given", help);
    g_run.sources_text.clear();
    for (const std::string& s : sources)
        g_run.sources_text += (g_run.sources_text.empty() ? "" : ", ") + s;
    std::string error;
    int status = CLI_OK;
    if (!collect_volumes(sources, &g_run.volumes, &error, &status)) {
        if (status == CLI_USAGE) usage_error(error, help);
        fail(status, error);
    }
}

void map_wanted_volume() {
    const int number = g_state.volume_number;
    const VolumeFile* v = find_volume(g_run.volumes, number);
    if (!v)
        fail(CLI_MISSING_VOLUME, "volume " + std::to_string(number) + " (" + g_state.volume_name +
                                     ") is in none of the sources: " + g_run.sources_text);
    // The archive drive may have been mapped to an extraction's output
    // since the last volume, or to the directory of another volume.
    if (!dos::map_drive(ARCHIVE_DRIVE, dir_name(v->host_path).c_str()))
        fail(CLI_FAILURE, "cannot read volume " + std::to_string(number) + " in " + v->origin);
    g_run.volume_origin = v->origin;
}

} // namespace cli
