// Scratch files: written and read back by position, with no name in their
// directory, gone when closed; none where $TMPDIR cannot hold one; a write
// the host refuses (a size limit, as a full disk) reported; the file
// system and free space that a scratch file's data would take.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "support/test_data.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class ScratchFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        had = tmp != nullptr;
        if (tmp) old = tmp;
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (had)
            setenv("TMPDIR", old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TempDir dir;
    std::string old;
    bool had = false;
};

TEST_F(ScratchFiles, WhatIsWrittenAtAnOffsetIsReadBackAndNothingHasAName) {
    const int before = dos::scratch_files_open();
    const int fd = dos::open_scratch();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dos::scratch_files_open(), before + 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const std::string a = random_bytes(100000, 1), b = random_bytes(5000, 2);
    ASSERT_TRUE(dos::write_scratch(fd, 0, a.data(), a.size()));
    ASSERT_TRUE(dos::write_scratch(fd, 300000, b.data(), b.size()));
    std::string got(b.size(), '\0');
    ASSERT_TRUE(dos::read_scratch(fd, 300000, got.data(), got.size()));
    EXPECT_EQ(got, b);
    got.assign(a.size(), '\0');
    ASSERT_TRUE(dos::read_scratch(fd, 0, got.data(), got.size()));
    EXPECT_EQ(got, a);
    // Past its end there is nothing to read.
    EXPECT_FALSE(dos::read_scratch(fd, 300000 + b.size() - 10, got.data(), 20));
    dos::close_scratch(fd);
    EXPECT_EQ(dos::scratch_files_open(), before);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ScratchFiles, NoneWhereTheDirectoryIsMissingOrAFile) {
    for (const std::string& where : {dir / "missing", dir / "file"}) {
        SCOPED_TRACE(where);
        if (where == dir / "file") write_file(where, "x");
        setenv("TMPDIR", where.c_str(), 1);
        EXPECT_LT(dos::open_scratch(), 0);
    }
    EXPECT_EQ(dos::scratch_files_open(), 0);
}

TEST_F(ScratchFiles, AWriteTheHostRefusesIsAFailure) {
    const int fd = dos::open_scratch();
    ASSERT_GE(fd, 0);
    const std::string data = random_bytes(20000, 3);
    {
        FileSizeLimit limit(10000);
        // Part of it fits, the rest does not.
        EXPECT_FALSE(dos::write_scratch(fd, 0, data.data(), data.size()));
        EXPECT_FALSE(dos::write_scratch(fd, 10000, data.data(), 1));
        EXPECT_TRUE(dos::write_scratch(fd, 0, data.data(), 10000));
    }
    dos::close_scratch(fd);
}

TEST_F(ScratchFiles, ItsFileSystemIsToldAgainstADrivesAndItsFreeSpace) {
    const int fd = dos::open_scratch();
    ASSERT_GE(fd, 0);
    make_dirs(dir / "D");
    ASSERT_TRUE(dos::map_drive('D', (dir / "D").c_str()));
    uint64_t device = 0;
    ASSERT_TRUE(dos::drive_device('D', &device));
    struct stat st;
    ASSERT_EQ(stat((dir / "D").c_str(), &st), 0);
    EXPECT_EQ(device, uint64_t(st.st_dev));
    bool shares = false;
    ASSERT_TRUE(dos::scratch_shares_drive(fd, device, &shares));
    EXPECT_TRUE(shares);
    ASSERT_TRUE(dos::scratch_shares_drive(fd, device + 1, &shares));
    EXPECT_FALSE(shares);
    // A drive not mapped, a descriptor that is none: nothing can be told.
    dos::unmap_drive('Q');
    EXPECT_FALSE(dos::drive_device('Q', &device));
    EXPECT_FALSE(dos::scratch_shares_drive(-1, device, &shares));
    uint64_t free = 0;
    EXPECT_FALSE(dos::scratch_free_space(-1, &free));

    // The host's free space, unless a test says otherwise.
    ASSERT_TRUE(dos::scratch_free_space(fd, &free));
    dos::set_scratch_free_space_override(12345);
    ASSERT_TRUE(dos::scratch_free_space(fd, &free));
    EXPECT_EQ(free, 12345u);
    dos::set_scratch_free_space_override(-1);
    ASSERT_TRUE(dos::scratch_free_space(fd, &free));
    EXPECT_NE(free, 12345u);
    // A descriptor that is closed is none.
    dos::close_scratch(fd);
    EXPECT_FALSE(dos::scratch_shares_drive(fd, device, &shares));
    EXPECT_FALSE(dos::scratch_free_space(fd, &free));
    dos::unmap_drive('D');
}

} // namespace
