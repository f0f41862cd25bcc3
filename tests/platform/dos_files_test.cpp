// Services by path: attributes, directories, deletion, time and date
// words, free space, the verify flag and the command interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// The tests call the services with DOS paths on a temporary directory mapped as C, then look at
// the result from the host side, through permissions, extended attributes and file contents. The
// small helpers read that host state directly, so an error made alike in setting and getting
// cannot hide itself. Checks that need extended attributes are skipped where the file system has
// none, and time zones are switched for one scope at a time.
std::string xattr_text(const std::string& path) {
    char buffer[64];
    ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buffer, sizeof buffer);
    return n < 0 ? "<none>" : std::string(buffer, size_t(n));
}

// Support depends on the file system under the directory, so it is tried on a real file. The probe
// is removed again to leave the directory as it was.
bool xattrs_work(const std::string& dir) {
    std::string probe = dir + "/xattr-probe";
    write_file(probe, "");
    bool ok = setxattr(probe.c_str(), "user.DOSATTRIB", "0x20", 4, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// Keeps the permission bits and drops the file type. A missing path gives 0, which has no write
// bits and would pass for read-only, so the file must be known to exist.
mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the text getenv points to may change once setenv runs.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // The C library may keep using the old zone until it is told to read TZ again.
        tzset();
    }
    ~ZoneGuard() {
        // An unset TZ differs from an empty one, so it is removed again and not set to an empty
        // text.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }
    TempDir c;
};

TEST_F(DosFiles, AttributesLiveInPermissionsAndTheExtendedAttribute) {
    write_file(c / "plain.dat", "x");
    make_dirs(c / "DIR");
    uint8_t attribute = 0;
    ASSERT_TRUE(dos::get_attributes("C:\\PLAIN.DAT", &attribute));
    EXPECT_EQ(attribute, 0x20); // no stored bits: archive
    ASSERT_EQ(chmod((c / "plain.dat").c_str(), 0444), 0);
    ASSERT_TRUE(dos::get_attributes("C:\\PLAIN.DAT", &attribute));
    // 0x20 for archive plus 0x01, as the file has no write permission left.
    EXPECT_EQ(attribute, 0x21);
    ASSERT_EQ(chmod((c / "plain.dat").c_str(), 0644), 0);
    ASSERT_TRUE(dos::get_attributes("C:\\DIR", &attribute));
    EXPECT_EQ(attribute, 0x10);
    EXPECT_FALSE(dos::get_attributes("C:\\MISSING", &attribute));

    // The checks above rest on permissions alone and have already run; those below need the stored
    // text.
    if (!xattrs_work(c.path())) GTEST_SKIP() << "no user extended attributes here";
    // The text is lower-case hexadecimal without padding, so 0 is stored as "0x0". That row
    // matters: the stored zero reads back as 0x00, while a file with nothing stored reads as 0x20.
    // Bit 0x01 must also take away every write permission, as in 0x27.
    struct Case {
        uint8_t set;
        uint8_t read_back;
        const char* text;
        bool read_only;
    } cases[] = {
        {0x21, 0x21, "0x21", true}, {0x20, 0x20, "0x20", false}, {0x22, 0x22, "0x22", false},
        {0x27, 0x27, "0x27", true}, {0x00, 0x00, "0x0", false},  {0x24, 0x24, "0x24", false},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(dos::set_attributes("C:\\PLAIN.DAT", k.set)) << int(k.set);
        ASSERT_TRUE(dos::get_attributes("C:\\PLAIN.DAT", &attribute));
        EXPECT_EQ(attribute, k.read_back) << int(k.set);
        EXPECT_EQ(xattr_text(c / "plain.dat"), k.text) << int(k.set);
        EXPECT_EQ((mode_of(c / "plain.dat") & 0222) == 0, k.read_only) << int(k.set);
    }
    // Directories keep hidden and system, never become read-only.
    ASSERT_TRUE(dos::set_attributes("C:\\DIR", 0x13));
    ASSERT_TRUE(dos::get_attributes("C:\\DIR", &attribute));
    EXPECT_EQ(attribute, 0x12);
    EXPECT_NE(mode_of(c / "DIR") & 0200, 0u);
    // Attributes a file cannot take.
    EXPECT_FALSE(dos::set_attributes("C:\\PLAIN.DAT", 0x10));
    EXPECT_FALSE(dos::set_attributes("C:\\PLAIN.DAT", 0x08));
    EXPECT_FALSE(dos::set_attributes("C:\\MISSING", 0x20));
}

TEST_F(DosFiles, StoredAttributeTextIsReadTolerantly) {
    write_file(c / "f.dat", "x");
    if (!xattrs_work(c.path())) GTEST_SKIP() << "no user extended attributes here";
    // Digits alone are decimal, so "34" is 0x22. With a hex letter they are hexadecimal: "2a" is
    // 0x2A, which loses the 0x08 a file cannot have and gives 0x22. A trailing NUL or newline is
    // ignored. Text without a usable number, or one too large for a byte such as "0x1ff", counts
    // as nothing stored and reads as 0x20.
    struct Case {
        std::string text;
        uint8_t attribute;
    } cases[] = {
        {"0x22", 0x22},
        {"0X24", 0x24},
        {std::string("0x22\0", 5), 0x22},
        {"34", 0x22},
        {"2a", 0x22},
        {"0x20\n", 0x20},
        {"garbage", 0x20},
        {"0x", 0x20},
        {"0x1ff", 0x20},
        {"0x12", 0x02},                         // a file is never a directory
        {std::string("\x01\x00\x00", 3), 0x20}, // not a text: as if none
    };
    for (const Case& k : cases) {
        // Flags of 0 create or replace the attribute, so one file serves all rows. The size is
        // passed explicitly because some texts contain NUL bytes.
        ASSERT_EQ(
            setxattr((c / "f.dat").c_str(), "user.DOSATTRIB", k.text.data(), k.text.size(), 0), 0);
        uint8_t attribute = 0xFF;
        ASSERT_TRUE(dos::get_attributes("C:\\F.DAT", &attribute));
        EXPECT_EQ(attribute, k.attribute) << k.text;
    }
}

TEST_F(DosFiles, DirectoriesAndDeletionFollowDosRules) {
    // The directory keeps the spelling given here; the later paths in capitals must find this same
    // one and not make a second.
    EXPECT_TRUE(dos::make_directory("C:\\Dane"));
    EXPECT_TRUE(file_exists(c / "Dane"));
    EXPECT_FALSE(dos::make_directory("C:\\DANE")); // exists (any case)
    EXPECT_FALSE(dos::make_directory("C:\\X\\Y")); // one level only
    EXPECT_TRUE(dos::make_directory("C:\\DANE\\SUB"));
    EXPECT_TRUE(file_exists(c / "Dane/SUB"));

    write_file(c / "Dane/a.dat", "x");
    write_file(c / "Dane/ro.dat", "x");
    ASSERT_EQ(chmod((c / "Dane/ro.dat").c_str(), 0444), 0);
    EXPECT_TRUE(dos::delete_file("C:\\DANE\\A.DAT"));
    EXPECT_FALSE(file_exists(c / "Dane/a.dat"));
    EXPECT_FALSE(dos::delete_file("C:\\DANE\\A.DAT"));  // gone
    // The host would allow this, since removing a file depends on the permissions of its
    // directory, so the refusal has to come from the service.
    EXPECT_FALSE(dos::delete_file("C:\\DANE\\RO.DAT")); // read-only, even for root
    EXPECT_TRUE(file_exists(c / "Dane/ro.dat"));
    EXPECT_FALSE(dos::delete_file("C:\\DANE\\SUB")); // not a file
    EXPECT_TRUE(file_exists(c / "Dane/SUB"));

    // Deleting a link inside the drive removes the link, not its target.
    write_file(c / "target.dat", "keep");
    ASSERT_EQ(symlink((c / "target.dat").c_str(), (c / "LINK.DAT").c_str()), 0);
    EXPECT_TRUE(dos::delete_file("C:\\LINK.DAT"));
    EXPECT_EQ(read_file(c / "target.dat"), "keep");
    struct stat st;
    // lstat looks at the link itself, where stat would follow it to the target.
    EXPECT_NE(lstat((c / "LINK.DAT").c_str(), &st), 0);
}

TEST_F(DosFiles, TimeAndDateWordsInLocalTime) {
    // A time word is hour << 11, minute << 5 and seconds halved; a date word is years since 1980
    // << 9, month << 5 and day. Second 59 is stored as 29 and comes back as 58, hence 826885859
    // returning as 826885858. The Warsaw rows differ from UTC by one hour in March and two in
    // July.
    struct Case {
        const char* zone;
        time_t unix_time;
        uint16_t time_word;
        uint16_t date_word;
        time_t back; // what the words give back (seconds rounded down to even)
    } cases[] = {
        // 1996-03-15 10:30:00 local
        {"UTC", 826885800, 10 << 11 | 30 << 5 | 0, 16 << 9 | 3 << 5 | 15, 826885800},
        {"UTC", 826885859, 10 << 11 | 30 << 5 | 29, 16 << 9 | 3 << 5 | 15, 826885858},
        {"Europe/Warsaw", 826882200, 10 << 11 | 30 << 5 | 0, 16 << 9 | 3 << 5 | 15, 826882200},
        // 2024-07-01 12:00:00, summer time in Warsaw
        {"Europe/Warsaw", 1719828000, 12 << 11, 44 << 9 | 7 << 5 | 1, 1719828000},
        {"UTC", 1719828000, 10 << 11, 44 << 9 | 7 << 5 | 1, 1719828000},
        // 1980-01-01 00:00:00 is the first DOS time
        {"UTC", 315532800, 0, 0 << 9 | 1 << 5 | 1, 315532800},
    };
    for (const Case& k : cases) {
        // Lives for one row only, so each row starts from the zone that was set before the test.
        ZoneGuard zone(k.zone);
        uint16_t t = 0, d = 0;
        dos::unix_to_dos_time(k.unix_time, &t, &d);
        EXPECT_EQ(t, k.time_word) << k.zone << " " << k.unix_time;
        EXPECT_EQ(d, k.date_word) << k.zone << " " << k.unix_time;
        // Converts the expected words and not t and d, so an error in one direction does not
        // disturb the check of the other.
        EXPECT_EQ(dos::dos_to_unix_time(k.time_word, k.date_word), k.back) << k.zone;
    }
    ZoneGuard zone("UTC");
    // Preset to values that cannot be right, so the zero time word below must really have been
    // written.
    uint16_t t = 0xFFFF, d = 0xFFFF;
    dos::unix_to_dos_time(0, &t, &d); // before 1980: the earliest DOS time
    EXPECT_EQ(t, 0);
    EXPECT_EQ(d, 1 << 5 | 1);
}

// The files take 512 + 512 + 1024 + 0 + 512 = 2560 bytes, with the one in SUB included and the
// directory itself costing nothing. That leaves 2875 of the 2880 clusters.
TEST_F(DosFiles, FreeSpaceOfASizedDriveCountsFilesInClusters) {
    TempDir a;
    write_file(a / "one.dat", "x");                        // 512
    write_file(a / "full.dat", std::string(512, 'x'));     // 512
    write_file(a / "more.dat", std::string(513, 'x'));     // 1024
    write_file(a / "empty.dat", "");                       // 0
    write_file(a / "SUB/deep.dat", std::string(100, 'x')); // 512
    ASSERT_TRUE(dos::map_drive('A', a.path().c_str(), 1474560));
    dos::FreeSpace space = dos::get_free_space(1);
    EXPECT_EQ(space.bytes_per_sector, 512);
    EXPECT_EQ(space.sectors_per_cluster, 1);
    EXPECT_EQ(space.available_clusters, (1474560 - 2560) / 512);
    EXPECT_EQ(space.total_clusters, 2880);

    // A capacity that is no multiple of 512 is rounded down; a full disk is 0.
    ASSERT_TRUE(dos::map_drive('A', a.path().c_str(), 2560 + 10239));
    EXPECT_EQ(dos::get_free_space(1).available_clusters, 9728 / 512);
    // The files already exceed this capacity, so the difference would be negative; it must come
    // out as 0 clusters on a valid drive and not as a huge number.
    ASSERT_TRUE(dos::map_drive('A', a.path().c_str(), 2048));
    EXPECT_EQ(dos::get_free_space(1).available_clusters, 0);
    EXPECT_EQ(dos::get_free_space(1).sectors_per_cluster, 1);
}

TEST_F(DosFiles, FreeSpaceIsReportedAsDosReportsIt) {
    auto bytes = [](const dos::FreeSpace& s) {
        return uint64_t(s.available_clusters) * s.sectors_per_cluster * s.bytes_per_sector;
    };
    // The cluster count has to fit in 16 bits, so the cluster grows with the space: 65536 sectors
    // become 32768 clusters of 2. The largest report is 65535 clusters of 64 sectors, 2147450880
    // bytes, and anything above it gives the same.
    struct Case {
        int64_t free_bytes;
        uint16_t sectors_per_cluster;
        uint16_t clusters;
    } cases[] = {
        {10240, 1, 20},
        {10239, 1, 19}, // rounded down to 512
        {0, 1, 0},
        {65535LL * 512, 1, 65535},
        {65536LL * 512, 2, 32768},
        {2147450880LL, 64, 65535},
        {2147450880LL + 32768, 64, 65535}, // capped
        {int64_t(1) << 40, 64, 65535},
    };
    for (const Case& k : cases) {
        dos::set_free_space_override('C', k.free_bytes);
        dos::FreeSpace s = dos::get_free_space(3);
        EXPECT_EQ(s.sectors_per_cluster, k.sectors_per_cluster) << k.free_bytes;
        EXPECT_EQ(s.available_clusters, k.clusters) << k.free_bytes;
        EXPECT_EQ(s.bytes_per_sector, 512) << k.free_bytes;
        // Rounding may only lose space, never report more than there is.
        EXPECT_LE(bytes(s), uint64_t(k.free_bytes)) << k.free_bytes;
    }
    // -1 removes the override, so the next call asks the host.
    dos::set_free_space_override('C', -1);
    // The host's own free space, within the cap; drive 0 is the current one.
    dos::FreeSpace host = dos::get_free_space(0);
    EXPECT_NE(host.sectors_per_cluster, 0xFFFF);
    EXPECT_LE(bytes(host), dos::MAX_REPORTED_FREE);
    EXPECT_EQ(host.bytes_per_sector, 512);

    // A capacity beyond the cap with files on it still reports the cap.
    write_file(c / "f.dat", std::string(4096, 'x'));
    // After the 4096-byte file 2147520512 bytes are free, still above the cap. Limiting the
    // capacity first and subtracting the file afterwards would report too little.
    ASSERT_TRUE(dos::map_drive('C', c.path().c_str(), (uint64_t(1) << 31) + 40960));
    dos::FreeSpace big = dos::get_free_space(3);
    EXPECT_EQ(big.sectors_per_cluster, 64);
    EXPECT_EQ(bytes(big), dos::MAX_REPORTED_FREE);

    // An invalid drive.
    EXPECT_EQ(dos::get_free_space(26).sectors_per_cluster, 0xFFFF);
    EXPECT_EQ(dos::get_free_space(7).sectors_per_cluster, 0xFFFF); // G: unmapped
}

TEST_F(DosFiles, VerifyFlagAndCommandInterpreter) {
    EXPECT_FALSE(dos::verify_flag());
    dos::set_verify_flag(true);
    EXPECT_TRUE(dos::verify_flag());

    make_dirs(c / "FK");
    ASSERT_TRUE(dos::change_directory("C:\\FK"));
    // Runs from the current DOS directory, with standard input at /dev/null.
    EXPECT_EQ(dos::run_command("pwd -P > here.txt; cat > in.txt; echo noise; echo err >&2"), 0);
    char real[4096];
    // pwd -P prints the path with links resolved, so the expected path is resolved too, in case
    // the temporary directory lies behind a link.
    ASSERT_NE(realpath((c / "FK").c_str(), real), nullptr);
    EXPECT_EQ(read_file(c / "FK/here.txt"), std::string(real) + "\n");
    EXPECT_EQ(read_file(c / "FK/in.txt"), "");
    EXPECT_EQ(dos::run_command("exit 3"), 3);
    // The shell kills itself here, so there is no exit status; the result is 128 plus the signal
    // number, 137.
    EXPECT_EQ(dos::run_command("kill -9 $$"), 128 + 9);
}

} // namespace
