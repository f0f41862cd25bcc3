// Buffered streams: text and byte mode, lines, the null device, a full
// medium, time stamps, exact lengths and the stream pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Lets a test prove that the handler was not called; SetUp sets it back to 0 for each test.
int g_handler_calls = 0;
uint16_t count_and_fail(uint16_t, uint16_t) {
    ++g_handler_calls;
    return 3;
}

// Collects bytes until get_byte gives a negative value. The int matters: in a char, byte 0xFF
// could not be told from the end.
std::string read_all(dos::Stream* s) {
    std::string out;
    for (int c = dos::get_byte(s); c >= 0; c = dos::get_byte(s))
        out.push_back(char(c));
    return out;
}

// Each test starts with a fresh program and its own empty directory as C:, so files made by one
// test are not seen by the next.
class DosStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        g_handler_calls = 0;
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
    }
    TempDir c;
    // The memory lent to streams by set_buffer, whole or only its first bytes. A test gives it to
    // one open stream at a time, since two would overwrite each other's held bytes.
    uint8_t buffer[16384];
};

TEST_F(DosStreams, TextModeDropsTheCrOfEveryCrLfAtAnyBufferBoundary) {
    // The "\r\r\n" after d loses only the CR that stands right before the LF, so "\r\n" is left of
    // it.
    const std::string raw = "a\r\nb\rc\r\n\r\nd\r\r\ne\r";
    const std::string text = "a\nb\rc\n\nd\r\ne\r"; // a lone CR stays, also at the end
    write_file(c / "t.txt", raw);
    // Each size puts the refills at other places in the text. With 2 bytes a buffer filled from
    // the start ends in "a\r", and whether that CR goes is known only from the next fill.
    for (uint32_t size = 2; size <= 9; ++size) {
        dos::Stream* s = dos::open_read("C:\\T.TXT", true);
        ASSERT_NE(s, nullptr);
        dos::set_buffer(s, buffer, size);
        EXPECT_EQ(read_all(s), text) << "buffer of " << size;
        EXPECT_EQ(dos::get_byte(s), -1);
        EXPECT_TRUE(dos::close(s));
    }
    dos::Stream* s = dos::open_read("C:\\T.TXT", false); // byte mode keeps everything
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), raw);
    dos::close(s);
}

TEST_F(DosStreams, ReadLineCutsLikeFgets) {
    std::string hundred(100, 'x');
    std::string seventy_nine(79, 'y');
    write_file(c / "list.ini", ";kopia\r\n" + hundred + "\r\n" + seventy_nine + "\r\nlast");
    dos::Stream* s = dos::open_read("C:\\LIST.INI", true);
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    std::vector<std::string> lines;
    char line[80];
    while (dos::read_line(s, line, sizeof line))
        lines.push_back(line);
    // A line buffer of 80 takes 79 characters and the closing zero. The 100 x therefore come as 79
    // and then 21 with the newline; the 79 y fill the buffer exactly, so their newline comes alone
    // as the next line. The last line has no newline and is returned without one.
    std::vector<std::string> expected = {
        ";kopia\n", std::string(79, 'x'), std::string(21, 'x') + "\n", seventy_nine, "\n", "last",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(dos::read_line(s, line, sizeof line));
    // At the end the line is emptied, where fgets would leave the old contents in place.
    EXPECT_STREQ(line, "");

    // After a rewind the file reads from its start again.
    ASSERT_TRUE(dos::seek_start(s));
    ASSERT_TRUE(dos::read_line(s, line, sizeof line));
    EXPECT_STREQ(line, ";kopia\n");
    dos::close(s);
}

TEST_F(DosStreams, BlocksAndBytesWithAndWithoutAGivenBuffer) {
    std::string data;
    // i * 7 alone would repeat every 256 bytes; the i / 256 term adds one per round, so a block
    // that landed 256 bytes off would show.
    for (int i = 0; i < 50000; ++i)
        data.push_back(char(i * 7 + i / 256));
    dos::Stream* w = dos::create_write("C:\\Data.bin");
    ASSERT_NE(w, nullptr); // no buffer given: its own small one
    EXPECT_EQ(dos::write_block(w, data.data(), 20000), 20000u);
    for (size_t i = 20000; i < 30000; ++i)
        ASSERT_TRUE(dos::put_byte(w, uint8_t(data[i])));
    dos::set_buffer(w, buffer, sizeof buffer); // held bytes move along
    EXPECT_EQ(dos::write_block(w, data.data() + 30000, 20000), 20000u);
    EXPECT_TRUE(dos::close(w));
    EXPECT_EQ(read_file(c / "Data.bin"), data); // created as DOS spelled it

    // The file on the host is called Data.bin; it is found whatever the case of the name asked
    // for.
    dos::Stream* r = dos::open_read("c:\\data.bin", false);
    ASSERT_NE(r, nullptr);
    std::string back(50000, '\0');
    EXPECT_EQ(dos::read_block(r, back.data(), 12345), 12345u);
    // The change comes in the middle of reading, so bytes read ahead into the old buffer must be
    // neither lost nor given twice.
    dos::set_buffer(r, buffer, sizeof buffer);
    for (size_t i = 12345; i < 20000; ++i)
        back[i] = char(dos::get_byte(r));
    // Asks for more than is left: 50000 - 20000 = 30000 bytes remain, both in the file and in
    // `back`, so a short count marks the end.
    EXPECT_EQ(dos::read_block(r, back.data() + 20000, 40000), 30000u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dos::get_byte(r), -1);
    EXPECT_TRUE(dos::close(r));
    EXPECT_FALSE(dos::close(r)); // already released
}

TEST_F(DosStreams, OpeningFollowsDosRules) {
    write_file(c / "ro.dat", "keep");
    ASSERT_EQ(chmod((c / "ro.dat").c_str(), 0444), 0);
    make_dirs(c / "DIR");
    EXPECT_EQ(dos::open_read("C:\\MISSING.DAT", false), nullptr);
    EXPECT_EQ(dos::open_read("C:\\DIR", false), nullptr);
    EXPECT_EQ(dos::create_write("C:\\DIR"), nullptr);
    EXPECT_EQ(dos::create_write("C:\\RO.DAT"), nullptr); // read-only, even for root
    // The refusal has to come before the file is truncated, or its contents would be gone although
    // create_write failed.
    EXPECT_EQ(read_file(c / "ro.dat"), "keep");
    EXPECT_EQ(dos::create_write("C:\\NODIR\\X.DAT"), nullptr);
    EXPECT_EQ(dos::create_write("Q:\\X.DAT"), nullptr);

    // Creating over a file truncates it and gives it the archive attribute.
    write_file(c / "old.dat", "old contents");
    // Not every file system takes user attributes, so the result is kept and the check at the end
    // is made only where the old value could be set. 0x22 is hidden and archive; creating anew
    // must leave archive alone, 0x20.
    bool xattrs = setxattr((c / "old.dat").c_str(), "user.DOSATTRIB", "0x22", 4, 0) == 0;
    dos::Stream* s = dos::create_write("C:\\OLD.DAT");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(dos::put_byte(s, 'n'));
    EXPECT_TRUE(dos::close(s));
    EXPECT_EQ(read_file(c / "old.dat"), "n");
    uint8_t attribute = 0;
    ASSERT_TRUE(dos::get_attributes("C:\\OLD.DAT", &attribute));
    if (xattrs) {
        EXPECT_EQ(attribute, 0x20);
    }
}

TEST_F(DosStreams, DeviceNamesAreFilesAndOnlyTheProgramsNullDeviceKeepsNothing) {
    // A DOS device name, in any case, with any extension, is a file of
    // this host: written with its data and read back with it.
    const char* names[] = {"NUL",  "nul.txt",  "C:\\NUL.DAT", "CON",  "con.txt", "AUX.DBF", "PRN",
                           "COM1", "com4.dat", "LPT1.DBF",    "Lpt3", "CLOCK$",  "clock$.x"};
    for (const char* name : names) {
        dos::Stream* w = dos::create_write(name);
        ASSERT_NE(w, nullptr) << name;
        // A mode of Null here would mean that the name had been taken for the device and the data
        // dropped.
        EXPECT_EQ(w->mode, dos::StreamMode::Write) << name;
        EXPECT_EQ(dos::write_block(w, "12345678", 8), 8u);
        EXPECT_TRUE(dos::close(w)) << name;
        dos::Stream* r = dos::open_read(name, false);
        ASSERT_NE(r, nullptr) << name;
        std::string back;
        for (int b; (b = dos::get_byte(r)) >= 0;)
            back.push_back(char(b));
        dos::close(r);
        EXPECT_EQ(back, "12345678") << name;
    }
    // The name was given without a drive, and the file is found in the directory of C:.
    EXPECT_EQ(read_file(c / "NUL"), "12345678");
    EXPECT_EQ(read_file(c / "CLOCK$"), "12345678");
    // An output file of such a name as well.
    dos::Stream* o = dos::create_output("C:\\LPT2.TXT", dos::OUTPUT_REPLACE, nullptr);
    ASSERT_NE(o, nullptr);
    dos::write_block(o, "abc", 3);
    ASSERT_TRUE(dos::commit_output(o, dos::ATTR_ARCHIVE));
    EXPECT_EQ(read_file(c / "LPT2.TXT"), "abc");

    // The program's own null device takes every byte and keeps none.
    dos::Stream* n = dos::open_null();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->mode, dos::StreamMode::Null);
    // With 4 bytes of buffer, 100 single bytes fill it many times over, so the null device has to
    // empty it without ever failing.
    dos::set_buffer(n, buffer, 4);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(dos::put_byte(n, uint8_t(i)));
    EXPECT_EQ(dos::write_block(n, buffer, 3000), 3000u);
    // A packed time and date, 10:30:00 on 15 March 1996; the null device accepts a stamp although
    // it has no file to carry it.
    EXPECT_TRUE(dos::set_time_date(n, 0x53C0, 0x206F));
    EXPECT_TRUE(dos::flush(n));
    EXPECT_TRUE(dos::close(n));
}

TEST_F(DosStreams, AFullMediumKeepsTheUnwrittenBytesAndAsksNoOne) {
    // Installed only to be counted: the test ends by checking that it was never called, as a full
    // medium is told by the result of flush and by disk_full.
    dos::set_critical_handler(count_and_fail);
    std::string data;
    for (int i = 0; i < 300; ++i)
        data.push_back(char('a' + i % 26));
    dos::Stream* s = dos::create_write("C:\\VOL.A01");
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    // The medium takes 100 more bytes and then is full.
    dos::inject_disk_full('C', 100);
    // All 300 bytes fit in the buffer, so they count as written here and the full medium is met
    // only by the flush.
    EXPECT_EQ(dos::write_block(s, data.data(), data.size()), 300u);
    EXPECT_FALSE(dos::flush(s));
    EXPECT_TRUE(s->disk_full);
    // 300 held less 100 written leaves 200, moved to the front of the buffer. The next flush can
    // then go on at byte 100, with no gap and nothing written twice.
    ASSERT_EQ(s->pos, 200u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->buffer), 200), data.substr(100));
    EXPECT_EQ(read_file(c / "VOL.A01"), data.substr(0, 100));
    EXPECT_FALSE(dos::flush(s)); // still full: nothing moves
    EXPECT_EQ(s->pos, 200u);

    dos::inject_disk_full('C', -1); // room again
    EXPECT_TRUE(dos::flush(s));
    EXPECT_FALSE(s->disk_full);
    EXPECT_EQ(s->pos, 0u);
    EXPECT_TRUE(dos::close(s));
    EXPECT_EQ(read_file(c / "VOL.A01"), data);
    EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(DosStreams, PutByteOnAFullBufferReportsTheFullMedium) {
    dos::Stream* s = dos::create_write("C:\\F.DAT");
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, 4);
    dos::inject_disk_full('C', 6);
    int taken = 0;
    while (taken < 100 && dos::put_byte(s, uint8_t('0' + taken % 10)))
        ++taken;
    // Bytes 0 to 3 go out and leave room for 2. Bytes 4 to 7 fill the buffer again; of these only
    // "45" fit on the medium, "67" stay held, and the ninth byte is refused.
    EXPECT_EQ(taken, 8); // 6 reached the medium, the last 2 are held
    EXPECT_TRUE(s->disk_full);
    EXPECT_EQ(s->pos, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->buffer), 2), "67");
    EXPECT_FALSE(dos::close(s)); // the held bytes could not be written
    EXPECT_EQ(read_file(c / "F.DAT"), "012345");

    // A real ENOSPC from the host behaves the same.
    dos::Stream* d = dos::create_write("C:\\G.DAT");
    ASSERT_NE(d, nullptr);
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    // Puts /dev/full behind the stream's own descriptor, so that its next write gets ENOSPC from
    // the host without any injected limit.
    ASSERT_GE(dup2(full, d->fd), 0);
    ::close(full);
    EXPECT_EQ(dos::write_block(d, "abc", 3), 3u);
    EXPECT_FALSE(dos::flush(d));
    EXPECT_TRUE(d->disk_full);
    EXPECT_EQ(d->pos, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->buffer), 3), "abc");
    // Discarded and not closed, since the three held bytes could never be written to this device.
    dos::discard(d);
}

TEST_F(DosStreams, TimeStampIsSetAfterTheHeldBytesAreWritten) {
    dos::set_verify_flag(true);
    dos::Stream* s = dos::create_write("C:\\A.DAT");
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    dos::put_byte(s, 'A');
    dos::put_byte(s, 'B');
    dos::put_byte(s, 'C');
    // The time holds the hour from bit 11 and the minute from bit 5, the date the years since 1980
    // from bit 9 and the month from bit 5: 10:30:00 on 15 March 1996.
    ASSERT_TRUE(dos::set_time_date(s, 10 << 11 | 30 << 5, 16 << 9 | 3 << 5 | 15));
    // The held bytes had to go out before the stamp was set, as a later write would make the host
    // replace it with the current time.
    EXPECT_EQ(s->pos, 0u);
    ASSERT_TRUE(dos::close(s)); // closing (and syncing) writes nothing more
    EXPECT_EQ(read_file(c / "A.DAT"), "ABC");
    struct stat st;
    ASSERT_EQ(stat((c / "A.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, dos::dos_to_unix_time(10 << 11 | 30 << 5, 16 << 9 | 3 << 5 | 15));
    dos::FindRecord record;
    ASSERT_TRUE(dos::find_first("C:\\A.DAT", 0x01, &record));
    EXPECT_EQ(record.time(), 10 << 11 | 30 << 5);
    EXPECT_EQ(record.date(), 16 << 9 | 3 << 5 | 15);
}

TEST_F(DosStreams, SeekToStartOverwritesFromTheFirstByte) {
    dos::Stream* s = dos::create_write("C:\\V.DAT");
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    // Two literals, because a, b and c are hexadecimal digits: in one literal they would be read
    // as part of the \x escape.
    dos::write_block(s,
                     "\x01"
                     "abc",
                     4);
    // The four held bytes must reach the file before the position moves. The file is not cut, so
    // "abc" is still there after its first byte is replaced.
    ASSERT_TRUE(dos::seek_start(s));
    dos::put_byte(s, 0); // the flag byte of a full volume
    ASSERT_TRUE(dos::close(s));
    // The length is given because the string starts with a zero byte and would otherwise be empty.
    EXPECT_EQ(read_file(c / "V.DAT"), std::string("\0abc", 4));
}

TEST_F(DosStreams, ExactLengthCutsOrFillsWithZeros) {
    write_file(c / "ten.dat", "0123456789");
    // Length 13 gives the ten bytes of the file and three zeros and sets short_filled; length 10
    // is met exactly and leaves it false.
    struct Case {
        uint32_t length;
        std::string bytes;
        bool short_filled;
    } cases[] = {
        {0, "", false},
        {4, "0123", false},
        {10, "0123456789", false},
        {13, std::string("0123456789\0\0\0", 13), true},
    };
    for (const Case& k : cases) {
        // With 3 bytes the length is reached after several refills or in the middle of one, with
        // 16384 the whole file fits in one.
        for (uint32_t size : {3u, 16384u}) {
            dos::Stream* s = dos::open_read("C:\\TEN.DAT", false);
            ASSERT_NE(s, nullptr);
            dos::set_buffer(s, buffer, size);
            uint16_t t, d;
            uint32_t file_size = 0;
            ASSERT_TRUE(dos::stream_info(s, &t, &d, &file_size));
            EXPECT_EQ(file_size, 10u);
            dos::set_exact_length(s, k.length);
            EXPECT_EQ(read_all(s), k.bytes) << k.length << " " << size;
            EXPECT_EQ(s->short_filled, k.short_filled) << k.length << " " << size;
            dos::close(s);
        }
    }
    // Bytes already read count towards the length.
    dos::Stream* s = dos::open_read("C:\\TEN.DAT", false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::get_byte(s), '0');
    dos::set_exact_length(s, 3);
    // The '0' is already taken and three more bytes follow: the length counts from the next byte
    // to be handed out.
    EXPECT_EQ(read_all(s), "123");
    dos::close(s);
}

TEST_F(DosStreams, ThePoolIsFixedAndReleasedStreamsAreReused) {
    std::vector<dos::Stream*> open;
    for (;;) {
        dos::Stream* s = dos::open_null();
        if (!s) break;
        open.push_back(s);
        // Ends the loop if open_null never runs out of streams.
        ASSERT_LT(open.size(), 1000u);
    }
    EXPECT_GE(open.size(), 8u);
    EXPECT_EQ(dos::create_write("C:\\X.DAT"), nullptr); // no stream left
    // One release is enough for the next create_write to succeed. The other streams still open are
    // null devices.
    dos::close(open.back());
    open.pop_back();
    dos::Stream* s = dos::create_write("C:\\X.DAT");
    ASSERT_NE(s, nullptr);
    dos::put_byte(s, 'x');
    // flush_all writes every open writing stream out.
    dos::flush_all();
    EXPECT_EQ(read_file(c / "X.DAT"), "x");
    dos::reset_platform(); // closes without writing
    EXPECT_EQ(read_file(c / "X.DAT"), "x");
}

TEST_F(DosStreams, DiscardDropsHeldBytes) {
    dos::Stream* s = dos::create_write("C:\\D.DAT");
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    dos::write_block(s, "lost", 4);
    dos::discard(s);
    // The pointer can still be looked at after the release, and shows the stream as closed.
    EXPECT_EQ(s->mode, dos::StreamMode::Closed);
    // The file made by create_write stays, empty: only the four bytes still in the buffer are
    // dropped.
    EXPECT_EQ(read_file(c / "D.DAT"), "");
}

} // namespace
