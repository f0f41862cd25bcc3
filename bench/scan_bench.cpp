// Record-head scanner benchmark: find_record_head run over what salvage
// scans after damage (random bytes as a wrong or garbled disk gives, the
// same with a third of its sectors zeroed as a bad floppy gives, a run of
// zeros, and the coded data of real records), in 1 MiB windows kept as
// salvage keeps them. Side by side on the same bytes: glibc's memchr
// counting zero bytes (the scanner's first filter alone, the floor), and
// GNU grep -P for a zero byte with another ten bytes on (the first two
// filters), over a file holding the same bytes.
//
// Usage: dorpak_scan_bench [--mib N] [--repeat R]
// Speeds are MB/s (10^6 bytes), single-threaded, best of R runs (default 5).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/record_scan.h"
#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"

namespace {

constexpr size_t WINDOW = 1 << 20;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "dorpak_scan_bench: %s\n", message.c_str());
    std::exit(2);
}

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t x = rng();
        std::memcpy(v.data() + i, &x, 8);
    }
    return v;
}

std::vector<uint8_t> bad_floppy(size_t n, uint32_t seed) {
    std::vector<uint8_t> v = random_bytes(n, seed);
    std::mt19937 rng(seed + 1);
    for (size_t s = 0; s + 512 <= n; s += 512)
        if (rng() % 3 == 0) std::memset(v.data() + s, 0, 512);
    return v;
}

// Coded data of records of table-like files, one after another.
std::vector<uint8_t> coded_records(size_t n, uint32_t seed) {
    static lzw::EncoderTables tables;
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    std::string file;
    std::vector<uint8_t> data;
    while (out.size() < n) {
        file.clear();
        const size_t size = 20000 + rng() % 200000;
        while (file.size() < size) {
            file += "KOWALSKI JAN        " + std::to_string(rng() % 100000);
            file += std::string(rng() % 40, ' ') + std::string(rng() % 9, '\0') + "\r\n";
        }
        data.assign(lzw::max_encoded_size(file.size()), 0);
        lzw::MemoryEncoderIo io;
        io.in = reinterpret_cast<const uint8_t*>(file.data());
        io.in_size = file.size();
        io.out = data.data();
        io.out_capacity = data.size();
        ProgressMeter meter{};
        meter.countdown = PROGRESS_INTERVAL;
        LzwState lzw{};
        RunLengthState run{};
        lzw::encode(tables, io, meter, lzw, run);
        out.insert(out.end(), data.begin(), data.begin() + long(io.out_size));
    }
    out.resize(n);
    return out;
}

// The scanner as salvage runs it: windows of 1 MiB, each new one keeping
// the bytes from where the last search could not look further.
size_t scan(const std::vector<uint8_t>& bytes) {
    static std::vector<uint8_t> window(WINDOW);
    size_t heads = 0, at = 0, kept = 0;
    while (at < bytes.size() || kept > 0) {
        const size_t take = std::min(WINDOW - kept, bytes.size() - at);
        std::memcpy(window.data() + kept, bytes.data() + at, take);
        at += take;
        const size_t n = kept + take;
        size_t from = 0, resume = 0;
        RecordHead h;
        while (find_record_head(window.data(), n, from, &h, &resume)) {
            ++heads;
            from = h.data_start();
        }
        if (at >= bytes.size()) break;
        kept = n - resume;
        std::memmove(window.data(), window.data() + resume, kept);
    }
    return heads;
}

size_t zero_bytes(const std::vector<uint8_t>& bytes) {
    size_t count = 0;
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        const void* z = std::memchr(p, 0, size_t(end - p));
        if (!z) break;
        ++count;
        p = static_cast<const uint8_t*>(z) + 1;
    }
    return count;
}

template <class F> double best_seconds(int repeat, F f) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const double t0 = now_seconds();
        f();
        best = std::min(best, now_seconds() - t0);
    }
    return best;
}

// grep over `path`, its output to /dev/null; false when grep cannot be run.
bool run_grep(const std::string& path) {
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        setenv("LC_ALL", "C", 1);
        const char* argv[] = {"grep",       "-a",   "-c", "-P", "(?s)\\x00.{9}\\x00",
                              path.c_str(), nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) die("waitpid failed");
    // grep exits 1 when nothing matched.
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

void write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        die("cannot write " + path);
}

} // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc)
            mib = size_t(std::max(1, std::atoi(argv[++i])));
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else
            die("usage: dorpak_scan_bench [--mib N] [--repeat R]");
    }
    const size_t n = mib << 20;
    char dir_template[] = "/tmp/dorpak-scan-bench-XXXXXX";
    if (!mkdtemp(dir_template)) die("mkdtemp failed");
    const std::string dir = dir_template;

    struct Input {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Input> inputs;
    inputs.push_back({"random bytes", random_bytes(n, 1)});
    inputs.push_back({"bad floppy (1/3 of sectors zero)", bad_floppy(n, 2)});
    inputs.push_back({"zero bytes", std::vector<uint8_t>(n, 0)});
    inputs.push_back({"coded record data", coded_records(n, 3)});

    std::printf("record-head scanner, %zu MiB per input, best of %d, %u hardware threads\n", mib,
                repeat, std::thread::hardware_concurrency());
    std::printf("%-34s %12s %12s %12s %10s %10s %7s\n", "input", "scanner MB/s", "memchr MB/s",
                "grep MB/s", "/memchr", "/grep", "heads");
    const double mb = double(n) / 1e6;
    for (const Input& in : inputs) {
        size_t heads = 0;
        volatile size_t zeros = 0; // kept, so that the count is made
        const double t_scan = best_seconds(repeat, [&] { heads = scan(in.bytes); });
        const double t_memchr = best_seconds(repeat, [&] { zeros = zero_bytes(in.bytes); });
        const std::string path = dir + "/input.bin";
        write_whole(path, in.bytes);
        bool grep_ran = true;
        const double t_grep = best_seconds(repeat, [&] { grep_ran &= run_grep(path); });
        std::remove(path.c_str());
        std::printf("%-34s %12.0f %12.0f %12s %10.2f %10s %7zu\n", in.name, mb / t_scan,
                    mb / t_memchr, grep_ran ? std::to_string(int(mb / t_grep)).c_str() : "-",
                    t_memchr / t_scan,
                    grep_ran ? std::to_string(t_grep / t_scan).substr(0, 5).c_str() : "-", heads);
    }
    rmdir(dir.c_str());
    return 0;
}
