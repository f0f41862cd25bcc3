#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "main/program.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "support/test_frontend.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dorpak-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and directories must not keep the tree alive.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

namespace {
bios::MemoryConsole* current = nullptr;
}

TestFrontend& test_frontend() {
    static TestFrontend frontend;
    return frontend;
}

bios::MemoryConsole& fresh_program() {
    dos::reset_platform();
    bios::reset_bios();
    reset_program_state();
    reset_screen_state();
    test_frontend() = TestFrontend();
    set_frontend(&test_frontend());
    delete current;
    current = new bios::MemoryConsole;
    bios::set_console(current);
    return *current;
}

int run_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
        program_main(int(copies.size()), argv.data());
    } catch (const platform::ProgramTermination& end) {
        return end.exit_code;
    }
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment) {
    CommandResult result;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (argv.empty() || pipe(out) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(126);
        close(out[0]);
        for (const std::string& e : environment)
            putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& contents) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), std::streamsize(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
    fs::create_directories(path);
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char& c : s)
        c = char(rng());
    return s;
}

std::string table_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += "KOWALSKI JAN        ";
        s += std::to_string(rng() % 100000);
        s += std::string(rng() % 40, ' ');
        s += std::string(rng() % 9, '\0');
        s += "\r\n";
    }
    s.resize(n);
    return s;
}

std::string archive_of_abc_records(const std::vector<std::string>& paths) {
    std::string stream;
    for (const std::string& path : paths) {
        std::string header = path + std::string(1, '\0') +
                             std::string("\x20\xC0\x53\x6F\x20\x03\x00\x00\x00\x00", 10);
        uint8_t check = 0;
        for (char ch : header)
            check ^= uint8_t(ch);
        // The data of "ABC" and its trailing check.
        stream += header + char(check) + std::string("\x41\x84\x0C\x01\x08\x00", 6) + '\xC0';
    }
    uint32_t total = uint32_t(3 * paths.size());
    std::string volume(1, '\x01');
    for (int i = 0; i < 4; ++i)
        volume += char(uint8_t(total >> (8 * i)));
    volume +=
        char(uint8_t(total) ^ uint8_t(total >> 8) ^ uint8_t(total >> 16) ^ uint8_t(total >> 24));
    return volume + stream;
}

std::string screen_text(int column, int row, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        int index = row * bios::SCREEN_COLUMNS + column + i;
        s.push_back(char(bios::video_memory[index] & 0xFF));
    }
    return s;
}

uint8_t screen_attr(int column, int row) {
    return uint8_t(bios::video_memory[row * bios::SCREEN_COLUMNS + column] >> 8);
}

uint8_t screen_char(int column, int row) {
    return uint8_t(bios::video_memory[row * bios::SCREEN_COLUMNS + column] & 0xFF);
}

std::string screen_dump() {
    std::string s;
    for (int row = 0; row < bios::SCREEN_ROWS; ++row) {
        s += screen_text(0, row, bios::SCREEN_COLUMNS);
        s += '\n';
    }
    return s;
}

} // namespace testing_support
