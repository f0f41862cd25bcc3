// Codec benchmark: runs the encoder and decoder core (the same code as the
// program's lzw_compress_file and lzw_expand_file, on memory buffers) over
// the benchmark corpus, and in the same run ncompress (compress -c /
// uncompress -c) and gzip -1 / gzip -d on the same data, and prints the
// speeds, the ratios of our speed to each peer's, the compression ratios
// and the peak memory.
//
// Usage: dorpak_bench [CORPUS_DIR] [--make-corpus SCRIPT] [--mib N] [--repeat R]
//
// Without CORPUS_DIR (or when it does not exist) the corpus is written into
// a temporary directory by make-corpus: the one --make-corpus names, else
// bench/make-corpus of the source tree.
//
// Our codec codes every file on its own, as the program does (a fresh
// dictionary per file). The peers get the files concatenated into one
// stream, in the same order, so that neither pays a process start per file.
// Each figure is the best of R runs (default 3). Speeds are in MB/s of
// uncompressed data (1 MB = 10^6 bytes), single-threaded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compress/lzw_core.h"
#include "compress/lzw_memory.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "dorpak_bench: %s\n", message.c_str());
    std::exit(2);
}

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

struct Corpus {
    std::vector<uint8_t> data;   // every file, one after the other
    std::vector<size_t> offsets; // start of each file in `data`
    std::vector<size_t> sizes;
    std::vector<std::string> paths; // host paths, sorted
};

std::vector<uint8_t> read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + path);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) die("cannot read " + path);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (::close(fd) != 0) die("cannot close " + path);
    return bytes;
}

// The corpus files in sorted order with their sizes; the data is read
// later, so that the peers and the streaming run start from a small process.
Corpus list_corpus(const std::string& dir) {
    Corpus c;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) c.paths.push_back(entry.path().string());
    std::sort(c.paths.begin(), c.paths.end());
    size_t at = 0;
    for (const std::string& p : c.paths) {
        size_t size = size_t(fs::file_size(p));
        c.offsets.push_back(at);
        c.sizes.push_back(size);
        at += size;
    }
    if (c.paths.empty()) die("no files in " + dir);
    return c;
}

void load_corpus(Corpus& c) {
    c.data.clear();
    for (size_t f = 0; f < c.paths.size(); ++f) {
        std::vector<uint8_t> bytes = read_whole(c.paths[f]);
        if (bytes.size() != c.sizes[f]) die(c.paths[f] + " changed size");
        c.data.insert(c.data.end(), bytes.begin(), bytes.end());
    }
}

// The files one after the other into `path`, through a small buffer.
void concatenate(const Corpus& c, const std::string& path) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) die("cannot create " + path);
    static uint8_t buffer[1 << 16];
    for (const std::string& p : c.paths) {
        int in = ::open(p.c_str(), O_RDONLY);
        if (in < 0) die("cannot open " + p);
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0) die("cannot read " + p);
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer + done, size_t(n - done));
                if (w <= 0) die("cannot write " + path);
                done += w;
            }
        }
        if (::close(in) != 0) die("cannot close " + p);
    }
    if (::close(out) != 0) die("cannot close " + path);
}

// Runs argv with stdin and stdout redirected; returns its wall time and
// fills `peak_kib` with the child's peak resident set.
double run_timed(const std::vector<std::string>& argv, const std::string& in,
                 const std::string& out, long* peak_kib) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int in_fd = ::open(in.c_str(), O_RDONLY);
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait failed");
    double elapsed = now_seconds() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("peer failed: " + argv[0]);
    if (peak_kib) *peak_kib = std::max(*peak_kib, long(usage.ru_maxrss));
    return elapsed;
}

// ---------------------------------------------------------------- our codec

lzw::EncoderTables encoder_tables;
lzw::DecoderTables decoder_tables;

// Codes every file on its own into `out`; returns the data size.
size_t encode_files(const Corpus& c, std::vector<uint8_t>& out, std::vector<size_t>& data_offsets,
                    std::vector<size_t>& data_sizes) {
    ProgressMeter meter{};
    meter.countdown = PROGRESS_INTERVAL;
    size_t used = 0;
    data_offsets.clear();
    data_sizes.clear();
    for (size_t f = 0; f < c.sizes.size(); ++f) {
        lzw::MemoryEncoderIo io;
        io.in = c.data.data() + c.offsets[f];
        io.in_size = c.sizes[f];
        io.block_size = 16384; // as the program's stream buffer
        io.out = out.data() + used;
        io.out_capacity = out.size() - used;
        LzwState lzw{};
        RunLengthState run{};
        lzw::encode(encoder_tables, io, meter, lzw, run);
        if (io.overflow) die("encoder output buffer too small");
        data_offsets.push_back(used);
        data_sizes.push_back(io.out_size);
        used += io.out_size;
    }
    return used;
}

// Decodes every file into `out`, or with `out` null as verify does: the
// output thrown away, only counted.
void decode_files(const Corpus& c, const std::vector<uint8_t>& data,
                  const std::vector<size_t>& data_offsets, const std::vector<size_t>& data_sizes,
                  std::vector<uint8_t>* out) {
    ProgressMeter meter{};
    meter.countdown = PROGRESS_INTERVAL;
    for (size_t f = 0; f < c.sizes.size(); ++f) {
        lzw::MemoryDecoderIo io;
        io.in = data.data() + data_offsets[f];
        io.in_size = data_sizes[f];
        if (out) {
            io.out = out->data() + c.offsets[f];
            // Room for the file and the 256 bytes the decoder wants ahead.
            io.out_capacity = out->size() - c.offsets[f];
        } else {
            io.discard = true;
        }
        meter.file_start = meter.processed;
        LzwState lzw{};
        RunLengthState run{};
        if (lzw::decode(decoder_tables, io, meter, uint32_t(c.sizes[f]), lzw, run) !=
                lzw::DecodeStatus::Complete ||
            meter.processed - meter.file_start != c.sizes[f] ||
            (out && io.produced != c.sizes[f]) || io.in_pos != data_sizes[f])
            die((out ? "decoding failed for " : "counting failed for ") + c.paths[f]);
    }
}

// Streaming I/O through 16 KiB buffers and files, as in the program, for
// the memory measurement.
struct FileEncoderIo {
    int in_fd, out_fd;
    uint8_t in_buffer[16384];
    void write(const uint8_t* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::write(out_fd, data, size);
            if (n <= 0) die("write failed");
            data += n;
            size -= size_t(n);
        }
    }
    bool next_block(const uint8_t** begin, const uint8_t** end) {
        ssize_t n = ::read(in_fd, in_buffer, sizeof in_buffer);
        if (n < 0) die("read failed");
        if (n == 0) return false;
        *begin = in_buffer;
        *end = in_buffer + n;
        return true;
    }
    void progress_step() {}
};

struct FileDecoderIo {
    int in_fd, out_fd;
    uint8_t in_buffer[16384];
    size_t in_pos = 0, in_len = 0;
    uint8_t out_buffer[16384];
    size_t held = 0;
    uint64_t total = 0;
    int read_byte() {
        if (in_pos == in_len) {
            ssize_t n = ::read(in_fd, in_buffer, sizeof in_buffer);
            if (n < 0) die("read failed");
            if (n == 0) return -1;
            in_pos = 0;
            in_len = size_t(n);
        }
        return in_buffer[in_pos++];
    }
    int read_word() {
        int low = read_byte();
        if (low < 0) return -1;
        int high = read_byte();
        return high < 0 ? -1 : low | high << 8;
    }
    bool quiet() const { return true; }
    void park(uint8_t* p) {
        total += uint64_t(p - (out_buffer + held));
        held = size_t(p - out_buffer);
    }
    void resume(uint8_t** p, uint8_t** end) {
        *p = out_buffer + held;
        *end = out_buffer + sizeof out_buffer;
    }
    void flush() {
        if (held && ::write(out_fd, out_buffer, held) != ssize_t(held)) die("write failed");
        held = 0;
    }
    void progress_step() {}
    void damaged(lzw::Damage) { die("streamed data damaged"); }
    bool piece_ends() const { return false; }
};

// In a child process: codes every corpus file through 16 KiB buffers into
// one file, decodes it back to /dev/null, checks the sizes, and reports the
// child's peak resident set (KiB) through its exit pipe.
long streaming_peak_kib(const Corpus& c, const std::string& scratch) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string data_path = scratch + "/stream.lzw";
        auto enc = std::make_unique<FileEncoderIo>();
        enc->out_fd = ::open(data_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (enc->out_fd < 0) _exit(3);
        ProgressMeter meter{};
        meter.countdown = PROGRESS_INTERVAL;
        for (const std::string& p : c.paths) {
            enc->in_fd = ::open(p.c_str(), O_RDONLY);
            if (enc->in_fd < 0) _exit(3);
            LzwState lzw{};
            RunLengthState run{};
            lzw::encode(encoder_tables, *enc, meter, lzw, run);
            ::close(enc->in_fd);
        }
        if (::close(enc->out_fd) != 0) _exit(3);
        auto dec = std::make_unique<FileDecoderIo>();
        dec->in_fd = ::open(data_path.c_str(), O_RDONLY);
        dec->out_fd = ::open("/dev/null", O_WRONLY);
        if (dec->in_fd < 0 || dec->out_fd < 0) _exit(3);
        ProgressMeter dmeter{};
        dmeter.countdown = PROGRESS_INTERVAL;
        for (size_t f = 0; f < c.sizes.size(); ++f) {
            dmeter.file_start = dmeter.processed;
            uint64_t before = dec->total;
            LzwState lzw{};
            RunLengthState run{};
            lzw::decode(decoder_tables, *dec, dmeter, uint32_t(c.sizes[f]), lzw, run);
            if (dec->total - before != c.sizes[f]) _exit(4);
        }
        dec->flush();
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        long peak = usage.ru_maxrss;
        if (::write(pipe_fds[1], &peak, sizeof peak) != ssize_t(sizeof peak)) _exit(3);
        _exit(0);
    }
    ::close(pipe_fds[1]);
    long peak = -1;
    if (::read(pipe_fds[0], &peak, sizeof peak) != ssize_t(sizeof peak)) peak = -1;
    ::close(pipe_fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("streaming run failed");
    return peak;
}

// The corpus generator: --make-corpus, else the repository's own.
std::string find_make_corpus(const std::string& given) {
    if (!given.empty()) return given;
    std::string p = std::string(DORPAK_SOURCE_DIR) + "/bench/make-corpus";
    if (fs::exists(p)) return p;
    die("make-corpus not found; pass --make-corpus SCRIPT");
}

std::string make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "dorpak-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) die("mkdtemp failed");
    return buffer.data();
}

double mbps(size_t bytes, double seconds) {
    return double(bytes) / 1e6 / seconds;
}

} // namespace

int main(int argc, char** argv) {
    std::string corpus_dir, script;
    int mib = 64, repeat = 3;
    bool ours_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--make-corpus" && i + 1 < argc)
            script = argv[++i];
        else if (a == "--mib" && i + 1 < argc)
            mib = std::atoi(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--ours-only")
            ours_only = true;
        else if (a == "-h" || a == "--help") {
            std::printf("usage: dorpak_bench [CORPUS_DIR] [--make-corpus SCRIPT] [--mib N] "
                        "[--repeat R]\n");
            return 0;
        } else if (!a.empty() && a[0] != '-')
            corpus_dir = a;
        else
            die("unknown argument " + a);
    }

    std::string scratch = make_temp_dir();
    bool own_corpus = corpus_dir.empty() || !fs::is_directory(corpus_dir);
    if (own_corpus) {
        std::string target = corpus_dir.empty() ? scratch + "/corpus" : corpus_dir;
        const std::vector<std::string> command = {"python3", find_make_corpus(script), target,
                                                  "--mib", std::to_string(mib)};
        std::printf("writing the corpus into %s\n", target.c_str());
        std::fflush(stdout);
        run_timed(command, "/dev/null", "/dev/null", nullptr);
        corpus_dir = target;
    }

    Corpus corpus = list_corpus(corpus_dir);
    size_t total = 0;
    for (size_t size : corpus.sizes)
        total += size;
    std::printf("corpus: %s, %zu files, %zu bytes\n", corpus_dir.c_str(), corpus.paths.size(),
                total);

    // First, while this process is small: the peers, on the concatenated
    // stream, and our codec streaming through 16 KiB buffers for its memory.
    std::string all = scratch + "/all.bin";
    std::string z = scratch + "/all.Z", gz = scratch + "/all.gz";
    long peers_peak = 0, stream_peak = 0;
    struct Peer {
        const char* name;
        std::vector<std::string> enc, dec;
        std::string packed;
        double enc_s = 1e30, dec_s = 1e30;
        size_t size = 0;
    } peers[] = {
        {"ncompress", {"compress", "-c"}, {"uncompress", "-c"}, z},
        {"gzip -1", {"gzip", "-1", "-c"}, {"gzip", "-d", "-c"}, gz},
    };
    if (!ours_only) {
        concatenate(corpus, all);
        for (Peer& p : peers) {
            run_timed(p.enc, all, p.packed, &peers_peak); // the packed file for the decoder
            p.size = size_t(fs::file_size(p.packed));
            for (int r = 0; r < repeat; ++r) {
                p.enc_s = std::min(p.enc_s, run_timed(p.enc, all, "/dev/null", &peers_peak));
                p.dec_s = std::min(p.dec_s, run_timed(p.dec, p.packed, "/dev/null", &peers_peak));
            }
        }
        stream_peak = streaming_peak_kib(corpus, scratch);
    }

    // Our codec on memory buffers.
    load_corpus(corpus);
    std::vector<uint8_t> encoded(lzw::max_encoded_size(total) + 16 * corpus.sizes.size());
    std::vector<uint8_t> decoded(total + 4096);
    std::vector<size_t> data_offsets, data_sizes;
    size_t our_size = 0;
    double our_enc = 1e30, our_dec = 1e30, our_count = 1e30;
    for (int r = 0; r < repeat; ++r) {
        double t0 = now_seconds();
        our_size = encode_files(corpus, encoded, data_offsets, data_sizes);
        double t1 = now_seconds();
        decode_files(corpus, encoded, data_offsets, data_sizes, &decoded);
        double t2 = now_seconds();
        decode_files(corpus, encoded, data_offsets, data_sizes, nullptr);
        double t3 = now_seconds();
        our_enc = std::min(our_enc, t1 - t0);
        our_dec = std::min(our_dec, t2 - t1);
        our_count = std::min(our_count, t3 - t2);
    }
    if (std::memcmp(decoded.data(), corpus.data.data(), total) != 0)
        die("decoded output differs from the corpus");
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);

    if (ours_only) {
        std::printf("dorpak (per file): encode %.1f MB/s, decode %.1f MB/s, count %.1f MB/s, "
                    "size %.2f%%\n",
                    mbps(total, our_enc), mbps(total, our_dec), mbps(total, our_count),
                    100.0 * double(our_size) / double(total));
        std::error_code ec;
        if (own_corpus && corpus_dir.rfind(scratch, 0) == 0) fs::remove_all(corpus_dir, ec);
        fs::remove_all(scratch, ec);
        return 0;
    }

    std::printf("\n%-28s %12s %12s %10s\n", "", "encode MB/s", "decode MB/s", "size");
    std::printf("%-28s %12.1f %12.1f %9.2f%%\n", "dorpak (per file)", mbps(total, our_enc),
                mbps(total, our_dec), 100.0 * double(our_size) / double(total));
    std::printf("%-28s %12s %12.1f\n", "dorpak counting (verify)", "", mbps(total, our_count));
    for (const Peer& p : peers)
        std::printf("%-28s %12.1f %12.1f %9.2f%%\n",
                    (std::string(p.name) + " (one stream)").c_str(), mbps(total, p.enc_s),
                    mbps(total, p.dec_s), 100.0 * double(p.size) / double(total));
    std::printf("\n");
    for (const Peer& p : peers)
        std::printf("dorpak / %-10s encode %.2fx, decode %.2fx\n", p.name, p.enc_s / our_enc,
                    p.dec_s / our_dec);
    std::printf("\ncodec tables: encoder %zu KiB, decoder %zu KiB\n",
                sizeof(lzw::EncoderTables) / 1024, sizeof(lzw::DecoderTables) / 1024);
    std::printf("peak RSS, dorpak streaming through 16 KiB buffers: %ld KiB\n", stream_peak);
    std::printf("peak RSS, this benchmark (whole corpus in memory): %ld KiB\n", self.ru_maxrss);
    std::printf("peak RSS, largest peer process: %ld KiB\n", peers_peak);

    std::error_code ec;
    fs::remove(all, ec);
    fs::remove(z, ec);
    fs::remove(gz, ec);
    fs::remove(scratch + "/stream.lzw", ec);
    if (own_corpus && corpus_dir.rfind(scratch, 0) == 0) fs::remove_all(corpus_dir, ec);
    fs::remove_all(scratch, ec);
    return 0;
}
