// No link and no rename leads a DOS path out of its drive: opening beneath
// a descriptor (with openat2, and with the walk of one name at a time that
// stands in for it on older hosts, which must agree), links at every depth
// of a DOS path, and a helper thread that swaps a directory with a link
// leading out while files are made, replaced, read and given attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/path_helpers.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace path_tests;
namespace fs = std::filesystem;

namespace {

void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// Every file below `dir` with its contents (links not followed).
std::set<std::string> tree_of(const std::string& dir) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string p = e.path().string().substr(dir.size());
        if (e.is_symlink())
            files.insert(p + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_regular_file())
            files.insert(p + " = " + read_file(e.path().string()));
        else
            files.insert(p + "/");
    }
    return files;
}

class Beneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        dos::force_component_walk(GetParam());
        fresh_program();
        write_file(base / "A/B/F.TXT", "inside");
        write_file(outside / "SECRET.TXT", "secret");
        make_link("B", base / "A/TOB");            // relative, inside
        make_link("../A/B/F.TXT", base / "A/TOF"); // relative file, inside
        make_link("../..", base / "A/UP");         // climbs out
        make_link(outside.path(), base / "ABS");   // absolute
        make_link("TOB/../UP", base / "A/TWICE");  // through a link, then out
        make_link("LOOP2", base / "LOOP1");        // a loop
        make_link("LOOP1", base / "LOOP2");        //
        make_link("A/TOB/F.TXT", base / "CHAIN");  // a chain inside
        make_link("nowhere", base / "DANGLING");   // to nothing
        base_fd = open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base_fd, 0);
    }
    void TearDown() override {
        if (base_fd >= 0) close(base_fd);
        dos::force_component_walk(false);
    }

    // What opening `rel` gives: the contents read, or the errno.
    std::string open_result(const char* rel, bool follow) {
        int fd = dos::detail::open_beneath(base_fd, rel, O_RDONLY, follow);
        if (fd < 0) return "errno " + std::to_string(errno);
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        close(fd);
        return n >= 0 ? std::string(buffer, size_t(n)) : "a directory";
    }

    TempDir base;
    TempDir outside;
    int base_fd = -1;
};

TEST_P(Beneath, OpeningBeneathNeverLeavesTheBaseAndFollowsOnlyWhenAsked) {
    const std::string E_EXDEV = "errno " + std::to_string(EXDEV);
    const std::string E_LOOP = "errno " + std::to_string(ELOOP);
    const std::string E_NOENT = "errno " + std::to_string(ENOENT);
    struct Case {
        const char* rel;
        bool follow;
        std::string result;
    } cases[] = {
        {"A/B/F.TXT", false, "inside"},
        {"A/TOB/F.TXT", true, "inside"},
        {"A/TOB/F.TXT", false, E_LOOP},
        {"A/TOF", true, "inside"},
        {"CHAIN", true, "inside"},
        {"A/B/../B/F.TXT", false, "inside"},
        {"A/UP/SECRET.TXT", true, E_EXDEV},
        {"A/TWICE/SECRET.TXT", true, E_EXDEV},
        {"ABS/SECRET.TXT", true, E_EXDEV},
        {"../SECRET.TXT", true, E_EXDEV},
        {"A/../../SECRET.TXT", false, E_EXDEV},
        {"LOOP1", true, E_LOOP},
        {"DANGLING", true, E_NOENT},
        {"A/MISSING", true, E_NOENT},
    };
    for (const Case& k : cases)
        EXPECT_EQ(open_result(k.rel, k.follow), k.result)
            << k.rel << (k.follow ? " following" : "");
}

TEST_P(Beneath, LinksAtEveryDepthOfADosPathLeadNowhereOutsideTheDrive) {
    TempDir c;
    write_file(c / "X/Y/Z/IN.DAT", "in");
    write_file(outside / "X/Y/Z/IN.DAT", "out");
    write_file(outside / "Y/Z/IN.DAT", "out");
    write_file(outside / "Z/IN.DAT", "out");
    write_file(outside / "IN.DAT", "out");
    // The same DOS path, with each of its levels a link out in turn.
    const std::string rel_out = "../../../../../../../../../.." + outside.path();
    for (const char* level : {"X", "X/Y", "X/Y/Z", "X/Y/Z/IN.DAT"}) {
        SCOPED_TRACE(level);
        for (const std::string& target : {outside / fs::path(level).filename().string(),
                                          rel_out + "/" + fs::path(level).filename().string()}) {
            SCOPED_TRACE(target);
            fresh_program();
            ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
            const std::string host = c / level;
            fs::rename(host, host + ".real");
            make_link(target, host);
            EXPECT_EQ(resolved("C:\\X\\Y\\Z\\IN.DAT"), "<none>");
            EXPECT_EQ(dos::open_read("C:\\X\\Y\\Z\\IN.DAT", false), nullptr);
            dos::OutputFailure failure = dos::OutputFailure::None;
            EXPECT_EQ(dos::create_output("C:\\X\\Y\\Z\\IN.DAT", dos::OUTPUT_REPLACE, &failure),
                      nullptr);
            EXPECT_FALSE(dos::set_attributes("C:\\X\\Y\\Z\\IN.DAT", dos::ATTR_READ_ONLY));
            EXPECT_FALSE(dos::delete_file("C:\\X\\Y\\Z\\IN.DAT"));
            if (std::string(level) != "X/Y/Z/IN.DAT") {
                // A folder of the path leads out: nothing is made or listed there.
                EXPECT_EQ(dos::create_write("C:\\X\\Y\\Z\\NEW.DAT"), nullptr);
                EXPECT_FALSE(dos::make_directory("C:\\X\\Y\\Z\\NEW"));
                dos::FindRecord found;
                EXPECT_FALSE(dos::find_first("C:\\X\\Y\\Z\\*.*", dos::ATTR_READ_ONLY, &found));
            } else {
                // The name is held by what DOS cannot see: not replaced.
                EXPECT_EQ(failure, dos::OutputFailure::Obstacle);
            }
            fs::remove(host);
            fs::rename(host + ".real", host);
        }
    }
    EXPECT_EQ(read_file(c / "X/Y/Z/IN.DAT"), "in");
    for (const char* p : {"X/Y/Z/IN.DAT", "Y/Z/IN.DAT", "Z/IN.DAT", "IN.DAT"})
        EXPECT_EQ(read_file(outside / p), "out") << p;
    EXPECT_EQ(tree_of(outside.path()).count("/NEW.DAT = "), 0u);
    // A link inside the drive, at a middle level, is followed.
    fs::rename(c / "X/Y", c / "X/Y.real");
    make_link("Y.real", c / "X/Y");
    EXPECT_EQ(resolved("C:\\X\\Y\\Z\\IN.DAT"), real(c / "X/Y.real/Z/IN.DAT"));
}

// A helper thread swaps directory C/DANE with a link that leads out of
// the drive, as fast as it can, while the program makes, replaces, reads
// and marks files in C:\DANE. Whatever it catches, nothing outside the
// drive is written, read or changed.
TEST_P(Beneath, ASwapOfAFolderWithALinkOutDuringTheRunNeverLeadsOut) {
    TempDir c;
    const int FILES = 400;
    for (int i = 0; i < FILES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "R%04d.DAT", i);
        write_file(c / ("DANE/" + std::string(name)), "inside");
        write_file(outside / name, "outside");
    }
    const std::set<std::string> outside_before = tree_of(outside.path());
    // Relative (climbing above the root) and absolute links, in turn.
    make_link("../../../../../../../../../.." + outside.path(), c / "LNK1");
    make_link(outside.path(), c / "LNK2");
    ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string dane = c / "DANE";
        for (long n = 0; !stop.load(); ++n) {
            const std::string link = c / (n % 2 ? "LNK1" : "LNK2");
            if (renameat2(AT_FDCWD, dane.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0 &&
                renameat2(AT_FDCWD, dane.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
    });
    int read_inside = 0, made = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < FILES; ++i) {
            char path[32];
            std::snprintf(path, sizeof path, "C:\\DANE\\R%04d.DAT", i);
            if (dos::Stream* in = dos::open_read(path, false)) {
                std::string got;
                for (int b; (b = dos::get_byte(in)) >= 0;)
                    got.push_back(char(b));
                dos::close(in);
                EXPECT_EQ(got, "inside") << path;
                ++read_inside;
            }
            if (dos::Stream* out = dos::create_output(path, dos::OUTPUT_REPLACE, nullptr)) {
                dos::write_block(out, "inside", 6);
                made += dos::commit_output(out, dos::ATTR_ARCHIVE | dos::ATTR_HIDDEN);
            }
            (void)dos::set_attributes(path, dos::ATTR_READ_ONLY | dos::ATTR_ARCHIVE);
            (void)dos::set_attributes(path, dos::ATTR_ARCHIVE);
            char fresh_path[32];
            std::snprintf(fresh_path, sizeof fresh_path, "C:\\DANE\\N%d%03d.DAT", round, i % 1000);
            if (dos::Stream* w = dos::create_write(fresh_path)) {
                dos::write_block(w, "new", 3);
                dos::close(w);
            }
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_GT(swaps.load(), 100) << "the swaps did not run alongside";
    EXPECT_GT(read_inside + made, 0);
    EXPECT_EQ(tree_of(outside.path()), outside_before) << "something outside the drive changed";
    for (int i = 0; i < FILES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "R%04d.DAT", i);
        struct stat st;
        ASSERT_EQ(::stat((outside / name).c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IWUSR) << name << " was marked read-only";
        EXPECT_LT(getxattr((outside / name).c_str(), "user.DOSATTRIB", nullptr, 0), 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoAndOneNameAtATime, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OneNameAtATime")
                                               : std::string("Openat2");
                         });

} // namespace
