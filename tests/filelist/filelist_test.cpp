// The file list and the enumeration of the files it names: line cutting,
// comments, the end of the list, upper-casing, masks, the order in which
// files are handed out, and files that cannot be handed out.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "filelist/filelist.h"
#include "platform/dos.h"
#include "screen/screen.h"
#include "support/test_frontend.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// One call of the message hook. The path is copied at that moment, so that a later message cannot
// change what an earlier one recorded.
struct Message {
    uint16_t code;
    std::string path;
};
// Global because the hook is a plain function that knows no fixture; SetUp empties it for each
// test.
std::vector<Message> g_messages;

uint16_t record_message(uint16_t code) {
    g_messages.push_back({code, g_state.message_path});
    return 1;
}

// What g_state said about a file while it was open, copied so that it outlasts the next file.
// `path` is the list entry's directory part with the file name, `name` the name from the find
// record alone.
struct Handed {
    std::string path;
    std::string name;
    uint32_t size;
    std::string contents;
};

// Maps C: to a temporary directory and makes it the current drive, so that dorpak.ini and entries
// without a drive, such as A.DAT, are looked up there.
class FileListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The program state is renewed first; the drive mapping and the message hook are then set
        // up on it. Drives are numbered from 0 here, so 2 is C:.
        testing_support::fresh_program();
        ASSERT_TRUE(dos::map_drive('C', c_drive.path().c_str()));
        dos::select_drive(2);
        g_messages.clear();
        testing_support::test_frontend().on_message = record_message;
    }

    void list(const std::string& text) { write_file(c_drive / "dorpak.ini", text); }

    // Every entry of the list, asked for as the enumeration asks.
    static std::vector<std::string> entries() {
        std::vector<std::string> out;
        // Number 0 starts the list again and an empty string marks its end. The bound keeps a list
        // that never ends from hanging the test.
        for (int16_t n = 0; n < 1000; ++n) {
            const char* e = file_list_entry(n);
            if (e[0] == 0) break;
            out.push_back(e);
        }
        return out;
    }

    // Every file handed out, each read to its end and closed as the
    // archive operation does.
    static std::vector<Handed> enumerate() {
        std::vector<Handed> out;
        // A non-zero answer means that a file is open in g_state.input_stream. The caller has to
        // close it and clear the pointer before asking for the next one, since every stream is
        // expected to use the same g_state.file_buffer.
        for (uint16_t more = first_source_file(); more; more = next_source_file()) {
            dos::Stream* s = g_state.input_stream;
            EXPECT_NE(s, nullptr);
            if (s == nullptr) break;
            EXPECT_EQ(s->buffer, g_state.file_buffer);
            EXPECT_EQ(s->capacity, STREAM_BUFFER_SIZE);
            Handed h{g_state.source_path,
                     g_state.source_find_record.name(),
                     g_state.source_find_record.size(),
                     {}};
            // The end shows as a negative value, so b must stay an int: in a signed char the byte
            // 0xFF would look like the end.
            for (int b = dos::get_byte(s); b >= 0; b = dos::get_byte(s))
                h.contents.push_back(char(b));
            dos::close(s);
            g_state.input_stream = nullptr;
            out.push_back(h);
            // Ends the loop if the enumeration starts over instead of finishing.
            if (out.size() > 1000) break;
        }
        return out;
    }

    static std::vector<std::string> paths(const std::vector<Handed>& handed) {
        std::vector<std::string> out;
        for (const Handed& h : handed)
            out.push_back(h.path);
        return out;
    }

    TempDir c_drive;
};

// ---------------------------------------------------------------- reading the list

struct ListCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// A line of `n` characters made of the digits 0-9 over and over, so that a
// cut at the wrong place shows.
std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(char('0' + i % 10));
    return s;
}

// The expected cuts follow from reading at most 79 characters at a time, the line end included. A
// line of 100 gives 79 and 21, and a line of 78 fits with its line end. After exactly 79 or 158
// characters only the line end is left, which reads as an empty line and ends the list, so NEXT
// never appears.
TEST_F(FileListTest, ListLinesAreCutCommentedUpperCasedAndEndAtTheFirstEmptyLine) {
    const std::string d100 = digits(100);
    const std::string d79 = digits(79);
    const std::string d78 = digits(78);
    const std::string d158 = digits(158);
    const ListCase cases[] = {
        {"a comment, two entries, an empty line and a line after it",
         ";kopia\r\nC:\\FK\\DANE\\*.DAT\r\nc:\\fk\\konfig.cfg\r\n\r\nC:\\FK\\X.DAT\r\n",
         {"C:\\FK\\DANE\\*.DAT", "C:\\FK\\KONFIG.CFG"}},
        {"a 100-character line gives two entries",
         d100 + "\r\nNEXT\r\n",
         {d100.substr(0, 79), d100.substr(79), "NEXT"}},
        {"a 79-character line ends the list", d79 + "\r\nNEXT\r\n", {d79}},
        {"a 78-character line fits whole", d78 + "\r\nNEXT\r\n", {d78, "NEXT"}},
        {"a 158-character line is two entries and the end",
         d158 + "\r\nNEXT\r\n",
         {d158.substr(0, 79), d158.substr(79)}},
        {"a 79-character comment ends the list too", ";" + repeat('X', 78) + "\r\nA.DAT\r\n", {}},
        {"a comment only in the first column",
         "; komentarz\r\n ;X.DAT\r\nB.DAT\r\n",
         {" ;X.DAT", "B.DAT"}},
        {"comments do not end the list", ";a\r\n;b\r\nA.DAT\r\n;c\r\nB.DAT", {"A.DAT", "B.DAT"}},
        {"only a-z are upper-cased", "c:\\dane\\\xa5z\xe4.txt\r\n", {"C:\\DANE\\\xa5Z\xe4.TXT"}},
        {"bare LF line ends", "a.dat\nb.dat\n", {"A.DAT", "B.DAT"}},
        {"a last line without a line end", "A.DAT\r\nB.DAT", {"A.DAT", "B.DAT"}},
        {"an empty first line", "\r\nA.DAT\r\n", {}},
        {"an empty file", "", {}},
        {"only comments", ";a\r\n;b\r\n", {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again for each case, so that a list left half read by the case before is not
        // continued in this one.
        SetUp();
        list(c.text);
        EXPECT_EQ(entries(), c.expected);
    }
}

TEST_F(FileListTest, EntryZeroStartsAgainAndAnyLaterNumberMeansTheNextEntry) {
    list("A.DAT\r\nB.DAT\r\nC.DAT\r\n");
    EXPECT_STREQ(file_list_entry(0), "A.DAT");
    // The number is no index: 7 straight after 0 gives the second entry, not an eighth.
    EXPECT_STREQ(file_list_entry(7), "B.DAT");
    EXPECT_STREQ(file_list_entry(0), "A.DAT");
    // A negative number starts again just as 0 does, so a caller whose signed counter wraps round
    // would begin the list anew.
    EXPECT_STREQ(file_list_entry(-3), "A.DAT");
    EXPECT_STREQ(file_list_entry(1), "B.DAT");
    EXPECT_STREQ(file_list_entry(2), "C.DAT");
    EXPECT_STREQ(file_list_entry(3), "");
    EXPECT_STREQ(file_list_entry(4), "");
}

TEST_F(FileListTest, WithoutTheListFileEveryEntryIsEmptyAndItIsTriedAgainLater) {
    EXPECT_STREQ(file_list_entry(0), "");
    // The failed open leaves no stream behind, which lets the call after list() below open the new
    // file.
    EXPECT_EQ(g_state.list_stream, nullptr);
    EXPECT_EQ(total_source_size(), 0u);
    EXPECT_EQ(first_source_file(), 0);
    EXPECT_EQ(g_state.input_stream, nullptr);
    list("A.DAT\r\n");
    EXPECT_STREQ(file_list_entry(0), "A.DAT");
}

TEST(StripToDirectory, CutsAfterTheLastBackslashOrElseTheLastColon) {
    // The backslash wins where both occur: "C:DIR\X" keeps "C:DIR\" and not "C:". With neither,
    // nothing is left, which means the current directory.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\FK\\DANE\\*.DAT", "C:\\FK\\DANE\\"},
        {"D:*.*", "D:"},
        {"KONFIG.CFG", ""},
        {"\\ROOT.DAT", "\\"},
        {"C:\\", "C:\\"},
        {"C:DIR\\X", "C:DIR\\"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        char buffer[80];
        std::strcpy(buffer, in);
        strip_to_directory(buffer);
        EXPECT_STREQ(buffer, out) << in;
    }
}

// ---------------------------------------------------------------- sizes and enumeration

TEST_F(FileListTest, SizesOfEveryListedFileAreSummedHiddenAndSystemFilesLeftOut) {
    // The sizes all differ, so a wrong total points to the file behind it: 7 too many would be
    // H.DAT, 11 too many S.DAT. The read-only R.DAT counts like a normal file.
    write_file(c_drive / "DANE/A.DAT", std::string(100, 'a'));
    write_file(c_drive / "DANE/B.DAT", "");
    write_file(c_drive / "DANE/C.DAT", std::string(4000, 'c'));
    write_file(c_drive / "DANE/H.DAT", std::string(7, 'h'));
    write_file(c_drive / "DANE/S.DAT", std::string(11, 's'));
    write_file(c_drive / "DANE/R.DAT", std::string(13, 'r'));
    ASSERT_TRUE(dos::set_attributes("C:\\DANE\\H.DAT", dos::ATTR_HIDDEN | dos::ATTR_ARCHIVE));
    ASSERT_TRUE(dos::set_attributes("C:\\DANE\\S.DAT", dos::ATTR_SYSTEM));
    ASSERT_TRUE(dos::set_attributes("C:\\DANE\\R.DAT", dos::ATTR_READ_ONLY));
    // The attributes are read back because the host's file system may not hold them. H.DAT would
    // then look like a normal file and the expected total could not come out.
    uint8_t attribute = 0;
    ASSERT_TRUE(dos::get_attributes("C:\\DANE\\H.DAT", &attribute));
    if ((attribute & dos::ATTR_HIDDEN) == 0)
        GTEST_SKIP() << "the file system keeps no DOS attributes";

    list("C:\\DANE\\*.DAT\r\n");
    EXPECT_EQ(total_source_size(), 100u + 0u + 4000u + 13u);
    std::vector<Handed> handed = enumerate();
    EXPECT_EQ(paths(handed), (std::vector<std::string>{"C:\\DANE\\A.DAT", "C:\\DANE\\B.DAT",
                                                       "C:\\DANE\\C.DAT", "C:\\DANE\\R.DAT"}));
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[0].contents, std::string(100, 'a'));
    EXPECT_EQ(handed[1].contents, ""); // an empty file is handed out like the others
    EXPECT_EQ(handed[3].size, 13u);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FileListTest, FilesAreHandedOutEntryByEntryWithTheDirectoryPartOfTheirEntry) {
    TempDir d_drive;
    ASSERT_TRUE(dos::map_drive('D', d_drive.path().c_str()));
    write_file(c_drive / "Z.DAT", "z");
    write_file(c_drive / "Y.DAT", "yy");
    write_file(c_drive / "X.TXT", "x");
    write_file(c_drive / "FK/KONFIG.CFG", "cfg");
    write_file(d_drive / "NAME.DAT", "dd");
    // The first mask finds Y.DAT before Z.DAT although Z.DAT was written first. The entries for
    // NIC, for the unmapped Q: and for " ;X.DAT", which is no comment because of its leading
    // space, find nothing and are passed over without a message. X.TXT stands after the empty line
    // and is not reached.
    list(";kopia\r\n"
         "*.DAT\r\n"
         "NIC\\*.*\r\n"
         "C:\\FK\\KONFIG.CFG\r\n"
         "Q:*.*\r\n"
         " ;X.DAT\r\n"
         "D:*.DAT\r\n"
         "c:\\fk\\konfig.cfg\r\n"
         "\r\n"
         "X.TXT\r\n");
    // Counting first leaves the list at its end; the enumeration still
    // begins with entry 0.
    EXPECT_EQ(total_source_size(), 1u + 2u + 3u + 2u + 3u);
    std::vector<Handed> handed = enumerate();
    // The directory part comes from the entry, upper-cased, and is put before the name found:
    // "D:*.DAT" gives "D:NAME.DAT" with no backslash, and "*.DAT" gives the bare name.
    EXPECT_EQ(paths(handed), (std::vector<std::string>{"Y.DAT", "Z.DAT", "C:\\FK\\KONFIG.CFG",
                                                       "D:NAME.DAT", "C:\\FK\\KONFIG.CFG"}));
    ASSERT_EQ(handed.size(), 5u);
    EXPECT_EQ(handed[0].contents, "yy");
    EXPECT_EQ(handed[3].contents, "dd");
    EXPECT_EQ(handed[4].contents, "cfg");
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FileListTest, AFileThatCannotBeOpenedIsNamedAndPassedOver) {
    write_file(c_drive / "DANE/A.DAT", "a");
    write_file(c_drive / "DANE/B.DAT", "b");
    write_file(c_drive / "DANE/C.DAT", "c");
    write_file(c_drive / "E.DAT", "e");
    list("C:\\DANE\\*.DAT\r\nE.DAT\r\n");
    ASSERT_EQ(total_source_size(), 4u);

    // A.DAT is handed out; the opens of B.DAT and C.DAT fail at the device
    // (without a critical-error handler the open simply fails), the second
    // being the last file of its entry.
    ASSERT_EQ(first_source_file(), 1);
    EXPECT_EQ(std::string(g_state.source_path), "C:\\DANE\\A.DAT");
    dos::close(g_state.input_stream);
    g_state.input_stream = nullptr;
    // Set only after the list and A.DAT have been opened, so that the next two opens, the ones
    // that fail, are those of B.DAT and C.DAT.
    dos::inject_fault(dos::Service::Open, 1, dos::ERR_READ_FAULT, 2);

    // One call passes over both failures and moves on to the next entry, so the caller sees just
    // E.DAT. The files left out show only in the messages.
    ASSERT_EQ(next_source_file(), 1);
    EXPECT_EQ(std::string(g_state.source_path), "E.DAT");
    EXPECT_EQ(dos::get_byte(g_state.input_stream), 'e');
    dos::close(g_state.input_stream);
    g_state.input_stream = nullptr;
    EXPECT_EQ(next_source_file(), 0);

    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0].code, MSG_SOURCE_SKIPPED);
    EXPECT_EQ(g_messages[0].path, "C:\\DANE\\B.DAT");
    EXPECT_EQ(g_messages[1].code, MSG_SOURCE_SKIPPED);
    EXPECT_EQ(g_messages[1].path, "C:\\DANE\\C.DAT");
}

TEST_F(FileListTest, AFileTooLargeForARecordIsNeitherCountedNorHandedOut) {
    write_file(c_drive / "A.DAT", "aaaa");
    write_file(c_drive / "C.DAT", "cc");
    // A sparse file of 4 GiB + 1 byte takes no real space.
    int fd = ::open((c_drive / "B.DAT").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size is 2^32 + 1, which cut to 32 bits would be 1. A size that wrapped would therefore
    // make the total 7 instead of 6.
    bool sized = ::ftruncate(fd, off_t(4294967297LL)) == 0;
    ::close(fd);
    if (!sized) GTEST_SKIP() << "the file system refuses a 4 GiB sparse file";

    list("*.DAT\r\n");
    EXPECT_EQ(total_source_size(), 6u);
    EXPECT_EQ(paths(enumerate()), (std::vector<std::string>{"A.DAT", "C.DAT"}));
    // The file is met twice, in counting and in handing out, but is reported once.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].code, MSG_FILE_TOO_LARGE);
    EXPECT_EQ(g_messages[0].path, "B.DAT");
}

TEST_F(FileListTest, TheSameFileNamedTwiceIsCountedAndHandedOutTwice) {
    write_file(c_drive / "A.DAT", std::string(10, 'a'));
    // Both entries match the one file and nothing removes the repeat, so the total is 2 x 10.
    list("A.DAT\r\n*.DAT\r\n");
    EXPECT_EQ(total_source_size(), 20u);
    EXPECT_EQ(total_source_size(), 20u); // every call counts the list afresh
    EXPECT_EQ(paths(enumerate()), (std::vector<std::string>{"A.DAT", "A.DAT"}));
}

TEST_F(FileListTest, AListLongerThanTheEntryCounterStillEnds) {
    // More entries than a signed 16-bit count holds: counting and handing
    // out must go on to the end instead of wrapping back to the top.
    std::string text;
    text.reserve(33000 * 6);
    // 33000 is above 32767, the largest signed 16-bit number. X.X does not exist, so these entries
    // yield nothing and only A.DAT, behind them all, can be found. A counter that wrapped to a
    // negative number would start the list again and never get there.
    for (int i = 0; i < 33000; ++i)
        text += "X.X\r\n";
    text += "A.DAT\r\n";
    write_file(c_drive / "A.DAT", "abc");
    list(text);
    EXPECT_EQ(total_source_size(), 3u);
    EXPECT_EQ(paths(enumerate()), (std::vector<std::string>{"A.DAT"}));
}

} // namespace
