// Scratch files: written and read back by position, with no name in their
// directory, gone when closed; none where $TMPDIR cannot hold one; a write
// the host refuses (a size limit, as a full disk) reported.
#include <gtest/gtest.h>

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

} // namespace
