// The volume files that the SOURCEs of a command hold: a directory (its
// ARCHIWUM.Ann files) or a volume file itself.
#include <algorithm>

#include "cli/cli.h"
#include "platform/cli_host.h"

namespace cli {

namespace {

// The two digits of a volume's name ARCHIWUM.Ann (any case), or -1.
int volume_name_number(const std::string& name) {
    static const char PREFIX[] = "ARCHIWUM.A";
    const size_t n = sizeof PREFIX - 1;
    if (name.size() != n + 2) return -1;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != PREFIX[i]) return -1;
    }
    const char tens = name[n], units = name[n + 1];
    if (tens < '0' || tens > '9' || units < '0' || units > '9') return -1;
    return (tens - '0') * 10 + (units - '0');
}

std::string base_name(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash + 1));
}

// A volume file that can be opened for reading.
bool readable(const std::string& path, std::string* error) {
    platform::HostReadFile f;
    return f.open(path.c_str(), error);
}

} // namespace

bool collect_volumes(const std::vector<std::string>& sources, std::vector<VolumeFile>* volumes,
                     std::string* error) {
    volumes->clear();
    for (const std::string& source : sources) {
        switch (platform::host_kind(source.c_str())) {
        case platform::HostKind::Missing:
            *error = "no such file or directory: " + source;
            return false;
        case platform::HostKind::Other:
            *error = "not a directory or a volume file: " + source;
            return false;
        case platform::HostKind::Directory: {
            std::vector<std::string> names;
            if (!platform::list_host_directory(source.c_str(), &names, error)) return false;
            for (const std::string& name : names) {
                const int number = volume_name_number(name);
                if (number < 0) continue;
                const std::string path = source + (source.back() == '/' ? "" : "/") + name;
                if (platform::host_kind(path.c_str()) != platform::HostKind::File) continue;
                if (!readable(path, error)) return false;
                volumes->push_back({path, number, source});
            }
            break;
        }
        case platform::HostKind::File: {
            const int number = volume_name_number(base_name(source));
            if (number < 0) {
                *error = "not a volume file (ARCHIWUM.Ann): " + source;
                return false;
            }
            if (!readable(source, error)) return false;
            volumes->push_back({source, number, source});
            break;
        }
        }
    }
    std::stable_sort(
        volumes->begin(), volumes->end(),
        [](const VolumeFile& a, const VolumeFile& b) { return a.name_number < b.name_number; });
    return true;
}

} // namespace cli
