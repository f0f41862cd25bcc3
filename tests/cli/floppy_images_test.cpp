// FAT floppy images as SOURCEs and as create's output, through mtools:
// images made with mtools from the program's volumes are verified and
// extracted in any order; create --floppy-images writes images that mtools
// reads, each holding exactly the volume that a blank disk of the format
// takes; every floppy size is a case of one table; damaged, empty, missing
// and foreign images are named with the right status. Skipped where mtools
// is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace cli_tests;
namespace fs = std::filesystem;

namespace {

bool have_mtools() {
    return on_path("mformat") && on_path("mcopy") && on_path("mdir");
}

// Runs an mtools command; its standard output, and whether it succeeded.
bool mtools(const std::vector<std::string>& argv, std::string* out = nullptr) {
    RunResult r = run_process(argv, {"MTOOLS_SKIP_CHECK=1"});
    if (out) *out = r.output;
    return r.status() == 0;
}

std::string disk_name(int number) {
    char name[24];
    std::snprintf(name, sizeof name, "DISK%02d.IMG", number);
    return name;
}

// A freshly formatted image of `kib` KB at `path` holding `files` (host
// paths), each under its own name: what a user makes with mtools.
void make_image(const std::string& path, int kib, const std::vector<std::string>& files) {
    fs::remove(path);
    ASSERT_TRUE(mtools({"mformat", "-C", "-i", path, "-f", std::to_string(kib), "::"})) << path;
    for (const std::string& f : files)
        ASSERT_TRUE(mtools({"mcopy", "-m", "-i", path, f, "::" + fs::path(f).filename().string()}))
            << f;
}

// The free space that mdir reports of a blank image of `kib` KB.
uint64_t blank_free(int kib, const std::string& dir) {
    const std::string path = dir + "/blank.img";
    make_image(path, kib, {});
    std::string listing;
    EXPECT_TRUE(mtools({"mdir", "-i", path, "::"}, &listing));
    size_t at = listing.find("bytes free");
    std::string digits;
    while (at != std::string::npos && at > 0 &&
           (listing[at - 1] == ' ' || (listing[at - 1] >= '0' && listing[at - 1] <= '9'))) {
        if (listing[at - 1] != ' ') digits.insert(digits.begin(), listing[at - 1]);
        --at;
    }
    fs::remove(path);
    return digits.empty() ? 0 : std::stoull(digits);
}

class FloppyImages : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_mtools())
            GTEST_SKIP() << "mtools (mformat, mcopy, mdir) is not installed: floppy image "
                            "tests skipped";
        setenv("TZ", "UTC", 1);
        tzset();
        make_dirs(root / "tmp");
        env = Env{"TZ=UTC", "TMPDIR=" + (root / "tmp"), "DORPAK_DRIVE_C=" + (root / "C")};
    }

    // Source files that make about `bytes` of archive data below
    // C:\FK\DANE: mostly random bytes (which grow by nearly half), some
    // tables (which shrink to a fraction).
    void make_sources(size_t bytes) {
        files = {{"FK/DANE/KONTA.DBF", table_like(bytes / 5, 1)},
                 {"FK/DANE/PUSTY.DAT", ""},
                 {"FK/DANE/SKAN.BIN", random_bytes(bytes * 3 / 5, 2)},
                 {"FK/DANE/OBROTY.DAT", table_like(bytes / 10, 3)}};
        time_t when = 889957800; // 15 March 1998, 10:30:00
        for (auto& [path, contents] : files) {
            write_file(root / ("C/" + path), contents);
            struct utimbuf times = {when, when};
            ASSERT_EQ(utime((root / ("C/" + path)).c_str(), &times), 0);
            when += 86400 + 2;
        }
        write_file(root / "C/FK/dorpak.ini", "C:\\FK\\DANE\\*.*\r\n");
    }

    // How many volumes ARCHIWUM.A01, ... lie in `dir`.
    int volumes_in(const std::string& dir) {
        int n = 0;
        while (fs::exists(dir + "/" + volume_file_name(n + 1)))
            ++n;
        return n;
    }

    Result create(const std::string& out, const std::vector<std::string>& options) {
        std::vector<std::string> args = {"create", out, "--list", root / "C/FK/dorpak.ini"};
        args.insert(args.end(), options.begin(), options.end());
        return cli(args, env);
    }

    // The program's volumes in `dir`, one image each, made with mtools.
    std::vector<std::string> images_of(const std::string& dir, int kib, const std::string& into) {
        make_dirs(into);
        std::vector<std::string> images;
        for (int n = 1; fs::exists(dir + "/" + volume_file_name(n)); ++n) {
            images.push_back(into + "/D" + std::to_string(n) + ".IMG");
            make_image(images.back(), kib, {dir + "/" + volume_file_name(n)});
        }
        return images;
    }

    // Every source file extracted below `out` whole, with its time.
    void expect_extracted(const std::string& out) {
        for (auto& [path, contents] : files) {
            const std::string host = out + "/C/" + path;
            ASSERT_TRUE(file_exists(host)) << host;
            EXPECT_EQ(read_file(host), contents) << host;
            struct stat a, b;
            ASSERT_EQ(stat(host.c_str(), &a), 0);
            ASSERT_EQ(stat((root / ("C/" + path)).c_str(), &b), 0);
            EXPECT_EQ(a.st_mtime, b.st_mtime) << host;
        }
    }

    // Nothing of the run is left in its temporary directory.
    void expect_no_work_left() { EXPECT_TRUE(names_in(root / "tmp").empty()); }

    TempDir root;
    std::map<std::string, std::string> files; // below C/
    Env env;
};

// ---------------------------------------------------------------- every floppy size

struct FloppySize {
    int kib;
    uint64_t free; // of a blank disk as mformat makes it
    bool written;  // a size that create --floppy-images writes
};

class EverySize : public FloppyImages, public ::testing::WithParamInterface<FloppySize> {};

TEST_P(EverySize, ImagesOfTheProgramsVolumesAreReadAndCreateWritesThemByteForByte) {
    const FloppySize size = GetParam();
    ASSERT_EQ(blank_free(size.kib, root.path()), size.free);
    // Two volumes or more of every size.
    make_sources(size.kib >= 1200 ? 3300000 : 1100000);

    // The program's volumes for a disk of this size: every one but the
    // final one exactly as large as the blank disk's free space.
    Result c = create(root / "vol", {"--volume-size", std::to_string(size.free)});
    ASSERT_EQ(c.status, 0) << c.err;
    const int volumes = volumes_in(root / "vol");
    ASSERT_GE(volumes, 2);
    for (int n = 1; n < volumes; ++n)
        EXPECT_EQ(fs::file_size(root / ("vol/" + volume_file_name(n))), size.free) << n;

    // Images made with mtools, given in reverse order.
    std::vector<std::string> images = images_of(root / "vol", size.kib, root / "made");
    std::vector<std::string> reversed(images.rbegin(), images.rend());
    std::vector<std::string> verify = {"verify"};
    verify.insert(verify.end(), reversed.begin(), reversed.end());
    Result v = cli(verify, env);
    EXPECT_EQ(v.status, 0) << v.err;
    std::vector<std::string> extract = {"extract"};
    extract.insert(extract.end(), reversed.begin(), reversed.end());
    extract.insert(extract.end(), {"--to", root / "x"});
    Result x = cli(extract, env);
    ASSERT_EQ(x.status, 0) << x.err;
    expect_extracted(root / "x");
    expect_no_work_left();

    if (!size.written) {
        Result refused = create(root / "imgs", {"--floppy-images", std::to_string(size.kib)});
        EXPECT_EQ(refused.status, 2) << refused.err;
        return;
    }
    Result w = create(root / "imgs", {"--floppy-images", std::to_string(size.kib)});
    ASSERT_EQ(w.status, 0) << w.err;
    std::set<std::string> expected_names;
    for (int n = 1; n <= volumes; ++n)
        expected_names.insert(disk_name(n));
    EXPECT_EQ(names_in(root / "imgs"), expected_names);
    for (int n = 1; n <= volumes; ++n) {
        const std::string image = root / ("imgs/" + disk_name(n));
        EXPECT_EQ(fs::file_size(image), uint64_t(size.kib) * 1024) << image;
        // mtools reads it, and it holds the one volume, the very bytes
        // that the program writes to a disk of that size.
        std::string listing;
        ASSERT_TRUE(mtools({"mdir", "-a", "-b", "-i", image, "::"}, &listing)) << image;
        EXPECT_EQ(listing, "::/" + volume_file_name(n) + "\n") << image;
        const std::string copy = root / ("back/" + volume_file_name(n));
        make_dirs(root / "back");
        ASSERT_TRUE(mtools({"mcopy", "-n", "-i", image, "::" + volume_file_name(n), copy}));
        EXPECT_EQ(read_file(copy), read_file(root / ("vol/" + volume_file_name(n)))) << image;
    }
    // The directory of images is a SOURCE as it is.
    Result again = cli({"verify", root / "imgs"}, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(root / "imgs/BACK"));
    expect_no_work_left();
}

INSTANTIATE_TEST_SUITE_P(
    Floppies, EverySize,
    ::testing::Values(FloppySize{160, 160256, false}, FloppySize{180, 179712, false},
                      FloppySize{320, 322560, false}, FloppySize{360, 362496, true},
                      FloppySize{720, 730112, true}, FloppySize{1200, 1213952, true},
                      FloppySize{1440, 1457664, true}, FloppySize{2880, 2931712, true}),
    [](const ::testing::TestParamInfo<FloppySize>& info) {
        return std::to_string(info.param.kib) + "KB";
    });

// ---------------------------------------------------------------- failures

// What is done to the third of a set of images (one that is copied out
// while the volumes before it are read), and what must follow.
struct ImageFault {
    const char* name;
    std::function<void(const std::string& image)> spoil; // nullptr: left out
    int status;
    const char* message;
};

void overwrite(const std::string& path, size_t offset, const std::string& bytes) {
    std::string data = read_file(path);
    data.replace(offset, bytes.size(), bytes);
    write_file(path, data);
}

class BadImage : public FloppyImages, public ::testing::WithParamInterface<ImageFault> {};

TEST_P(BadImage, IsNamedWithItsStatus) {
    const ImageFault fault = GetParam();
    make_sources(1500000);
    ASSERT_EQ(create(root / "vol", {"--volume-size", "362496"}).status, 0);
    std::vector<std::string> images = images_of(root / "vol", 360, root / "made");
    ASSERT_GE(images.size(), 4u);
    // The images in reverse order, the third of them last.
    std::vector<std::string> args = {"verify"};
    for (size_t i = images.size(); i-- > 0;)
        if (i != 2) args.push_back(images[i]);
    if (fault.spoil) {
        fault.spoil(images[2]);
        args.push_back(images[2]);
    }
    Result v = cli(args, env);
    EXPECT_EQ(v.status, fault.status) << v.err;
    EXPECT_NE(v.err.find(fault.message), std::string::npos) << v.err;
    if (fault.status != 4) { // a damaged record is named by its path
        EXPECT_NE(v.err.find(fault.spoil ? "D3.IMG" : "ARCHIWUM.A03"), std::string::npos) << v.err;
    }
    expect_no_work_left();
}

INSTANTIATE_TEST_SUITE_P(
    Floppies, BadImage,
    ::testing::Values(
        // The boot sector and the media byte at the start of the
        // allocation table, from which mtools would tell an old disk.
        ImageFault{"StartGone",
                   [](const std::string& p) { overwrite(p, 0, std::string(1024, '\0')); }, 5,
                   "cannot read the floppy image"},
        // Every cluster of the allocation table marked as the end of a
        // chain: the volume's file ends after its first cluster.
        ImageFault{"TableGarbled",
                   [](const std::string& p) { overwrite(p, 512, std::string(2 * 512, '\xff')); }, 5,
                   "is damaged or cut short"},
        ImageFault{"CutShort", [](const std::string& p) { fs::resize_file(p, 200000); }, 5,
                   "is damaged or cut short"},
        // Bytes of the volume itself changed: the archive's checks find it.
        ImageFault{"DataGarbled",
                   [](const std::string& p) { overwrite(p, 120000, std::string(4000, 'Z')); }, 4,
                   "damaged archive: record"},
        ImageFault{"WithoutVolumes", [](const std::string& p) { make_image(p, 360, {}); }, 3,
                   "holds no volume"},
        ImageFault{"NotAnImage",
                   [](const std::string& p) { write_file(p, "Kopia z 1998 roku\r\n"); }, 5,
                   "cannot read the floppy image"},
        ImageFault{"MissingInTheMiddle", nullptr, 3, "is in none of the sources"}),
    [](const ::testing::TestParamInfo<ImageFault>& info) { return info.param.name; });

// ---------------------------------------------------------------- sources

TEST_F(FloppyImages, VolumeFilesImagesAndDirectoriesMixAsSources) {
    make_sources(1200000);
    ASSERT_EQ(create(root / "vol", {"--volume-size", "362496"}).status, 0);
    const int volumes = volumes_in(root / "vol");
    ASSERT_GE(volumes, 3);
    // Volume 1 spelt in lower case in a directory that also holds an
    // image of volume 2; volume 3 a file given by itself, a symbolic link
    // that leads out of its directory (which the archive drive would not
    // follow); the rest in a directory of their own.
    make_dirs(root / "a");
    fs::copy_file(root / "vol/ARCHIWUM.A01", root / "a/archiwum.a01");
    make_image(root / "a/KOPIA2.IMA", 360, {root / "vol/ARCHIWUM.A02"});
    make_dirs(root / "b");
    fs::create_symlink(root / "vol/ARCHIWUM.A03", root / "b/ARCHIWUM.A03");
    make_dirs(root / "c");
    for (int n = 4; n <= volumes; ++n)
        fs::copy_file(root / ("vol/" + volume_file_name(n)), root / ("c/" + volume_file_name(n)));
    Result x =
        cli({"extract", root / "c", root / "b/ARCHIWUM.A03", root / "a", "--to", root / "x"}, env);
    ASSERT_EQ(x.status, 0) << x.err;
    expect_extracted(root / "x");
    expect_no_work_left();

    // PATTERNs come after --to.
    Result some =
        cli({"extract", root / "a", root / "b", root / "c", "--to", root / "y", "KONTA.DBF"}, env);
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(names_in(root / "y/C/FK/DANE"), std::set<std::string>{"KONTA.DBF"});
    Result none = cli({"extract", "--to", root / "z", root / "a"}, env);
    EXPECT_EQ(none.status, 2) << none.err;
}

// ---------------------------------------------------------------- create --floppy-images

TEST_F(FloppyImages, OldImagesAreDeletedFirstAndOneThatCannotBeStaysUnreplaced) {
    make_sources(1100000); // two 720 KB volumes
    write_file(root / "imgs/DISK07.IMG", "an old image");
    write_file(root / "imgs/disk09.img", "another, in lower case");
    write_file(root / "imgs/NOTATKI.TXT", "stays");
    Result c = create(root / "imgs", {"--floppy-images", "720"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(names_in(root / "imgs"),
              (std::set<std::string>{"DISK01.IMG", "DISK02.IMG", "NOTATKI.TXT"}));
    Result v = cli({"verify", root / "imgs/DISK02.IMG", root / "imgs/DISK01.IMG"}, env);
    EXPECT_EQ(v.status, 0) << v.err;

    // A read-only old image is neither deleted nor written over.
    chmod((root / "imgs/DISK02.IMG").c_str(), 0444);
    const std::string before = read_file(root / "imgs/DISK02.IMG");
    Result ro = create(root / "imgs", {"--floppy-images", "720"});
    EXPECT_EQ(ro.status, 5) << ro.err;
    EXPECT_NE(ro.err.find("cannot replace DISK02.IMG"), std::string::npos) << ro.err;
    EXPECT_EQ(read_file(root / "imgs/DISK02.IMG"), before);
    EXPECT_EQ(names_in(root / "imgs"),
              (std::set<std::string>{"DISK01.IMG", "DISK02.IMG", "NOTATKI.TXT"}));
    expect_no_work_left();
}

TEST_F(FloppyImages, ASetStopsBeforeItsHundredAndFirstImage) {
    // Random data grows by nearly half: over a hundred 360 KB volumes.
    write_file(root / "C/FK/DANE/SKAN.BIN", random_bytes(25500000, 9));
    write_file(root / "C/FK/dorpak.ini", "C:\\FK\\DANE\\*.*\r\n");
    Result c = create(root / "imgs", {"--floppy-images", "360"});
    EXPECT_EQ(c.status, 5) << c.err;
    EXPECT_NE(c.err.find("more than 100 volumes"), std::string::npos) << c.err;
    EXPECT_TRUE(fs::exists(root / "imgs/DISK100.IMG"));
    EXPECT_FALSE(fs::exists(root / "imgs/DISK101.IMG"));
    // Nothing half made is left: a hundred images and no work directory.
    EXPECT_EQ(names_in(root / "imgs").size(), 100u);
    std::string listing;
    ASSERT_TRUE(mtools({"mdir", "-a", "-b", "-i", root / "imgs/DISK100.IMG", "::"}, &listing));
    EXPECT_EQ(listing, "::/ARCHIWUM.A00\n");
}

} // namespace
