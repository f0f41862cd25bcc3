// Find-first and find-next: masks, wildcards, order and concurrent searches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Runs the DOS directory search against real files in a temporary directory that the fixture maps
// as drive C:. A test creates host files under `c`, then searches by DOS path, either through
// find_all, which gathers the names into a list, or record by record where size, attribute, time
// or position matters. The lists are compared with their order, so expected names stand in byte
// order, where "A.B" comes before "AB.C". The caller owns each FindRecord, and a search goes on
// when the same record is handed back to find_next.
std::vector<std::string> find_all(const char* pattern, uint8_t mask) {
    std::vector<std::string> names;
    dos::FindRecord record;
    memset(&record, 0, sizeof record);
    for (bool found = dos::find_first(pattern, mask, &record); found;
         found = dos::find_next(&record)) {
        names.push_back(record.name());
        // A search that never ended would hang the test; this stops it at 10001 names, far above
        // the 700 of the largest directory here.
        if (names.size() > 10000) break;
    }
    return names;
}

// Stores the text without its terminating zero. False means the host refused, which callers use to
// skip the test on file systems without user attributes.
bool set_dos_xattr(const std::string& path, const char* text) {
    return setxattr(path.c_str(), "user.DOSATTRIB", text, strlen(text), 0) == 0;
}

using Names = std::vector<std::string>;

class DosFind : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        // A fatal failure in SetUp keeps the test body from running, so no test searches an
        // unmapped drive.
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }
    TempDir c;
};

TEST_F(DosFind, MasksChooseHiddenSystemAndDirectories) {
    write_file(c / "plain.dat", "12345");
    write_file(c / "ro.dat", "");
    // Read-only comes from the missing write permission, not from an extended attribute: RO.DAT is
    // expected below as 0x21, archive plus read-only.
    ASSERT_EQ(chmod((c / "ro.dat").c_str(), 0444), 0);
    write_file(c / "hid.dat", "");
    write_file(c / "sys.dat", "");
    write_file(c / "arch.dat", "");
    make_dirs(c / "SUB");
    make_dirs(c / "HIDDIR");
    // 0x22 is archive (0x20) plus hidden (0x02). Without attributes the hidden and system cases
    // cannot be set up, so the skip comes before any search.
    if (!set_dos_xattr(c / "hid.dat", "0x22")) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_TRUE(set_dos_xattr(c / "sys.dat", "0x24"));
    ASSERT_TRUE(set_dos_xattr(c / "arch.dat", "0x20"));
    ASSERT_TRUE(set_dos_xattr(c / "HIDDIR", "0x12"));

    // Mask bits add to the plain files, which are listed under every mask here; 0x01 and 0x20
    // change nothing. An entry needs each of its hidden, system and directory bits in the mask:
    // HIDDIR (0x12) is missing under 0x02 and under 0x10 but appears under 0x12.
    struct Case {
        uint8_t mask;
        Names names;
    } cases[] = {
        {0x00, {"ARCH.DAT", "PLAIN.DAT", "RO.DAT"}},
        {0x01, {"ARCH.DAT", "PLAIN.DAT", "RO.DAT"}},
        {0x20, {"ARCH.DAT", "PLAIN.DAT", "RO.DAT"}},
        {0x02, {"ARCH.DAT", "HID.DAT", "PLAIN.DAT", "RO.DAT"}},
        {0x04, {"ARCH.DAT", "PLAIN.DAT", "RO.DAT", "SYS.DAT"}},
        {0x10, {"ARCH.DAT", "PLAIN.DAT", "RO.DAT", "SUB"}},
        {0x12, {"ARCH.DAT", "HID.DAT", "HIDDIR", "PLAIN.DAT", "RO.DAT", "SUB"}},
        {0x17, {"ARCH.DAT", "HID.DAT", "HIDDIR", "PLAIN.DAT", "RO.DAT", "SUB", "SYS.DAT"}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(find_all("C:\\*.*", k.mask), k.names) << int(k.mask);

    struct Attr {
        const char* name;
        uint8_t attribute;
        uint32_t size;
    } attrs[] = {
        {"C:\\PLAIN.DAT", 0x20, 5}, {"C:\\RO.DAT", 0x21, 0}, {"C:\\HID.DAT", 0x22, 0},
        {"C:\\SYS.DAT", 0x24, 0},   {"C:\\SUB", 0x10, 0},    {"C:\\HIDDIR", 0x12, 0},
    };
    for (const Attr& a : attrs) {
        dos::FindRecord record;
        // 0x16 is hidden, system and directory together, so one mask reaches all six entries.
        // RO.DAT is found although the read-only bit is not asked for.
        ASSERT_TRUE(dos::find_first(a.name, 0x16, &record)) << a.name;
        EXPECT_EQ(record.attribute(), a.attribute) << a.name;
        EXPECT_EQ(record.size(), a.size) << a.name;
        EXPECT_FALSE(dos::find_record_too_large(&record));
        // A name without wildcards matches one entry, so the search has to end here.
        EXPECT_FALSE(dos::find_next(&record));
    }
    // The restore's directory probe: a directory only with 0x10.
    dos::FindRecord record;
    EXPECT_FALSE(dos::find_first("C:\\SUB", 0x01, &record));
    EXPECT_TRUE(dos::find_first("C:\\SUB", 0x10, &record));
}

TEST_F(DosFind, WildcardsMatchNameAndExtensionSeparately) {
    const char* files[] = {"README.TXT", "READ.ME", "NOEXT",
                           "A.B",        "AB.C",    "ABC.DEF",
                           "X1.DAT",     "X12.DAT", "\xC5\xBC\xC3\xB3\xC5\x82w.dat"};
    for (const char* f : files)
        write_file(c / f, "x");
    const std::string zolw = "\xBD\xE0\x9DW.DAT"; // ŻÓŁW.DAT in code page 852
    // Name and extension are compared apart, and a missing extension counts as empty. So "*" finds
    // just NOEXT, "X1" misses X1.DAT, and "*.*" finds all nine files, NOEXT included.
    struct Case {
        const char* pattern;
        Names names;
    } cases[] = {
        {"*.*",
         {"A.B", "AB.C", "ABC.DEF", "NOEXT", "READ.ME", "README.TXT", "X1.DAT", "X12.DAT", zolw}},
        {"*", {"NOEXT"}},
        {"*.", {"NOEXT"}},
        {"READ*.*", {"READ.ME", "README.TXT"}},
        {"READ????.???", {"READ.ME", "README.TXT"}},
        {"?.*", {"A.B"}},
        {"A?.*", {"A.B", "AB.C"}},
        {"*.?", {"A.B", "AB.C", "NOEXT"}}, // ? also matches a missing character
        {"X?.DAT", {"X1.DAT"}},
        {"X*.DAT", {"X1.DAT", "X12.DAT"}},
        {"*X.DAT", {"X1.DAT", "X12.DAT", zolw}}, // what follows * is ignored
        {"A*B.*", {"A.B", "AB.C", "ABC.DEF"}},
        {"x1.dat", {"X1.DAT"}},
        {"X1", {}},
        {"X1.D", {}},
        {"ABC.DEFG", {"ABC.DEF"}},   // cut to 8.3
        {"\xBE\xA2\x88w.*", {zolw}}, // żółw.* upper-cases the Polish letters
        {"*.DA?", {"X1.DAT", "X12.DAT", zolw}},
        {"NO*.*", {"NOEXT"}},
    };
    for (const Case& k : cases) {
        std::string pattern = std::string("C:\\") + k.pattern;
        EXPECT_EQ(find_all(pattern.c_str(), 0x01), k.names) << k.pattern;
    }
}

TEST_F(DosFind, PatternsNamingNoFileFindNothing) {
    write_file(c / "FK/DANE.DAT", "x");
    const char* patterns[] = {"C:\\FK\\",    "C:\\",     "C:\\MISSING\\*.*",
                              "C:\\F?\\*.*", "Q:\\*.*",  "C:\\FK\\DANE.DAT\\*.*",
                              "C:\\.DAT",    "C:\\A.B.C"};
    // The wide mask rules out that a result is empty merely because a hidden, system or directory
    // entry was filtered out.
    for (const char* p : patterns)
        EXPECT_EQ(find_all(p, 0x16), Names{}) << p;
    EXPECT_EQ(find_all("C:\\FK\\*.DAT", 0x01), Names{"DANE.DAT"});
    // From here patterns without a leading backslash start in FK, with or without the drive
    // letter.
    EXPECT_TRUE(dos::change_directory("C:\\FK"));
    EXPECT_EQ(find_all("*.DAT", 0x01), Names{"DANE.DAT"});
    EXPECT_EQ(find_all("C:*.*", 0x01), Names{"DANE.DAT"});
    EXPECT_EQ(find_all("..\\FK\\*.*", 0x01), Names{"DANE.DAT"});
}

TEST_F(DosFind, InvisibleHostNamesAndLinksAreNotListed) {
    write_file(c / "ok.txt", "x");
    write_file(c / "longfilename.txt", "x");
    write_file(c / ".profile", "x");
    write_file(c / "with space.txt", "x");
    write_file(c / "dup.txt", "small");
    write_file(c / "DUP.TXT", "first in byte order");
    // PIPE is a valid 8.3 name, so it can be left out only for being neither a file nor a
    // directory.
    ASSERT_EQ(mkfifo((c / "PIPE").c_str(), 0644), 0);
    TempDir outside;
    write_file(outside / "secret.txt", "x");
    ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (c / "LEAK.TXT").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (c / "OUTDIR").c_str()), 0);
    ASSERT_EQ(symlink((c / "ok.txt").c_str(), (c / "ALIAS.TXT").c_str()), 0);
    // The directory bit is in the mask, so OUTDIR is absent because it leads out of the drive.
    // ALIAS.TXT is a link too, but its target lies inside, so it is listed.
    EXPECT_EQ(find_all("C:\\*.*", 0x17), (Names{"ALIAS.TXT", "DUP.TXT", "OK.TXT"}));
    dos::FindRecord record;
    ASSERT_TRUE(dos::find_first("C:\\DUP.TXT", 0x01, &record));
    // Both host files map to DUP.TXT; the size, 19 bytes against 5, tells which one was taken.
    EXPECT_EQ(record.size(), strlen("first in byte order")); // "DUP.TXT" < "dup.txt"
}

TEST_F(DosFind, SearchesRunSideBySideAndSurviveCopies) {
    for (const char* f : {"A/1.DAT", "A/2.DAT", "A/3.DAT", "B/X.DAT", "B/Y.DAT"})
        write_file(c / f, "x");
    dos::FindRecord a, b, probe;
    ASSERT_TRUE(dos::find_first("C:\\A\\*.DAT", 0x01, &a));
    EXPECT_STREQ(a.name(), "1.DAT");
    ASSERT_TRUE(dos::find_first("C:\\B\\*.DAT", 0x01, &b));
    EXPECT_STREQ(b.name(), "X.DAT");
    ASSERT_TRUE(dos::find_first("C:\\A", 0x10, &probe)); // a third search meanwhile
    ASSERT_TRUE(dos::find_next(&a));
    EXPECT_STREQ(a.name(), "2.DAT");
    // The position travels in the record's own bytes: copied after 2.DAT, the copy yields 3.DAT
    // next, whatever the searches in B did meanwhile.
    dos::FindRecord copy = a; // a copied record goes on from where it was
    ASSERT_TRUE(dos::find_next(&b));
    EXPECT_STREQ(b.name(), "Y.DAT");
    EXPECT_FALSE(dos::find_next(&b));
    EXPECT_FALSE(dos::find_next(&b)); // an ended search stays ended
    ASSERT_TRUE(dos::find_next(&copy));
    EXPECT_STREQ(copy.name(), "3.DAT");
    EXPECT_FALSE(dos::find_next(&copy));

    // Searches that are never finished do not block new ones.
    dos::FindRecord abandoned[40];
    // Each of the 40 stops at 1.DAT with two names still to come, so none of them gives anything
    // back by reaching its end.
    for (auto& r : abandoned)
        ASSERT_TRUE(dos::find_first("C:\\A\\*.*", 0x01, &r));
    EXPECT_EQ(find_all("C:\\B\\*.*", 0x01), (Names{"X.DAT", "Y.DAT"}));

    // A record that was never filled continues nothing.
    dos::FindRecord blank;
    memset(&blank, 0, sizeof blank);
    EXPECT_FALSE(dos::find_next(&blank));
}

TEST_F(DosFind, ManyFilesAreAllFoundOnceInOrder) {
    Names expected;
    for (int i = 0; i < 700; ++i) {
        char name[16];
        // 389 and 700 share no factor, so each number from 0 to 699 comes up exactly once: 0, 389,
        // 78, 467 and so on.
        snprintf(name, sizeof name, "F%04d.DAT", (i * 389) % 700); // created out of order
        write_file(c / name, "");
    }
    for (int i = 0; i < 700; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%04d.DAT", i);
        // Four padded digits make byte order the same as number order.
        expected.push_back(name);
    }
    EXPECT_EQ(find_all("C:\\*.DAT", 0x01), expected);
}

TEST_F(DosFind, DeletingWhileSearchingAgainFindsTheRest) {
    // The volume writer's deletion pass: find-first again after each delete.
    for (const char* f : {"ARCHIWUM.A01", "ARCHIWUM.A02", "ARCHIWUM.TXT", "INNY.A01"})
        write_file(c / f, "x");
    dos::FindRecord record;
    int deleted = 0;
    // Each pass starts a new search, so no position has to survive a deletion. The limit of 10
    // ends the loop if deleted files kept being found.
    while (dos::find_first("C:\\ARCHIWUM.*", 0x01, &record) && deleted < 10) {
        std::string path = std::string("C:\\") + record.name();
        ASSERT_TRUE(dos::delete_file(path.c_str())) << path;
        ++deleted;
    }
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(find_all("C:\\*.*", 0x01), Names{"INNY.A01"});
}

TEST_F(DosFind, TimeDateAndTooLargeFiles) {
    const char* tz = getenv("TZ");
    // Copied because setenv may replace the storage that getenv pointed to; afterwards `tz` only
    // tells whether the variable was set.
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    write_file(c / "stamp.dat", "abc");
    struct timespec times[2] = {{826885801, 0}, {826885801, 0}}; // 1996-03-15 10:30:01 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, (c / "stamp.dat").c_str(), times, 0), 0);
    dos::FindRecord record;
    ASSERT_TRUE(dos::find_first("C:\\STAMP.DAT", 0x01, &record));
    // Hours, minutes and half seconds are packed as 10<<11 | 30<<5 | 0, which is 0x53C0. The date
    // packs years since 1980, month and day: 16<<9 | 3<<5 | 15 is 0x206F.
    EXPECT_EQ(record.time(), 0x53C0);              // 10:30:00, seconds rounded down to even
    EXPECT_EQ(record.date(), 0x206F);              // 15 March 1996
    EXPECT_EQ(record.bytes[dos::FIND_TIME], 0xC0); // little-endian in the record
    EXPECT_EQ(record.bytes[dos::FIND_DATE + 1], 0x20);
    // The zone is put back before the size checks because GTEST_SKIP below returns from the test
    // at once.
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    int fd = open((c / "huge.dat").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift, since 5<<30 does not fit an int. The result is tested only
    // after close, so a skip leaves no descriptor open.
    int rc = ftruncate(fd, off_t(5) << 30); // sparse: takes no room
    close(fd);
    if (rc != 0) GTEST_SKIP() << "no sparse 5 GiB file here";
    write_file(c / "limit.dat", "");
    ASSERT_EQ(truncate((c / "limit.dat").c_str(), off_t(0xFFFFFFFF)), 0);
    ASSERT_TRUE(dos::find_first("C:\\HUGE.DAT", 0x01, &record));
    // The size field has 32 bits and is held at its maximum; cut to the low bits, 5 GiB would read
    // as 1 GiB. LIMIT.DAT below gives the same number honestly, so only find_record_too_large can
    // tell the two apart.
    EXPECT_EQ(record.size(), 0xFFFFFFFFu);
    EXPECT_TRUE(dos::find_record_too_large(&record));
    ASSERT_TRUE(dos::find_first("C:\\LIMIT.DAT", 0x01, &record));
    EXPECT_EQ(record.size(), 0xFFFFFFFFu); // 4 GiB - 1 still fits
    EXPECT_FALSE(dos::find_record_too_large(&record));
}

} // namespace
