// The processors of the affinity mask and the control groups' CPU quotas.
#include "platform/cpus.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

// The first line of a small file, without its line end; false when it
// cannot be read.
bool read_line(const std::string& path, std::string* line) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buffer[256];
    const bool got = std::fgets(buffer, sizeof buffer, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    buffer[std::strcspn(buffer, "\n")] = 0;
    *line = buffer;
    return true;
}

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path, "re");
    if (!f) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f)) {
        buffer[std::strcspn(buffer, "\n")] = 0;
        lines.emplace_back(buffer);
    }
    std::fclose(f);
    return lines;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t next = text.find(by, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

bool parse_long(const std::string& text, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 10);
    return *end == 0;
}

// Processors that `quota` microseconds of every `period` allow, rounded
// up; 0 for no limit.
int cpus_of_quota(long quota, long period) {
    if (quota <= 0 || period <= 0) return 0;
    return int((quota + period - 1) / period);
}

// The smaller limit, 0 meaning none.
int tighter(int a, int b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// A hierarchy's mount: where it is mounted and which of its groups is the
// mount's root.
struct Mount {
    std::string root;
    std::string point;
};

// The directory of group `path` below `mount`, when the mount shows it.
bool group_directory(const Mount& mount, const std::string& path, std::string* dir) {
    std::string relative = path;
    if (mount.root != "/") {
        if (path.compare(0, mount.root.size(), mount.root) != 0) return false;
        relative = path.substr(mount.root.size());
    }
    *dir = mount.point + relative;
    while (dir->size() > 1 && dir->back() == '/')
        dir->pop_back();
    return true;
}

// Applies `limit_at` to the group's directory and every one above it, up to
// the mount point.
template <class F> int walk_up(const Mount& mount, std::string dir, F limit_at) {
    int limit = 0;
    for (;;) {
        limit = tighter(limit, limit_at(dir));
        if (dir.size() <= mount.point.size()) return limit;
        dir.resize(dir.rfind('/'));
        if (dir.size() < mount.point.size()) return limit;
    }
}

int v2_limit_at(const std::string& dir) {
    std::string line;
    if (!read_line(dir + "/cpu.max", &line)) return 0;
    std::vector<std::string> f = split(line, ' ');
    long quota = 0, period = 0;
    if (f.size() != 2 || f[0] == "max" || !parse_long(f[0], &quota) || !parse_long(f[1], &period))
        return 0;
    return cpus_of_quota(quota, period);
}

int v1_limit_at(const std::string& dir) {
    std::string q, p;
    long quota = 0, period = 0;
    if (!read_line(dir + "/cpu.cfs_quota_us", &q) || !read_line(dir + "/cpu.cfs_period_us", &p) ||
        !parse_long(q, &quota) || !parse_long(p, &period))
        return 0;
    return cpus_of_quota(quota, period);
}

} // namespace

int cgroup_cpu_limit(const char* cgroup_file, const char* mountinfo_file) {
    // The group of the process in the unified hierarchy and in the one with
    // the cpu controller.
    std::string v2_path, v1_path;
    bool v2 = false, v1 = false;
    for (const std::string& line : read_lines(cgroup_file)) {
        std::vector<std::string> f = split(line, ':');
        if (f.size() < 3) continue;
        const std::string path = line.substr(f[0].size() + f[1].size() + 2);
        if (f[0] == "0" && f[1].empty()) {
            v2 = true;
            v2_path = path;
        }
        for (const std::string& controller : split(f[1], ','))
            if (controller == "cpu") {
                v1 = true;
                v1_path = path;
            }
    }
    // Where those hierarchies are mounted: fields 4 and 5 are the mount's
    // root and its mount point; after " - " come the type, the source and
    // the super options (the controllers of a version 1 hierarchy).
    Mount v2_mount, v1_mount;
    bool v2_mounted = false, v1_mounted = false;
    for (const std::string& line : read_lines(mountinfo_file)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::vector<std::string> f = split(line.substr(0, dash), ' ');
        std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (f.size() < 5 || tail.size() < 3) continue;
        const Mount m{f[3], f[4]};
        if (tail[0] == "cgroup2" && !v2_mounted) {
            v2_mount = m;
            v2_mounted = true;
        } else if (tail[0] == "cgroup" && !v1_mounted) {
            for (const std::string& option : split(tail[2], ','))
                if (option == "cpu") {
                    v1_mount = m;
                    v1_mounted = true;
                }
        }
    }
    int limit = 0;
    std::string dir;
    if (v2 && v2_mounted && group_directory(v2_mount, v2_path, &dir))
        limit = tighter(limit, walk_up(v2_mount, dir, v2_limit_at));
    if (v1 && v1_mounted && group_directory(v1_mount, v1_path, &dir))
        limit = tighter(limit, walk_up(v1_mount, dir, v1_limit_at));
    return limit;
}

int usable_cpus() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    // A mask larger than the set (a machine of more than 1024 processors),
    // or no answer: the host's count.
    if (cpus <= 0) cpus = int(std::thread::hardware_concurrency());
    if (cpus <= 0) cpus = 1;
    const int quota = cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo");
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus;
}

} // namespace platform
