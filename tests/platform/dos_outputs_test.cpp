// Output files: written under a hidden temporary name, they take their
// name only when committed, and a file of that name is replaced whole
// (never written into: a hard link is broken) or, when abandoned, left
// exactly as it was. Names held by what DOS cannot see are never taken;
// the leftovers of a killed run are removed by the next; every way out
// removes what was not committed; and a directory of 20,000 files is
// listed a few times, not once per file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Each test runs with files of no name (where the host has them) and with
// files under temporary names, as on other hosts.
class Outputs : public ::testing::TestWithParam<bool> {
  public:
    TempDir c;
    TempDir outside;

  protected:
    void TearDown() override { dos::force_named_outputs(false); }
    void SetUp() override {
        dos::force_named_outputs(GetParam());
        fresh_program();
        make_dirs(c / "DANE");
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }

    // Writes `data` to an output of `path` and ends it: committed (with
    // `attribute`) or abandoned. The result of the commit, or of the
    // creation when it failed (with *failure).
    bool write_output(const char* path, uint8_t flags, const std::string& data, bool commit,
                      dos::OutputFailure* failure, uint8_t attribute = dos::ATTR_ARCHIVE) {
        dos::Stream* s = dos::create_output(path, flags, failure);
        if (!s) return false;
        dos::write_block(s, data.data(), data.size());
        dos::set_time_date(s, 0x53C0, 0x206F);
        if (!commit) return dos::abandon_output(s);
        return dos::commit_output(s, attribute, failure);
    }
};

TEST_P(Outputs, AFileIsReplacedWholeOnlyByACommittedOneAndLeftAsItWasOtherwise) {
    struct Case {
        const char* what;
        std::function<void(Outputs&)> lay_out; // what holds C/DANE/<name> before
        const char* host_name;                 // the name it is taken under
        uint8_t flags;
        bool created;           // create_output gives a stream
        dos::OutputFailure why; // otherwise why not
    };
    const Case cases[] = {
        {"no file yet", [](Outputs&) {}, "B.DAT", dos::OUTPUT_REPLACE, true,
         dos::OutputFailure::None},
        {"a file", [](Outputs& t) { write_file(t.c / "DANE/B.DAT", std::string(340, 'o')); },
         "B.DAT", dos::OUTPUT_REPLACE, true, dos::OutputFailure::None},
        {"a file of another spelling", [](Outputs& t) { write_file(t.c / "DANE/b.Dat", "old"); },
         "b.Dat", dos::OUTPUT_REPLACE, true, dos::OutputFailure::None},
        {"a hard link to a file outside",
         [](Outputs& t) {
             write_file(t.outside / "P.DAT", "precious");
             ASSERT_EQ(link((t.outside / "P.DAT").c_str(), (t.c / "DANE/B.DAT").c_str()), 0);
         },
         "B.DAT", dos::OUTPUT_REPLACE, true, dos::OutputFailure::None},
        {"a link inside the drive",
         [](Outputs& t) {
             write_file(t.c / "DANE/T.DAT", "target");
             ASSERT_EQ(symlink("T.DAT", (t.c / "DANE/B.DAT").c_str()), 0);
         },
         "B.DAT", dos::OUTPUT_REPLACE, true, dos::OutputFailure::None},
        {"a read-only file, as DOS refuses",
         [](Outputs& t) {
             write_file(t.c / "DANE/B.DAT", "ro");
             ASSERT_EQ(chmod((t.c / "DANE/B.DAT").c_str(), 0444), 0);
         },
         "B.DAT", dos::OUTPUT_REPLACE, false, dos::OutputFailure::ReadOnly},
        {"a read-only file, replaced when asked",
         [](Outputs& t) {
             write_file(t.c / "DANE/B.DAT", "ro");
             ASSERT_EQ(chmod((t.c / "DANE/B.DAT").c_str(), 0444), 0);
         },
         "B.DAT", dos::OUTPUT_REPLACE | dos::OUTPUT_REPLACE_READ_ONLY, true,
         dos::OutputFailure::None},
        {"a file, not to be replaced", [](Outputs& t) { write_file(t.c / "DANE/B.DAT", "x"); },
         "B.DAT", 0, false, dos::OutputFailure::Exists},
        {"a pipe", [](Outputs& t) { ASSERT_EQ(mkfifo((t.c / "DANE/B.DAT").c_str(), 0644), 0); },
         "B.DAT", dos::OUTPUT_REPLACE, false, dos::OutputFailure::Obstacle},
        {"a dangling link",
         [](Outputs& t) { ASSERT_EQ(symlink("nowhere", (t.c / "DANE/B.DAT").c_str()), 0); },
         "B.DAT", dos::OUTPUT_REPLACE, false, dos::OutputFailure::Obstacle},
        {"a link out of the drive",
         [](Outputs& t) {
             write_file(t.outside / "P.DAT", "precious");
             ASSERT_EQ(symlink((t.outside / "P.DAT").c_str(), (t.c / "DANE/B.DAT").c_str()), 0);
         },
         "B.DAT", dos::OUTPUT_REPLACE, false, dos::OutputFailure::Obstacle},
        {"a directory", [](Outputs& t) { make_dirs(t.c / "DANE/B.DAT"); }, "B.DAT",
         dos::OUTPUT_REPLACE, false, dos::OutputFailure::Obstacle},
    };
    for (const Case& k : cases) {
        for (bool commit : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (commit ? ", committed" : ", abandoned"));
            fs::remove_all(c / "DANE");
            fs::remove_all(outside.path());
            make_dirs(c / "DANE");
            make_dirs(outside.path());
            fresh_program();
            ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
            k.lay_out(*this);
            const std::string name = c / ("DANE/" + std::string(k.host_name));
            const PathState before = state_of(name);
            const PathState outside_before = state_of(outside / "P.DAT");
            const PathState target_before = state_of(c / "DANE/T.DAT");
            std::set<std::string> names_before = names_in(c / "DANE");
            names_before.insert(k.host_name);

            dos::OutputFailure failure = dos::OutputFailure::Exists;
            bool ok = write_output("C:\\DANE\\B.DAT", k.flags, "restored", commit, &failure,
                                   dos::ATTR_ARCHIVE | dos::ATTR_READ_ONLY);
            if (!k.created) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(failure, k.why);
                EXPECT_EQ(state_of(name), before);
            } else if (commit) {
                EXPECT_TRUE(ok);
                PathState after = state_of(name);
                EXPECT_EQ(after.kind, "file");
                EXPECT_EQ(after.contents, "restored");
                EXPECT_EQ(after.links, 1u);         // a file of its own
                EXPECT_FALSE(after.mode & S_IWUSR); // its read-only attribute
                EXPECT_EQ(after.mtime, dos::dos_to_unix_time(0x53C0, 0x206F));
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(state_of(name), before); // exactly as it was, or still missing
            }
            // What a link or a hard link led to is never written.
            EXPECT_EQ(state_of(outside / "P.DAT").contents, outside_before.contents);
            EXPECT_EQ(state_of(outside / "P.DAT").mtime, outside_before.mtime);
            EXPECT_EQ(state_of(c / "DANE/T.DAT"), target_before);
            // No other name, hidden or not, is left.
            std::set<std::string> expected = names_before;
            if (!before.exists && !(k.created && commit)) expected.erase(k.host_name);
            EXPECT_EQ(names_in(c / "DANE"), expected);
            fs::permissions(c / "DANE", fs::perms::owner_all, fs::perm_options::add);
            if (fs::exists(fs::symlink_status(name)) && !fs::is_symlink(name) &&
                !fs::is_directory(name))
                fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

TEST_P(Outputs, ANameTakenBetweenMakingAndCommittingIsNotTaken) {
    struct Case {
        const char* what;
        uint8_t flags;
        std::function<void(const std::string&)> take; // the name, meanwhile
        dos::OutputFailure why;
        std::string left; // what the name holds after
    };
    const Case cases[] = {
        {"by a pipe", dos::OUTPUT_REPLACE,
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         dos::OutputFailure::Obstacle, "fifo"},
        {"by a link", dos::OUTPUT_REPLACE,
         [](const std::string& p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); },
         dos::OutputFailure::Obstacle, "link"},
        {"by another run's file", 0, [](const std::string& p) { write_file(p, "theirs"); },
         dos::OutputFailure::Exists, "file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(c / "DANE");
        make_dirs(c / "DANE");
        dos::Stream* s = dos::create_output("C:\\DANE\\N.DAT", k.flags, nullptr);
        ASSERT_NE(s, nullptr);
        dos::write_block(s, "ours", 4);
        k.take(c / "DANE/N.DAT");
        dos::OutputFailure failure = dos::OutputFailure::None;
        EXPECT_FALSE(dos::commit_output(s, dos::ATTR_ARCHIVE, &failure));
        EXPECT_EQ(failure, k.why);
        EXPECT_EQ(state_of(c / "DANE/N.DAT").kind, k.left);
        EXPECT_EQ(names_in(c / "DANE"), (std::set<std::string>{"N.DAT"}));
    }
    EXPECT_EQ(read_file(c / "DANE/N.DAT"), "theirs");
}

TEST_P(Outputs, AnAbandonedFileCanBeKeptUnderANameThatSaysSo) {
    write_file(c / "DANE/B.DAT", "old");
    dos::Stream* s = dos::create_output("C:\\DANE\\B.DAT", dos::OUTPUT_REPLACE, nullptr);
    ASSERT_NE(s, nullptr);
    uint8_t buffer[64];
    dos::set_buffer(s, buffer, sizeof buffer);
    dos::write_block(s, "decoded so far", 14); // still held in the buffer
    EXPECT_TRUE(dos::abandon_output(s, "B.DAT.partial"));
    EXPECT_EQ(read_file(c / "DANE/B.DAT"), "old");
    EXPECT_EQ(read_file(c / "DANE/B.DAT.partial"), "decoded so far");
    EXPECT_EQ(names_in(c / "DANE"), (std::set<std::string>{"B.DAT", "B.DAT.partial"}));
}

TEST_P(Outputs, LeftoversOfAKilledRunGoAndThoseOfARunStillGoingStay) {
    // The process id of a run that has ended.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(dead, &status, 0), dead);
    const std::string dead_temp = ".dorpak-" + std::to_string(dead) + "-7";
    const std::string live_temp = ".dorpak-" + std::to_string(getppid()) + "-7";
    for (const char* dir : {"DANE", "DANE/SUB"}) {
        write_file(c / (std::string(dir) + "/" + dead_temp), "half a file");
        write_file(c / (std::string(dir) + "/" + live_temp), "being written");
        write_file(c / (std::string(dir) + "/.dorpak-notes"), "not ours");
    }
    // A file made in DANE: only the dead run's leftover there goes.
    dos::OutputFailure failure;
    ASSERT_TRUE(write_output("C:\\DANE\\A.DAT", 0, "a", true, &failure));
    EXPECT_EQ(names_in(c / "DANE"),
              (std::set<std::string>{"A.DAT", "SUB", live_temp, ".dorpak-notes"}));
    EXPECT_TRUE(file_exists(c / ("DANE/SUB/" + dead_temp)));
    // Also where the memory of names reads the directory first.
    ASSERT_TRUE(write_output("C:\\DANE\\SUB\\X.DAT", 0, "x", true, &failure));
    EXPECT_FALSE(file_exists(c / ("DANE/SUB/" + dead_temp)));
    EXPECT_TRUE(file_exists(c / ("DANE/SUB/" + live_temp)));
}

TEST_P(Outputs, EveryWayOutRemovesWhatWasNotCommitted) {
    write_file(c / "DANE/OLD.DAT", "old");
    // The way out in order: flush_all.
    dos::Stream* a = dos::create_output("C:\\DANE\\OLD.DAT", dos::OUTPUT_REPLACE, nullptr);
    dos::Stream* b = dos::create_output("C:\\DANE\\NEW.DAT", 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    dos::write_block(a, "half", 4);
    dos::flush(a);
    dos::flush_all();
    EXPECT_EQ(names_in(c / "DANE"), (std::set<std::string>{"OLD.DAT"}));
    EXPECT_EQ(read_file(c / "DANE/OLD.DAT"), "old");

    // A signal's way out: removed and named, with async-signal-safe calls.
    dos::Stream* d = dos::create_output("C:\\DANE\\OLD.DAT", dos::OUTPUT_REPLACE, nullptr);
    dos::Stream* e = dos::create_output("C:\\DANE\\E.DAT", 0, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(e, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    dos::remove_outputs_on_signal(pipe_fds[1], "gone: ");
    close(pipe_fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(n));
    close(pipe_fds[0]);
    EXPECT_NE(report.find("gone: C:\\DANE\\OLD.DAT\n"), std::string::npos) << report;
    EXPECT_NE(report.find("gone: C:\\DANE\\E.DAT\n"), std::string::npos) << report;
    EXPECT_EQ(names_in(c / "DANE"), (std::set<std::string>{"OLD.DAT"}));
    EXPECT_EQ(read_file(c / "DANE/OLD.DAT"), "old");
    // The streams themselves go with the platform.
    dos::reset_platform();
    EXPECT_EQ(names_in(c / "DANE"), (std::set<std::string>{"OLD.DAT"}));
}

// Made in the background, as an extraction makes them (the serial
// restore's files, made directly, are counted in replace_test.cpp).
TEST(LargeOutputDirectory, TwentyThousandFilesInOneDirectoryAreNotListedAgainForEachFile) {
    fresh_program();
    TempDir c;
    make_dirs(c / "DANE");
    ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    const bool deferred = dos::set_deferred_creation(true);
    const uint64_t before = dos::directory_listings();
    for (int i = 0; i < 20000; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "C:\\DANE\\F%05d.DAT", i);
        dos::Stream* s = dos::create_output(path, 0, nullptr);
        ASSERT_NE(s, nullptr) << path;
        if (deferred) dos::defer_writes(s);
        dos::write_block(s, "x", 1);
        ASSERT_TRUE(dos::commit_output(s, dos::ATTR_ARCHIVE)) << path;
    }
    EXPECT_TRUE(dos::finish_deferred(nullptr, nullptr));
    dos::set_deferred_creation(false);
    EXPECT_LE(dos::directory_listings() - before, 8u);
    EXPECT_EQ(names_in(c / "DANE").size(), 20000u);
    // Listing them all (an archive of the directory) reads it once.
    const uint64_t before_find = dos::directory_listings();
    int found = 0;
    dos::FindRecord record;
    for (bool more = dos::find_first("C:\\DANE\\*.*", dos::ATTR_READ_ONLY, &record); more;
         more = dos::find_next(&record))
        ++found;
    EXPECT_EQ(found, 20000);
    EXPECT_EQ(dos::directory_listings() - before_find, 1u);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Outputs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("UnderTemporaryNames")
                                               : std::string("OfNoName");
                         });

} // namespace
