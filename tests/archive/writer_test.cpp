// The volume writer: volume files cut by the free space of each disk, their
// headers and flags, the prompts, the deletion pass and its recognition of
// earlier volumes, the free-space test, and disks that take fewer bytes
// than they reported free.
#include <sys/mount.h>
#include <sys/time.h>

#include "archive_fixture.h"

namespace archive_test {
namespace {

// A sample record: C:\DANE\A.DAT holding "ABC" (attribute 0x20, 10:30:00 on
// 15 March 1996), without its volume header (offsets 6 to 37 of its single
// volume).
const std::string EXAMPLE_RECORD =
    bytes({0x43, 0x3A, 0x5C, 0x44, 0x41, 0x4E, 0x45, 0x5C, 0x41, 0x2E, 0x44,
           0x41, 0x54, 0x00, 0x20, 0xC0, 0x53, 0x6F, 0x20, 0x03, 0x00, 0x00,
           0x00, 0x00, 0xB6, 0x41, 0x84, 0x0C, 0x01, 0x08, 0x00, 0xC0});
// Flag 1 marks the final volume, then come the total size 3 in four little-endian bytes and the
// XOR of those four. Volumes after the first carry the flag byte alone.
const std::string EXAMPLE_HEADER = bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x03});

using WriterTest = ArchiveTest;

// The 6 header bytes and the 32 bytes of the record make the 38. The record goes through
// write_archive_byte one byte at a time, and close_final_volume then writes out what is still
// buffered.
TEST_F(WriterTest, TheSampleRecordIsOneVolumeOf38Bytes) {
    g_state.total_size = 3;
    const auto* p = reinterpret_cast<const uint8_t*>(EXAMPLE_RECORD.data());
    // Stops one byte short: the last byte of the record is its check, which must come out of the
    // writer's own state and not out of the sample.
    for (size_t i = 0; i + 1 < EXAMPLE_RECORD.size(); ++i)
        write_archive_byte(p[i]);
    // The running check of the record is its trailing check byte, which
    // then brings it back to zero.
    EXPECT_EQ(g_state.running_check, 0xC0);
    // The check is an XOR over the bytes written, so writing the check itself cancels it: 0xC0 ^
    // 0xC0 = 0.
    write_archive_byte(g_state.running_check);
    EXPECT_EQ(g_state.running_check, 0);
    close_final_volume();

    EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
    EXPECT_EQ(files_in(a_drive.path()), (std::vector<std::string>{"ARCHIWUM.A01"}));
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.A01"), EXAMPLE_HEADER + EXAMPLE_RECORD);
    // Closing must leave no open stream behind, while the volume number stays at the volume just
    // closed.
    EXPECT_EQ(g_state.output_stream, nullptr);
    EXPECT_EQ(g_state.volume_number, 1);

    // The number field and the path line.
    EXPECT_EQ(testing_support::screen_text(63, 8, 2), "01");
    // The number field is two columns wide, 63 and 64, and both cells must carry the text colour.
    EXPECT_EQ(testing_support::screen_attr(63, 8), DISTINCT.text);
    EXPECT_EQ(testing_support::screen_attr(64, 8), DISTINCT.text);
    const std::string path = "A:\\ARCHIWUM.A01";
    // The path is right-aligned to column 79: its 15 characters start at column 65, and the 52
    // columns from 13 to 64 are blanked, so no remains of a longer path can show.
    EXPECT_EQ(testing_support::screen_text(80 - int(path.size()), 24, int(path.size())), path);
    EXPECT_EQ(testing_support::screen_text(13, 24, 67 - int(path.size())),
              std::string(67 - path.size(), ' '));
    for (int column = 13; column < 80; ++column)
        EXPECT_EQ(testing_support::screen_attr(column, 24), DISTINCT.title) << column;
    // The bar starts at column 13, so the cell to its left must keep another colour.
    EXPECT_NE(testing_support::screen_attr(12, 24), DISTINCT.title);
}

// The header's 6 bytes and 10206 filler bytes put the record at offset 10212. 28 of its 32 bytes
// fit below 10240, and the last 4 go to volume 2 behind a one-byte flag, which makes 5 bytes
// there.
TEST_F(WriterTest, AnAllowanceEndingInsideARecordCutsItOverTwoVolumes) {
    // The sample record with an allowance ending after its offset 33:
    // 10206 bytes in front of the record make a 10240-byte disk end there.
    start(10240);
    swap_disks_while_writing();
    g_state.total_size = 3;
    write_stream(std::string(10206, '\0') + EXAMPLE_RECORD, 0);

    std::vector<std::string> volumes = written_volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].size(), 10240u);
    // The flag is 0 because another volume follows. The size field still says 3 although far more
    // bytes went through: it is copied from total_size and not counted from the stream.
    EXPECT_EQ(volumes[0].substr(0, 6), bytes({0x00, 0x03, 0x00, 0x00, 0x00, 0x03}));
    EXPECT_EQ(volumes[0].substr(10212), EXAMPLE_RECORD.substr(0, 28));
    EXPECT_EQ(volumes[1], bytes({0x01, 0x01, 0x08, 0x00, 0xC0}));
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:"}));

    // The table entry must agree with the file as it lies on the disk, since the deletion pass
    // later compares size, time and date to recognise a volume of this archive.
    const VolumeTableEntry& entry = closed_volume_entry(1);
    struct stat st;
    ASSERT_EQ(::stat((shelf / "1/ARCHIWUM.A01").c_str(), &st), 0);
    uint16_t time_word = 0, date_word = 0;
    // The table holds DOS stamps, so the host time is converted to the same two words before the
    // comparison.
    dos::unix_to_dos_time(st.st_mtime, &time_word, &date_word);
    EXPECT_EQ(entry.size, 10240u);
    EXPECT_EQ(entry.time, time_word);
    EXPECT_EQ(entry.date, date_word);
    EXPECT_EQ(closed_volume_entry(2).size, 0u); // the final volume gets no entry
}

// One stream and the disks it is cut over. Volume 1 holds capacity - 6 bytes of the stream, each
// later one capacity - 1: with 10240 that is 10234 and then 10239.
struct SplitCase {
    const char* name;
    uint64_t capacity;
    size_t length;
    size_t chunk; // 0: byte by byte
};

TEST_F(WriterTest, AStreamIsCutByTheFreeSpaceOfEachDiskAndReadBackWhole) {
    // The first four cases sit on the two sides of a volume boundary: 10234 bytes fill volume 1
    // and 10235 need a second, 20473 fill two and 20474 need a third. The others vary the block
    // size against the volume and the 16384-byte buffer.
    const SplitCase cases[] = {
        {"ends exactly where volume 1 is full", 10240, 10234, 0},
        {"one byte more starts volume 2", 10240, 10235, 0},
        {"ends exactly where volume 2 is full", 10240, 10234 + 10239, 1},
        {"one byte more starts volume 3", 10240, 10234 + 10239 + 1, 5},
        {"blocks smaller than a volume", 20480, 100000, 1000},
        {"blocks larger than a volume", 10752, 60000, 30000},
        {"blocks larger than the stream buffer", 102400, 300000, 40000},
        {"a 1.44 MB floppy", 1474560, 3000000, 4096},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on empty disks.
        for (const std::string& name : files_in(a_drive.path()))
            std::filesystem::remove(a_drive / name);
        // Volumes left on the shelf by a longer case would otherwise be counted with those of the
        // next one.
        std::filesystem::remove_all(shelf.path());
        testing_support::make_dirs(shelf.path());

        start(c.capacity);
        swap_disks_while_writing();
        const std::string stream = pattern_bytes(c.length, uint32_t(c.length));
        // Three times the real length, so that a header filled from the number of bytes written
        // would not match.
        g_state.total_size = uint32_t(c.length * 3);
        write_stream(stream, c.chunk);

        std::vector<std::string> volumes = written_volumes();
        // The single allowance serves for each of the disks, as they are all alike here.
        std::vector<std::string> expected =
            volumes_by_rule(stream, uint32_t(c.length * 3), {uint32_t(c.capacity)});
        // The counts must agree before the loop below may index both lists.
        ASSERT_EQ(volumes.size(), expected.size());
        for (size_t k = 0; k < volumes.size(); ++k)
            EXPECT_TRUE(volumes[k] == expected[k]) << k;
        // One prompt for each volume and no more: a stream that ends exactly at the end of a disk
        // must not ask for a further one.
        Labels asked;
        for (size_t k = 1; k <= expected.size(); ++k)
            asked.push_back("disk " + std::to_string(k) + " A:");
        EXPECT_EQ(prompts, asked);

        // The volumes go back through the reader, which must ask for the same disks in the same
        // order and return the stream unchanged.
        start_reading();
        serve_volumes(volumes);
        EXPECT_TRUE(read_stream() == stream);
        EXPECT_EQ(prompts, asked);
    }
}

// The limit is tested from both sides. 10240 is exactly 20 clusters of 512 bytes and is accepted;
// 10239 is rounded down to 19 clusters, 9728, and is refused.
TEST_F(WriterTest, TenThousandTwoHundredFortyBytesFreeIsEnoughAndLessIsNot) {
    // The free-space override reports whole 512-byte clusters, so the
    // nearest value below 10240 that a drive can report is 9728.
    dos::set_free_space_override('A', 10240);
    write_stream("abc", 0);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
    // 6 header bytes and the 3 bytes of the stream.
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.A01").size(), 9u);

    start(0);
    dos::set_free_space_override('A', 10239);
    // The room appears while the message is shown, so the repeated prompt for the same disk finds
    // enough. Without this the writer would go on refusing the disk.
    on_prompt = [](const std::string& label) {
        if (label == "no space A: !") dos::set_free_space_override('A', 10240);
    };
    write_stream("abc", 0);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "no space A: !", "disk 1 A:"}));
    // The refused attempt must leave no trace: the volume has a complete header, with a total size
    // of 0, and the stream from its first byte.
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.A01"), bytes({1, 0, 0, 0, 0, 0}) + "abc");
}

// The deletion pass goes by the name ARCHIWUM with any extension or none, not by volume numbers.
// Read-only files resist it, hidden ones are passed over, and other names are not touched.
TEST_F(WriterTest, VolumeOneClearsEveryArchiveFileThatItCanDelete) {
    write_file(a_drive / "ARCHIWUM.A00", "locked");
    write_file(a_drive / "ARCHIWUM.A01", "old volume");
    write_file(a_drive / "ARCHIWUM.A07", "old volume 7");
    write_file(a_drive / "ARCHIWUM.TXT", "notes");
    write_file(a_drive / "ARCHIWUM", "no extension");
    write_file(a_drive / "ARCHIWUM.RO", "locked too");
    write_file(a_drive / "ARCHIWUM.HID", "hidden");
    write_file(a_drive / "INNY.DAT", "other");
    ASSERT_TRUE(dos::set_attributes("A:\\ARCHIWUM.A00", dos::ATTR_READ_ONLY));
    ASSERT_TRUE(dos::set_attributes("A:\\ARCHIWUM.RO", dos::ATTR_READ_ONLY));
    uint8_t attribute = 0;
    // The attribute is read back because the host may not be able to keep it. Where it is lost the
    // file would be an ordinary one and be deleted, so it is taken out of the test.
    bool hidden = dos::set_attributes("A:\\ARCHIWUM.HID", dos::ATTR_HIDDEN) &&
                  dos::get_attributes("A:\\ARCHIWUM.HID", &attribute) &&
                  (attribute & dos::ATTR_HIDDEN) != 0;
    if (!hidden) std::filesystem::remove(a_drive / "ARCHIWUM.HID");

    g_state.total_size = 5;
    write_stream("hello", 0);

    // ARCHIWUM.A01 in this list is the new volume, which has taken the name of the old one. The
    // .A07, .TXT and extensionless files are gone.
    std::vector<std::string> left = {"ARCHIWUM.A00", "ARCHIWUM.A01", "ARCHIWUM.RO", "INNY.DAT"};
    // files_in is compared in sorted order, and .HID belongs between .A01 and .RO.
    if (hidden) left.insert(left.begin() + 2, "ARCHIWUM.HID");
    EXPECT_EQ(files_in(a_drive.path()), left);
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.A00"), "locked");
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.RO"), "locked too");
    EXPECT_EQ(read_file(a_drive / "ARCHIWUM.A01"), bytes({1, 5, 0, 0, 0, 5}) + "hello");
    EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
}

// Volume 1 fills the disk with 10240 bytes and matches its table entry, so the pass for volume 2
// must spare it. The writer then reports no space and asks for disk 2 again instead of destroying
// its own volume.
TEST_F(WriterTest, AnEarlierVolumeOfThisArchiveStaysAndTheDiskCountsAsFull) {
    start(10240);
    // The first prompt for disk 2 finds disk 1 still in the drive.
    int asked_for_two = 0;
    on_prompt = [&](const std::string& label) {
        // The count goes up at prompts for disk 2 alone. The first one changes nothing; the second
        // moves volume 1 to the shelf and leaves the drive empty.
        if (label == "disk 2 A:" && ++asked_for_two == 2) take_out_disk(1);
    };
    const std::string stream = pattern_bytes(15000);
    write_stream(stream, 0);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:", "no space A: !", "disk 2 A:"}));
    // 15000 bytes make 10234 in volume 1 and 4766 in volume 2.
    std::vector<std::string> expected = volumes_by_rule(stream, 0, {10240});
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_TRUE(read_file(shelf / "1/ARCHIWUM.A01") == expected[0]);
    EXPECT_EQ(files_in(a_drive.path()), (std::vector<std::string>{"ARCHIWUM.A02"}));
    EXPECT_TRUE(read_file(a_drive / "ARCHIWUM.A02") == expected[1]);
}

// A file is spared when its size, time and date all match the table entry. Each change spoils that
// match while disk 1 stays in the drive, so the file must be deleted like any stranger's.
TEST_F(WriterTest, AVolumeOneOfAnotherArchiveIsDeletedWhenVolumeTwoIsWritten) {
    struct Change {
        const char* name;
        // Returns void because the ASSERT macros leave a function by a plain return. A failure
        // inside therefore ends the change but not the test around it.
        std::function<void(const std::string& path)> apply;
    };
    const Change changes[] = {
        {"one byte longer", [](const std::string& p) { write_file(p, read_file(p) + "x"); }},
        {"changed an hour earlier",
         [](const std::string& p) {
             struct stat st;
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             // An hour moves the DOS time word, with the size left as it was; the access time is
             // passed through unchanged.
             struct timeval times[2] = {{st.st_atime, 0}, {st.st_mtime - 3600, 0}};
             ASSERT_EQ(::utimes(p.c_str(), times), 0);
         }},
        {"changed a day earlier",
         [](const std::string& p) {
             struct stat st;
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             // A whole day leaves the time of day as it was, so the date word has to give the
             // difference away.
             struct timeval times[2] = {{st.st_atime, 0}, {st.st_mtime - 86400, 0}};
             ASSERT_EQ(::utimes(p.c_str(), times), 0);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        for (const std::string& name : files_in(a_drive.path()))
            std::filesystem::remove(a_drive / name);
        start(10240);
        on_prompt = [&](const std::string& label) {
            // The change is made at the prompt, after the writer has closed volume 1 and recorded
            // it, but before it looks at the disk again.
            if (label == "disk 2 A:") change.apply(a_drive / "ARCHIWUM.A01");
        };
        const std::string stream = pattern_bytes(12000);
        write_stream(stream, 0);
        // No space message appears: the deletion comes before the free-space test, so the room of
        // the old file already counts for volume 2.
        EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:"}));
        EXPECT_EQ(files_in(a_drive.path()), (std::vector<std::string>{"ARCHIWUM.A02"}));
        EXPECT_TRUE(read_file(a_drive / "ARCHIWUM.A02") == volumes_by_rule(stream, 0, {10240})[1]);
    }
}

// Names and table entries both go by the number modulo 100: volume 100 is .A00 with entry 0, and
// volume 101 is .A01 with entry 1, where volume 1 stood before.
TEST_F(WriterTest, VolumeNamesWrapAfterOneHundredAndTheTableEntryIsReused) {
    // Volume 1 is longer than the others, so that its table entry differs
    // from that of volume 101, which takes its place.
    start(10752);
    int asked_for_102 = 0;
    on_prompt = [&](const std::string& label) {
        int n = 0;
        // Messages that are not disk prompts and the prompt for disk 1 need no swap.
        if (std::sscanf(label.c_str(), "disk %d", &n) != 1 || n < 2) return;
        // Disk 1 alone has 10752 bytes. The smaller floppy is mapped at the first prompt for disk
        // 2, before any disk has been taken out.
        if (n == 2 && disks_taken_out == 0) map_floppy(10240);
        // The first prompt for disk 102 finds disk 101 still in the drive.
        if (n == 102 && ++asked_for_102 == 1) return;
        // The disk in the drive is number n - 1. The comparison keeps a repeated prompt from
        // shelving the same disk twice.
        if (n - 1 > disks_taken_out) {
            take_out_disk(n - 1);
            disks_taken_out = n - 1;
        }
    };
    // Volume 1 takes 10746 bytes, the next hundred take 10239 each, and 100 bytes remain for
    // volume 102.
    const size_t length = (10752 - 6) + 100 * 10239 + 100;
    const std::string stream = pattern_bytes(length, 7);
    write_stream(stream, 4096);

    Labels expected_prompts;
    for (int n = 1; n <= 101; ++n)
        expected_prompts.push_back("disk " + std::to_string(n) + " A:");
    // Volume 101 is found in the drive and recognised by entry 1. Had that entry still described
    // volume 1, with 10752 bytes, the file would have been deleted as foreign.
    expected_prompts.insert(expected_prompts.end(),
                            {"disk 102 A:", "no space A: !", "disk 102 A:"});
    EXPECT_EQ(prompts, expected_prompts);

    std::vector<std::string> volumes = written_volumes();
    ASSERT_EQ(volumes.size(), 102u);
    EXPECT_EQ(files_in(shelf / "100"), (std::vector<std::string>{"ARCHIWUM.A00"}));
    EXPECT_EQ(files_in(shelf / "101"), (std::vector<std::string>{"ARCHIWUM.A01"}));
    std::vector<uint32_t> allowance(102, 10240);
    allowance[0] = 10752;
    std::vector<std::string> expected = volumes_by_rule(stream, 0, allowance);
    ASSERT_EQ(expected.size(), 102u);
    for (size_t k = 0; k < 102; ++k)
        EXPECT_TRUE(volumes[k] == expected[k]) << k;
    // Entry 1 now holds the 10240 bytes of volume 101 and no longer the 10752 of volume 1; entry 0
    // belongs to volume 100.
    EXPECT_EQ(closed_volume_entry(1).size, 10240u);
    EXPECT_EQ(closed_volume_entry(0).size, 10240u);

    start_reading();
    serve_volumes(volumes);
    EXPECT_TRUE(read_stream() == stream);
    // Writing took 104 prompts because of the refused disk, reading takes one for each volume.
    EXPECT_EQ(prompts.size(), 102u);
    EXPECT_EQ(prompts.back(), "disk 102 A:");
}

TEST_F(WriterTest, VolumeOneHundredAndOneIsNeverWrittenOverVolumeOneOfTheSameDirectory) {
    // Every volume to the directory D:\\KOPIA, which keeps them all; volume
    // 101 would be ARCHIWUM.A01 there. The user is told that the disk is
    // full and asked for the path again, and gives another directory.
    TempDir d_drive;
    ASSERT_TRUE(dos::map_drive('D', d_drive.path().c_str()));
    // The override reports the same free space however much is stored, so a hundred volumes can go
    // to one directory without the drive filling up.
    dos::set_free_space_override('D', 10240);
    testing_support::make_dirs(d_drive / "KOPIA");
    testing_support::make_dirs(d_drive / "KOPIA2");
    // With '-' as the target drive the writer asks for a path before each volume, and the hook
    // below types the answer.
    g_state.target_drive = '-';
    std::strcpy(g_state.archive_dir, "-:\\");
    int asked_for_101 = 0;
    on_prompt = [&](const std::string& label) {
        if (label.rfind("path", 0) != 0) return;
        // The count rises at path prompts for volume 101 only, and the second of them gets the
        // other directory.
        const bool elsewhere = g_state.volume_number == 101 && ++asked_for_101 == 2;
        console->push_text(elsewhere ? "d:\\kopia2" : "d:\\kopia");
        console->push_key(keys::ENTER);
    };
    // A hundred full volumes, 10234 bytes in the first and 10239 in each of the rest, and 100
    // bytes for volume 101.
    const size_t length = (10240 - 6) + 99 * 10239 + 100;
    const std::string stream = pattern_bytes(length, 9);
    write_stream(stream, 4096);

    // One path prompt for each of the 100 full volumes, then path, no space and path again for
    // volume 101.
    ASSERT_EQ(prompts.size(), 103u);
    EXPECT_EQ(prompts[100].substr(0, 4), "path");
    EXPECT_EQ(prompts[101], "no space D: !");
    EXPECT_EQ(prompts[102].substr(0, 4), "path");
    EXPECT_EQ(asked_for_101, 2);

    std::vector<uint32_t> allowance(101, 10240);
    std::vector<std::string> expected = volumes_by_rule(stream, 0, allowance);
    ASSERT_EQ(expected.size(), 101u);
    std::vector<std::string> in_kopia = files_in(d_drive / "KOPIA");
    ASSERT_EQ(in_kopia.size(), 100u);
    // Volume 1 must still be what was first written, although volume 101 has the same file name.
    for (int k = 1; k <= 100; ++k)
        EXPECT_TRUE(read_file(d_drive / ("KOPIA/" + volume_file_name(k))) ==
                    expected[size_t(k - 1)])
            << k;
    EXPECT_EQ(files_in(d_drive / "KOPIA2"), std::vector<std::string>{"ARCHIWUM.A01"});
    EXPECT_TRUE(read_file(d_drive / "KOPIA2/ARCHIWUM.A01") == expected[100]);
}

// The way the stream is handed over must not show in the volumes. Chunk 0 sends single bytes,
// while 1, 3, 16384 and 50000 send blocks, from the smallest to the whole stream at once.
TEST_F(WriterTest, ByteByByteAndBlockWritesMakeTheSameVolumes) {
    const std::string stream = pattern_bytes(50000, 3);
    std::vector<std::vector<std::string>> results;
    for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(16384), size_t(50000)}) {
        SCOPED_TRACE(chunk);
        for (const std::string& name : files_in(a_drive.path()))
            std::filesystem::remove(a_drive / name);
        std::filesystem::remove_all(shelf.path());
        testing_support::make_dirs(shelf.path());
        start(12288);
        swap_disks_while_writing();
        g_state.total_size = 77;
        write_stream(stream, chunk);
        results.push_back(written_volumes());
        // The running check covers the stream alone; the header and flag bytes that the writer
        // adds must not enter it.
        uint8_t check = 0;
        for (char c : stream)
            check ^= uint8_t(c);
        EXPECT_EQ(g_state.running_check, check);
    }
    for (size_t i = 1; i < results.size(); ++i)
        EXPECT_TRUE(results[i] == results[0]) << i;
    EXPECT_TRUE(results[0] == volumes_by_rule(stream, 77, {12288}));
}

// ---------------------------------------------------------------- disks that refuse bytes

TEST_F(WriterTest, AFailedWriteClosesTheVolumeEarlyAndNoByteIsLost) {
    // Without a critical-error handler a failing write simply fails: the
    // writer must treat the disk as full at that point. Volume 1 reaches
    // its disk with one buffer of 16384 bytes; the next buffer is refused.
    dos::set_free_space_override('A', 102400);
    swap_disks_while_writing();
    // Write number 1 stores the first buffer, and number 2 fails.
    dos::inject_fault(dos::Service::Write, 2, dos::ERR_WRITE_FAULT);
    const std::string stream = pattern_bytes(60000, 5);
    g_state.total_size = 60000;
    write_stream(stream, 1000);

    std::vector<std::string> volumes = written_volumes();
    ASSERT_EQ(volumes.size(), 2u);
    // 60000 is 0xEA60, so the size bytes are 60 EA 00 00. The flag is 0, as the refused write
    // turned this into a volume with a successor.
    std::string header = bytes({0, 0x60, 0xEA, 0, 0, 0x60 ^ 0xEA});
    // The first buffer holds the 6 header bytes and 16378 bytes of the stream. The refused buffer
    // must open volume 2, directly behind its flag.
    EXPECT_TRUE(volumes[0] == header + stream.substr(0, 16384 - 6));
    EXPECT_TRUE(volumes[1] == "\x01" + stream.substr(16384 - 6));
    // The entry holds what really reached the disk, 16384 bytes, and not the 102400 that the drive
    // reported.
    EXPECT_EQ(closed_volume_entry(1).size, 16384u);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:"}));

    start_reading();
    serve_volumes(volumes);
    EXPECT_TRUE(read_stream() == stream);
}

TEST_F(WriterTest, ADiskThatTakesNoByteOfTheStreamIsAskedForAgain) {
    // The disk takes three header bytes of volume 1 and then is full: the
    // volume holds nothing of the stream and is no volume at all.
    dos::set_free_space_override('A', 102400);
    // A limit of 3 cuts even the header short; -1 at the message lifts the limit again.
    dos::inject_disk_full('A', 3);
    on_prompt = [](const std::string& label) {
        if (label == "no space A: !") dos::inject_disk_full('A', -1);
    };
    const std::string stream = pattern_bytes(40000, 9);
    // Four different bytes, so that a wrong byte order in the header would show.
    g_state.total_size = 0x01020304;
    write_stream(stream, 0);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "no space A: !", "disk 1 A:"}));
    EXPECT_EQ(files_in(a_drive.path()), (std::vector<std::string>{"ARCHIWUM.A01"}));
    // Bytes accepted into the buffer before the refusal must come out again in order, from the
    // first byte of the stream.
    EXPECT_TRUE(read_file(a_drive / "ARCHIWUM.A01") ==
                bytes({1, 4, 3, 2, 1, 4 ^ 3 ^ 2 ^ 1}) + stream);
}

TEST_F(WriterTest, CarriedBytesThatTheNextDiskRefusesAtOnceAreCarriedAgain) {
    dos::set_free_space_override('A', 102400);
    swap_disks_while_writing();
    // A copy of the swapping hook, because the next assignment replaces on_prompt and the new hook
    // still has to call the old one.
    auto swap = on_prompt;
    int asked_for_two = 0;
    on_prompt = [&](const std::string& label) {
        // On its first try disk 2 refuses the first buffer of carried bytes.
        if (label == "disk 2 A:" && ++asked_for_two == 1)
            dos::inject_fault(dos::Service::Write, 1, dos::ERR_WRITE_FAULT);
        swap(label);
    };
    // This fault ends volume 1 after one buffer. The hook above arms the next one when disk 2 is
    // first asked for.
    dos::inject_fault(dos::Service::Write, 2, dos::ERR_WRITE_FAULT);
    const std::string stream = pattern_bytes(40000, 10);
    write_stream(stream, 0);

    // Disk 2 took nothing of the stream, so the number does not advance and the same disk is asked
    // for again.
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:", "no space A: !", "disk 2 A:"}));
    std::vector<std::string> volumes = written_volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_TRUE(volumes[0] == bytes({0, 0, 0, 0, 0, 0}) + stream.substr(0, 16384 - 6));
    EXPECT_TRUE(volumes[1] == "\x01" + stream.substr(16384 - 6));

    start_reading();
    serve_volumes(volumes);
    EXPECT_TRUE(read_stream() == stream);
}

// A small tmpfs as the floppy: a medium that really fills before the
// free space the writer measured is used up, with partial writes.
class SmallDiskTest : public ArchiveTest {
  protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        disk = std::make_unique<TempDir>();
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the mount is gone when TempDir removes its
        // directory. MNT_DETACH works even while a file there is still open.
        if (mounted) ::umount2(disk->path().c_str(), MNT_DETACH);
    }
    // Mounts a tmpfs of `kib` KiB as A:; false (the test is skipped) where
    // that is not allowed.
    bool mount_disk(int kib) {
        std::string options = "size=" + std::to_string(kib) + "k";
        if (::mount("tmpfs", disk->path().c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        // Set before the drive is mapped, so that TearDown unmounts even when the mapping fails.
        mounted = true;
        dos::unmap_drive('A');
        return dos::map_drive('A', disk->path().c_str());
    }
    // Copies and deletes instead of renaming, since a rename cannot cross from the tmpfs to the
    // shelf's file system. The deletion gives the next volume its room.
    void take_out(int number) {
        std::string dir = shelf / std::to_string(number);
        testing_support::make_dirs(dir);
        for (const std::string& name : files_in(disk->path())) {
            write_file(dir + "/" + name, read_file(disk->path() + "/" + name));
            std::filesystem::remove(disk->path() + "/" + name);
        }
    }
    std::vector<std::string> volumes(int count) {
        std::vector<std::string> out;
        for (int d = 1; d <= count; ++d) {
            // The last volume is still in the drive and the earlier ones are on the shelf. Each
            // directory must hold exactly the one file of its number.
            std::string dir = d < count ? shelf / std::to_string(d) : disk->path();
            EXPECT_EQ(files_in(dir), std::vector<std::string>{volume_file_name(d)}) << d;
            out.push_back(read_file(dir + "/" + volume_file_name(d)));
        }
        return out;
    }
    std::unique_ptr<TempDir> disk;
    bool mounted = false;
};

TEST_F(SmallDiskTest, BytesThatTheDiskRefusesGoOnToTheNextVolumes) {
    if (!mount_disk(36)) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The writer is told of far more room than the 36 KiB disk has; the
    // third buffer reaches it only in part.
    dos::set_free_space_override('A', 1000000);
    int taken = 0;
    on_prompt = [&](const std::string& label) {
        int n = 0;
        if (std::sscanf(label.c_str(), "disk %d", &n) != 1 || n - 1 <= taken) return;
        take_out(n - 1);
        taken = n - 1;
        // Disk 2 has less room than the bytes carried over to it.
        dos::set_free_space_override('A', n == 2 ? 10240 : 1000000);
    };
    const std::string stream = pattern_bytes(70000, 11);
    g_state.total_size = 70000;
    write_stream(stream, 0);

    std::vector<std::string> v = volumes(taken + 1);
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v[0][0], 0);
    // At most the 36 KiB of the disk and more than two buffers, with a size that is no multiple of
    // 16384: the cut lies inside the third buffer.
    EXPECT_LT(v[0].size(), 36u * 1024 + 1);
    EXPECT_GT(v[0].size(), 2u * 16384); // the partial write reached the disk
    EXPECT_NE(v[0].size() % 16384, 0u);
    EXPECT_EQ(closed_volume_entry(1).size, v[0].size());
    EXPECT_EQ(v[1].size(), 10240u);
    EXPECT_EQ(v[1][0], 0);
    EXPECT_EQ(v.back()[0], 1);
    EXPECT_TRUE(stream_of(v) == stream);

    start_reading();
    serve_volumes(v);
    EXPECT_TRUE(read_stream() == stream);
}

TEST_F(SmallDiskTest, AFullDiskThatTakesNoByteOfTheStreamIsAskedForAgain) {
    if (!mount_disk(32)) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A disk already full to its last page.
    {
        std::string junk = disk->path() + "/JUNK.DAT";
        FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string block(4096, 'j');
        // Flushing after each block brings the full disk to light at once; otherwise stdio could
        // hold the data back and report success.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    // The writer is told of ample room, so the refusal comes from the write itself and not from
    // the free-space test.
    dos::set_free_space_override('A', 100000);
    on_prompt = [&](const std::string& label) {
        if (label == "no space A: !") std::filesystem::remove(disk->path() + "/JUNK.DAT");
    };
    const std::string stream = pattern_bytes(20000, 13);
    write_stream(stream, 0);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "no space A: !", "disk 1 A:"}));
    EXPECT_TRUE(read_file(disk->path() + "/ARCHIWUM.A01") == bytes({1, 0, 0, 0, 0, 0}) + stream);
}

// ---------------------------------------------------------------- volumes that cannot be closed

TEST_F(WriterTest, AVolumeThatCannotBeClosedIsRemovedAndTheArchiveReportedDamaged) {
    struct Case {
        const char* name;
        dos::Service service;
        size_t length; // 12000: volume 1 closed as full; 100: the final volume
    };
    const Case cases[] = {
        {"the flag rewrite of a full volume", dos::Service::Seek, 12000},
        {"the close of a full volume", dos::Service::Close, 12000},
        {"the close of the final volume", dos::Service::Close, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : files_in(a_drive.path()))
            std::filesystem::remove(a_drive / name);
        start(10240);
        // Armed after start, so that the first such call made by the writer is the one that fails.
        // A full volume needs a seek because its flag is rewritten at the beginning of the file.
        dos::inject_fault(c.service, 1, dos::ERR_WRITE_FAULT);
        const std::string stream = pattern_bytes(c.length);
        // The writer does not return here: run_to_end catches the end of the program and gives its
        // exit code.
        int code = run_to_end([&] { write_stream(stream, 0); });
        EXPECT_EQ(code, platform::EXIT_ORDERLY);
        EXPECT_EQ(prompts, (Labels{"disk 1 A:", "damaged"}));
        EXPECT_EQ(files_in(a_drive.path()), std::vector<std::string>{});
        // Told apart from damage found in an archive being read.
        int host_error = -1;
        EXPECT_TRUE(volume_close_failed(&host_error));
    }
}

// ---------------------------------------------------------------- the other-disk target

TEST_F(WriterTest, APathThatLeadsNowhereIsAskedForAgain) {
    TempDir d_drive;
    ASSERT_TRUE(dos::map_drive('D', d_drive.path().c_str()));
    testing_support::make_dirs(d_drive / "KOPIA");
    g_state.target_drive = '-';
    std::strcpy(g_state.archive_dir, "-:\\");
    // A drive that is not mapped, a directory that does not exist, and at last a good path.
    const char* typed[] = {"q:\\", "d:\\nic", "d:\\kopia"};
    int attempt = 0;
    on_prompt = [&](const std::string& label) {
        if (label != "path  1") return;
        // A fourth prompt would get the good path again instead of reading past the array; the
        // comparison of the prompts would then fail.
        console->push_text(typed[attempt < 3 ? attempt : 2]);
        console->push_key(keys::ENTER);
        ++attempt;
    };
    write_stream("data", 0);
    EXPECT_EQ(prompts,
              (Labels{"path  1", "path not found", "path  1", "path not found", "path  1"}));
    // The typed path is stored in capitals and with a closing backslash, ready for the file name
    // to be added.
    EXPECT_STREQ(g_state.archive_dir, "D:\\KOPIA\\");
    EXPECT_EQ(read_file(d_drive / "KOPIA/ARCHIWUM.A01"), bytes({1, 0, 0, 0, 0, 0}) + "data");
    const std::string path = "D:\\KOPIA\\ARCHIWUM.A01";
    EXPECT_EQ(testing_support::screen_text(80 - int(path.size()), 24, int(path.size())), path);
}

TEST(FreeBytesOnDrive, TakesTheLetterInEitherCaseAndMarksAnInvalidDrive) {
    testing_support::fresh_program();
    TempDir dir;
    ASSERT_TRUE(dos::map_drive('B', dir.path().c_str()));
    dos::set_free_space_override('B', 1474560);
    g_state.error_drive = 0;
    EXPECT_EQ(free_bytes_on_drive('B'), 1474560);
    EXPECT_EQ(free_bytes_on_drive('b'), 1474560);
    EXPECT_EQ(g_state.error_drive, 0);
    // A drive with more room than DOS can report is cut down to the maximum, which keeps the
    // result within 32 bits.
    dos::set_free_space_override('B', int64_t(dos::MAX_REPORTED_FREE) + 100000);
    EXPECT_EQ(free_bytes_on_drive('B'), int32_t(dos::MAX_REPORTED_FREE));
    // The result 0 alone could also mean a full drive; error_drive tells the two apart.
    EXPECT_EQ(free_bytes_on_drive('Q'), 0);
    EXPECT_EQ(g_state.error_drive, 'Q');
}

} // namespace
} // namespace archive_test
