// Drive mapping and the resolution of DOS paths to host paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/path_helpers.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace path_tests;

namespace {

void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

class DosPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        // Host names are in mixed case on purpose, so a match with the upper-case DOS spelling
        // shows that case was ignored and the host's spelling returned.
        write_file(c / "FK/Dane.dat", "dane");
        write_file(c / "FK/konfig.cfg", "cfg");
        make_dirs(c / "FK/DORPAK");
        write_file(c / "longfilename.txt", "x");
        write_file(c / "a b.txt", "x");
        write_file(c / "two.dots.txt", "x");
        write_file(c / ".hidden", "x");
        write_file(c / "noext.", "x");
        write_file(c / "\xE2\x82\xACuro.txt", "x"); // the euro sign has no code page 852 byte
        // The literal is split before D because D is a hex digit and would be read as part of the
        // escape "\x93".
        write_file(c / "\xC5\x81\xC3\x93"
                       "D\xC5\xB9.TXT",
                   "x"); // ŁÓDŹ.TXT
        // Three files that differ only in case, so the host file system has to be case-sensitive
        // for these tests.
        write_file(c / "Mixed.TXT", "1");
        write_file(c / "mixed.txt", "2");
        write_file(c / "MIXED.TXT", "3");
        write_file(outside / "secret.txt", "secret");
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }
    TempDir c;
    // A separate directory, not below `c`; tests put link targets here to see that nothing is
    // reached through C:.
    TempDir outside;
};

TEST_F(DosPaths, ResolvesCaseInsensitivelyAndOnlyVisibleNames) {
    const std::string root = real(c.path());
    // An empty host means the drive root itself, as when ".." climbs past the top.
    struct Case {
        const char* dos_path;
        std::string host; // relative to the drive root, or "<none>"
    } cases[] = {
        {"C:\\FK\\DANE.DAT", "/FK/Dane.dat"},
        {"c:\\fk\\dane.dat", "/FK/Dane.dat"},
        {"C:/FK/Konfig.CFG", "/FK/konfig.cfg"},
        {"C:\\FK\\..\\FK\\.\\DANE.DAT", "/FK/Dane.dat"},
        {"C:\\..\\..\\FK\\DANE.DAT", "/FK/Dane.dat"}, // ".." at the root stays there
        {"C:\\FK\\DORPAK\\..\\..\\..", ""},
        {"C:\\", ""},
        {"C:\\FK\\DANE.DATXYZ", "/FK/Dane.dat"}, // DOS cuts the extension to 3
        {"C:\\FK\\DANEDANEDANE.DAT", "<none>"},  // cut to DANEDANE.DAT: missing
        {"C:\\LONGFILENAME.TXT", "<none>"},      // the long host name is not visible
        {"C:\\LONGFILE.TXT", "<none>"},
        {"C:\\A B.TXT", "<none>"},
        {"C:\\TWO.DOTS.TXT", "<none>"},
        {"C:\\.HIDDEN", "<none>"},
        {"C:\\NOEXT", "<none>"}, // "noext." is no 8.3 name
        {"C:\\\x9D\xE0"
         "D\x8D.TXT",
         "/\xC5\x81\xC3\x93"
         "D\xC5\xB9.TXT"}, // ŁÓDŹ.TXT
        {"C:\\\x88\xA2"
         "d\xAB.txt",
         "/\xC5\x81\xC3\x93"
         "D\xC5\xB9.TXT"},                 // łódź.txt
        {"C:\\FK\\DANE.DAT\\X", "<none>"}, // a file is no directory
        {"C:\\FK\\*.DAT", "<none>"},       // wildcards name no file
        {"Z:\\FK", "<none>"},              // unmapped drive
        // Case variants: an exact spelling first, else the first in byte order.
        {"C:\\mixed.txt", "/mixed.txt"},
        {"C:\\Mixed.TXT", "/Mixed.TXT"},
        {"C:\\MiXeD.tXt", "/MIXED.TXT"},
    };
    for (const Case& k : cases) {
        std::string expected = k.host == "<none>" ? k.host : root + k.host;
        EXPECT_EQ(resolved(k.dos_path), expected) << k.dos_path;
    }
}

TEST_F(DosPaths, NewLeafIsSpelledAsDosGivesItButNeedsItsDirectory) {
    const std::string root = real(c.path());
    // With true as second argument the last component may be missing and is returned as a name to
    // create, in the case given and cut to 8.3: LONGNAMEXX.TEXT becomes LONGNAME.TEX.
    EXPECT_EQ(resolved("C:\\FK\\Nowy.txt", true), root + "/FK/Nowy.txt");
    EXPECT_EQ(resolved("c:\\fk\\nowy\x88.txt", true), root + "/FK/nowy\xC5\x82.txt"); // ł
    EXPECT_EQ(resolved("C:\\FK\\LONGNAMEXX.TEXT", true), root + "/FK/LONGNAME.TEX");
    EXPECT_EQ(resolved("C:\\FK\\dane.dat", true),
              root + "/FK/Dane.dat"); // an existing name keeps its case
    // Only the last component may be missing, so a path through the absent NOPE fails; BAD+NAME
    // fails because "+" is not allowed in a DOS name.
    EXPECT_EQ(resolved("C:\\NOPE\\X.TXT", true), "<none>");
    EXPECT_EQ(resolved("C:\\FK\\BAD+NAME", true), "<none>");
}

TEST_F(DosPaths, CurrentDirectoryIsKeptPerDrive) {
    TempDir d;
    write_file(d / "SUB/X.TXT", "x");
    ASSERT_TRUE(dos::map_drive('D', d.path().c_str()));
    // Drives count from 0 here, so A: is 0 and C: is 2. Mapping D: afterwards did not move the
    // current drive.
    EXPECT_EQ(dos::get_current_drive(), 2); // C: when mapped

    EXPECT_TRUE(dos::change_directory("C:\\FK"));
    // Sets the directory of D: alone; the drive itself is selected by the next call.
    EXPECT_TRUE(dos::change_directory("d:\\sub"));
    dos::select_drive(3);
    EXPECT_EQ(dos::get_current_drive(), 3);
    dos::select_drive(25); // Z: does not exist: nothing changes
    EXPECT_EQ(dos::get_current_drive(), 3);

    char dir[128];
    // Here drives count from 1, and 0 means the current one. So 3 is C: in this call, while
    // select_drive(3) above chose D:. The text has no drive letter and no leading backslash, and
    // the root gives an empty string.
    ASSERT_TRUE(dos::get_current_directory(0, dir, sizeof dir));
    EXPECT_STREQ(dir, "SUB");
    ASSERT_TRUE(dos::get_current_directory(3, dir, sizeof dir));
    EXPECT_STREQ(dir, "FK");
    EXPECT_FALSE(dos::get_current_directory(26, dir, sizeof dir));

    const std::string c_root = real(c.path());
    const std::string d_root = real(d.path());
    // Without a backslash after the colon the path starts in the directory of the named drive, so
    // this finds FK although D: is current.
    EXPECT_EQ(resolved("C:DANE.DAT"), c_root + "/FK/Dane.dat"); // C:'s own directory
    EXPECT_EQ(resolved("X.TXT"), d_root + "/SUB/X.TXT");
    EXPECT_EQ(resolved("\\SUB\\X.TXT"), d_root + "/SUB/X.TXT");
    EXPECT_EQ(resolved("C:DORPAK\\..\\KONFIG.CFG"), c_root + "/FK/konfig.cfg");

    EXPECT_FALSE(dos::change_directory("C:\\FK\\DANE.DAT")); // not a directory
    EXPECT_FALSE(dos::change_directory("C:\\MISSING"));
    ASSERT_TRUE(dos::get_current_directory(3, dir, sizeof dir));
    EXPECT_STREQ(dir, "FK"); // a failed change leaves it
    EXPECT_TRUE(dos::change_directory("C:DORPAK"));
    ASSERT_TRUE(dos::get_current_directory(3, dir, sizeof dir));
    EXPECT_STREQ(dir, "FK\\DORPAK");
    // Two steps up from FK\DORPAK reach the root.
    EXPECT_TRUE(dos::change_directory("C:..\\.."));
    ASSERT_TRUE(dos::get_current_directory(3, dir, sizeof dir));
    EXPECT_STREQ(dir, "");
}

TEST_F(DosPaths, StartDriveIsTheFirstMappedWithoutC) {
    // Drops the C: that the fixture mapped, since the start drive is C: whenever that is mapped.
    dos::reset_platform();
    TempDir d, b;
    ASSERT_TRUE(dos::map_drive('d', d.path().c_str()));
    ASSERT_TRUE(dos::map_drive('B', b.path().c_str()));
    // D: was mapped earlier, yet B: (1) is current, so the lowest letter wins and not the first
    // call.
    EXPECT_EQ(dos::get_current_drive(), 1);
    EXPECT_TRUE(dos::drive_mapped('b'));
    EXPECT_FALSE(dos::drive_mapped('C'));
    EXPECT_EQ(dos::drive_root('C'), nullptr);
    EXPECT_FALSE(dos::map_drive('1', d.path().c_str()));
    dos::unmap_drive('B');
    // Unmapping the current drive moves on to the one that is left, D:.
    EXPECT_EQ(dos::get_current_drive(), 3);
}

TEST_F(DosPaths, NoPathOrLinkLeadsOutsideTheDrive) {
    const std::string root = real(c.path());
    make_link(outside.path(), c / "OUT");              // directory outside
    make_link(outside / "secret.txt", c / "LEAK.TXT"); // file outside
    // Taken from FK, the first ".." is the drive root and the next two climb above it.
    make_link("../../..", c / "FK/UP");                // relative, climbs out
    // From FK this is exactly the drive root, the highest place a link may lead to.
    make_link("..", c / "FK/BACK");                    // relative, stays inside
    make_link(c / "FK", c / "IN");                     // directory inside
    make_link(outside / "new.txt", c / "DANGLE.TXT");  // dangling, outside
    // Links are refused both as the last component and in the middle of a path, whether the target
    // exists or not.
    const char* refused[] = {
        "C:\\OUT\\SECRET.TXT",    "C:\\OUT",        "C:\\LEAK.TXT", "C:\\FK\\UP",
        "C:\\FK\\UP\\SECRET.TXT", "C:\\DANGLE.TXT",
    };
    for (const char* p : refused) {
        EXPECT_EQ(resolved(p), "<none>") << p;
        EXPECT_EQ(dos::open_read(p, false), nullptr) << p;
    }
    EXPECT_EQ(resolved("C:\\IN\\DANE.DAT"), root + "/FK/Dane.dat");
    EXPECT_EQ(resolved("C:\\FK\\BACK\\FK\\KONFIG.CFG"), root + "/FK/konfig.cfg");
    // ".." after a link goes back along the DOS path, not the host's.
    EXPECT_EQ(resolved("C:\\IN\\DORPAK\\..\\..\\MIXED.TXT"), root + "/MIXED.TXT");

    // Writing through the links creates nothing outside.
    EXPECT_EQ(dos::create_write("C:\\OUT\\NEW.TXT"), nullptr);
    // A plain creating open would follow the dangling link and make its target, so new.txt must
    // still be missing below.
    EXPECT_EQ(dos::create_write("C:\\DANGLE.TXT"), nullptr);
    EXPECT_FALSE(dos::make_directory("C:\\OUT\\NEWDIR"));
    EXPECT_FALSE(dos::delete_file("C:\\OUT\\SECRET.TXT"));
    // Both spellings matter: new.txt is the target of DANGLE.TXT, while NEW.TXT would come from
    // the path through OUT.
    EXPECT_FALSE(file_exists(outside / "new.txt"));
    EXPECT_FALSE(file_exists(outside / "NEW.TXT"));
    EXPECT_FALSE(file_exists(outside / "NEWDIR"));
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(dos::change_directory("C:\\OUT"));

    // A drive whose root is itself a link is still that directory.
    TempDir other;
    make_link(c.path(), other / "link");
    ASSERT_TRUE(dos::map_drive('E', (other / "link").c_str()));
    // The expected path starts at the real root of C:, not at the link that E: was mapped to.
    EXPECT_EQ(resolved("E:\\FK\\DANE.DAT"), root + "/FK/Dane.dat");
}

TEST_F(DosPaths, HostPathsAppearAsUpperCaseDosPaths) {
    char dos_path[128];
    ASSERT_TRUE(dos::host_to_dos_path((c / "FK/DORPAK").c_str(), dos_path, sizeof dos_path));
    EXPECT_STREQ(dos_path, "C:\\FK\\DORPAK");
    ASSERT_TRUE(dos::host_to_dos_path((c / "FK/DORPAK/dorpak").c_str(), dos_path, sizeof dos_path));
    EXPECT_STREQ(dos_path, "C:\\FK\\DORPAK\\DORPAK"); // need not exist
    ASSERT_TRUE(dos::host_to_dos_path(c.path().c_str(), dos_path, sizeof dos_path));
    EXPECT_STREQ(dos_path, "C:\\");
    ASSERT_TRUE(dos::host_to_dos_path((c / "\xC5\x81\xC3\x93"
                                           "D\xC5\xB9.TXT")
                                          .c_str(),
                                      dos_path, sizeof dos_path));
    EXPECT_STREQ(dos_path, "C:\\\x9D\xE0"
                           "D\x8D.TXT");
    // No mapped drive contains this path, so there is no DOS name for it; the next one lies on C:
    // but its name does not fit 8.3.
    EXPECT_FALSE(
        dos::host_to_dos_path((outside / "secret.txt").c_str(), dos_path, sizeof dos_path));
    EXPECT_FALSE(
        dos::host_to_dos_path((c / "longfilename.txt").c_str(), dos_path, sizeof dos_path));

    // The drive with the deepest root wins.
    ASSERT_TRUE(dos::map_drive('F', (c / "FK").c_str()));
    // This directory lies below the roots of both C: and F:, so it could be named either way.
    ASSERT_TRUE(dos::host_to_dos_path((c / "FK/DORPAK").c_str(), dos_path, sizeof dos_path));
    EXPECT_STREQ(dos_path, "F:\\DORPAK");
}

class DosEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        clear();
    }
    // Also cleared afterwards, so that settings do not reach later tests in the same process.
    void TearDown() override { clear(); }
    static void clear() {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            // Goes through both variables of all 26 letters, as unsetenv accepts names that are
            // not set.
            std::string name = std::string("DORPAK_DRIVE_") + letter;
            unsetenv(name.c_str());
            unsetenv((name + "_SIZE").c_str());
        }
    }
};

TEST_F(DosEnvironment, MapsDrivesAndSizesAndDefaultsCToTheProgram) {
    TempDir a, program;
    setenv("DORPAK_DRIVE_A", a.path().c_str(), 1);
    setenv("DORPAK_DRIVE_A_SIZE", "1474560", 1);
    char error[256] = "unchanged";
    ASSERT_TRUE(dos::map_drives_from_environment(program.path().c_str(), error, sizeof error));
    // Success empties the buffer, so old text in it cannot be taken for an error.
    EXPECT_STREQ(error, "");
    EXPECT_STREQ(dos::drive_root('A'), a.path().c_str());
    EXPECT_STREQ(dos::drive_root('C'), program.path().c_str());
    EXPECT_FALSE(dos::drive_mapped('B'));
    // Drives count from 1 here, so 1 is A:.
    dos::FreeSpace space = dos::get_free_space(1);
    // The cast on the first factor keeps the product from being formed in a narrower type. The
    // setting equals 2880 sectors of 512 bytes.
    EXPECT_EQ(uint32_t(space.available_clusters) * space.sectors_per_cluster *
                  space.bytes_per_sector,
              1474560u);
}

TEST_F(DosEnvironment, ExplicitCWinsAndBadSizesAreReported) {
    TempDir c, program;
    setenv("DORPAK_DRIVE_C", c.path().c_str(), 1);
    char error[256];
    ASSERT_TRUE(dos::map_drives_from_environment(program.path().c_str(), error, sizeof error));
    EXPECT_STREQ(dos::drive_root('C'), c.path().c_str());

    // A suffix, a sign, an empty text, a leading space and a number beyond 64 bits. The strtoul
    // family would skip the space and accept the minus, so a bare call to it would not reject
    // these.
    const char* bad_sizes[] = {"12k", "-5", "", " 7", "99999999999999999999999"};
    for (const char* size : bad_sizes) {
        // Drops the drives of the round before; the variables stay set, and B:'s are written again
        // below.
        fresh_program();
        setenv("DORPAK_DRIVE_B", c.path().c_str(), 1);
        setenv("DORPAK_DRIVE_B_SIZE", size, 1);
        error[0] = 0;
        bool ok = dos::map_drives_from_environment(program.path().c_str(), error, sizeof error);
        if (size[0] == 0) {
            EXPECT_TRUE(ok); // an empty setting is no setting
            continue;
        }
        EXPECT_FALSE(ok) << size;
        // The message has to name the variable at fault; its other wording is left open.
        EXPECT_NE(std::string(error).find("DORPAK_DRIVE_B_SIZE"), std::string::npos) << error;
    }
    fresh_program();
    // Removes the settings for B: and C: left from above, so the lone size for D: is the only
    // thing wrong.
    clear();
    setenv("DORPAK_DRIVE_D_SIZE", "1000", 1);
    EXPECT_FALSE(dos::map_drives_from_environment(program.path().c_str(), error, sizeof error));
    EXPECT_STREQ(error, "DORPAK_DRIVE_D_SIZE is set but DORPAK_DRIVE_D is not");
    EXPECT_FALSE(dos::drive_mapped('D'));
}

} // namespace
