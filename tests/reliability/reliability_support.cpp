#include "reliability/reliability_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/console.h"
#include "platform/cp852.h"
#include "support/test_support.h"

namespace reliability {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr const char* DISK_OPTIONS = "size=1474560";

} // namespace

// ---------------------------------------------------------------- floppies

FloppyDrive::FloppyDrive(const std::string& base) : base_(base), root_(base + "/A") {
    fs::create_directories(root_);
    fs::create_directories(base_ + "/media");
}

FloppyDrive::~FloppyDrive() {
    // Whatever is stacked on the drive's root, then every disk.
    while (umount2(root_.c_str(), MNT_DETACH) == 0) {
    }
    for (const std::string& m : media_)
        umount2(m.c_str(), MNT_DETACH);
}

bool FloppyDrive::usable(std::string* why) {
    if (geteuid() != 0) {
        *why = "mounting test disks needs root";
        return false;
    }
    std::string probe = base_ + "/probe";
    fs::create_directories(probe);
    if (mount("tmpfs", probe.c_str(), "tmpfs", 0, DISK_OPTIONS) != 0) {
        *why = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
        return false;
    }
    umount2(probe.c_str(), MNT_DETACH);
    return true;
}

int FloppyDrive::new_disk() {
    std::string m = base_ + "/media/disk" + std::to_string(media_.size() + 1);
    fs::create_directories(m);
    if (mount("tmpfs", m.c_str(), "tmpfs", 0, DISK_OPTIONS) != 0) fail("mount tmpfs " + m);
    media_.push_back(m);
    return int(media_.size());
}

void FloppyDrive::insert(int disk) {
    if (in_drive_ != 0) throw std::runtime_error("a disk is in the drive already");
    if (mount(medium(disk).c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("bind " + medium(disk));
    ++stacked_;
    in_drive_ = disk;
}

void FloppyDrive::take_out() {
    if (in_drive_ == 0) return;
    if (umount2(root_.c_str(), MNT_DETACH) != 0) fail("take out of " + root_);
    --stacked_;
    in_drive_ = 0;
}

void FloppyDrive::write_protect(bool on) {
    unsigned long flags = MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0);
    if (mount(nullptr, root_.c_str(), nullptr, flags, nullptr) != 0)
        fail(std::string("remount ") + (on ? "ro " : "rw ") + root_);
}

void FloppyDrive::insert_loose_disk() {
    if (in_drive_ != 0) throw std::runtime_error("a disk is in the drive already");
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, DISK_OPTIONS) != 0) fail("mount " + root_);
    ++stacked_;
    in_drive_ = -1;
}

std::string FloppyDrive::medium(int disk) const {
    if (disk < 1 || disk > int(media_.size())) throw std::runtime_error("no such disk");
    return media_[size_t(disk - 1)];
}

uint64_t FloppyDrive::free_bytes(const std::string& directory) {
    struct statvfs v;
    if (statvfs(directory.c_str(), &v) != 0) fail("statvfs " + directory);
    return uint64_t(v.f_bavail) * v.f_frsize;
}

// ---------------------------------------------------------------- source trees

time_t sample_time(int day) {
    struct tm t = {};
    t.tm_year = 103; // 2003
    t.tm_mon = 4;
    t.tm_mday = 1 + day % 28;
    t.tm_hour = 8 + day % 10;
    t.tm_min = 17;
    t.tm_sec = 2 * (day % 30);
    t.tm_isdst = -1;
    return mktime(&t);
}

void write_tree(const std::string& c_dir, const std::vector<SourceFile>& files) {
    for (const SourceFile& f : files) {
        std::string path = c_dir + "/" + f.path;
        testing_support::write_file(path, f.contents);
        struct utimbuf times = {f.mtime, f.mtime};
        if (utime(path.c_str(), &times) != 0) fail("utime " + path);
        if (f.read_only && chmod(path.c_str(), 0444) != 0) fail("chmod " + path);
    }
}

std::string compare_tree(const std::string& c_dir, const std::vector<SourceFile>& files) {
    std::ostringstream out;
    for (const SourceFile& f : files) {
        std::string path = c_dir + "/" + f.path;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            out << f.path << ": missing\n";
            continue;
        }
        std::string contents = read_whole(path);
        if (contents != f.contents)
            out << f.path << ": contents differ (" << contents.size() << " bytes, expected "
                << f.contents.size() << ")\n";
        if (st.st_mtime != f.mtime) out << f.path << ": time differs\n";
        if (bool(!(st.st_mode & S_IWUSR)) != f.read_only) out << f.path << ": read-only differs\n";
    }
    return out.str();
}

void remove_tree(const std::string& c_dir, const std::vector<SourceFile>& files) {
    for (const SourceFile& f : files) {
        std::string path = c_dir + "/" + f.path;
        chmod(path.c_str(), 0644);
        fs::remove(path);
    }
}

// ---------------------------------------------------------------- texts

std::string cp852(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b >= 0xE0) {
            c = char32_t(b & 0x0F) << 12 | char32_t(utf8[i + 1] & 0x3F) << 6 |
                char32_t(utf8[i + 2] & 0x3F);
            n = 3;
        } else {
            c = char32_t(b & 0x1F) << 6 | char32_t(utf8[i + 1] & 0x3F);
            n = 2;
        }
        int byte = c < 0x80 ? int(c) : cp852::from_glyph(c);
        if (byte < 0) throw std::runtime_error("no code page 852 byte for a character of " + utf8);
        out += char(byte);
        i += n;
    }
    return out;
}

bool screen_shows(int column, int row, const std::string& cp852_text) {
    return testing_support::screen_text(column, row, int(cp852_text.size())) == cp852_text;
}

bool screen_contains(const std::string& cp852_text) {
    return testing_support::screen_dump().find(cp852_text) != std::string::npos;
}

// ---------------------------------------------------------------- subprocesses

RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::string& directory,
                      int timeout_ms) {
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return result;
    if (child == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        for (const std::string& e : environment)
            putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);
    result.started = true;
    close(out_pipe[1]);
    close(err_pipe[1]);
    auto started = std::chrono::steady_clock::now();
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
        if (elapsed >= timeout_ms) {
            result.timed_out = true;
            kill(-child, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, int(timeout_ms - elapsed));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.output : result.errors).append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string cli_binary() {
    return std::string(DORPAK_BINARY_DIR) + "/dorpak-cli";
}

std::string dorpak_binary() {
    return std::string(DORPAK_BINARY_DIR) + "/dorpak";
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

} // namespace reliability
