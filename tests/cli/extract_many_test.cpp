// dorpak-cli extract and verify of an archive of many files over many
// volumes (the records decoded on worker threads, written in archive order):
// the extracted tree equals the source tree with its times and read-only
// marks, and a damaged record in the middle is named, with every record
// before it extracted whole and none after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

// A failed stat gives 0, so two missing files would compare equal; callers assert that the copy
// exists before they compare times.
time_t mtime_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Looks at the owner's write bit instead of trying access, so the answer is the same when the
// tests run as root.
bool writable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
}

// Every test gets its own source tree and an archive of it in out, both below root, and compares
// what comes out with the contents kept in files.
class ExtractMany : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dirs[] = {"FK/DANE", "FK/DANE/ROK1996", "FK/RAPORTY"};
        time_t when = 889957800; // 15 March 1998, 10:30:00
        for (int i = 0; i < 320; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "P%04d.DAT", i);
            std::string path = std::string(dirs[i % 3]) + "/" + name;
            // The order of the tests matters: file 36 is empty although 36 also divides by 4, file
            // 8 has 1 + 3 = 4 bytes, and file 10 has 200 + 1310 = 1510.
            size_t n = i % 9 == 0 ? 0 : i % 4 == 0 ? 1 + i % 5 : 200 + (i * 131) % 9000;
            // Replaces the single byte that file 100 would get, so that one record is far larger
            // than the 20000-byte volumes.
            if (i == 100) n = 400000;
            std::string data =
                i % 10 == 7 ? random_bytes(n, uint32_t(i)) : table_like(n, uint32_t(i));
            write_file(root / ("C/" + path), data);
            std::string host = root / ("C/" + path);
            struct utimbuf times = {when, when};
            // Must follow the write, which would set the time to now.
            utime(host.c_str(), &times);
            // The step is even, since DOS times have even seconds and an odd one could not come
            // back equal. It also gives each file a time of its own.
            when += 3600 + 2 * i;
            if (i % 17 == 5) chmod(host.c_str(), 0444);
            files[path] = data;
        }
        // One pattern for each directory and none for FK itself, so this list stays out of the
        // archive and the records number exactly 320.
        write_file(root / "C/FK/dorpak.ini",
                   "C:\\FK\\DANE\\*.*\r\nC:\\FK\\DANE\\ROK1996\\*.*\r\nC:\\FK\\RAPORTY\\*.*\r\n");
        env = Env{"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")};
        Result c = cli(
            {"create", root / "out", "--list", root / "C/FK/dorpak.ini", "--volume-size", "20000"},
            env);
        // A fatal failure here keeps the test body from running without an archive.
        ASSERT_EQ(c.status, 0) << c.err;
    }

    // The record paths of the archive in `dir`, in archive order.
    std::vector<std::string> listed(const std::string& dir) {
        Result l = cli({"list", dir});
        // Not an ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(l.status, 0) << l.err;
        std::vector<std::string> paths;
        std::istringstream lines(l.out);
        for (std::string line; std::getline(lines, line);)
            paths.push_back(line.substr(0, line.find(' ')));
        return paths;
    }

    TempDir root;
    std::map<std::string, std::string> files; // below C/
    Env env;
};

// Turns a listed path into a key of files: C:\FK\DANE\P0003.DAT becomes FK/DANE/P0003.DAT. The
// path must start with a drive, colon and backslash.
std::string host_below_c(const std::string& dos_path) {
    std::string p = dos_path.substr(3);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

} // namespace

TEST_F(ExtractMany, ExtractGivesTheSourceTreeWithTimesAndReadOnlyMarks) {
    ASSERT_GE(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator{}), 15);
    Result v = cli({"verify", root / "out"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find("320 records"), std::string::npos) << v.err;

    Result x = cli({"extract", root / "out", "--to", root / "x"});
    ASSERT_EQ(x.status, 0) << x.err;
    size_t found = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "x"))
        found += e.is_regular_file();
    // The count catches files that should not be there; the loop below catches missing ones.
    EXPECT_EQ(found, files.size());
    for (const auto& [path, data] : files) {
        std::string source = root / ("C/" + path), copy = root / ("x/C/" + path);
        ASSERT_TRUE(file_exists(copy)) << path;
        EXPECT_EQ(read_file(copy), data) << path;
        EXPECT_EQ(mtime_of(copy), mtime_of(source)) << path;
        EXPECT_EQ(writable(copy), writable(source)) << path;
    }
}

TEST_F(ExtractMany, DamagedRecordInTheMiddleIsNamedAndNothingAfterItIsExtracted) {
    std::vector<std::string> order = listed(root / "out");
    ASSERT_EQ(order.size(), files.size());
    // A flipped attribute byte in the head of record 200 (its head in one
    // volume): its header check fails.
    const size_t damaged = 199;
    fs::copy(root / "out", root / "bad");
    bool flipped = false;
    for (const auto& e : fs::directory_iterator(root / "bad")) {
        std::string v = read_file(e.path());
        // The closing zero byte is part of the search. For a 20-character path it lies at offset
        // 20 from the match and the attribute byte at 21.
        size_t at = v.find(order[damaged] + std::string(1, '\0'));
        // Skips volumes without the whole path and those that end too soon after it; flipped
        // proves that one volume was changed.
        if (at == std::string::npos || at + order[damaged].size() + 2 >= v.size()) continue;
        v[at + order[damaged].size() + 1] ^= 0x04;
        write_file(e.path(), v);
        flipped = true;
    }
    ASSERT_TRUE(flipped);

    // Verify goes first and has no target, so the tree checked below comes from extract alone.
    for (const char* command : {"verify", "extract"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, root / "bad"};
        if (std::string(command) == "extract") args.insert(args.end(), {"--to", root / "x"});
        Result r = cli(args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("record 200 (" + order[damaged] + "): header check"),
                  std::string::npos)
            << r.err;
    }
    for (size_t i = 0; i < order.size(); ++i) {
        std::string copy = root / ("x/C/" + host_below_c(order[i]));
        if (i < damaged) {
            ASSERT_TRUE(file_exists(copy)) << order[i];
            EXPECT_EQ(read_file(copy), files[host_below_c(order[i])]) << order[i];
            EXPECT_EQ(mtime_of(copy), mtime_of(root / ("C/" + host_below_c(order[i])))) << order[i];
        } else {
            // Covers the damaged record itself too, not just those after it.
            EXPECT_FALSE(file_exists(copy)) << order[i];
        }
    }
}
