// The record-head scanner: which bytes make a plausible head, and finding
// the next one in a buffer however it is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archive/record_scan.h"
#include "support/test_data.h"

namespace {

// The head of the record C:\DANE\A.DAT (3 bytes, attribute 0x20, 10:30:00,
// 15 March 1996), as the writer makes it, then its six data bytes and its
// trailing check.
const std::string EXAMPLE_HEAD =
    std::string("C:\\DANE\\A.DAT") +
    std::string("\x00\x20\xC0\x53\x6F\x20\x03\x00\x00\x00\x00\xB6", 12);
// The length is given explicitly because the bytes contain a zero, which would otherwise end the
// string early. The last byte, 0xC0, is the XOR of the six before it.
const std::string EXAMPLE_REST("\x41\x84\x0C\x01\x08\x00\xC0", 7);

// The pointer is valid only as long as the string it came from lives and is not changed.
const uint8_t* u(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A head for `path` with the given fields and a matching header check.
std::string head_of(const std::string& path, uint8_t attribute = 0x20, uint16_t time = 0x53C0,
                    uint16_t date = 0x206F, uint32_t size = 3, uint8_t method = 0) {
    std::string h = path;
    h.push_back('\0');
    h.push_back(char(attribute));
    // Words and the size go in low byte first, so the time 0x53C0 becomes C0 53.
    h.push_back(char(time));
    h.push_back(char(time >> 8));
    h.push_back(char(date));
    h.push_back(char(date >> 8));
    for (int i = 0; i < 4; ++i)
        h.push_back(char(size >> (8 * i)));
    h.push_back(char(method));
    // The check is the XOR of the bytes from the path through the method, the zero after the path
    // included, so a whole head XORs to zero. With the default fields and C:\DANE\A.DAT it is
    // 0xB6.
    uint8_t check = 0;
    for (char c : h)
        check ^= uint8_t(c);
    h.push_back(char(check));
    return h;
}

// Seven bits of years since 1980, four of month, five of day: 15 March 1996 is 16<<9 | 3<<5 | 15 =
// 0x206F. Values are not range-checked, which lets the tests build dates such as 30 February.
uint16_t date_word(unsigned year, unsigned month, unsigned day) {
    return uint16_t((year - 1980) << 9 | month << 5 | day);
}

// Seconds are stored in units of two, so an odd second is rounded down. 10:30:00 gives 10<<11 |
// 30<<5 = 0x53C0.
uint16_t time_word(unsigned hour, unsigned minute, unsigned second) {
    return uint16_t(hour << 11 | minute << 5 | second / 2);
}

} // namespace

TEST(RecordScan, DatesAndTimesThatExist) {
    // The dates cover both ends of the range, 1980 and 2107 (1980 + 127), and the century rule:
    // 2000 is a leap year, 2100 is not.
    struct Case {
        uint16_t date;
        bool exists;
    } dates[] = {
        {date_word(1996, 3, 15), true},
        {date_word(1980, 1, 1), true},
        {date_word(2107, 12, 31), true},
        {date_word(1996, 2, 29), true},
        {date_word(2000, 2, 29), true},
        {date_word(1997, 2, 29), false},
        {date_word(2100, 2, 29), false},
        {date_word(1999, 4, 31), false},
        {date_word(1999, 1, 0), false},
        {uint16_t(date_word(1999, 1, 1) & ~0x01E0), false}, // month 0
        {uint16_t(16 << 9 | 13 << 5 | 1), false},           // month 13
        {0, false},
    };
    for (const Case& c : dates)
        EXPECT_EQ(dos_date_exists(c.date), c.exists) << std::hex << c.date;

    // The raw seconds field can hold up to 31, but 29 (58 seconds) is the last that exists; 30
    // would mean 60 seconds.
    struct TimeCase {
        uint16_t time;
        bool exists;
    } times[] = {
        {time_word(10, 30, 0), true},          {time_word(0, 0, 0), true},
        {time_word(23, 59, 58), true},         {uint16_t(24 << 11), false},
        {uint16_t(10 << 11 | 60 << 5), false}, {uint16_t(10 << 11 | 30), false}, // 60 seconds
    };
    for (const TimeCase& c : times)
        EXPECT_EQ(dos_time_exists(c.time), c.exists) << std::hex << c.time;
}

TEST(RecordScan, PathsInTheFormsTheWriterMakes) {
    // The file name must fit 8.3 in capitals, while a directory name may be longer. A colon is
    // accepted only straight after a leading drive letter, and spaces, wildcards, control
    // characters, doubled backslashes and an empty name or extension are refused.
    struct Case {
        std::string path;
        bool plausible;
    } cases[] = {
        {"C:\\DANE\\A.DAT", true},
        {"A.DAT", true},
        {"RAPORT", true},
        {"C:A.DAT", true},
        {"\\A.DAT", true},
        {"..\\X\\A.DAT", true},
        {".\\A", true},
        {"C:\\DLUGANAZWA.TEKST\\A.DAT", true}, // a list line's directory, cut only by DOS
        {"C:/FK/A.DAT", true},
        {"C:\\"
         "\xA4\xA8"
         "\\\x9D.DAT",
         true}, // Polish letters in code page 852
        {"C:\\DANE\\" + std::string(8, 'X') + ".DBF", true},
        {"", false},
        {"C:", false},
        {"C:\\", false},
        {"C:\\DANE\\", false},
        {"c:\\dane\\a.dat", false},
        {"C:\\DANE\\a.dat", false},
        {"C:\\DANE\\ABCDEFGHI.DAT", false},
        {"C:\\DANE\\A.DATA", false},
        {"C:\\DANE\\A.", false},
        {"C:\\DANE\\.A", false},
        {"C:\\DANE\\A.B.C", false},
        {"C:\\DANE\\\\A.DAT", false},
        {"C:\\DA NE\\A.DAT", false},
        {"C:\\DANE\\A*.DAT", false},
        {"C:\\DANE\\A?.DAT", false},
        {"C:\\DA+NE\\A.DAT", false},
        {"1:\\A.DAT", false},
        {"C:\\A:B\\C.DAT", false},
        {"C:\\DANE\\A\x01.DAT", false},
        {"C:\\DANE\\A\x7F.DAT", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(record_path_plausible(u(c.path), c.path.size()), c.plausible) << c.path;

    // The longest path the writer makes, and one more character.
    std::string longest = std::string("C:") + "\\" + std::string(111, 'D') + "\\ABCDEFGH.ABC";
    // The length is 2 for the drive, 1 for the backslash, 111 for the directory and 13 for the
    // backslash with the file name: 127 in all.
    ASSERT_EQ(longest.size(), RECORD_PATH_WRITTEN_MAX);
    EXPECT_TRUE(record_path_plausible(u(longest), longest.size()));
    // Puts four characters in place of the first three, so the directory grows by one letter and
    // the path reaches 128. Nothing else about it changes, so only the length can cause the
    // refusal.
    std::string longer = "C:\\D" + longest.substr(3);
    EXPECT_FALSE(record_path_plausible(u(longer), longer.size()));
}

TEST(RecordScan, TheWorkedExampleIsAHeadWithItsFields) {
    const std::string buf = EXAMPLE_HEAD + EXAMPLE_REST;
    RecordHead h{};
    // The arguments after the buffer and its length are the offset to test and whether methods
    // other than 0 are accepted.
    ASSERT_EQ(test_record_head(u(buf), buf.size(), 0, false, &h), HeadTest::Head);
    EXPECT_EQ(h.start, 0u);
    EXPECT_EQ(h.path_length, 13u);
    EXPECT_EQ(h.attribute, 0x20);
    EXPECT_EQ(h.time, 0x53C0);
    EXPECT_EQ(h.date, 0x206F);
    EXPECT_EQ(h.size, 3u);
    EXPECT_EQ(h.method, 0);
    // The data starts after the 13 path bytes and the 12 fixed bytes that follow them, at offset
    // 25.
    EXPECT_EQ(h.data_start(), EXAMPLE_HEAD.size());
}

TEST(RecordScan, EveryChangedByteOfAHeadIsRefused) {
    // Only head bytes are changed. One changed byte upsets the XOR, and a change to the zero after
    // the path must not make the scanner run on and report an incomplete head.
    for (size_t i = 0; i < EXAMPLE_HEAD.size(); ++i) {
        for (int flip : {0x01, 0x20, 0x80, 0xFF}) {
            std::string buf = EXAMPLE_HEAD + EXAMPLE_REST;
            buf[i] = char(buf[i] ^ flip);
            RecordHead h{};
            // Other methods are allowed here, so a changed method byte has to be caught by the
            // check and not by the method rule.
            EXPECT_EQ(test_record_head(u(buf), buf.size(), 0, true, &h), HeadTest::NotHead)
                << "byte " << i << " ^ " << flip;
        }
    }
}

// head_of computes a matching check for each case, so a refusal here can come only from the field
// rules. Attributes 0x20 and 0x21 pass, 0x10 and 0x22 do not, and method 1 passes only when other
// methods are allowed.
TEST(RecordScan, FieldsThatTheCheckCoversStillHaveToBePlausible) {
    struct Case {
        const char* what;
        std::string head;
        HeadTest without_any_method;
        HeadTest with_any_method;
    } cases[] = {
        {"the example", head_of("C:\\DANE\\A.DAT"), HeadTest::Head, HeadTest::Head},
        {"method 1", head_of("C:\\DANE\\A.DAT", 0x20, 0x53C0, 0x206F, 3, 1), HeadTest::NotHead,
         HeadTest::Head},
        {"read-only", head_of("C:\\DANE\\A.DAT", 0x21), HeadTest::Head, HeadTest::Head},
        {"a directory", head_of("C:\\DANE\\A.DAT", 0x10), HeadTest::NotHead, HeadTest::NotHead},
        {"hidden", head_of("C:\\DANE\\A.DAT", 0x22), HeadTest::NotHead, HeadTest::NotHead},
        {"30 February", head_of("C:\\DANE\\A.DAT", 0x20, 0x53C0, date_word(1996, 2, 30)),
         HeadTest::NotHead, HeadTest::NotHead},
        {"25 o'clock", head_of("C:\\DANE\\A.DAT", 0x20, uint16_t(25 << 11)), HeadTest::NotHead,
         HeadTest::NotHead},
        {"lower case", head_of("C:\\DANE\\a.dat"), HeadTest::NotHead, HeadTest::NotHead},
        {"a 4 GiB-1 size", head_of("A.DAT", 0x20, 0x53C0, 0x206F, 0xFFFFFFFFu), HeadTest::Head,
         HeadTest::Head},
    };
    for (const Case& c : cases) {
        RecordHead h{};
        // The buffer ends right after the head, so the size field is not compared with the bytes
        // that follow; even 0xFFFFFFFF is accepted.
        EXPECT_EQ(test_record_head(u(c.head), c.head.size(), 0, false, &h), c.without_any_method)
            << c.what;
        EXPECT_EQ(test_record_head(u(c.head), c.head.size(), 0, true, &h), c.with_any_method)
            << c.what;
    }
}

TEST(RecordScan, AHeadCutShortCannotBeToldYet) {
    // Lengths 0 to 24 of the 25-byte head. An empty buffer also counts as incomplete, because more
    // bytes could still complete a head.
    for (size_t n = 0; n < EXAMPLE_HEAD.size(); ++n) {
        RecordHead h{};
        EXPECT_EQ(test_record_head(u(EXAMPLE_HEAD), n, 0, false, &h), HeadTest::Incomplete) << n;
    }
    // But bytes that no head can hold are refused at once.
    const std::string bad = "C:\\DA NE";
    RecordHead h{};
    EXPECT_EQ(test_record_head(u(bad), bad.size(), 0, false, &h), HeadTest::NotHead);
    // 128 letters without a closing zero: no path the writer makes is that long, so waiting for
    // more bytes could not help.
    const std::string too_long(RECORD_PATH_WRITTEN_MAX + 1, 'A');
    EXPECT_EQ(test_record_head(u(too_long), too_long.size(), 0, false, &h), HeadTest::NotHead);
}

TEST(RecordScan, FindsAHeadAtItsOwnStartWhateverPrecedesIt) {
    // A single byte before a head can never join its path (it would have to
    // leave the check unchanged, and no path byte is zero); nor can a
    // drive letter's path take more in front of it.
    for (int before = 0; before < 256; ++before) {
        // Forty random bytes and the one under test put the head at offset 41.
        const std::string buf =
            testing_support::random_bytes(40, 7) + char(before) + EXAMPLE_HEAD + EXAMPLE_REST;
        RecordHead h{};
        size_t resume = 0;
        ASSERT_TRUE(find_record_head(u(buf), buf.size(), 0, &h, &resume)) << before;
        EXPECT_EQ(h.start, 41u) << before;
    }
    // Two equal bytes cancel in the XOR, so the check would also hold for a head starting at the
    // first Q. The path rule has to refuse that one, since the colon would no longer be the second
    // character.
    const std::string two_same =
        testing_support::random_bytes(40, 8) + "QQ" + EXAMPLE_HEAD + EXAMPLE_REST;
    RecordHead h{};
    size_t resume = 0;
    ASSERT_TRUE(find_record_head(u(two_same), two_same.size(), 0, &h, &resume));
    EXPECT_EQ(h.start, 42u);
}

TEST(RecordScan, FindsEveryHeadInTurnAndNoneBeforeFrom) {
    const std::string a =
        head_of("C:\\FK\\DANE\\KONTA.DBF", 0x20, time_word(8, 0, 0), date_word(1998, 3, 15), 30000);
    const std::string b =
        head_of("RAPORT.TXT", 0x21, time_word(23, 59, 58), date_word(2024, 2, 29));
    const std::string c = head_of("..\\INNE\\X");
    std::string buf = testing_support::random_bytes(300, 1);
    const size_t at_a = buf.size();
    // The record claims 30000 bytes but only 1512 follow. The scanner must not skip ahead by the
    // size, or it would miss the next head.
    buf += a + testing_support::random_bytes(1000, 2) + std::string(512, '\0');
    const size_t at_b = buf.size();
    buf += b + std::string(3, '\0');
    const size_t at_c = buf.size();
    buf += c + testing_support::random_bytes(20, 3);

    std::vector<size_t> found;
    size_t from = 0, resume = 0;
    RecordHead h{};
    while (find_record_head(u(buf), buf.size(), from, &h, &resume)) {
        found.push_back(h.start);
        // Searching goes on right behind the head, so the loop moves forward each time and the
        // same head is not reported twice.
        from = h.data_start();
    }
    EXPECT_EQ(found, (std::vector<size_t>{at_a, at_b, at_c}));
    // After a failed search, resume may not point before the place where that search began.
    EXPECT_GE(resume, from);

    // A head that begins before `from` is not taken, not even in part.
    ASSERT_TRUE(find_record_head(u(buf), buf.size(), at_a + 1, &h, &resume));
    // Starting one byte into the first head leaves a tail that still resembles a path, but its
    // check no longer matches, so the second head is the next one found.
    EXPECT_EQ(h.start, at_b);
}

TEST(RecordScan, AHeadCutBetweenTwoBuffersIsFoundInTheSecond) {
    // The caller keeps the bytes from *resume on and appends the next ones:
    // wherever the cut falls, the head is found exactly once.
    const std::string buf = testing_support::random_bytes(200, 4) + EXAMPLE_HEAD + EXAMPLE_REST +
                            testing_support::random_bytes(100, 5);
    const size_t at = 200;
    // The cuts include 0 and the full length, so the first buffer may be empty or hold everything.
    // The head occupies offsets 200 to 224, so a cut of 225 or more lets the first search find it.
    for (size_t cut = 0; cut <= buf.size(); ++cut) {
        RecordHead h{};
        size_t resume = 0;
        int seen = 0;
        size_t start = 0;
        if (find_record_head(u(buf), cut, 0, &h, &resume)) {
            ++seen;
            start = h.start;
        } else {
            // A resume beyond the cut would skip bytes that the scanner has not seen.
            ASSERT_LE(resume, cut);
            const std::string rest = buf.substr(resume);
            if (find_record_head(u(rest), rest.size(), 0, &h, &resume)) {
                ++seen;
                // Turns the offset within the rest back into one in the whole buffer. The starting
                // point is worked out from the two sizes because the second search has already
                // been given resume to overwrite.
                start = h.start + (buf.size() - rest.size());
            }
        }
        EXPECT_EQ(seen, 1) << "cut at " << cut;
        EXPECT_EQ(start, at) << "cut at " << cut;
    }
}

TEST(RecordScan, RandomBytesAndZeroRunsHoldNoHead) {
    // What a bad sector or a wrong disk gives: the filter lets next to
    // nothing through.
    std::string buf = testing_support::random_bytes(16 << 20, 11);
    std::mt19937 rng(12);
    // Overwrites 512-byte stretches with zeros in place. The modulus keeps each run inside the
    // buffer, so its length stays the same; runs may overlap.
    for (int i = 0; i < 2000; ++i)
        buf.replace(rng() % (buf.size() - 512), 512, 512, '\0');
    int heads = 0;
    size_t from = 0, resume = 0;
    RecordHead h{};
    while (find_record_head(u(buf), buf.size(), from, &h, &resume)) {
        ++heads;
        // Steps one byte past the start and not past the head, so that a second match overlapping
        // the first would be counted too.
        from = h.start + 1;
    }
    // One match is tolerated because the check is a single byte and random data can satisfy it by
    // chance.
    EXPECT_LE(heads, 1);
    const std::string zeros(100000, '\0');
    // In a run of zeros the path would be empty, which is not plausible, although the XOR of zeros
    // does match a zero check.
    EXPECT_FALSE(find_record_head(u(zeros), zeros.size(), 0, &h, &resume));
}
