// What dorpak-cli promises at the edges: a file is replaced only by a
// record that passed every check (damage, a missing volume, an interrupt
// and a full disk leave it as it was, and every file left incomplete is
// named); device names are files; two extracts into one OUTDIR pass each
// other's files over instead of failing; and the exit statuses tell the
// truth, naming host paths and the host's reasons, never a drive letter
// the user did not map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/format.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

const std::string CLI = std::string(DORPAK_BINARY_DIR) + "/dorpak-cli";

// Runs `argv` with `env` added, stdout and stderr kept; `while_running`
// gets the child's pid while it runs. Killed by a signal: 128 + signal.
Result run_watched(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::function<void(pid_t)>& while_running = nullptr) {
    TempDir io;
    const std::string out = io / "out", err = io / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        for (const std::string& assignment : env)
            putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Result r{-1, "", ""};
    if (pid < 0) return r;
    if (while_running) while_running(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::set<std::string> names_below(const std::string& dir) {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().string().substr(dir.size() + 1));
    return names;
}

// The size of the largest file below `dir` that process `pid` holds open
// (a file of no name yet counts as below its directory).
int64_t largest_open_file(pid_t pid, const std::string& dir) {
    int64_t largest = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(e.path(), link_ec).string();
        if (link_ec || target.compare(0, dir.size() + 1, dir + "/") != 0) continue;
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && st.st_size > largest) largest = st.st_size;
    }
    return largest;
}

bool hidden_below(const std::string& dir) {
    for (const std::string& n : names_below(dir))
        if (n[0] == '.' || n.find("/.") != std::string::npos) return true;
    return false;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// A tmpfs of `size` bytes at `dir` while it lives (root only).
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, const std::string& options) : dir_(dir) {
        make_dirs(dir);
        mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    void read_only() {
        if (mounted_) mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

class Trust : public ::testing::Test {
  public:
    TempDir root;
    std::map<std::string, std::string> sources;
    int volumes = 0;

  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        write_file(root / "C/DANE/A.DAT", table_like(3000, 1));
        write_file(root / "C/DANE/B.DAT", random_bytes(300000, 2));
        write_file(root / "C/DANE/C.DAT", table_like(2000, 3));
        write_file(root / "C/dorpak.ini",
                   "C:\\DANE\\A.DAT\r\nC:\\DANE\\B.DAT\r\nC:\\DANE\\C.DAT\r\n");
        for (const char* f : {"A.DAT", "B.DAT", "C.DAT"})
            sources[f] = read_file(root / ("C/DANE/" + std::string(f)));
        Result c = cli(
            {"create", root / "arch", "--list", root / "C/dorpak.ini", "--volume-size", "60000"},
            Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")});
        ASSERT_EQ(c.status, 0) << c.err;
        while (fs::exists(root / ("arch/ARCHIWUM.A0" + std::to_string(volumes + 1))))
            ++volumes;
        ASSERT_GE(volumes, 3);
    }

  public:
    // A copy of the archive with the byte `past` bytes into B.DAT's record
    // flipped.
    std::string damaged_copy(size_t past) {
        fs::remove_all(root / "bad");
        fs::copy(root / "arch", root / "bad");
        for (int v = 1; v <= volumes; ++v) {
            std::string name = root / ("bad/ARCHIWUM.A0" + std::to_string(v));
            std::string bytes = read_file(name);
            size_t at = bytes.find(std::string("C:\\DANE\\B.DAT") + '\0');
            if (at == std::string::npos || at + past >= bytes.size()) continue;
            bytes[at + past] ^= 0x21;
            write_file(name, bytes);
            return root / "bad";
        }
        ADD_FAILURE() << "no place to damage";
        return root / "bad";
    }
};

TEST_F(Trust, AFailedRecordLeavesTheFileItWouldReplaceAndNamesIt) {
    const std::string old_b(340, 'o');
    struct Case {
        const char* what;
        std::function<std::string(Trust&)> archive; // the archive directory to read
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"a damaged record", [](Trust& t) { return t.damaged_copy(2000); }, 4,
         "record 2 (C:\\DANE\\B.DAT): "},
        {"a volume missing inside the record",
         [](Trust& t) {
             fs::remove_all(t.root / "gap");
             fs::copy(t.root / "arch", t.root / "gap");
             fs::remove(t.root / ("gap/ARCHIWUM.A0" + std::to_string(t.volumes - 1)));
             return t.root / "gap";
         },
         3, " is in none of the sources: "},
    };
    for (const Case& k : cases) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (existing ? ", over a file" : ", no file"));
            fs::remove_all(root / "x");
            if (existing) write_file(root / "x/C/DANE/B.DAT", old_b);
            Result r = cli({"extract", k.archive(*this), "--to", root / "x", "--overwrite"});
            EXPECT_EQ(r.status, k.status) << r.err;
            EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
            // B.DAT is named as not written; it is as it was, or not there.
            EXPECT_NE(r.err.find("not written: C:\\DANE\\B.DAT"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(root / "x/C/DANE/A.DAT"), sources["A.DAT"]);
            if (existing) {
                EXPECT_EQ(read_file(root / "x/C/DANE/B.DAT"), old_b);
            } else {
                EXPECT_FALSE(fs::exists(root / "x/C/DANE/B.DAT"));
            }
            EXPECT_FALSE(fs::exists(root / "x/C/DANE/C.DAT"));
            EXPECT_FALSE(hidden_below(root / "x"));
        }
    }
}

TEST_F(Trust, AnInterruptLeavesTheFileBeingWrittenAsItWasAndNamesIt) {
    // A large file in the middle, so that the signal finds it being written.
    write_file(root / "C/DANE/B.DAT", table_like(60 << 20, 4));
    sources["B.DAT"] = read_file(root / "C/DANE/B.DAT");
    fs::remove_all(root / "arch");
    ASSERT_EQ(cli({"create", root / "arch", "--list", root / "C/dorpak.ini"},
                  Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")})
                  .status,
              0);
    const std::string old_b(340, 'o');
    bool conclusive = false;
    for (int attempt = 0; attempt < 4 && !conclusive; ++attempt) {
        for (int signal_number : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(strsignal(signal_number));
            fs::remove_all(root / "x");
            write_file(root / "x/C/DANE/B.DAT", old_b);
            Result r = run_watched(
                {CLI, "extract", root / "arch", "--to", root / "x", "--overwrite"}, {},
                [&](pid_t pid) {
                    // A file of more than 1 MB being written: B.DAT.
                    for (int i = 0;
                         i < 20000 && largest_open_file(pid, root / "x/C/DANE") < (1 << 20); ++i)
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    kill(pid, signal_number);
                });
            if (r.status == 0) continue; // it ended before the signal: run again
            conclusive = true;
            EXPECT_EQ(r.status, 128 + signal_number) << r.err;
            EXPECT_NE(r.err.find("dorpak-cli: interrupted, not written: C:\\DANE\\B.DAT\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(read_file(root / "x/C/DANE/B.DAT"), old_b);
            EXPECT_FALSE(fs::exists(root / "x/C/DANE/C.DAT"));
            EXPECT_FALSE(hidden_below(root / "x"));
        }
    }
    EXPECT_TRUE(conclusive) << "every run ended before its signal came";
}

TEST_F(Trust, AFullDiskNamesEveryFileLeftIncompleteAndLeavesNoneUnderItsName) {
    // 400 files of 6000 bytes: 2,400,000 bytes of data, which a disk of
    // 2.5 MB seems to hold, but each file takes two 4 KiB pages of it, so
    // the disk fills up about three quarters of the way through, with
    // files in flight in the background.
    std::map<std::string, std::string> files;
    for (int i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.DAT", i);
        files[name] = random_bytes(6000, uint32_t(10 + i));
        write_file(root / ("C/MANY/" + std::string(name)), files[name]);
    }
    write_file(root / "C/many.ini", "C:\\MANY\\*.*\r\n");
    ASSERT_EQ(cli({"create", root / "many", "--list", root / "C/many.ini"},
                  Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")})
                  .status,
              0);
    SmallDisk disk(root / "small", "size=2500k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    Result r = cli({"extract", root / "many", "--to", root / "small"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("dorpak-cli: not enough space to restore C:\\MANY\\F"), std::string::npos)
        << r.err;
    // Every file there is whole; every other one that was begun is named.
    size_t whole = 0;
    for (const auto& [name, data] : files) {
        const std::string path = root / ("small/C/MANY/" + name);
        if (fs::exists(path)) {
            EXPECT_EQ(read_file(path), data) << name << " left incomplete under its name";
            ++whole;
        }
    }
    const size_t named = count_of(r.err, "not written: C:\\MANY\\F");
    EXPECT_GE(named, 1u) << r.err;
    EXPECT_LT(whole, files.size());
    EXPECT_FALSE(hidden_below(root / "small"));
    // Only files that are not there are named, each once.
    for (const auto& [name, data] : files) {
        const size_t mentioned = count_of(r.err, "not written: C:\\MANY\\" + name + "\n");
        if (fs::exists(root / ("small/C/MANY/" + name))) {
            EXPECT_EQ(mentioned, 0u) << name << "\n" << r.err;
        } else {
            EXPECT_LE(mentioned, 1u) << name << "\n" << r.err;
        }
    }
}

TEST_F(Trust, HostFilesAndRecordsNamedLikeDosDevicesAreFilesWithTheirData) {
    const std::vector<std::string> names = {"nul.dat", "CON.TXT", "lpt1.dbf", "CLOCK$",
                                            "aux",     "com3.x",  "Prn.dat",  "Z.DAT"};
    for (size_t i = 0; i < names.size(); ++i)
        write_file(root / ("C/DEV/" + names[i]), "data of " + names[i] + std::string(i * 50, '#'));
    // Each named in the list as it stands (a device name opened the null
    // device once), then all of them again by a wildcard, into another
    // archive.
    std::string list;
    for (const std::string& n : names)
        list += "C:\\DEV\\" + n + "\r\n";
    write_file(root / "C/dev.ini", list);
    Result c = cli({"create", root / "dev", "--list", root / "C/dev.ini"},
                   Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")});
    ASSERT_EQ(c.status, 0) << c.err;
    Result v = cli({"verify", root / "dev"});
    EXPECT_EQ(v.status, 0) << v.err;
    Result x = cli({"extract", root / "dev", "--to", root / "x"});
    EXPECT_EQ(x.status, 0) << x.err;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string upper;
        for (char ch : names[i])
            upper += char(std::toupper(uint8_t(ch)));
        EXPECT_EQ(read_file(root / ("x/C/DEV/" + upper)),
                  "data of " + names[i] + std::string(i * 50, '#'))
            << names[i];
    }
    // A record of such a name, into a host folder.
    write_file(root / "rec/ARCHIWUM.A01",
               archive_of_abc_records({"C:\\DANE\\NUL.TXT", "C:\\DANE\\CON", "C:\\DANE\\AFTER"}));
    Result y = cli({"extract", root / "rec", "--to", root / "y"});
    EXPECT_EQ(y.status, 0) << y.err;
    for (const char* f : {"NUL.TXT", "CON", "AFTER"})
        EXPECT_EQ(read_file(root / ("y/C/DANE/" + std::string(f))), "ABC") << f;
}

TEST_F(Trust, TwoExtractsIntoOneOutdirPassEachOthersFilesOver) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "C:\\DANE\\F%04d.DAT", i);
        paths.push_back(path);
    }
    write_file(root / "many/ARCHIWUM.A01", archive_of_abc_records(paths));
    Result second;
    std::thread other([&] {
        second = run_watched({CLI, "extract", root / "many", "--to", root / "x"}, {});
    });
    Result first = run_watched({CLI, "extract", root / "many", "--to", root / "x"}, {});
    other.join();
    for (const Result* r : {&first, &second}) {
        EXPECT_TRUE(r->status == 0 || r->status == 1) << r->err;
        EXPECT_EQ(r->err.find("device failure"), std::string::npos) << r->err;
    }
    // Each file was written by one of them and passed over by the other.
    EXPECT_EQ(count_of(first.err, "exists, not overwritten") +
                  count_of(second.err, "exists, not overwritten"),
              paths.size());
    EXPECT_EQ(names_below(root / "x/C/DANE").size(), paths.size());
    for (int i = 0; i < 3000; i += 101) {
        char name[32];
        std::snprintf(name, sizeof name, "x/C/DANE/F%04d.DAT", i);
        EXPECT_EQ(read_file(root / name), "ABC");
    }
    EXPECT_FALSE(hidden_below(root / "x"));
}

TEST_F(Trust, ExitStatusesTellTheTruthAndNameHostPaths) {
    const bool as_root = geteuid() == 0;
    // The runs that must not have privileges run as nobody when the tests
    // run as root (which reads and writes everything).
    std::vector<std::string> unprivileged;
    if (as_root) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        unprivileged = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(root.path(), fs::perms::all, fs::perm_options::replace);
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
    }
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(Trust&)> run; // its arguments
        bool unprivileged;
        int status;
        std::vector<std::string> messages;
    };
    const std::string arch = root / "arch";
    const Case cases[] = {
        {"a sound archive",
         [](Trust& t) {
             return std::vector<std::string>{"extract", t.root / "arch", "--to", t.root / "o0"};
         },
         false,
         0,
         {}},
        {"a file passed over (a dangling link at its name)",
         [](Trust& t) {
             make_dirs(t.root / "o1/C/DANE");
             symlink("nowhere", (t.root / "o1/C/DANE/A.DAT").c_str());
             return std::vector<std::string>{"extract", t.root / "arch", "--to", t.root / "o1"};
         },
         false,
         1,
         {"passed over: C:\\DANE\\A.DAT"}},
        {"a volume that is not there",
         [](Trust& t) {
             fs::copy(t.root / "arch", t.root / "a3");
             fs::remove(t.root / "a3/ARCHIWUM.A02");
             return std::vector<std::string>{"verify", t.root / "a3"};
         },
         false,
         3,
         {"volume 2 (ARCHIWUM.A02) is in none of the sources: " + root / "a3"}},
        {"a damaged archive",
         [](Trust& t) {
             return std::vector<std::string>{"verify", t.damaged_copy(500)};
         },
         false,
         4,
         {"damaged archive: record 2 (C:\\DANE\\B.DAT)"}},
        {"a volume that is there but cannot be read",
         [](Trust& t) {
             fs::copy(t.root / "arch", t.root / "a5");
             chmod((t.root / "a5/ARCHIWUM.A02").c_str(), 0);
             return std::vector<std::string>{"verify", t.root / "a5"};
         },
         true,
         5,
         {"cannot read " + root / "a5/ARCHIWUM.A02" + ": " + std::strerror(EACCES)}},
        {"a volume that is a directory",
         [](Trust& t) {
             fs::copy(t.root / "arch", t.root / "a6");
             fs::remove(t.root / "a6/ARCHIWUM.A02");
             make_dirs(t.root / "a6/ARCHIWUM.A02");
             return std::vector<std::string>{"verify", t.root / "a6"};
         },
         false,
         5,
         {"cannot read " + root / "a6/ARCHIWUM.A02" + ": not a file"}},
        {"an OUTDIR that cannot be written to",
         [](Trust& t) {
             make_dirs(t.root / "o7");
             chmod((t.root / "o7").c_str(), 0555);
             return std::vector<std::string>{"extract", t.root / "arch", "--to", t.root / "o7"};
         },
         true,
         5,
         {"cannot write to " + root / "o7/C" + ": " + std::strerror(EACCES)}},
        {"an OUTDIR whose parent cannot be written to",
         [](Trust& t) {
             make_dirs(t.root / "o8");
             chmod((t.root / "o8").c_str(), 0555);
             return std::vector<std::string>{"extract", t.root / "arch", "--to", t.root / "o8/sub"};
         },
         true,
         5,
         {"cannot make the output directory " + root / "o8/sub" + ": " + std::strerror(EACCES)}},
        {"a drive folder that is a link",
         [](Trust& t) {
             make_dirs(t.root / "o9");
             symlink("/tmp", (t.root / "o9/C").c_str());
             return std::vector<std::string>{"extract", t.root / "arch", "--to", t.root / "o9"};
         },
         false,
         5,
         {root / "o9/C is a link or no folder"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> argv = k.unprivileged ? unprivileged : std::vector<std::string>{};
        argv.push_back(CLI);
        for (const std::string& a : k.run(*this))
            argv.push_back(a);
        Result r = run_watched(argv, {"TZ=UTC"});
        EXPECT_EQ(r.status, k.status) << r.err;
        for (const std::string& m : k.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << "wanted: " << m << "\n" << r.err;
        // The drive letters are the program's own: never named.
        EXPECT_EQ(r.err.find("drive "), std::string::npos) << r.err;
    }
}

TEST_F(Trust, DiskErrorsNameTheHostDirectoryAndTheHostsReason) {
    SmallDisk disk(root / "ro", "size=1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a read-only disk needs root";
    make_dirs(root / "ro/C");
    disk.read_only();
    // An extract into a read-only file system: nothing can be written.
    Result x = cli({"extract", root / "arch", "--to", root / "ro"});
    EXPECT_EQ(x.status, 5) << x.err;
    EXPECT_NE(x.err.find("cannot write to " + root / "ro/C" + ": " + std::strerror(EROFS)),
              std::string::npos)
        << x.err;
    // A create whose volume cannot be made there: a disk error of the
    // output directory, not of a drive letter of its own.
    Result c = cli({"create", root / "ro", "--list", root / "C/dorpak.ini"},
                   Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")});
    EXPECT_EQ(c.status, 5) << c.err;
    EXPECT_NE(c.err.find(root / "ro"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("drive "), std::string::npos) << c.err;
}

TEST_F(Trust, TheDosFreeSpaceCapIsNotAppliedToAHostFolder) {
    struct statvfs v;
    ASSERT_EQ(statvfs(root.path().c_str(), &v), 0);
    if (uint64_t(v.f_bavail) * v.f_frsize < (uint64_t(5) << 30))
        GTEST_SKIP() << "less than 5 GiB free here";
    // An archive whose total lies just above the largest free space a DOS
    // call can report (2,147,450,880 bytes): a DOS disk of that size would
    // refuse it, a host folder with room must not.
    const std::string abc = archive_of_abc_records({"C:\\BIG.DAT"});
    const std::string volume =
        volume_header(1, true, 2147450881u) + abc.substr(VOLUME_HEADER_SIZE_FIRST);
    write_file(root / "cap/ARCHIWUM.A01", volume);
    Result x = cli({"extract", root / "cap", "--to", root / "x"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(root / "x/C/BIG.DAT"), "ABC");
}

} // namespace
