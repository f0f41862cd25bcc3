// Random I/O faults: archive, verify and extract of the command-line
// program under libfiu, with open, read, write, fsync and close failing at
// random. The interactive program runs every line of the same operations
// and platform code (only its dialogs are answered by a user instead of
// the command line's message hook), so the command line stands for it
// here: it can be run many times over, quickly and without a terminal.
//
// The rule checked on every run: either the operation ends normally and
// its result is right (the archive verifies with the plain program and
// gives back the sources; the extracted files are the sources), or it ends
// with a non-zero status and a message on standard error naming what
// failed. Never a success over a wrong result, never a signal, never a
// hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace reliability;
namespace fs = std::filesystem;

namespace {

constexpr int RUN_TIMEOUT_MS = 30000;

// The failure points of the POSIX wrappers, and how often each call fails.
// Streams write their held bytes by position (pwrite), everything else
// with write: both are made to fail. Directory listings too: a listing
// that fails must never look like a directory without the files.
struct FailurePoint {
    const char* name;
    double probability;
};
const FailurePoint POINTS[] = {
    {"posix/io/oc/open", 0.1},      {"posix/io/rw/read", 0.03},     {"posix/io/rw/write", 0.04},
    {"posix/io/rw/pwrite", 0.04},   {"posix/io/sync/fsync", 0.2},   {"posix/io/oc/close", 0.06},
    {"posix/io/dir/opendir", 0.05}, {"posix/io/dir/readdir", 0.01},
};

class RandomFaults : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // The programs of this build carry the sanitizer runtime, which
        // must come first and then cannot run under libfiu's wrappers.
        GTEST_SKIP() << "libfiu's preload wrappers do not run under AddressSanitizer";
#endif
        if (!on_path("fiu-run")) GTEST_SKIP() << "fiu-run is not installed (package fiu-utils)";
        if (!fs::exists("/usr/lib/fiu/fiu_posix_preload.so"))
            GTEST_SKIP() << "the POSIX preload library of libfiu is missing";
        ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary() << ": build dorpak-cli first";
        setenv("TZ", "UTC", 1);
        tzset();
        c_dir = base / "C";
        files = {
            {"KONTA.DBF", table_like(260000, 11), false, sample_time(1)},
            {"STALE.DAT", random_bytes(120000, 12), true, sample_time(2)},
            {"ZERA.DAT", std::string(70000, '\0'), false, sample_time(3)},
            {"PUSTY.DAT", "", false, sample_time(4)},
            {"NOTA.TXT", "Bilans zamkni\xA9ty.\r\n", false, sample_time(5)},
        };
        write_tree(c_dir, files);
        write_file(c_dir + "/LISTA.INI", "*.DAT\r\n*.DBF\r\nNOTA.TXT\r\n");
        // A sound archive of several volumes, made without faults, for the
        // verify and extract runs.
        good = base / "good";
        RunResult made = run_cli(create_command(good));
        ASSERT_EQ(made.exit_code, 0) << made.errors;
        ASSERT_GE(volumes_in(good), 3);
    }

    // The archive command: volumes of 60000 bytes, so that an archive
    // has several.
    std::vector<std::string> create_command(const std::string& out) {
        return {"create", out, "--list", c_dir + "/LISTA.INI", "--volume-size", "60000"};
    }

    RunResult run_cli(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        size_t at = 0;
        while (at < argv.size() && argv[at] != "create" && argv[at] != "verify" &&
               argv[at] != "extract" && argv[at] != "salvage")
            ++at;
        argv.insert(argv.begin() + long(at), cli_binary());
        return run_process(argv, env, "", RUN_TIMEOUT_MS);
    }

    static int volumes_in(const std::string& dir) {
        int n = 0;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("ARCHIWUM.A", 0) == 0) ++n;
        return n;
    }

    // Empty when `dir` holds the sources as extracted (below C/).
    std::string extracted_differences(const std::string& dir) {
        return compare_tree(dir + "/C", files);
    }

    TempDir base;
    std::string c_dir;
    std::string good;
    std::vector<SourceFile> files;
};

// The fiu-run command line that makes `points` fail at random.
std::vector<std::string> under_faults(const std::vector<const FailurePoint*>& points) {
    std::vector<std::string> argv = {"fiu-run", "-x", "-f", ""};
    for (const FailurePoint* p : points) {
        char command[160];
        std::snprintf(command, sizeof command, "enable_random name=%s,probability=%g", p->name,
                      p->probability);
        argv.push_back("-c");
        argv.push_back(command);
    }
    return argv;
}

} // namespace

TEST_F(RandomFaults, EveryRunEndsRightOrSaysWhatFailed) {
    // Each failure point alone, then all of them together; a few fixed
    // seeds of libfiu's generator each, so that a failing run can be run
    // again as it was.
    std::vector<std::vector<const FailurePoint*>> sets;
    for (const FailurePoint& p : POINTS)
        sets.push_back({&p});
    sets.push_back({});
    for (const FailurePoint& p : POINTS)
        sets.back().push_back(&p);
    const int seeds =
        std::getenv("DORPAK_FAULT_SEEDS") ? std::atoi(std::getenv("DORPAK_FAULT_SEEDS")) : 4;
    const char* operations[] = {"create", "verify", "extract"};

    std::map<std::string, int> outcomes;
    int run_number = 0;
    for (size_t set = 0; set < sets.size(); ++set) {
        for (const char* operation : operations) {
            for (int seed = 1; seed <= seeds; ++seed) {
                ++run_number;
                const std::string label = std::string(operation) + " with " +
                                          (sets[set].size() == 1 ? sets[set][0]->name : "all") +
                                          ", seed " + std::to_string(seed);
                SCOPED_TRACE(label);
                const std::string out = base / ("run" + std::to_string(run_number));
                std::vector<std::string> argv = under_faults(sets[set]);
                const std::string operation_name = operation;
                if (operation_name == "create") {
                    std::vector<std::string> command = create_command(out);
                    argv.insert(argv.end(), command.begin(), command.end());
                } else if (operation_name == "verify") {
                    argv.insert(argv.end(), {"verify", good});
                } else {
                    argv.insert(argv.end(), {"extract", good, "--to", out});
                }
                RunResult r = run_cli(argv, {"FIU_PRNG_SEED=" + std::to_string(seed * 7919)});
                ASSERT_TRUE(r.started);
                EXPECT_FALSE(r.timed_out) << "hung";
                EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << r.errors;
                if (r.timed_out || r.signal != 0) {
                    ++outcomes["hang or crash"];
                    continue;
                }
                if (r.exit_code != 0) {
                    // A failure: said on standard error, naming what failed.
                    EXPECT_NE(r.errors.find("dorpak-cli: "), std::string::npos)
                        << "status " << r.exit_code << " without a message";
                    EXPECT_NE(r.exit_code, 2) << "taken for a usage error: " << r.errors;
                    ++outcomes["failed with a message"];
                    continue;
                }
                ++outcomes["completed and checked"];
                if (operation_name == "create") {
                    // What was written verifies with the plain program and
                    // gives back every source.
                    RunResult v = run_cli({"verify", out});
                    EXPECT_EQ(v.exit_code, 0) << "archive written under faults: " << v.errors;
                    RunResult x = run_cli({"extract", out, "--to", out + "-x"});
                    EXPECT_EQ(x.exit_code, 0) << x.errors;
                    EXPECT_EQ(extracted_differences(out + "-x"), "");
                } else if (operation_name == "verify") {
                    // A verify that says "sound" has read every record.
                    EXPECT_NE(r.errors.find("archive sound: " + std::to_string(files.size()) +
                                            " records"),
                              std::string::npos)
                        << r.errors;
                } else {
                    EXPECT_EQ(extracted_differences(out), "");
                }
            }
        }
    }
    // Both kinds of ending must have occurred, or the probabilities test nothing.
    EXPECT_GT(outcomes["completed and checked"], 0);
    EXPECT_GT(outcomes["failed with a message"], 0);
    std::printf("[ summary  ] %d runs:", run_number);
    for (auto& [what, count] : outcomes)
        std::printf(" %s %d;", what.c_str(), count);
    std::printf("\n");
}

// A listing that fails as if its directory were not there (ENOENT, 2, or
// ENOTDIR, 20, as a failing opendir may report) must not read as a
// directory without files: the archive would then lack them and still be
// called complete. Half the listings fail, so that some runs get past the
// file list's own check and then meet a failing listing of the sources.
TEST_F(RandomFaults, AListingThatSaysNoSuchDirectoryIsNotAnEmptyOne) {
    int completed = 0;
    for (const char* errno_value : {"2", "20"}) {
        for (int seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string("errno ") + errno_value + ", seed " + std::to_string(seed));
            const std::string out =
                base / ("nodir" + std::string(errno_value) + "-" + std::to_string(seed));
            std::vector<std::string> argv = {
                "fiu-run", "-x", "-c",
                std::string("enable_random name=posix/io/dir/opendir,probability=0.5,failinfo=") +
                    errno_value};
            std::vector<std::string> command = create_command(out);
            argv.insert(argv.end(), command.begin(), command.end());
            RunResult r = run_cli(argv, {"FIU_PRNG_SEED=" + std::to_string(seed * 104729)});
            ASSERT_TRUE(r.started);
            if (r.exit_code != 0) {
                EXPECT_NE(r.errors.find("dorpak-cli: "), std::string::npos) << r.errors;
                continue;
            }
            ++completed;
            RunResult x = run_cli({"extract", out, "--to", out + "-x"});
            EXPECT_EQ(x.exit_code, 0) << x.errors;
            EXPECT_EQ(extracted_differences(out + "-x"), "")
                << "a listing failure was taken for an empty directory";
        }
    }
    std::printf("[ summary  ] %d of 24 runs completed\n", completed);
}

// Extracted files are written out in the background: a write the disk
// refuses there must still end the run with the file named, never with
// success.
TEST_F(RandomFaults, AWriteRefusedInTheBackgroundEndsTheExtractionNamingTheFile) {
    struct Case {
        const char* errno_value;
        const char* said;
    } cases[] = {{"28", "not enough space to restore STALE.DAT"},
                 {"5", "write fault writing STALE.DAT"}}; // its first file with data
    for (const Case& k : cases) {
        SCOPED_TRACE(k.errno_value);
        const std::string out = base / (std::string("refused") + k.errno_value);
        std::vector<std::string> argv = {
            "fiu-run", "-x",
            "-c",      std::string("enable name=posix/io/rw/pwrite,failinfo=") + k.errno_value,
            "extract", good,
            "--to",    out};
        RunResult r = run_cli(argv);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 5) << r.errors;
        EXPECT_NE(r.errors.find(k.said), std::string::npos) << r.errors;
    }
}

// Salvage reads a disk that cannot give some of its sectors (EIO) around
// them: each such sector is read as zero bytes and named in the report,
// the records it touches are kept only as .partial files, and every file
// under its own name is its source byte for byte, also when a sector read
// for the check could not be read again for the writing.
TEST_F(RandomFaults, SalvageReadsAroundSectorsTheDiskCannotGive) {
    int whole = 0, with_bad_sectors = 0;
    for (int seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string out = base / ("salvaged" + std::to_string(seed));
        std::vector<std::string> argv = {
            "fiu-run", "-x",
            "-c",      "enable_random name=posix/io/rw/pread,probability=0.1,failinfo=5",
            "salvage", good,
            "--to",    out};
        RunResult r = run_cli(argv, {"FIU_PRNG_SEED=" + std::to_string(seed * 6007)});
        ASSERT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out) << "hung";
        ASSERT_EQ(r.signal, 0) << r.errors;
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << r.errors;
        if (r.output.find("could not be read: read as zero bytes") != std::string::npos)
            ++with_bad_sectors;
        for (const SourceFile& f : files) {
            const std::string host = out + "/C/" + f.path;
            if (fs::exists(host)) {
                EXPECT_TRUE(read_file(host) == f.contents) << f.path;
            }
        }
        if (r.exit_code == 0) {
            ++whole;
            EXPECT_EQ(extracted_differences(out), "");
        }
    }
    EXPECT_GT(with_bad_sectors, 0);
    std::printf("[ summary  ] 10 runs: %d whole, %d with unreadable sectors\n", whole,
                with_bad_sectors);
}
