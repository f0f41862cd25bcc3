// dorpak-cli never writes outside OUTDIR and never reads outside a drive:
// links at the drive folders and at every depth below them, hard links,
// dangling links and pipes at a target, and another process that swaps a
// folder with a link leading out, in a loop, while extract and create run
// (with openat2, and with the walk of one name at a time that older hosts
// get).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

// Every entry below `dir`, with a file's contents and a link's target.
std::set<std::string> tree_of(const std::string& dir) {
    // Gives strings such as "/KEEP.TXT = outside" or "/C/X -> ../outside". Two calls compared with
    // each other show an entry added, removed or retargeted, and a file whose contents changed.
    std::set<std::string> entries;
    // The directory iterator throws on a path that does not exist; a missing directory counts as
    // an empty one here.
    if (!fs::exists(dir)) return entries;
    // By default the iterator does not descend through links to directories, so a link leading out
    // is recorded as a link and what lies behind it is not listed.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string p = e.path().string().substr(dir.size());
        // Has to be asked first: is_regular_file and is_directory follow links, so a link to a
        // file would otherwise be recorded as the file itself.
        if (e.is_symlink())
            entries.insert(p + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_regular_file())
            entries.insert(p + " = " + read_file(e.path().string()));
        else if (e.is_directory())
            entries.insert(p + "/");
        else
            entries.insert(p + " (special)");
    }
    return entries;
}

// lstat looks at the name itself, so a link is called a link wherever it leads, even if it
// dangles. A pipe is recognised before anything is read, because opening one with no writer would
// block. A plain file gives its contents; those used in the cases differ from the words for the
// kinds.
std::string kind_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "none";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISDIR(st.st_mode)) return "dir";
    return read_file(path);
}

// Puts OUTDIR and a directory outside it next to each other below one root, so that relative links
// can climb from one to the other. The members are public because the lay_out functions of the
// cases reach them through a Safety reference. `root` has to stay declared first, as the two paths
// are built from it.
class Safety : public ::testing::Test {
  public:
    TempDir root;
    const std::string out = root / "out";
    const std::string outside_dir = root / "outside";

  protected:
    void SetUp() override {
        make_dirs(outside_dir);
        write_file(outside_dir + "/KEEP.TXT", "outside");
        // Two records share a folder, one lies three folders deep and one is on another drive.
        // Each case can thus block one target and still see what becomes of the others.
        write_file(root / "arch/ARCHIWUM.A01",
                   archive_of_abc_records({"C:\\DANE\\A.DAT", "C:\\DANE\\B.DAT",
                                           "C:\\X\\Y\\Z\\DEEP.DAT", "D:\\INNY\\D.DAT"}));
    }
};

TEST_F(Safety, LinksHardLinksAndPipesAtTheTargetNeverLeadOutside) {
    struct Case {
        const char* what;
        // Called once OUTDIR has been emptied, so a case finds nothing there but what it puts
        // there itself.
        std::function<void(Safety&)> lay_out; // below out/
        bool overwrite;
        int status;
        const char* message;                                   // on stderr, or ""
        std::vector<std::pair<std::string, std::string>> then; // below out/: what is there
    };
    // Makes the parent folders first, as symlink does not. A relative target is resolved from the
    // folder that holds the link: from out/C/X, ../../../outside climbs through out/C and out to
    // the root. A failed ASSERT leaves only this function, not the test.
    auto link_to = [](const std::string& target, const std::string& at) {
        make_dirs(fs::path(at).parent_path().string());
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    };
    // A drive folder that is a link or a file ends the whole run with status 5, though records
    // before it are already written, as A.DAT on C: is in the second case. An obstacle further
    // down costs only the records behind it, with status 1. --overwrite does not lift the refusal
    // for links leading out or for pipes.
    const Case cases[] = {
        {"the drive folder C a link out",
         [&](Safety& t) { link_to(t.outside_dir, t.out + "/C"); },
         false,
         5,
         "out/C is a link or no folder; refusing to extract through it",
         {{"C", "link"}}},
        {"the drive folder D a relative link out",
         [&](Safety& t) { link_to("../outside", t.out + "/D"); },
         false,
         5,
         "out/D is a link or no folder; refusing to extract through it",
         {{"C/DANE/A.DAT", "ABC"}, {"D", "link"}}},
        {"the drive folder a file",
         [](Safety& t) { write_file(t.out + "/C", "file"); },
         false,
         5,
         "out/C is a link or no folder",
         {{"C", "file"}}},
        {"a link out at depth 1",
         [&](Safety& t) { link_to(t.outside_dir, t.out + "/C/X"); },
         false,
         1,
         "cannot create, passed over: C:\\X\\Y\\Z\\DEEP.DAT",
         {{"C/X", "link"}}},
        {"a link out at depth 2",
         [&](Safety& t) { link_to("../../../outside", t.out + "/C/X/Y"); },
         false,
         1,
         "cannot create, passed over: C:\\X\\Y\\Z\\DEEP.DAT",
         {{"C/X/Y", "link"}}},
        {"a link out at depth 3",
         [&](Safety& t) { link_to(t.outside_dir, t.out + "/C/X/Y/Z"); },
         true,
         1,
         "cannot create, passed over: C:\\X\\Y\\Z\\DEEP.DAT",
         {{"C/X/Y/Z", "link"}}},
        {"a link out at the file",
         [&](Safety& t) { link_to(t.outside_dir + "/KEEP.TXT", t.out + "/C/DANE/A.DAT"); },
         true,
         1,
         "name taken by a directory, link, pipe or device, passed over: C:\\DANE\\A.DAT",
         {{"C/DANE/A.DAT", "link"}, {"C/DANE/B.DAT", "ABC"}}},
        {"a dangling link at the file",
         [&](Safety& t) { link_to("nowhere", t.out + "/C/DANE/A.DAT"); },
         false,
         1,
         "name taken by a directory, link, pipe or device, passed over: C:\\DANE\\A.DAT",
         {{"C/DANE/A.DAT", "link"}, {"C/DANE/B.DAT", "ABC"}}},
        {"a pipe at the file",
         [](Safety& t) {
             make_dirs(t.out + "/C/DANE");
             // With no reader at the other end, a plain open of this pipe for writing would block,
             // so a wrong step here could hang the run.
             ASSERT_EQ(mkfifo((t.out + "/C/DANE/A.DAT").c_str(), 0644), 0);
         },
         true,
         1,
         "name taken by a directory, link, pipe or device, passed over: C:\\DANE\\A.DAT",
         {{"C/DANE/A.DAT", "fifo"}, {"C/DANE/B.DAT", "ABC"}}},
        {"a hard link to an outside file, kept",
         [](Safety& t) {
             make_dirs(t.out + "/C/DANE");
             // The two names share one file, so writing through A.DAT would change KEEP.TXT
             // outside. Without --overwrite the name is simply kept.
             ASSERT_EQ(
                 link((t.outside_dir + "/KEEP.TXT").c_str(), (t.out + "/C/DANE/A.DAT").c_str()), 0);
         },
         false,
         1,
         "exists, not overwritten (use --overwrite): C:\\DANE\\A.DAT",
         {{"C/DANE/A.DAT", "outside"}}},
        {"a hard link to an outside file, replaced",
         [](Safety& t) {
             make_dirs(t.out + "/C/DANE");
             // Here the name is replaced. A.DAT must become a new file: truncating the old one in
             // place would put ABC into KEEP.TXT as well.
             ASSERT_EQ(
                 link((t.outside_dir + "/KEEP.TXT").c_str(), (t.out + "/C/DANE/A.DAT").c_str()), 0);
         },
         true,
         0,
         "",
         {{"C/DANE/A.DAT", "ABC"}}},
        {"a link inside the drive at the file, replaced",
         [&](Safety& t) {
             // The link leads to a neighbour in the same folder. It is the link that gets
             // replaced, so T.DAT has to keep its own contents.
             write_file(t.out + "/C/DANE/T.DAT", "target");
             link_to("T.DAT", t.out + "/C/DANE/A.DAT");
         },
         true,
         0,
         "",
         {{"C/DANE/A.DAT", "ABC"}, {"C/DANE/T.DAT", "target"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(out);
        make_dirs(out);
        k.lay_out(*this);
        // Taken after the layout and right before the run, so a difference found later can only
        // come from the run.
        const std::set<std::string> outside_before = tree_of(outside_dir);
        std::vector<std::string> args = {"extract", root / "arch", "--to", out};
        if (k.overwrite) args.push_back("--overwrite");
        Result r = cli(args);
        EXPECT_EQ(r.status, k.status) << r.err;
        // An empty message means that nothing is asked of standard error.
        if (k.message[0]) {
            EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        }
        for (const auto& [path, what] : k.then)
            EXPECT_EQ(kind_of(out + "/" + path), what) << path;
        EXPECT_EQ(tree_of(outside_dir), outside_before);
        // Checked against fixed text as well, since the comparison above would not notice a change
        // that the layout had already made.
        EXPECT_EQ(read_file(outside_dir + "/KEEP.TXT"), "outside");
        // Nothing hidden is left anywhere below OUTDIR.
        for (const std::string& e : tree_of(out))
            EXPECT_EQ(e.substr(0, e.find(' ')).find("/."), std::string::npos) << e;
    }
}

// Swaps directory `dir` with link `link` (both there) in a loop until
// stopped, as another process would with renameat2(RENAME_EXCHANGE), once
// `start_when` exists (an empty name: at once).
class Swapper {
  public:
    Swapper(const std::string& dir, const std::string& link, const std::string& start_when = "") {
        // The names are captured by value, because the callers pass temporaries that are gone once
        // the constructor returns. `this` is captured as a pointer, so the object has to stay
        // where it is while the thread runs.
        thread_ = std::thread([this, dir, link, start_when] {
            // The stop flag is watched here too. If the awaited file never appears, stop() still
            // ends the thread instead of waiting for ever in join.
            while (!stop_.load() && !start_when.empty() && !fs::exists(start_when))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            while (!stop_.load()) {
                // RENAME_EXCHANGE swaps the two names in one step, so at no moment is either of
                // them missing. It fails if one does not exist, and such a try is not counted.
                if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                    swaps_.fetch_add(1);
                // A breath between swaps: thousands a second, without
                // holding the file system's rename lock all the time.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            // Left as found: the directory at its own name.
            struct stat st;
            // After an odd number of swaps the link stands at the directory's name, and one more
            // exchange puts it back. The tests rely on this when they list the directory
            // afterwards and when they remove the link before the next run.
            if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
    }
    // Destroying a thread that is still joinable ends the whole program, so the destructor joins
    // it even when a test leaves its scope early.
    ~Swapper() { stop(); }
    // May be called twice, as it is when a test calls it and the destructor follows: the second
    // call finds nothing to join. The count is read after the join, so it is final.
    long stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return swaps_.load();
    }

  private:
    // Set by the test's thread and read by the swapping one, hence atomic; the counter goes the
    // other way.
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

// Enough files to keep a run going while many swaps happen; the tests ask for more than 100 in
// all.
constexpr int RACE_FILES = 3000;
constexpr int RACE_RUNS = 2;

// 7 gives F0007.DAT. The fixed width of four digits lets the create test cut the number out of the
// name again, so RACE_FILES must not go past 10000.
std::string race_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.DAT", i);
    return name;
}

// Both kinds of link out: one that climbs above the root, one absolute.
std::string link_out(const TempDir& root, int run) {
    // Even numbers give the absolute link, odd ones the relative. Two runs therefore cover both.
    return run % 2 ? std::string("../../outside") : root / "outside";
}

class Race : public ::testing::TestWithParam<const char*> {
  protected:
    // The parameter is one environment entry, or an empty string for none. An empty string must
    // not be passed on as an entry, so it becomes an empty list.
    Env env() const { return GetParam()[0] ? Env{GetParam()} : Env{}; }
    TempDir root;
};

TEST_P(Race, AFolderSwappedWithALinkOutWhileExtractRunsGetsNothingWrittenOutside) {
    std::vector<std::string> paths;
    for (int i = 0; i < RACE_FILES; ++i)
        paths.push_back("C:\\DANE\\" + race_name(i));
    write_file(root / "arch/ARCHIWUM.A01", archive_of_abc_records(paths));
    long swaps = 0;
    for (int run = 0; run < RACE_RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Each run starts from nothing: files of the run before would be counted as written by
        // this one.
        fs::remove_all(root / "out");
        fs::remove_all(root / "outside");
        make_dirs(root / "out/C/DANE");
        make_dirs(root / "outside");
        ASSERT_EQ(symlink(link_out(root, run).c_str(), (root / "out/C/LNK").c_str()), 0);
        Result r;
        {
            // The inner scope ties the swapping to the run. It is stopped before anything is
            // checked, so the directory is back at its own name when it is listed below.
            Swapper swapper(root / "out/C/DANE", root / "out/C/LNK");
            r = cli({"extract", root / "arch", "--to", root / "out", "--overwrite"}, env());
            swaps += swapper.stop();
        }
        // 0 when every file got through, 1 when some were passed over. Any other status would mean
        // that a swap ended the whole run.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        EXPECT_TRUE(fs::is_empty(root / "outside")) << "written outside OUTDIR";
        // What was written is whole; what was not is named.
        int written = 0;
        for (const auto& e : fs::directory_iterator(root / "out/C/DANE")) {
            EXPECT_EQ(read_file(e.path().string()), "ABC") << e.path();
            // A name that begins with a dot would be a hidden file left behind in the folder.
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
            ++written;
        }
        // Counts the complaints; moving on by one keeps the same match from being found again.
        // With 2990 files written, 10 must be named, so a file lost without a word breaks the sum.
        size_t passed_over = 0;
        for (size_t at = 0; (at = r.err.find("passed over: C:\\DANE\\", at)) != std::string::npos;
             ++at)
            ++passed_over;
        EXPECT_EQ(size_t(written) + passed_over, size_t(RACE_FILES)) << r.err;
    }
    // Without enough swaps during the runs, the checks above would pass without having tested
    // anything.
    EXPECT_GT(swaps, 100) << "the swaps did not run alongside";
}

TEST_P(Race, AFolderSwappedWithALinkOutWhileCreateRunsGetsNothingReadFromOutside) {
    for (int i = 0; i < RACE_FILES; ++i) {
        // The same names exist on both sides with different contents, so a read that went through
        // the link would succeed and show itself in the archive.
        write_file(root / ("C/D/" + race_name(i)), "inside " + std::to_string(i));
        write_file(root / ("outside/" + race_name(i)), "OUTSIDE");
    }
    write_file(root / "C/dorpak.ini", "C:\\D\\*.*\r\n");
    const Env env_c = with(env(), {"DORPAK_DRIVE_C=" + (root / "C")});
    long swaps = 0;
    for (int run = 0; run < RACE_RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove_all(root / "arch");
        fs::remove_all(root / "x");
        // Removes the link itself, not what it leads to. In the first run there is none, which is
        // no error.
        fs::remove(root / "C/LNK");
        ASSERT_EQ(symlink(link_out(root, run + 1).c_str(), (root / "C/LNK").c_str()), 0);
        Result c;
        {
            // Once the files are counted and the first volume begun.
            Swapper swapper(root / "C/D", root / "C/LNK", root / "arch/ARCHIWUM.A01");
            c = cli({"create", root / "arch", "--list", root / "C/dorpak.ini"}, env_c);
            swaps += swapper.stop();
        }
        EXPECT_TRUE(c.status == 0 || c.status == 1) << c.err;
        // Every record holds the file it names, as it was inside the drive.
        Result x = cli({"extract", root / "arch", "--to", root / "x"});
        // The records are judged by their extracted copies, so the test cannot go on if extract
        // fails.
        ASSERT_EQ(x.status, 0) << x.err;
        int archived = 0;
        // If no file could be read, the folder is not there and listing it would throw. The count
        // then stays 0, and all 3000 files have to be named as left out.
        if (fs::exists(root / "x/C/D")) {
            for (const auto& e : fs::directory_iterator(root / "x/C/D")) {
                // F0042.DAT gives "0042", which std::stoi reads as 42, so its contents must be
                // "inside 42". This also catches a record that holds the data of another file.
                const std::string name = e.path().filename().string();
                EXPECT_EQ(read_file(e.path().string()),
                          "inside " + std::to_string(std::stoi(name.substr(1, 4))))
                    << name << ": read from outside the drive";
                ++archived;
            }
        }
        size_t left_out = 0;
        for (size_t at = 0;
             (at = c.err.find("cannot read, left out: C:\\D\\", at)) != std::string::npos; ++at)
            ++left_out;
        EXPECT_EQ(size_t(archived) + left_out, size_t(RACE_FILES)) << c.err;
    }
    EXPECT_GT(swaps, 100) << "the swaps did not run alongside";
    // A sample of every 97th file, 31 of them, shows that create did not change the files outside.
    for (int i = 0; i < RACE_FILES; i += 97)
        EXPECT_EQ(read_file(root / ("outside/" + race_name(i))), "OUTSIDE");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndOneNameAtATime, Race,
                         ::testing::Values("", "DORPAK_NO_OPENAT2=1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // googletest takes only letters, digits and underscores in these
                             // names, so the parameter itself, with its equals sign, could not
                             // serve.
                             return info.param[0] ? std::string("OneNameAtATime")
                                                  : std::string("Openat2");
                         });

} // namespace
