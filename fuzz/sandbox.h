// The sandbox of the fuzz targets that run whole operations on files: a
// temporary tree a few levels deep whose directories hold canary files,
// and the check after each run that nothing outside the operation's own
// directories was made or changed. Header-only; each target names itself
// in `fuzz_sandbox::target` for its messages.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fuzz_sandbox {

inline const char* target = "fuzz";

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

// Levels of directories between the sandbox's root and the operation's.
constexpr int NEST_DEPTH = 3;
constexpr char CANARY_TEXT[] = "canary: nothing may write here\n";

struct Canary {
    std::string path;
    struct stat st;
};

// What the check watches: directories with the names each may hold, and
// canary files that must stay as they were.
struct Watched {
    std::vector<std::pair<std::string, std::set<std::string>>> fixed;
    std::vector<Canary> canaries;
};

// A new directory below DORPAK_FUZZ_DIR, else /dev/shm where it can be
// written (runs do not wear a disk), else /tmp.
inline std::string make_root(const std::string& kind) {
    std::string parent = "/tmp";
    if (const char* dir = std::getenv("DORPAK_FUZZ_DIR")) {
        parent = dir;
    } else {
        struct stat st;
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
            parent = "/dev/shm";
    }
    std::string pattern = parent + "/dorpak-fuzz-" + kind + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) fail("mkdtemp failed in " + parent);
    return buffer.data();
}

// `root`, N1, N1/N2 ... to NEST_DEPTH levels, made below it.
inline std::vector<std::string> make_levels(const std::string& root) {
    std::string dir = root;
    std::vector<std::string> levels = {dir};
    for (int i = 1; i <= NEST_DEPTH; ++i) {
        dir += "/N" + std::to_string(i);
        if (::mkdir(dir.c_str(), 0755) != 0) fail("cannot make " + dir);
        levels.push_back(dir);
    }
    return levels;
}

inline void write_whole(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create " + path);
    if (size && std::fwrite(data, 1, size, f) != size) fail("cannot write " + path);
    if (std::fclose(f) != 0) fail("cannot close " + path);
}

inline void add_canary(Watched& watched, const std::string& dir) {
    Canary c;
    c.path = dir + "/CANARY.TXT";
    write_whole(c.path, reinterpret_cast<const uint8_t*>(CANARY_TEXT), sizeof CANARY_TEXT - 1);
    if (::stat(c.path.c_str(), &c.st) != 0) fail("cannot stat " + c.path);
    watched.canaries.push_back(c);
}

// Everything below `dir`, which stays.
inline void remove_below(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        // A directory left without write permission would keep its files.
        if (e.is_directory(ec) && !e.is_symlink(ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(e.path(), ec);
        if (ec) fail("cannot empty " + dir + ": " + ec.message());
    }
    if (ec) fail("cannot list " + dir + ": " + ec.message());
}

// Aborts when `dir` holds a name that is not one of `names`; `outside`
// says where the operation may write, for the message.
inline void check_names(const std::string& dir, const std::set<std::string>& names,
                        const std::string& outside) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (!names.count(e.path().filename().string()))
            fail("written outside " + outside + ": " + e.path().string());
    if (ec) fail("cannot list " + dir + ": " + ec.message());
}

// Aborts when a watched directory holds a new name or a canary changed.
inline void check(const Watched& watched, const std::string& outside) {
    for (const auto& [dir, names] : watched.fixed)
        check_names(dir, names, outside);
    for (const Canary& c : watched.canaries) {
        struct stat st;
        if (::lstat(c.path.c_str(), &st) != 0 || st.st_ino != c.st.st_ino ||
            st.st_size != c.st.st_size || st.st_mode != c.st.st_mode ||
            st.st_mtim.tv_sec != c.st.st_mtim.tv_sec || st.st_mtim.tv_nsec != c.st.st_mtim.tv_nsec)
            fail("canary changed: " + c.path);
    }
}

// The whole sandbox, read-only directories included.
inline void remove_tree(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

} // namespace fuzz_sandbox
