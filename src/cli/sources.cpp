// The SOURCEs of a reading command: directories of volumes and floppy
// images, volume files and images given one by one, in any order. They
// are gathered into one list of volume files before the archive is read;
// at each volume prompt the archive drive is mapped to the directory of
// the file of the volume asked for.
//
// A volume that the archive drive cannot open by its own name (a
// lower-case spelling, a symbolic link, a volume inside an image) gets a
// file of its own in a private work directory: a hard link or a copy, or
// what mcopy copied out of the image. Every image is listed (mdir) before
// anything is read, so that one that cannot be read or holds no volume
// is named at once, and the first few volumes are copied out meanwhile. A
// reading command then copies the other images out in the background, a
// few volumes ahead of the one being read, and removes each copy once it
// has been read: the copies cost neither the time of a wait at the start
// nor, mostly, writes to the disk.
#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <thread>

#include "archive/archive.h"
#include "cli/cli.h"
#include "common/common.h"
#include "platform/cli_host.h"
#include "platform/dos.h"
#include "platform/engine.h"

namespace cli {

namespace {

// Images listed (or all copied) at once: each is a child process of a few
// milliseconds.
constexpr unsigned IMAGE_WORKERS = 16;
// Threads that copy images out while the volumes are read: a copy takes
// about as long as the reading of its volume, so a few keep ahead without
// taking processors from the decoding.
constexpr unsigned COPY_WORKERS = 3;
// How many volumes past the one being read may be copied out already.
constexpr int COPY_AHEAD = 4;

enum CopyState : int { COPY_PENDING, COPY_DONE, COPY_FAILED };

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

// Runs work(i) for i in [0, count) on up to IMAGE_WORKERS threads, this
// one among them; each thread takes the next i not yet taken.
template <typename Work> void for_each_parallel(size_t count, const Work& work) {
    std::atomic<size_t> next{0};
    auto take = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    unsigned helpers = std::min<unsigned>(IMAGE_WORKERS, unsigned(threads_to_use()));
    if (helpers > count) helpers = unsigned(count);
    // Threads the host refuses leave their share to the others and this one.
    engine::Crew crew([](void* t, int) { (*static_cast<decltype(take)*>(t))(); }, nullptr, &take);
    if (helpers > 1) crew.start(int(helpers - 1));
    take();
    crew.finish();
}

// An image among the SOURCEs: its listing, then its copying.
struct ImageJob {
    std::string path;
    std::string into; // the directory its volumes are copied into
    size_t order;     // its place in the order found
    bool listed = false;
    int status = CLI_FAILURE;
    std::string error; // of the listing, or of the copying (set before `state`)
    std::vector<ImageVolume> volumes;
    int first_volume = INT_MAX;     // the first archive volume it holds
    std::atomic<bool> taken{false}; // by the thread that copies it
    std::atomic<int> state{COPY_PENDING};
};

// Copies the image unless another thread has taken it.
void copy_image(ImageJob& j) {
    if (j.taken.exchange(true)) return;
    const bool copied = copy_image_volumes(j.path, j.volumes, j.into, &j.error);
    j.state.store(copied ? COPY_DONE : COPY_FAILED, std::memory_order_release);
    j.state.notify_all();
}

// The volumes of the SOURCEs, in order, with the images they lie in.
struct Plan {
    std::vector<VolumeFile> volumes;
    std::vector<int> image_of; // per volume: its image in `images`, or -1
    std::deque<ImageJob> images;
    std::string work; // the private work directory, made when first needed
};

struct Found {
    VolumeFile file;
    size_t order; // its place in the order found
    int image;
};

class Collection {
  public:
    explicit Collection(Plan* plan) : plan_(plan) {}

    bool add_source(const std::string& source) {
        switch (platform::host_path_kind(source.c_str())) {
        case platform::HostKind::Missing:
            return fail(CLI_USAGE, "no such file or directory: " + source);
        case platform::HostKind::Other:
            return fail(CLI_USAGE, "not a directory, volume file or floppy image: " + source);
        case platform::HostKind::Directory:
            return add_directory(source);
        case platform::HostKind::File:
            break;
        }
        int number = volume_name_number(base_name(source));
        if (number >= 0) return add_volume_file(source, number, source);
        return add_image(source);
    }

    // Lists every image and puts the volumes in order; an image is copied
    // right after its listing when `copy_now` tells so. The first image
    // that failed, in the order given, is the one named.
    bool finish(bool (*copy_now)(const ImageJob&)) {
        std::deque<ImageJob>& images = plan_->images;
        for_each_parallel(images.size(), [&](size_t i) {
            ImageJob& j = images[i];
            j.listed = list_image_volumes(j.path, &j.volumes, &j.error, &j.status);
            if (j.listed && copy_now(j)) copy_image(j);
        });
        for (size_t i = 0; i < images.size(); ++i) {
            const ImageJob& j = images[i];
            if (!j.listed) return fail(j.status, j.error);
            for (const ImageVolume& v : j.volumes)
                found_.push_back({{join_path(j.into, canonical_volume_name(v.name_number)),
                                   v.name_number, j.path},
                                  j.order,
                                  int(i)});
        }
        // Within one image its volumes keep their name order.
        std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
            if (a.file.name_number != b.file.name_number)
                return a.file.name_number < b.file.name_number;
            return a.order < b.order;
        });
        int seen[VOLUME_NAME_PERIOD] = {};
        for (Found& f : found_) {
            // Volumes 1, 101, 201, ... share a name and come in that order.
            const int m = f.file.name_number;
            const int number = seen[m]++ * VOLUME_NAME_PERIOD + (m == 0 ? VOLUME_NAME_PERIOD : m);
            if (f.image >= 0)
                images[size_t(f.image)].first_volume =
                    std::min(images[size_t(f.image)].first_volume, number);
            plan_->volumes.push_back(std::move(f.file));
            plan_->image_of.push_back(f.image);
        }
        return true;
    }

    std::string error;
    int status = CLI_OK;

  private:
    bool fail(int code, const std::string& message) {
        error = message;
        status = code;
        return false;
    }

    bool work_directory() {
        if (!plan_->work.empty()) return true;
        std::string why;
        if (platform::make_work_directory(nullptr, &plan_->work, &why)) return true;
        return fail(CLI_FAILURE, why);
    }

    // A volume file: used where it lies when the archive drive can open it
    // there by its name, else linked or copied into the work directory.
    bool add_volume_file(const std::string& path, int number, const std::string& origin) {
        std::string why;
        if (!platform::host_file_readable(path.c_str(), &why)) return fail(CLI_FAILURE, why);
        const std::string name = canonical_volume_name(number);
        std::string host_path = path;
        if (base_name(path) != name || platform::host_is_symlink(path.c_str())) {
            if (!work_directory()) return false;
            std::string dir = join_path(plan_->work, "v" + std::to_string(++staged_));
            host_path = join_path(dir, name);
            if (!platform::make_host_directories(dir.c_str()) ||
                !platform::link_or_copy_host_file(path.c_str(), host_path.c_str(), &why))
                return fail(CLI_FAILURE, "cannot stage " + path + ": " + why);
        }
        found_.push_back({{host_path, number, origin}, next_order_++, -1});
        return true;
    }

    bool add_image(const std::string& path) {
        if (!work_directory()) return false;
        ImageJob& job = plan_->images.emplace_back();
        job.path = path;
        job.into = join_path(plan_->work, "i" + std::to_string(plan_->images.size()));
        job.order = next_order_++;
        return true;
    }

    bool add_directory(const std::string& dir) {
        std::vector<std::string> names;
        std::string why;
        if (!platform::list_host_directory(dir.c_str(), &names, &why))
            return fail(CLI_FAILURE, why);
        for (const std::string& name : names) {
            const std::string path = join_path(dir, name);
            const int number = volume_name_number(name);
            const bool image = number < 0 && floppy_image_name(name);
            if (number < 0 && !image) continue;
            const platform::HostKind kind = platform::host_path_kind(path.c_str());
            // A volume's name on something that is no file is a volume
            // that cannot be read, not one that is missing.
            if (number >= 0 && kind != platform::HostKind::File &&
                kind != platform::HostKind::Missing)
                return fail(CLI_FAILURE, "cannot read " + path + ": not a file");
            if (kind != platform::HostKind::File) continue;
            if (!(image ? add_image(path) : add_volume_file(path, number, dir))) return false;
        }
        return true;
    }

    Plan* plan_;
    std::vector<Found> found_;
    size_t next_order_ = 0;
    int staged_ = 0;
};

bool make_plan(const std::vector<std::string>& sources, bool (*copy_now)(const ImageJob&),
               Plan* plan, std::string* error, int* status) {
    Collection c(plan);
    for (const std::string& source : sources) {
        if (!c.add_source(source)) break;
    }
    if (c.status == CLI_OK) c.finish(copy_now);
    *error = c.error;
    *status = c.status;
    return c.status == CLI_OK;
}

bool copy_every_image(const ImageJob&) {
    return true;
}

// Whether an image holds one of the first two volumes, which a reading
// asks for before the copying in the background can have begun.
bool holds_first_volumes(const ImageJob& j) {
    for (const ImageVolume& v : j.volumes)
        if (v.name_number == 1 || v.name_number == 2) return true;
    return false;
}

// A reading command's volumes, and the threads that copy its images out
// ahead of the reading.
class Reading {
  public:
    Plan plan;

    ~Reading() { stop(); }

    void start() {
        for (size_t i = 0; i < plan.images.size(); ++i)
            order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
            return plan.images[a].first_volume < plan.images[b].first_volume;
        });
        // With --threads 1, none: the reading thread copies every volume.
        const int threads = threads_to_use();
        unsigned n = threads == 1 ? 0 : std::min<unsigned>(COPY_WORKERS, unsigned(threads));
        if (n > order_.size()) n = unsigned(order_.size());
        // The reading thread copies what no thread takes.
        crew_.start(int(n));
    }

    // The file of volume `number`, copied out of its image (waited for, or
    // copied here) if it lies in one; nullptr when no SOURCE holds it. The
    // copies of the volumes read before are removed.
    const VolumeFile* wanted(int number) {
        reading_.store(number);
        reading_.notify_all();
        std::string why;
        for (const std::string& path : read_)
            platform::remove_host_file(path.c_str(), &why); // a copy left goes with the run's end
        read_.clear();
        const VolumeFile* v = find_volume(plan.volumes, number);
        if (!v) return nullptr;
        const int image = plan.image_of[size_t(v - plan.volumes.data())];
        if (image >= 0) {
            ImageJob& j = plan.images[size_t(image)];
            // Copied here, unless a thread in the background has taken it.
            copy_image(j);
            while (j.state.load(std::memory_order_acquire) == COPY_PENDING)
                j.state.wait(COPY_PENDING, std::memory_order_acquire);
            if (j.state.load(std::memory_order_acquire) == COPY_FAILED) fail(CLI_FAILURE, j.error);
        }
        if (!plan.work.empty() &&
            v->host_path.compare(0, plan.work.size() + 1, plan.work + "/") == 0)
            read_.push_back(v->host_path);
        return v;
    }

    // The one end of the threads: each finishes the copy it is making.
    void stop() { crew_.finish(); }

  private:
    static void halt(void* self) {
        Reading& r = *static_cast<Reading*>(self);
        r.stopping_.store(true);
        r.reading_.store(INT_MAX);
        r.reading_.notify_all();
    }

    // Takes the images in the order they are read, each when the reading
    // has come near enough to its first volume.
    void copy_ahead() {
        for (;;) {
            const size_t i = next_.fetch_add(1);
            if (i >= order_.size()) return;
            ImageJob& j = plan.images[order_[i]];
            if (j.taken.load()) continue;
            for (int at = reading_.load();
                 int64_t(j.first_volume) > int64_t(at) + COPY_AHEAD && !stopping_.load();
                 at = reading_.load())
                reading_.wait(at);
            if (stopping_.load()) return;
            copy_image(j);
        }
    }

    std::vector<size_t> order_; // images by their first volume
    std::atomic<size_t> next_{0};
    std::atomic<int> reading_{0}; // the volume asked for last
    std::atomic<bool> stopping_{false};
    std::vector<std::string> read_; // copies of volumes read, to remove
    engine::Crew crew_{[](void* self, int) { static_cast<Reading*>(self)->copy_ahead(); }, halt,
                       this};
};

std::unique_ptr<Reading> reading;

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
    Plan plan;
    if (!make_plan(sources, copy_every_image, &plan, error, status)) return false;
    for (const ImageJob& j : plan.images) {
        if (j.state.load() == COPY_FAILED) {
            *error = j.error;
            *status = CLI_FAILURE;
            return false;
        }
    }
    *volumes = std::move(plan.volumes);
    return true;
}

bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error) {
    int status = CLI_OK;
    return collect_volumes(sources, volumes, error, &status);
}

const VolumeFile* find_volume(const std::vector<VolumeFile>& volumes, int number) {
    if (number < 1) return nullptr;
    const int name_number = number % VOLUME_NAME_PERIOD;
    int skip = (number - 1) / VOLUME_NAME_PERIOD;
    for (const VolumeFile& v : volumes)
        if (v.name_number == name_number && skip-- == 0) return &v;
    return nullptr;
}

void use_sources(const std::vector<std::string>& sources, const char* help) {
    if (sources.empty()) usage_error("no SOURCE given", help);
    g_run.sources_text.clear();
    for (const std::string& s : sources)
        g_run.sources_text += (g_run.sources_text.empty() ? "" : ", ") + s;
    reading = std::make_unique<Reading>();
    std::string error;
    int status = CLI_OK;
    if (!make_plan(sources, holds_first_volumes, &reading->plan, &error, &status)) {
        if (status == CLI_USAGE) usage_error(error, help);
        fail(status, error);
    }
    reading->start();
}

void map_wanted_volume() {
    const int number = g_state.volume_number;
    const VolumeFile* v = reading ? reading->wanted(number) : nullptr;
    if (!v)
        fail(CLI_MISSING_VOLUME, "volume " + std::to_string(number) + " (" + g_state.volume_name +
                                     ") is in none of the sources: " + g_run.sources_text);
    // The archive drive may have been mapped to an extraction's output
    // since the last volume, or to the directory of another volume.
    if (!dos::map_drive(ARCHIVE_DRIVE, dir_name(v->host_path).c_str()))
        fail(CLI_FAILURE, "cannot read volume " + std::to_string(number) + " in " + v->origin);
    g_run.volume_origin = v->origin;
}

void finish_sources() {
    if (reading) reading->stop();
    reading.reset();
}

} // namespace cli
