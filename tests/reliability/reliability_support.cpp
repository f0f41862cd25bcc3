/*
 * Stands in for floppy disks with mounted file systems, and builds and compares trees of source
 * files for the reliability tests. A disk is a tmpfs mounted under the media directory; inserting
 * it bind-mounts it on the drive's root, so its files outlive being taken out. The drive's state
 * is one number: 0 for empty, a disk's number from 1, or -1 for a loose disk. Trees are written
 * and checked from the same list of files, so contents, time and read-only state can be compared
 * after a round trip.
 */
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

// Reads errno, so it must be called straight after the failed system call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The size limit makes a full disk refuse further writes instead of growing with the host's
// memory.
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
    // MNT_DETACH lets the unmount succeed even while a file on the disk is still open.
    for (const std::string& m : media_)
        umount2(m.c_str(), MNT_DETACH);
}

bool FloppyDrive::usable(std::string* why) {
    if (geteuid() != 0) {
        *why = "mounting test disks needs root";
        return false;
    }
    // Being root is not enough in some containers, so a real mount is tried.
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
    // Recorded only once mounted, so the destructor unmounts just the disks that exist.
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

// Remounting with MS_BIND changes this mount alone: the disk stays writable through its media
// path, and the protection goes when the disk is taken out. Something must be mounted on the root,
// or the call fails.
void FloppyDrive::write_protect(bool on) {
    unsigned long flags = MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0);
    if (mount(nullptr, root_.c_str(), nullptr, flags, nullptr) != 0)
        fail(std::string("remount ") + (on ? "ro " : "rw ") + root_);
}

void FloppyDrive::insert_loose_disk() {
    if (in_drive_ != 0) throw std::runtime_error("a disk is in the drive already");
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, DISK_OPTIONS) != 0) fail("mount " + root_);
    ++stacked_;
    // Not 0, so the drive counts as occupied. No media path holds this disk, so its files are lost
    // once it is taken out.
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
        // The time is set after the contents, since writing would change it again; the chmod that
        // follows leaves it alone.
        struct utimbuf times = {f.mtime, f.mtime};
        if (utime(path.c_str(), &times) != 0) fail("utime " + path);
        if (f.read_only && chmod(path.c_str(), 0444) != 0) fail("chmod " + path);
    }
}

// Returns an empty string when every listed file matches. Files that are not in the list go
// unnoticed.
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
        // The result is ignored: a file already gone is no error here, nor for the remove.
        chmod(path.c_str(), 0644);
        fs::remove(path);
    }
}

// ---------------------------------------------------------------- texts

std::string cp852(const std::string& utf8) {
    // Expects well-formed UTF-8 of at most three bytes a character. The bytes C3 A9 give 3 << 6 |
    // 0x29 = 0xE9, which is then looked up in the code page.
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
    // One byte of code page 852 fills one screen cell, so the byte count is the width to read.
    return testing_support::screen_text(column, row, int(cp852_text.size())) == cp852_text;
}

bool screen_contains(const std::string& cp852_text) {
    return testing_support::screen_dump().find(cp852_text) != std::string::npos;
}

// ---------------------------------------------------------------- subprocesses

std::string cli_binary() {
    return std::string(DORPAK_BINARY_DIR) + "/dorpak-cli";
}

std::string dorpak_binary() {
    return std::string(DORPAK_BINARY_DIR) + "/dorpak";
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, just like an empty file; compare_tree
    // therefore calls stat first.
    out << in.rdbuf();
    return out.str();
}

} // namespace reliability
