// dorpak-cli extract inside this process with the start limit of its
// threads set: with no thread at all (the single-threaded restore, every
// file made and written on the reading thread, no background sync), with
// one of each and with all there are, the same files come out, with their
// times and read-only marks; from floppy images too, listed and copied out
// by the reading thread alone when no thread can start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_runner.h"
#include "platform/cli_host.h"
#include "platform/engine.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Stat {
    time_t mtime = 0;
    bool writable = false;
};

Stat stat_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_mtime, (st.st_mode & S_IWUSR) != 0};
}

// dorpak-cli extract run inside this process; its exit status.
int extract_here(const std::vector<std::string>& args) {
    fresh_program();
    cli::g_run = cli::Run{};
    int status;
    try {
        status = cli::command_extract(args);
    } catch (const platform::ProgramTermination& end) {
        status = end.exit_code;
    }
    cli::finish_sources();
    platform::remove_work_directories();
    return status;
}

// Local time is UTC while one lives, as in the run that made the archive.
struct UtcTime {
    UtcTime() {
        const char* tz = std::getenv("TZ");
        had = tz != nullptr;
        if (tz) saved = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcTime() {
        if (had) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had;
    std::string saved;
};

class ExtractThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        time_t when = 889957800; // 15 March 1998, 10:30:00
        for (int i = 0; i < 150; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "P%04d.DAT", i);
            const std::string path = std::string(i % 2 ? "FK/DANE/" : "FK/RAPORTY/") + name;
            const size_t n = i % 11 == 0 ? 0 : i == 70 ? 1200000 : 100 + (i * 313) % 20000;
            const std::string data =
                i % 5 == 2 ? random_bytes(n, uint32_t(i + 1)) : table_like(n, uint32_t(i + 1));
            const std::string host = root / ("C/" + path);
            write_file(host, data);
            struct utimbuf times = {when, when};
            utime(host.c_str(), &times);
            when += 7200 + 2 * i; // DOS times have even seconds
            if (i % 13 == 4) chmod(host.c_str(), 0444);
            files[path] = data;
        }
        write_file(root / "C/FK/dorpak.ini", "C:\\FK\\DANE\\*.*\r\nC:\\FK\\RAPORTY\\*.*\r\n");
    }

    cli_tests::Result create(const std::string& out, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"create", out, "--list", root / "C/FK/dorpak.ini"};
        args.insert(args.end(), more.begin(), more.end());
        return cli_tests::cli(args, {"TZ=UTC", "DORPAK_DRIVE_C=" + (root / "C")});
    }

    // Extracts `sources` here with start limits of none, one and all, and
    // expects every file the same each time.
    void expect_the_same_files(const std::vector<std::string>& sources) {
        UtcTime utc;
        for (int limit : {0, 1, -1}) {
            SCOPED_TRACE("threads started " + std::to_string(limit));
            engine::set_start_limit(limit);
            const std::string x = root / ("x" + std::to_string(limit + 1));
            std::vector<std::string> args = sources;
            args.insert(args.end(), {"--to", x});
            const int status = extract_here(args);
            engine::set_start_limit(-1);
            ASSERT_EQ(status, 0);
            size_t found = 0;
            for (const auto& e : fs::recursive_directory_iterator(x))
                found += e.is_regular_file();
            EXPECT_EQ(found, files.size());
            for (const auto& [path, data] : files) {
                const std::string source = root / ("C/" + path), copy = x + "/C/" + path;
                ASSERT_TRUE(file_exists(copy)) << path;
                EXPECT_EQ(read_file(copy), data) << path;
                EXPECT_EQ(stat_of(copy).mtime, stat_of(source).mtime) << path;
                EXPECT_EQ(stat_of(copy).writable, stat_of(source).writable) << path;
            }
            fs::remove_all(x);
        }
    }

    TempDir root;
    std::map<std::string, std::string> files; // below C/
};

TEST_F(ExtractThreads, TheSameFilesComeOutWhateverNumberOfThreadsTheHostGives) {
    // No thread at all: the single-threaded restore, every file made and
    // written on the reading thread, no background sync.
    const cli_tests::Result made = create(root / "out", {"--volume-size", "150000"});
    ASSERT_EQ(made.status, 0) << made.err;
    expect_the_same_files({root / "out"});
}

TEST_F(ExtractThreads, FloppyImagesAreListedAndCopiedOutWithoutThreadsToo) {
    if (!on_path("mformat") || !on_path("mcopy") || !on_path("mdir"))
        GTEST_SKIP() << "mtools (mformat, mcopy, mdir) is not installed";
    const cli_tests::Result made = create(root / "imgs", {"--floppy-images", "360"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> images;
    for (const std::string& name : names_in(root / "imgs"))
        images.insert(images.begin(), root / ("imgs/" + name)); // the last first
    ASSERT_GE(images.size(), 2u);
    expect_the_same_files(images);
}

} // namespace
