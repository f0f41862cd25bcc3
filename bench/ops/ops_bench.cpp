// Whole-operation benchmark: dorpak-cli create, extract and verify on a
// corpus of typical user data side by side, in the same run, with tar
// piped through zstd -1 -T0 (the peer a user would pick today), tar piped
// through ncompress, and for one file of 32 MiB (one record, so the codec
// alone) ncompress by itself; each at 1, 2, 4 and all of this process's
// processors (taskset), dorpak-cli choosing its worker counts from them as
// it always does. Prints the best wall-clock time of every command, the
// ratios peer time / our time, our peak resident set and the compressed
// sizes. Extractions include their sync (dorpak-cli syncs before it says
// it is done; the peers get `sync -f` after them).
//
// A second mode (--scale) shows how the operations grow with the number of
// files, the depth of the tree and the amount of data: it generates the
// data itself and prints the time, the time per file or per MB and the peak
// resident set of each operation. Its "onedir" part puts 1,000, 10,000 and
// 100,000 files into one directory and runs create and extract beside
// tar with zstd, so that a cost per file that grows with the directory
// shows against a peer whose cost does not.
//
// A third mode (--images) reads a set of 1.44 MB floppy images (written by
// create --floppy-images 1440; mtools copies the volumes out) beside the
// same volumes in a directory: list, verify and extract of each, and the
// time of the images as a ratio to the time of the directory.
//
// Usage:
//   dorpak_ops_bench [--mib N[,N...]] [--cpus C[,C...]] [--runs R] [--corpus DIR]
//                    [--make-corpus SCRIPT] [--rss-mib N[,N...]] [--cli PATH]
//                    [--work DIR] [--keep]
//   dorpak_ops_bench --scale [files|deep|data|onedir|all] [--files N,N,..]
//                    [--deep N,N,..] [--data-gib G,G,..] [--onedir N,N,..]
//                    [--runs R] ...
//   dorpak_ops_bench --images [N] [--runs R] ...     (a set of about N images, 20 by default)
//
// The corpus is written by make-corpus (--make-corpus, else bench/make-corpus
// of the source tree) into a temporary directory, unless --corpus names one.
// Speeds are in MB/s of source data (1 MB = 10^6 bytes).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Leaves through std::exit with status 2, so no caller's cleanup runs: the scratch directories
// made so far stay on disk, together with the log of the command that failed.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "dorpak_ops_bench: %s\n", message.c_str());
    std::exit(2);
}

// Reads the steady clock, which does not jump when the system time is set. Its starting point is
// arbitrary, so only the difference of two calls means anything.
double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// mkdtemp replaces the six X's in place, so it needs a writable buffer that ends in a zero byte;
// that is why the pattern is copied out of the string. `parent` must exist already. The caller
// owns the new directory and deletes it with remove_tree.
std::string make_temp_dir(const std::string& parent) {
    std::string pattern = parent + "/dorpak-opsbench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) die("mkdtemp failed in " + parent);
    return buffer.data();
}

// A path that does not exist is no error for remove_all, so the measuring loops can call this
// before their first run, when there is no archive to delete yet. Any other failure ends the
// benchmark, because leftovers would change what the next command has to do.
void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) die("cannot remove " + path + ": " + ec.message());
}

// Creates missing parents too, and accepts a directory that is already there.
void make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) die("cannot make " + path + ": " + ec.message());
}

// write may take fewer bytes than it is offered, so the loop goes on from where the last call
// stopped. Size 0 leaves an empty file. The result of close is checked as well, since some file
// systems report a failed write only there.
void write_whole(const std::string& path, const void* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create " + path);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) die("cannot write " + path);
        p += n;
        size -= size_t(n);
    }
    if (::close(fd) != 0) die("cannot close " + path);
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) die("cannot stat " + path);
    return uint64_t(st.st_size);
}

uint64_t free_bytes(const std::string& path) {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0) die("cannot statvfs " + path);
    // f_bavail counts the blocks open to an ordinary user, without those reserved for root, and
    // its unit is f_frsize rather than f_bsize.
    return uint64_t(v.f_bavail) * v.f_frsize;
}

// The resident set of this process: every child starts from it (fork copies
// the address space, and the kernel counts the peak of the image a child
// had before its exec into the child's ru_maxrss), so it is the floor of
// every figure below.
long own_peak_kib() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) die("getrusage failed");
    // Linux gives ru_maxrss in KiB, so the printing functions divide by 1024 to show MiB.
    return usage.ru_maxrss;
}

// ---------------------------------------------------------------- running children

struct Stage {
    // The command and its arguments; argv[0] is searched for in PATH. In the nested braces further
    // down, the outer pair is the list of stages, the next one a Stage and the innermost its argv,
    // so {{{"sync", "-f", "."}}} is a pipeline of a single stage.
    std::vector<std::string> argv;
};

// The result of a whole pipeline: the time from before the first fork until the last stage is
// reaped, and the peak of its largest single stage, not the sum over the stages.
struct Outcome {
    double seconds = 0;
    long peak_kib = 0;
};

// With the defaults a job runs in our directory, inherits our environment and throws away both its
// output and its error messages. A caller who wants the messages shown on failure must set
// log_path.
struct Job {
    std::vector<Stage> stages;
    std::string stdout_path = "/dev/null"; // of the last stage
    std::string cwd;                       // empty: ours
    std::vector<std::string> env;          // NAME=VALUE added for every stage
    std::string log_path = "/dev/null";    // stderr of every stage
};

// Runs the stages as one pipeline (stdin of the first from /dev/null) and
// waits for all of them with wait4. Dies when a stage fails, showing its log.
Outcome run_job(const Job& job) {
    const size_t n = job.stages.size();
    std::vector<pid_t> pids;
    // Everything the children need is prepared before the first fork.
    std::vector<std::vector<char*>> argvs(n);
    // The argument arrays point straight into the strings of `job`, which live until the function
    // returns. The const_cast is there only because exec takes char* pointers; it does not write
    // through them.
    for (size_t i = 0; i < n; ++i) {
        for (const std::string& a : job.stages[i].argv)
            argvs[i].push_back(const_cast<char*>(a.c_str()));
        argvs[i].push_back(nullptr);
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.push_back(*e);
    for (const std::string& e : job.env)
        env_strings.push_back(e);
    // The pointers are taken only after env_strings has its final size. Taking them while it still
    // grows would leave them dangling, because push_back can move the strings to new storage.
    std::vector<char*> envp;
    for (std::string& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The clock starts before the first fork, so process starts, and taskset's own start where it
    // is used, count in the time. The preparation above does not.
    double start = now_seconds();
    // in_fd is what the next stage will read: /dev/null for the first, and afterwards the read end
    // of the pipe its predecessor writes to.
    int in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0) die("cannot open /dev/null");
    for (size_t i = 0; i < n; ++i) {
        // The -1 values stay for the last stage, which writes to stdout_path and has no pipe. The
        // child tests for them before it closes the read end.
        int pipe_fds[2] = {-1, -1};
        int out_fd;
        if (i + 1 < n) {
            if (::pipe(pipe_fds) != 0) die("pipe failed");
            out_fd = pipe_fds[1];
        } else {
            out_fd = ::open(job.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0) die("cannot create " + job.stdout_path);
        }
        pid_t pid = fork();
        if (pid < 0) die("fork failed");
        if (pid == 0) {
            // The log is opened for appending, because all the stages, and often many jobs in a
            // row, share one log file; each write lands at the end instead of over another one's
            // message.
            int log_fd = ::open(job.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(log_fd, 2) < 0)
                _exit(126);
            // The writer must not keep a read end of its own output pipe. If it did, the pipe
            // would still have a reader after the next stage died, and this stage would block on a
            // full pipe instead of getting SIGPIPE.
            if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
            // The directory changes only after the log is open, and the parent opened the output
            // file, so relative log and output paths refer to the benchmark's directory. Relative
            // names in argv refer to job.cwd.
            if (!job.cwd.empty() && chdir(job.cwd.c_str()) != 0) _exit(126);
            execvpe(argvs[i][0], argvs[i].data(), envp.data());
            // As in a shell, 126 means that the child could not be set up and 127 that the command
            // could not be started. _exit skips the exit handlers and stdio buffers copied from
            // the parent, which would otherwise be flushed twice.
            _exit(127);
        }
        // The parent now gives up its copies of both descriptors. Were the write end of the pipe
        // left open here, the next stage would never see the end of its input, and the wait below
        // would not return.
        pids.push_back(pid);
        ::close(in_fd);
        ::close(out_fd);
        in_fd = pipe_fds[0];
    }
    Outcome outcome;
    bool failed = false;
    std::string which;
    // Every stage is reaped even after one has failed, so no child is left behind. When several
    // fail, the one furthest down the pipeline is named, as each failure overwrites `which`.
    for (size_t i = 0; i < n; ++i) {
        int status = 0;
        struct rusage usage {};
        // wait4 returns the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
        // largest peak of all the children so far, and a big early command would hide the later
        // ones.
        if (wait4(pids[i], &status, 0, &usage) != pids[i]) die("wait4 failed");
        outcome.peak_kib = std::max(outcome.peak_kib, long(usage.ru_maxrss));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed = true;
            // A stage killed by a signal is shown as 128 plus the signal number, as shells do:
            // SIGKILL, number 9, becomes status 137.
            which =
                job.stages[i].argv[0] + " (status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                ")";
        }
    }
    // Taken after the last wait, so the time is that of the slowest stage, but before the log is
    // read.
    outcome.seconds = now_seconds() - start;
    if (failed) {
        std::string log;
        if (job.log_path != "/dev/null") {
            // Shows the whole log. As the file is only ever appended to, messages of earlier jobs
            // with the same log path come before those of the failed one.
            FILE* f = std::fopen(job.log_path.c_str(), "r");
            if (f) {
                char line[512];
                while (std::fgets(line, sizeof line, f))
                    log += line;
                std::fclose(f);
            }
        }
        die("failed: " + which + "\n" + log);
    }
    return outcome;
}

// ---------------------------------------------------------------- the data set of one run

struct DataSet {
    // Must not end in a slash: describe and compare_trees cut this many characters off a path and
    // expect the rest to begin with one.
    std::string root;      // host directory mapped as C:
    // Kept outside `root`, so that the list itself is neither counted nor archived. describe
    // creates it.
    std::string list_dir;  // host directory of the file list, mapped as L:
    std::string list_path; // its LISTA.TXT
    uint64_t files = 0;
    uint64_t bytes = 0;
    size_t directories = 0; // directories that hold files
};

// Counts the files below `root` and writes a file list with one line
// C:\SUB\*.* for every directory that holds files (CR LF, as on DOS).
void describe(DataSet& d) {
    std::vector<std::string> lines;
    // The totals are reset here, so calling this again on the same DataSet counts afresh.
    d.files = d.bytes = 0;
    std::vector<std::string> dirs = {d.root};
    for (const auto& e : fs::recursive_directory_iterator(d.root))
        if (e.is_directory()) dirs.push_back(e.path().string());
    // Directory iterators return entries in no fixed order; sorting gives the same list, and so
    // the same order of work, for the same tree.
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs) {
        uint64_t here = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            ++here;
            d.bytes += e.file_size();
        }
        // A directory that holds only subdirectories gets no line. Its subdirectories come up in
        // `dirs` on their own, so nothing below it is lost.
        if (here == 0) continue;
        d.files += here;
        // With the root /w/DANE, the directory /w/DANE/A/B leaves /A/B and becomes the line
        // C:\A\B\*.*, while the root itself leaves an empty string and becomes C:\*.*.
        std::string rel = dir.substr(d.root.size());
        std::string line = "C:";
        for (char c : rel)
            line += c == '/' ? '\\' : c;
        line += "\\*.*\r\n";
        // The limit of 79 includes CR LF. The drive, the pattern and the line end take 8
        // characters, which leaves 71 for the directory path.
        if (line.size() > 79) die("list line too long for the file list: " + line);
        lines.push_back(line);
    }
    d.directories = lines.size();
    std::string text;
    for (const std::string& l : lines)
        text += l;
    make_dirs(d.list_dir);
    d.list_path = d.list_dir + "/LISTA.TXT";
    write_whole(d.list_path, text.data(), text.size());
}

// Compares every file below `original` with the file of the same relative
// path below `copy`; dies on the first difference.
void compare_trees(const std::string& original, const std::string& copy) {
    // Only `original` is walked, so this shows that nothing is missing or changed; files that
    // exist only in `copy` are not looked for.
    std::vector<char> a(1 << 16), b(1 << 16);
    uint64_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(original)) {
        if (!e.is_regular_file()) continue;
        std::string rel = e.path().string().substr(original.size());
        std::string other = copy + rel;
        int fa = ::open(e.path().c_str(), O_RDONLY);
        int fb = ::open(other.c_str(), O_RDONLY);
        if (fa < 0 || fb < 0) die("extracted tree lacks " + other);
        for (;;) {
            ssize_t na = ::read(fa, a.data(), a.size());
            // The copy is asked for just as many bytes as the original gave. Once the original is
            // at its end, one more byte is tried from the copy: a longer copy then returns 1
            // against 0 and is reported as different, and a shorter one already failed in an
            // earlier round.
            ssize_t nb = na > 0 ? ::read(fb, b.data(), size_t(na)) : ::read(fb, b.data(), 1);
            if (na < 0 || nb < 0) die("read error comparing " + other);
            if (na != nb || std::memcmp(a.data(), b.data(), size_t(na)) != 0)
                die("extracted file differs: " + other);
            if (na == 0) break;
        }
        ::close(fa);
        ::close(fb);
        ++count;
    }
    // Without this check a wrong or empty path would pass as a successful comparison.
    if (count == 0) die("nothing to compare in " + original);
}

// `work` is the parent of the scratch directories. main makes it absolute, because many jobs run
// in a directory of their own while the paths they are given are built from it.
struct Tools {
    std::string cli;
    std::string work;
};

Job cli_job(const Tools& t, const DataSet& d, std::vector<std::string> args,
            const std::string& log) {
    Job j;
    // args is a copy, so the program name can be put in front of it without touching the caller's
    // list.
    args.insert(args.begin(), t.cli);
    j.stages = {{args}};
    // The drives reach dorpak-cli through its environment. An archive made with these settings
    // stores paths on C:, and extraction puts them below a directory C of the target, which is why
    // the comparisons look in out + "/C".
    j.env = {"DORPAK_DRIVE_C=" + d.root, "DORPAK_DRIVE_L=" + d.list_dir};
    j.log_path = log;
    return j;
}

// ---------------------------------------------------------------- the comparison with the peers

struct Row {
    // `best` starts at 1e30 so that the first outcome always replaces it. It keeps the shortest
    // time but the largest peak, so the two figures printed together may come from different runs.
    const char* name;
    double best = 1e30;
    long peak_kib = 0;
    void take(const Outcome& o) {
        best = std::min(best, o.seconds);
        peak_kib = std::max(peak_kib, o.peak_kib);
    }
};

// For two jobs that run one after the other, so the times add up while the peaks do not: 2.0 s at
// 30 MiB and 0.5 s at 2 MiB give 2.5 s at 30 MiB.
Outcome plus(Outcome a, const Outcome& b) {
    a.seconds += b.seconds;
    a.peak_kib = std::max(a.peak_kib, b.peak_kib);
    return a;
}

// The processors a measurement runs on: the first `count` of this
// process's affinity mask, as a taskset list.
std::string cpu_list(const std::vector<int>& cpus, int count) {
    // `count` must not be larger than cpus.size(); main cuts the counts down to that. With the
    // processors {0, 2, 3, 5} and a count of 2 the result is "0,2".
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i) list += ',';
        list += std::to_string(cpus[size_t(i)]);
    }
    return list;
}

// `job` with every stage under taskset on `cpus`.
Job pinned(Job job, const std::string& cpus) {
    // Each stage is a separate child of the benchmark, so each needs a taskset of its own. taskset
    // sets the mask and then becomes the command by exec, so wait4 still reports on the command
    // itself. {"compress", "-c"} turns into {"taskset", "-c", "0,2", "compress", "-c"}.
    for (Stage& stage : job.stages)
        stage.argv.insert(stage.argv.begin(), {"taskset", "-c", cpus});
    return job;
}

Job pipeline_job(std::vector<Stage> stages, const std::string& cwd, const std::string& out,
                 const std::string& log) {
    Job j;
    j.stages = std::move(stages);
    j.cwd = cwd;
    j.stdout_path = out;
    j.log_path = log;
    return j;
}

// One measured command at every processor count.
struct Measured {
    // at[k] belongs to counts[k], not to k processors: with the counts 1, 2 and 4, at[2] holds the
    // figures for four. The names inside these Rows stay null; the tables print this one.
    const char* name;
    std::vector<Row> at; // by processor count
};

// Ratios of a peer's time to ours at every processor count.
void print_ratio(const char* what, const Measured& ours, const Measured& peer, const char* goal,
                 size_t counts) {
    // Above 1 means that we are faster: 3.0 s for the peer and 1.5 s for us print as 2.00. The
    // goal is only printed beside the figures, and no run fails by missing it.
    std::printf("    %-46s", what);
    for (size_t k = 0; k < counts; ++k)
        std::printf(" %7.2f", peer.at[k].best / ours.at[k].best);
    std::printf("   %s\n", goal);
}

void print_times(const std::vector<const Measured*>& rows, size_t counts) {
    for (const Measured* m : rows) {
        std::printf("    %-46s", m->name);
        for (size_t k = 0; k < counts; ++k)
            std::printf(" %7.3f", m->at[k].best);
        std::printf("\n");
    }
}

void print_peaks(const std::vector<const Measured*>& rows, size_t counts) {
    for (const Measured* m : rows) {
        std::printf("    %-46s", m->name);
        for (size_t k = 0; k < counts; ++k)
            std::printf(" %7.1f", double(m->at[k].peak_kib) / 1024.0);
        std::printf("\n");
    }
}

void print_counts(const char* title, const std::vector<int>& counts) {
    std::printf("  %-48s", title);
    for (int c : counts)
        std::printf(" %4d CPU", c);
    std::printf("\n");
}

// The first `bytes` of the corpus, its files one after the other in path
// order, as one file ONE/DANE/BIG.DAT below `base`: a single record, so the
// codec alone.
DataSet one_file(const DataSet& corpus, const std::string& base, uint64_t bytes) {
    DataSet d;
    // The root is ONE, so the program sees the file as C:\DANE\BIG.DAT.
    d.root = base + "/ONE";
    d.list_dir = base + "/one-list";
    make_dirs(d.root + "/DANE");
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(corpus.root))
        if (e.is_regular_file()) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    const std::string big = d.root + "/DANE/BIG.DAT";
    int out = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) die("cannot create " + big);
    std::vector<char> buffer(1 << 16);
    uint64_t left = bytes;
    for (const std::string& p : paths) {
        if (left == 0) break;
        int in = ::open(p.c_str(), O_RDONLY);
        if (in < 0) die("cannot open " + p);
        while (left > 0) {
            // Each read is capped at what is still wanted, so the result has exactly `bytes` bytes
            // even when the limit falls inside a corpus file.
            ssize_t n = ::read(in, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), left)));
            if (n < 0) die("cannot read " + p);
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
                if (w <= 0) die("cannot write " + big);
                done += w;
            }
            left -= uint64_t(n);
        }
        ::close(in);
    }
    if (::close(out) != 0) die("cannot close " + big);
    // The caller asks for this file only when the corpus has at least that many bytes, so this
    // stops the run only when the two counts disagree.
    if (left > 0) die("the corpus is smaller than the one file wanted");
    describe(d);
    return d;
}

void compare_with_peers(const Tools& t, const DataSet& d, int runs, const std::string& label,
                        const std::vector<int>& counts, const std::vector<int>& cpus) {
    const std::string w = make_temp_dir(t.work);
    // tar runs in the parent directory and packs the corpus by its last name, so the stored paths
    // begin with that name and the unpacked tree is found in peer_out + "/" + name.
    const std::string parent = fs::path(d.root).parent_path().string();
    const std::string name = fs::path(d.root).filename().string();
    const std::string log = w + "/log.txt";
    const size_t n = counts.size();
    constexpr uint64_t ONE_FILE_BYTES = 32ull << 20;
    // A corpus of less than 32 MiB, such as one from --mib 16, cannot fill the single file.
    // `single` then stays empty, the loop skips its commands, and the tables leave its rows out.
    const bool one = d.bytes >= ONE_FILE_BYTES;
    DataSet single;
    if (one) single = one_file(d, w, ONE_FILE_BYTES);
    const std::string big = single.root + "/DANE/BIG.DAT";

    auto rows = [&](const char* row_name) { return Measured{row_name, std::vector<Row>(n)}; };
    // create makes its volumes durable (fsync) before it ends; the peers'
    // output lies in the page cache unless synced, so the zstd pipeline is
    // timed both ways.
    Measured create = rows("dorpak-cli create (syncs)"), tar_zstd = rows("tar -c | zstd -1 -T0"),
             tar_zstd_synced = rows("tar -c | zstd -1 -T0; sync FILE"),
             tar_z = rows("tar -c | compress");
    Measured extract = rows("dorpak-cli extract (syncs)"),
             unzstd_tar = rows("zstd -dc | tar -x; sync"),
             unz_tar = rows("uncompress -c | tar -x; sync");
    Measured verify = rows("dorpak-cli verify"), unzstd = rows("zstd -dc > /dev/null"),
             unz = rows("uncompress -c > /dev/null");
    Measured one_create = rows("one file: dorpak-cli create (syncs)"),
             one_compress = rows("one file: compress -c"),
             one_compress_synced = rows("one file: compress -c > f; sync f"),
             one_verify = rows("one file: dorpak-cli verify"),
             one_uncompress = rows("one file: uncompress -c > /dev/null"),
             one_extract = rows("one file: dorpak-cli extract (syncs)"),
             one_unz_file = rows("one file: uncompress -c > file; sync");

    const std::string archive_dir = w + "/archive", one_archive = w + "/one-archive";
    const std::string zst = w + "/f.tar.zst", z = w + "/f.tar.Z", big_z = w + "/big.Z";
    const std::string out = w + "/extract", peer_out = w + "/peer";
    // Every command at every processor count in turn, run after run, so
    // that the load of a shared machine falls on all of them alike.
    for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < n; ++k) {
            const std::string on = cpu_list(cpus, counts[k]);
            // Runs one dorpak-cli command on the processors of this round. The drives come from
            // `set`, which must be the data set that the archive was made from.
            auto ours = [&](const DataSet& set, std::vector<std::string> args) {
                return run_job(pinned(cli_job(t, set, std::move(args), log), on));
            };
            auto peer = [&](std::vector<Stage> stages, const std::string& cwd,
                            const std::string& to) {
                return run_job(pinned(pipeline_job(std::move(stages), cwd, to, log), on));
            };
            // The sync is a job of its own whose time is added. sync -f flushes the file system
            // that holds its working directory, so the extracted files count as written and not
            // just cached, as in our own extraction.
            auto synced = [&](std::vector<Stage> stages, const std::string& dir) {
                Outcome o = peer(std::move(stages), dir, "/dev/null");
                return plus(o, peer({{{"sync", "-f", "."}}}, dir, "/dev/null"));
            };

            // Deleting the old archive is not timed. The order that follows is fixed: verify and
            // extract read the archive that create has just written, and the one from the last
            // round must stay for its size to be read at the end.
            remove_tree(archive_dir);
            create.at[k].take(ours(d, {"create", archive_dir, "--list", d.list_path}));
            verify.at[k].take(ours(d, {"verify", archive_dir}));
            extract.at[k].take(ours(d, {"extract", archive_dir, "--to", out}));
            // One comparison, in the first round, shows that the round trip gives the corpus back.
            // Its time is in no figure, and repeating it would only make the benchmark longer.
            if (run == 0 && k == 0) compare_trees(d.root, out + "/C");
            remove_tree(out);

            const std::vector<Stage> tar_zstd_stages = {{{"tar", "-cf", "-", name}},
                                                        {{"zstd", "-1", "-T0", "-q", "-c"}}};
            // Also leaves behind the packed file that the zstd decoding rows need, just as the
            // compress row below leaves `z`. These writers must stay ahead of their readers.
            tar_zstd.at[k].take(peer(tar_zstd_stages, parent, zst));
            // The pipeline runs a second time here, so that the sync finds a freshly written file;
            // adding a sync to the row above would have mixed two measurements.
            tar_zstd_synced.at[k].take(
                plus(peer(tar_zstd_stages, parent, zst), peer({{{"sync", zst}}}, w, "/dev/null")));
            tar_z.at[k].take(peer({{{"tar", "-cf", "-", name}}, {{"compress", "-c"}}}, parent, z));
            unzstd.at[k].take(peer({{{"zstd", "-dc", "-q", zst}}}, w, "/dev/null"));
            unz.at[k].take(peer({{{"uncompress", "-c", z}}}, w, "/dev/null"));
            make_dirs(peer_out);
            unzstd_tar.at[k].take(
                synced({{{"zstd", "-dc", "-q", zst}}, {{"tar", "-xf", "-"}}}, peer_out));
            if (run == 0 && k == 0) compare_trees(d.root, peer_out + "/" + name);
            // Emptied and made anew, so that tar creates every file in the next measurement too,
            // instead of replacing those of the previous one.
            remove_tree(peer_out);
            make_dirs(peer_out);
            unz_tar.at[k].take(
                synced({{{"uncompress", "-c", z}}, {{"tar", "-xf", "-"}}}, peer_out));
            remove_tree(peer_out);

            if (!one) continue;
            remove_tree(one_archive);
            one_create.at[k].take(
                ours(single, {"create", one_archive, "--list", single.list_path}));
            one_verify.at[k].take(ours(single, {"verify", one_archive}));
            one_extract.at[k].take(ours(single, {"extract", one_archive, "--to", out}));
            if (run == 0 && k == 0) compare_trees(single.root, out + "/C");
            remove_tree(out);
            const std::vector<Stage> compress_stages = {{{"compress", "-c", big}}};
            one_compress.at[k].take(peer(compress_stages, w, big_z));
            one_compress_synced.at[k].take(
                plus(peer(compress_stages, w, big_z), peer({{{"sync", big_z}}}, w, "/dev/null")));
            one_uncompress.at[k].take(peer({{{"uncompress", "-c", big_z}}}, w, "/dev/null"));
            make_dirs(peer_out);
            // compress restores only a stream, so the output is sent to a file in peer_out and
            // that file system is synced, to match our extraction, which ends with its own sync.
            one_unz_file.at[k].take(
                plus(peer({{{"uncompress", "-c", big_z}}}, w, peer_out + "/BIG.DAT"),
                     peer({{{"sync", "-f", "."}}}, peer_out, "/dev/null")));
            remove_tree(peer_out);
        }
    }
    // The sizes come from what the last round left in `w`, so they must be read before `w` is
    // removed. For ours the one file ARCHIWUM.A01 is counted.
    const uint64_t ours_size = file_size(archive_dir + "/ARCHIWUM.A01");
    const uint64_t zstd_size = file_size(zst), z_size = file_size(z);

    std::printf("\n%s: %llu files, %llu bytes in %zu directories; best of %d runs\n", label.c_str(),
                (unsigned long long)d.files, (unsigned long long)d.bytes, d.directories, runs);
    if (one)
        std::printf("one file: the first %llu bytes of the corpus as one file (one record)\n",
                    (unsigned long long)ONE_FILE_BYTES);
    print_counts("time (s) on", counts);
    // The order here is the order of the printed rows; the ratios below name their pairs
    // themselves and do not depend on it.
    std::vector<const Measured*> all = {&create,     &tar_zstd, &tar_zstd_synced, &tar_z,  &extract,
                                        &unzstd_tar, &unz_tar,  &verify,          &unzstd, &unz};
    if (one)
        for (const Measured* m : {&one_create, &one_compress, &one_compress_synced, &one_verify,
                                  &one_uncompress, &one_extract, &one_unz_file})
            all.push_back(m);
    print_times(all, n);
    print_counts("peer time / our time on", counts);
    print_ratio("create  vs tar -c | zstd -1 -T0", create, tar_zstd, "goal >= 1.0", n);
    print_ratio("create  vs tar -c | zstd -1 -T0; sync FILE", create, tar_zstd_synced, "", n);
    print_ratio("create  vs tar -c | compress", create, tar_z, "", n);
    print_ratio("extract vs zstd -dc | tar -x; sync", extract, unzstd_tar, "goal >= 1.5", n);
    print_ratio("extract vs uncompress -c | tar -x; sync", extract, unz_tar, "", n);
    print_ratio("verify  vs zstd -dc > /dev/null", verify, unzstd, "goal >= 1.0", n);
    print_ratio("verify  vs uncompress -c > /dev/null", verify, unz, "", n);
    if (one) {
        print_ratio("one file: create vs compress -c", one_create, one_compress, "goal >= 3", n);
        print_ratio("one file: create vs compress -c > f; sync f", one_create, one_compress_synced,
                    "", n);
        print_ratio("one file: verify vs uncompress -c", one_verify, one_uncompress, "goal >= 3",
                    n);
        print_ratio("one file: extract vs uncompress -c > file; sync", one_extract, one_unz_file,
                    "", n);
    }
    print_counts("peak RSS (MiB) on", counts);
    std::vector<const Measured*> ours_rows = {&create, &verify, &extract};
    if (one)
        for (const Measured* m : {&one_create, &one_verify, &one_extract})
            ours_rows.push_back(m);
    print_peaks(ours_rows, n);
    std::printf("  compressed size / source: ours %.3f, zstd -1 %.3f, compress %.3f\n",
                double(ours_size) / double(d.bytes), double(zstd_size) / double(d.bytes),
                double(z_size) / double(d.bytes));
    std::fflush(stdout);
    remove_tree(w);
}

// Ours alone on a corpus, at the largest processor count: the times and
// the peak resident set, to show memory flat as the data grows.
void measure_memory(const Tools& t, const DataSet& d, int runs, const std::string& label,
                    const std::string& on) {
    const std::string w = make_temp_dir(t.work);
    const std::string archive_dir = w + "/archive", out = w + "/extract", log = w + "/log.txt";
    Row create{"create"}, verify{"verify"}, extract{"extract"};
    // The same create, verify, extract cycle as in the comparison with the peers, with the tree
    // compared on the first run only. The archive has to be made before the other two can read it.
    for (int run = 0; run < runs; ++run) {
        remove_tree(archive_dir);
        create.take(run_job(
            pinned(cli_job(t, d, {"create", archive_dir, "--list", d.list_path}, log), on)));
        verify.take(run_job(pinned(cli_job(t, d, {"verify", archive_dir}, log), on)));
        extract.take(
            run_job(pinned(cli_job(t, d, {"extract", archive_dir, "--to", out}, log), on)));
        if (run == 0) compare_trees(d.root, out + "/C");
        remove_tree(out);
    }
    std::printf("  %-24s", label.c_str());
    for (const Row* r : {&create, &verify, &extract})
        std::printf("  %s %7.3f s %6.1f MiB", r->name, r->best, double(r->peak_kib) / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
    remove_tree(w);
}

// ---------------------------------------------------------------- generated data for the scale
// figures

// A small deterministic generator (xorshift64*).
struct Random {
    uint64_t s;
    // A state of 0 would stay 0 through every shift and exclusive or, and next would return
    // nothing but zeros, so a seed of 0 is replaced by 1. Equal seeds give equal sequences.
    explicit Random(uint64_t seed) : s(seed ? seed : 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    // Gives 0 to n - 1; n must not be 0. The remainder favours small values very slightly, which
    // does not matter for test data.
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// fill_records picks from these with below(15), so that number has to change with the list. The
// longest word has 12 letters and fits its column of 14, which keeps all the lines equally long.
const char* const WORDS[] = {"FAKTURA", "KONTRAHENT", "NALEZNOSC", "ZOBOWIAZANIE", "KASA",
                             "BANK",    "WARSZAWA",   "KRAKOW",    "PODATEK",      "VAT",
                             "NETTO",   "BRUTTO",     "RAZEM",     "SALDO",        "KONTO"};

// Fills `out` with `size` bytes of record-like text: blank-padded words,
// right-aligned numbers, CR LF.
void fill_records(std::vector<char>& out, size_t size, Random& r) {
    out.clear();
    while (out.size() < size) {
        // A record is 61 characters long: columns of 14, 14 and 12, a point with 2 digits, 2
        // blanks, 8 digits, 6 blanks and CR LF. That fits the buffer, so n is the full length and
        // the insert below stays inside it.
        char line[96];
        int n = std::snprintf(line, sizeof line, "%-14s%-14s%12u.%02u  %08u%6s\r\n",
                              WORDS[r.below(15)], WORDS[r.below(15)], r.below(100000), r.below(100),
                              19900101u + r.below(100000), "");
        out.insert(out.end(), line, line + n);
    }
    // Cuts the text to the exact size, often in the middle of a line: for 100 bytes two lines make
    // 122, and the last 22 are dropped.
    out.resize(size);
}

// `count` small files (100 to 2000 bytes) spread over four directories.
void make_small_files(const std::string& root, uint64_t count) {
    Random r(count);
    std::vector<char> buffer;
    for (int d = 0; d < 4; ++d)
        make_dirs(root + "/DANE" + std::to_string(d + 1));
    for (uint64_t i = 0; i < count; ++i) {
        char path[64];
        // The files go round the four directories in turn: number 5 becomes /DANE2/F0000005.DAT.
        // One letter and seven digits fill the eight characters of a DOS name, which holds up to
        // number 9,999,999.
        std::snprintf(path, sizeof path, "/DANE%d/F%07llu.DAT", int(i % 4) + 1,
                      (unsigned long long)i);
        // below(1901) gives 0 to 1900, hence sizes from 100 to 2000 bytes. The buffer is reused,
        // as fill_records clears it first.
        fill_records(buffer, 100 + r.below(1901), r);
        write_whole(root + path, buffer.data(), buffer.size());
    }
}

// `count` small files (100 to 2000 bytes) in one directory, C:\DANE.
void make_one_directory(const std::string& root, uint64_t count) {
    Random r(count + 3);
    std::vector<char> buffer;
    make_dirs(root + "/DANE");
    for (uint64_t i = 0; i < count; ++i) {
        char path[64];
        // The number alone makes the name unique here, as all the files share one directory; it
        // has to stay within seven digits for a DOS name.
        std::snprintf(path, sizeof path, "/DANE/F%07llu.DAT", (unsigned long long)i);
        fill_records(buffer, 100 + r.below(1901), r);
        write_whole(root + path, buffer.data(), buffer.size());
    }
}

// A tree 20 levels deep (C:\LA\LB\...\LT), `count` files spread evenly over
// its levels.
void make_deep_tree(const std::string& root, uint64_t count) {
    Random r(count + 7);
    std::vector<char> buffer;
    std::vector<std::string> levels;
    std::string dir = root;
    // Each level adds three characters, so the deepest path has 60. Its list line is 68 long with
    // the drive, the pattern and CR LF, still below the limit of 79 that describe enforces.
    for (int level = 0; level < 20; ++level) {
        dir += "/L";
        dir += char('A' + level);
        levels.push_back(dir);
    }
    // Only the deepest directory is asked for; the 19 above it are made on the way.
    make_dirs(dir);
    for (uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%07llu.DAT", (unsigned long long)i);
        fill_records(buffer, 100 + r.below(1901), r);
        // File i goes to level i % 20, so 5000 files put 250 on each level. With fewer than 20
        // files the lower levels stay empty.
        write_whole(levels[i % 20] + name, buffer.data(), buffer.size());
    }
}

// `bytes` of repetitive, compressible data in files of 64 MiB (the last one
// shorter) below C:\DUZE: a 1 MiB block of records written again and again,
// each copy with its number stamped in, so that it is quick to write.
void make_big_data(const std::string& root, uint64_t bytes) {
    constexpr uint64_t FILE_BYTES = 64ull << 20;
    constexpr size_t BLOCK = 1 << 20;
    Random r(99);
    std::vector<char> block;
    // Generated once and then written repeatedly, because making the records costs far more than
    // writing them, and this data is not part of any measurement.
    fill_records(block, BLOCK, r);
    make_dirs(root + "/DUZE");
    uint64_t left = bytes, copy = 0;
    for (int f = 0; left > 0; ++f) {
        char path[64];
        std::snprintf(path, sizeof path, "/DUZE/D%07d.DAT", f);
        std::string p = root + path;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("cannot create " + p);
        // 100 MiB become one file of 64 MiB and one of 36, and `left` reaches 0 on the last file,
        // which ends the outer loop.
        uint64_t in_file = std::min(left, FILE_BYTES);
        left -= in_file;
        while (in_file > 0) {
            char stamp[16];
            // `copy` runs on across the files, so no two blocks are equal. Ten digits are always
            // produced for the sizes allowed here, and just those ten are copied over the start of
            // the block, without the closing zero byte.
            std::snprintf(stamp, sizeof stamp, "%010llu", (unsigned long long)copy++);
            std::memcpy(block.data(), stamp, 10);
            // Less than a full block only at the end of the data, when the size is no multiple of
            // 1 MiB.
            size_t n = size_t(std::min<uint64_t>(in_file, BLOCK));
            const char* q = block.data();
            size_t k = n;
            while (k > 0) {
                ssize_t w = ::write(fd, q, k);
                if (w <= 0) die("cannot write " + p);
                q += w;
                k -= size_t(w);
            }
            in_file -= n;
        }
        if (::close(fd) != 0) die("cannot close " + p);
    }
}

// The leading three members are filled in when a line is made; the Rows then start with their
// names and empty figures and collect the outcomes of the runs.
struct ScaleLine {
    std::string what;
    uint64_t files, bytes;
    Row create{"create"}, verify{"verify"}, extract{"extract"};
};

void print_scale_header(const char* unit) {
    std::printf("  %-22s %9s %12s  %-8s %9s %12s %10s\n", "case", "files", "bytes", "op", "time",
                unit, "peak RSS");
}

void print_scale(const ScaleLine& s, bool per_mb) {
    for (const Row* r : {&s.create, &s.verify, &s.extract}) {
        // 2 s for 500 MB is 4 ms per MB, and 2 s for 25,000 files is 80 microseconds per file. If
        // an operation grows evenly with its input, this column stays level from one case to the
        // next.
        double per =
            per_mb ? r->best / (double(s.bytes) / 1e6) * 1e3 : r->best / double(s.files) * 1e6;
        std::printf("  %-22s %9llu %12llu  %-8s %8.3fs %9.2f %s %7.1f MiB\n", s.what.c_str(),
                    (unsigned long long)s.files, (unsigned long long)s.bytes, r->name, r->best, per,
                    per_mb ? "ms/MB" : "us/f ", double(r->peak_kib) / 1024.0);
    }
    std::fflush(stdout);
}

ScaleLine measure_scale(const Tools& t, const std::string& what, const std::string& data_root,
                        int runs) {
    DataSet d;
    d.root = data_root;
    // A sibling of the data directory, since a list below data_root would be archived along with
    // the data. It is removed at the end of this function; data_root itself belongs to the caller.
    d.list_dir = data_root + "-list";
    describe(d);
    ScaleLine s{what, d.files, d.bytes};
    const std::string w = make_temp_dir(t.work);
    const std::string archive_dir = w + "/archive", out = w + "/extract", log = w + "/log.txt";
    for (int run = 0; run < runs; ++run) {
        remove_tree(archive_dir);
        // These jobs are not pinned, so dorpak-cli may use all the processors open to this
        // process.
        s.create.take(run_job(cli_job(t, d, {"create", archive_dir, "--list", d.list_path}, log)));
        s.verify.take(run_job(cli_job(t, d, {"verify", archive_dir}, log)));
        s.extract.take(run_job(cli_job(t, d, {"extract", archive_dir, "--to", out}, log)));
        if (run == 0) compare_trees(d.root, out + "/C");
        remove_tree(out);
    }
    remove_tree(w);
    remove_tree(d.list_dir);
    return s;
}

// Files in one directory: dorpak-cli create and extract beside tar with
// zstd, on the same files, in the same run.
void run_one_directory(const Tools& t, const std::vector<double>& counts, int runs) {
    std::printf("\nfiles in one directory (C:\\DANE), beside tar and zstd; best of %d runs\n",
                runs);
    std::printf("  %9s  %-30s %9s %10s %10s\n", "files", "command", "time", "per file", "peak RSS");
    for (double count : counts) {
        const uint64_t n = uint64_t(count);
        const std::string w = make_temp_dir(t.work);
        DataSet d;
        // The directory is called C so that tar, which packs it by name, and our extraction, which
        // makes a directory for the drive, both produce a tree that ends in /C and can be compared
        // in the same way.
        d.root = w + "/C";
        d.list_dir = w + "/list";
        make_one_directory(d.root, n);
        describe(d);
        const std::string archive_dir = w + "/archive", log = w + "/log.txt";
        const std::string zst = w + "/f.tar.zst";
        Row create{"dorpak-cli create"}, extract{"dorpak-cli extract"};
        Row tar_zstd{"tar -c | zstd"}, untar_zstd{"zstd -dc | tar -x"};
        Row untar_zstd_synced{"zstd -dc | tar -x; sync"};
        for (int run = 0; run < runs; ++run) {
            remove_tree(archive_dir);
            create.take(
                run_job(cli_job(t, d, {"create", archive_dir, "--list", d.list_path}, log)));
            const std::string out = w + "/extract";
            extract.take(run_job(cli_job(t, d, {"extract", archive_dir, "--to", out}, log)));
            if (run == 0) compare_trees(d.root, out + "/C");
            remove_tree(out);

            Job j;
            j.cwd = w;
            j.log_path = log;
            // Unlike the comparison on a corpus, zstd runs here with its default level and thread
            // count.
            j.stages = {{{"tar", "-cf", "-", "C"}}, {{"zstd", "-q", "-c"}}};
            j.stdout_path = zst;
            tar_zstd.take(run_job(j));
            const std::string peer_out = w + "/peer";
            make_dirs(peer_out);
            // tar unpacks into its working directory, so this sends the files to peer_out. The
            // packed file is named by its absolute path and is still found from there.
            j.cwd = peer_out;
            j.stdout_path = "/dev/null";
            j.stages = {{{"zstd", "-q", "-dc", zst}}, {{"tar", "-xf", "-"}}};
            untar_zstd.take(run_job(j));
            if (run == 0) compare_trees(d.root, peer_out + "/C");
            remove_tree(peer_out);
            make_dirs(peer_out);
            // The word after the command string becomes $0 of the shell, so the path needs no
            // quoting of its own and may contain blanks. The sync runs only when tar succeeds, and
            // its time is part of this single job.
            j.stages = {{{"sh", "-c", "zstd -q -dc \"$0\" | tar -xf - && sync -f .", zst}}};
            untar_zstd_synced.take(run_job(j));
            remove_tree(peer_out);
        }
        for (const Row* r : {&create, &tar_zstd, &extract, &untar_zstd, &untar_zstd_synced})
            std::printf("  %9llu  %-30s %8.3fs %7.1f us %7.1f MiB\n", (unsigned long long)n,
                        r->name, r->best, r->best / double(n) * 1e6, double(r->peak_kib) / 1024.0);
        // Each figure is the peer's time divided by ours, which equals the ratio of the speeds
        // since both handle the same files.
        std::printf("  %9llu  our speed / peer speed: create %.2fx tar -c | zstd, extract %.2fx "
                    "zstd -dc | tar -x (%.2fx with its sync)\n",
                    (unsigned long long)n, tar_zstd.best / create.best,
                    untar_zstd.best / extract.best, untar_zstd_synced.best / extract.best);
        std::fflush(stdout);
        remove_tree(w);
    }
}

// Reads numbers separated by commas, such as "0.5,1,2". They are doubles because sizes may be
// fractions; callers that need counts convert them. An empty text gives an empty list.
std::vector<double> parse_list(const std::string& text) {
    std::vector<double> values;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        char* end = nullptr;
        std::string part = text.substr(i, j - i);
        double v = std::strtod(part.c_str(), &end);
        // Rejects an empty item as in "1,,2", trailing characters as in "64M", and zero or
        // negative values.
        if (part.empty() || *end || v <= 0) die("bad number list: " + text);
        values.push_back(v);
        i = j + 1;
    }
    return values;
}

void run_scale(const Tools& t, const std::string& which, const std::vector<double>& file_counts,
               const std::vector<double>& deep_counts, const std::vector<double>& data_gib,
               const std::vector<double>& one_dir_counts, int runs) {
    // With "all" the four parts run in the order below. Each case makes its own data and deletes
    // it before the next one, so the disk needs room for the largest case, not for their sum.
    const bool all = which == "all";
    if (all || which == "onedir") run_one_directory(t, one_dir_counts, runs);
    if (all || which == "files") {
        std::printf("\nmany small files (four directories); best of %d runs\n", runs);
        print_scale_header("per file");
        for (double n : file_counts) {
            std::string root = make_temp_dir(t.work);
            make_small_files(root, uint64_t(n));
            print_scale(measure_scale(t, std::to_string(uint64_t(n)) + " small files", root, runs),
                        false);
            remove_tree(root);
        }
    }
    if (all || which == "deep") {
        std::printf("\na tree 20 levels deep (files on every level); best of %d runs\n", runs);
        print_scale_header("per file");
        for (double n : deep_counts) {
            std::string root = make_temp_dir(t.work);
            make_deep_tree(root, uint64_t(n));
            print_scale(
                measure_scale(t, std::to_string(uint64_t(n)) + " files, depth 20", root, runs),
                false);
            remove_tree(root);
        }
    }
    if (all || which == "data") {
        std::printf(
            "\nlarge data through the other-disk target (files of 64 MiB); best of %d runs\n",
            runs);
        print_scale_header("per MB");
        for (double g : data_gib) {
            uint64_t bytes = uint64_t(g * double(1ull << 30));
            // 4 GiB is 2 to the power of 32, the first total that no longer fits in 32 bits. It
            // stops the benchmark, while a lack of disk space below skips just the one case.
            if (bytes >= (4ull << 30)) die("the archive total is a 32-bit size: at most 4 GiB");
            // Source, archive and extracted copy, with room to spare.
            uint64_t need = bytes * 2 + bytes / 2 + (1ull << 30);
            // For 2 GiB of data the need is 4 + 1 + 1 = 6 GiB. The case is left out with a
            // message, so the smaller ones still give their figures.
            if (free_bytes(t.work) < need) {
                std::printf("  %.2f GiB skipped: %llu bytes free in %s, %llu needed\n", g,
                            (unsigned long long)free_bytes(t.work), t.work.c_str(),
                            (unsigned long long)need);
                continue;
            }
            std::string root = make_temp_dir(t.work);
            make_big_data(root, bytes);
            char label[32];
            std::snprintf(label, sizeof label, "%.2f GiB", g);
            print_scale(measure_scale(t, label, root, runs), true);
            remove_tree(root);
        }
    }
}

// ---------------------------------------------------------------- floppy images

// Files of about `archive_bytes` of archive data below `root`: a third of
// it from tables of records (which shrink to a fifth), the rest from
// random bytes (which grow by nearly half).
void make_image_data(const std::string& root, uint64_t archive_bytes) {
    Random r(2024);
    make_dirs(root + "/DANE");
    std::vector<char> buffer;
    // Random bytes grow to about 1.47 times their size, so the wanted two thirds are divided by
    // that: 4,410,000 bytes of archive need 2,940,000 from random data, which is 2,000,000 bytes
    // of source, 250,000 in each of the eight files.
    const uint64_t random_total = archive_bytes * 2 / 3 * 100 / 147;
    for (int f = 0; f < 8; ++f) {
        char path[64];
        std::snprintf(path, sizeof path, "/DANE/TABELA%d.DAT", f);
        // An eighth of the records' third, times five because they shrink to a fifth: 4,410,000
        // bytes of archive give 918,750 bytes for each table.
        fill_records(buffer, size_t(archive_bytes / 3 / 8 * 5), r);
        write_whole(root + path, buffer.data(), buffer.size());
        std::snprintf(path, sizeof path, "/DANE/SKAN%d.BIN", f);
        buffer.resize(size_t(random_total / 8));
        // Whole groups of eight bytes are overwritten. Up to seven bytes at the end keep the
        // record text that was in the buffer, which is too little to change the ratio.
        for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
            uint64_t v = r.next();
            std::memcpy(buffer.data() + i, &v, 8);
        }
        write_whole(root + path, buffer.data(), buffer.size());
    }
}

// `bytes` is the size of the source files in every use, also for operations that read the packed
// form, so speeds of different operations can be set side by side.
double mbps(uint64_t bytes, double seconds) {
    return double(bytes) / 1e6 / seconds;
}

void print_row(const Row& r, uint64_t bytes) {
    std::printf("  %-26s %8.3f s %8.1f MB/s %9.1f MiB\n", r.name, r.best, mbps(bytes, r.best),
                double(r.peak_kib) / 1024.0);
}

void compare_images(const Tools& t, int target_images, int runs) {
    Job probe;
    probe.stages = {{{"mformat", "--version"}}};
    run_job(probe); // dies with its message where mtools is missing
    const std::string w = make_temp_dir(t.work);
    DataSet d;
    d.root = w + "/DANE";
    d.list_dir = w + "/list";
    // Aims at the middle of the last volume, so that the estimate of the compression may be off a
    // little without changing the number of images: 20 images ask for 28,424,448 bytes, which is
    // 19.5 volumes.
    make_image_data(d.root, uint64_t(target_images) * 1457664 - 1457664 / 2);
    describe(d);
    const std::string log = w + "/log.txt", images = w + "/images", dir = w + "/volumes";
    Row create_images{"create --floppy-images 1440"}, create_dir{"create --volume-size 1457664"};
    // Both sets are written once, from the same files and with the same volume size, so they
    // differ only in whether the volumes lie in images or in a directory. The loop below just
    // reads them.
    create_images.take(run_job(
        cli_job(t, d, {"create", images, "--list", d.list_path, "--floppy-images", "1440"}, log)));
    create_dir.take(run_job(
        cli_job(t, d, {"create", dir, "--list", d.list_path, "--volume-size", "1457664"}, log)));
    // The images really written are counted, as their number depends on how well the data
    // compressed; the target was only an estimate.
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(images))
        count += e.path().extension() == ".IMG";

    // Each operation on the directory of volumes, then on the images named
    // one by one, as a user gives them.
    std::vector<std::string> image_args;
    // Rebuilds the names DISK01.IMG, DISK02.IMG and so on instead of using the order of the
    // directory iterator, so the images are handed over in the order of their numbers.
    for (size_t i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/DISK%02zu.IMG", i);
        image_args.push_back(images + name);
    }
    // Puts the image names between the command and its options; `head` is a copy that grows into
    // the full argument list.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& sources,
                   const std::vector<std::string>& tail) {
        head.insert(head.end(), sources.begin(), sources.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    Row list_d{"list, directory"}, list_i{"list, images"};
    Row verify_d{"verify, directory"}, verify_i{"verify, images"};
    Row extract_d{"extract, directory"}, extract_i{"extract, images"};
    const std::string out = w + "/extract";
    // The directory and the images take turns within each run, so a change in the load of the
    // machine touches both sides of every ratio.
    for (int run = 0; run < runs; ++run) {
        list_d.take(run_job(cli_job(t, d, {"list", dir}, log)));
        list_i.take(run_job(cli_job(t, d, with({"list"}, image_args, {}), log)));
        verify_d.take(run_job(cli_job(t, d, {"verify", dir}, log)));
        verify_i.take(run_job(cli_job(t, d, with({"verify"}, image_args, {}), log)));
        extract_d.take(run_job(cli_job(t, d, {"extract", dir, "--to", out}, log)));
        if (run == 0) compare_trees(d.root, out + "/C");
        remove_tree(out);
        extract_i.take(run_job(cli_job(t, d, with({"extract"}, image_args, {"--to", out}), log)));
        if (run == 0) compare_trees(d.root, out + "/C");
        remove_tree(out);
    }
    // This is the number of processors online in the machine, not the affinity mask that the other
    // modes use; the jobs here are not pinned either.
    std::printf("\n%zu floppy images of 1.44 MB (%llu bytes of files); best of %d runs; %ld CPUs\n",
                count, (unsigned long long)d.bytes, runs, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-26s %10s %13s %13s\n", "", "time", "speed", "peak RSS");
    for (const Row* r : {&create_dir, &create_images, &list_d, &list_i, &verify_d, &verify_i,
                         &extract_d, &extract_i})
        print_row(*r, d.bytes);
    std::printf("  time with images / time with the directory (1.00: reading the images costs "
                "nothing):\n");
    std::printf("    create  %5.2f\n", create_images.best / create_dir.best);
    std::printf("    list    %5.2f\n", list_i.best / list_d.best);
    std::printf("    verify  %5.2f\n", verify_i.best / verify_d.best);
    std::printf("    extract %5.2f\n", extract_i.best / extract_d.best);
    std::fflush(stdout);
    remove_tree(w);
}

// The corpus generator: --make-corpus, else the repository's own.
std::string find_make_corpus(const std::string& given) {
    // A script named by the user is taken as it is; if it cannot be run, the job that starts
    // python3 fails and shows the log.
    if (!given.empty()) return given;
    std::string p = std::string(DORPAK_SOURCE_DIR) + "/bench/make-corpus";
    if (fs::exists(p)) return p;
    die("make-corpus not found; pass --make-corpus SCRIPT");
}

// This process's processors, in order.
std::vector<int> own_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity failed");
    std::vector<int> cpus;
    // Collects the numbers in rising order. They may start above 0 or have gaps: a mask of 4 to 7
    // gives {4, 5, 6, 7}, which is why cpu_list looks the numbers up instead of counting from 0.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty()) die("no processors in the affinity mask");
    return cpus;
}

// The corpus of `mib` MiB written by make-corpus below a new directory.
DataSet made_corpus(const Tools& t, const std::string& maker, double mib, std::string* base) {
    *base = make_temp_dir(t.work);
    DataSet d;
    // The corpus, its list and the log are all below *base but apart from each other, so the
    // caller can delete everything with one remove_tree and the archive still holds corpus files
    // alone.
    d.root = *base + "/DANE";
    d.list_dir = *base + "/list";
    char n[32];
    // %g prints 64 as "64" and 0.5 as "0.5", without the trailing zeros that std::to_string would
    // add.
    std::snprintf(n, sizeof n, "%g", mib);
    Job j;
    j.stages = {{{"python3", maker, d.root, "--mib", n}}};
    j.log_path = *base + "/make-corpus.log";
    run_job(j);
    describe(d);
    return d;
}

const char* const USAGE =
    "usage: dorpak_ops_bench [--mib N[,N...]] [--cpus C[,C...]] [--runs R] [--corpus DIR]\n"
    "                        [--make-corpus SCRIPT] [--rss-mib N[,N...]] [--cli PATH]\n"
    "                        [--work DIR] [--keep]\n"
    "       dorpak_ops_bench --scale [files|deep|data|onedir|all] [--files N,..] [--deep N,..]\n"
    "                        [--data-gib G,..] [--onedir N,..] [--runs R] [--cli PATH]\n"
    "                        [--work DIR]\n"
    "       dorpak_ops_bench --images [N] [--runs R] [--cli PATH] [--work DIR]\n"
    "\n"
    "--cpus: the processor counts to compare at (taskset; default 1, 2, 4 and all of this\n"
    "process's); --rss-mib: afterwards ours alone on corpora of these sizes, for the peak\n"
    "resident set (for example 256,2048).\n";

} // namespace

int main(int argc, char** argv) {
    Tools t;
    t.cli = DORPAK_CLI_PATH;
    t.work = fs::temp_directory_path().string();
    std::vector<double> sizes = {64};
    std::vector<double> rss_sizes;
    std::vector<double> cpu_counts;
    std::vector<double> file_counts = {25000, 50000, 100000};
    std::vector<double> deep_counts = {5000, 10000, 20000};
    std::vector<double> data_gib = {0.5, 1, 2};
    std::vector<double> one_dir_counts = {1000, 10000, 100000};
    std::string corpus, script, scale;
    // 0 stands for "not given" in both: runs gets its default once the mode is known, and images
    // stays 0 unless --images was used.
    int runs = 0, images = 0;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves the loop past it. --scale and --images have an
        // optional value, so they look ahead themselves and call this only when the next argument
        // does not start with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value\n" + USAGE);
            return argv[++i];
        };
        if (a == "--mib")
            sizes = parse_list(value());
        else if (a == "--rss-mib")
            rss_sizes = parse_list(value());
        else if (a == "--cpus")
            cpu_counts = parse_list(value());
        else if (a == "--runs")
            runs = std::atoi(value().c_str());
        else if (a == "--corpus")
            corpus = value();
        else if (a == "--make-corpus")
            script = value();
        else if (a == "--cli")
            t.cli = value();
        else if (a == "--work")
            t.work = value();
        else if (a == "--keep")
            keep = true;
        else if (a == "--scale")
            scale = i + 1 < argc && argv[i + 1][0] != '-' ? value() : "all";
        else if (a == "--images")
            images = i + 1 < argc && argv[i + 1][0] != '-' ? std::atoi(value().c_str()) : 20;
        else if (a == "--files")
            file_counts = parse_list(value());
        else if (a == "--deep")
            deep_counts = parse_list(value());
        else if (a == "--data-gib")
            data_gib = parse_list(value());
        else if (a == "--onedir")
            one_dir_counts = parse_list(value());
        else if (a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else
            die("unknown argument " + a + "\n" + USAGE);
    }
    // Five runs by default, but one for --scale, whose data sets are large. A count that is not a
    // number, or not positive, ends up at the default as well.
    if (runs <= 0) runs = scale.empty() ? 5 : 1;
    if (images < 0) die("--images takes a number of images");
    if (!fs::exists(t.cli)) die("dorpak-cli not found at " + t.cli + " (use --cli)");
    // Must happen before the first job: the paths built from it are passed to commands that run in
    // other directories.
    t.work = fs::absolute(t.work).string();
    const std::vector<int> cpus = own_cpus();
    const int all = int(cpus.size());
    std::vector<int> counts;
    if (cpu_counts.empty()) cpu_counts = {1, 2, 4, double(all)};
    for (double c : cpu_counts) {
        // Counts above what this process may use are cut down, and repeats are dropped: on two
        // processors the default 1, 2, 4, 2 becomes 1, 2. The order in which they were given is
        // kept.
        const int k = std::min(int(c), all);
        if (std::find(counts.begin(), counts.end(), k) == counts.end()) counts.push_back(k);
    }
    std::printf("dorpak_ops_bench: %s; %d CPUs (this process's affinity mask); work in %s; the "
                "bench's own resident set (the floor of every figure) %.1f MiB\n",
                t.cli.c_str(), all, t.work.c_str(), double(own_peak_kib()) / 1024.0);

    // --images is looked at first, then --scale; either one ends the program here, so the
    // comparison with the peers runs only when neither is chosen.
    if (images > 0) {
        compare_images(t, images, runs);
        return 0;
    }
    if (!scale.empty()) {
        if (scale != "all" && scale != "files" && scale != "deep" && scale != "data" &&
            scale != "onedir")
            die("--scale takes files, deep, data, onedir or all");
        run_scale(t, scale, file_counts, deep_counts, data_gib, one_dir_counts, runs);
        return 0;
    }

    if (!corpus.empty()) {
        DataSet d;
        // "/data/corpus/" must become "/data/corpus": with the slash at the end, the last name
        // used for tar would be empty and the relative paths would lose their leading separator.
        d.root = fs::absolute(corpus).lexically_normal().string();
        while (d.root.size() > 1 && d.root.back() == '/')
            d.root.pop_back();
        // The list goes into a scratch directory and not beside the user's corpus. Only that
        // directory is deleted afterwards; the corpus stays as it was.
        std::string lists = make_temp_dir(t.work);
        d.list_dir = lists + "/list";
        describe(d);
        compare_with_peers(t, d, runs, "corpus " + d.root, counts, cpus);
        remove_tree(lists);
        return 0;
    }
    std::string maker = find_make_corpus(script);
    for (double mib : sizes) {
        // Filled in by made_corpus. It is the parent of the corpus, so removing it takes the list
        // and the log away too.
        std::string base;
        DataSet d = made_corpus(t, maker, mib, &base);
        char label[64];
        std::snprintf(label, sizeof label, "corpus of %g MiB", mib);
        compare_with_peers(t, d, runs, label, counts, cpus);
        if (keep)
            std::printf("  corpus kept in %s\n", d.root.c_str());
        else
            remove_tree(base);
    }
    // Uses the same generator script, but on the last processor count of the list. By default that
    // is all of them; with --cpus it is whichever was named last.
    if (!rss_sizes.empty()) {
        std::printf("\nours alone on %d CPUs, best of %d runs, with the peak resident set:\n",
                    counts.back(), runs);
        for (double mib : rss_sizes) {
            // The archive's total has to fit in 32 bits, and 4096 MiB is the first size that does
            // not. The check comes before the corpus is generated, which would take long at this
            // size.
            if (mib >= 4096) die("the archive total is a 32-bit size: less than 4 GiB");
            std::string base;
            DataSet d = made_corpus(t, maker, mib, &base);
            char label[64];
            std::snprintf(label, sizeof label, "corpus of %g MiB", mib);
            measure_memory(t, d, runs, label, cpu_list(cpus, counts.back()));
            remove_tree(base);
        }
    }
    return 0;
}
