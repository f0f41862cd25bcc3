// The volume reader: the prompts until a volume opens, volume 1's header
// and its size check, the free-space test before a restore, the end of the
// archive, and an answer that ends the program.
#include "archive_fixture.h"

namespace archive_test {
namespace {

// One complete final volume: the flag 0x01, the total size 3 as four bytes with the low one first,
// and their XOR 0x03. After those 6 bytes come 32 stream bytes: a 25-byte record head, six data
// bytes and the trailing check 0xC0.
const std::string EXAMPLE_VOLUME =
    bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0x43, 0x3A, 0x5C, 0x44, 0x41, 0x4E, 0x45,
           0x5C, 0x41, 0x2E, 0x44, 0x41, 0x54, 0x00, 0x20, 0xC0, 0x53, 0x6F, 0x20, 0x03,
           0x00, 0x00, 0x00, 0x00, 0xB6, 0x41, 0x84, 0x0C, 0x01, 0x08, 0x00, 0xC0});

class ReaderTest : public ArchiveTest {
  protected:
    // The base SetUp leaves the operation code at 'A', so 'W' has to be set after it.
    void SetUp() override {
        ArchiveTest::SetUp();
        g_state.operation_code = 'W';
    }
};

TEST_F(ReaderTest, AOneVolumeArchiveEndsAfterItsBytesAndStaysEnded) {
    serve_volumes({EXAMPLE_VOLUME});
    std::string got;
    for (int i = 0; i < 31; ++i)
        got.push_back(char(read_archive_byte()));
    // The 25 head bytes XOR to zero, so what remains is the XOR of the six data bytes:
    // 41^84^0C^01^08^00 = C0. Reading the stored check 0xC0 then brings it to 0.
    EXPECT_EQ(g_state.running_check, 0xC0);
    EXPECT_EQ(read_archive_byte(), 0xC0);
    EXPECT_EQ(g_state.running_check, 0);
    EXPECT_TRUE(got == EXAMPLE_VOLUME.substr(6, 31));
    EXPECT_EQ(g_state.total_size, 3u);
    EXPECT_EQ(g_state.progress_meter.total, 3u);

    // Reads past the end must return -1 without asking for another disk, so the count of key waits
    // may not grow.
    const int waits = console->waits;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_archive_byte(), -1);
    EXPECT_EQ(console->waits, waits);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
    EXPECT_EQ(g_state.input_stream, nullptr);

    EXPECT_EQ(testing_support::screen_text(63, 8, 2), "01");
    EXPECT_EQ(testing_support::screen_attr(63, 8), DISTINCT.text);
    const std::string path = "A:\\ARCHIWUM.A01";
    // The path is right-aligned on the bottom row: its 15 characters start at column 65.
    EXPECT_EQ(testing_support::screen_text(80 - int(path.size()), 24, int(path.size())), path);
    // Starts well left of the path, so the blank part of the field is checked for the title colour
    // too.
    for (int column = 13; column < 80; ++column)
        EXPECT_EQ(testing_support::screen_attr(column, 24), DISTINCT.title) << column;
}

TEST_F(ReaderTest, TheNextVolumeIsAskedForUntilItsFileOpens) {
    const std::string first = bytes({0, 2, 0, 0, 0, 2}) + "abc";
    const std::string second = bytes({1}) + "de";
    int asked_for_two = 0;
    on_prompt = [&](const std::string& label) {
        if (label == "disk 1 A:") write_file(a_drive / "ARCHIWUM.A01", first);
        // The count rises only at prompts for disk 2. Volume 1's file stays in the drive for the
        // first two, which shows that a disk holding only the wrong volume is not accepted.
        if (label == "disk 2 A:" && ++asked_for_two == 3) {
            std::filesystem::remove(a_drive / "ARCHIWUM.A01");
            write_file(a_drive / "ARCHIWUM.A02", second);
        }
    };
    EXPECT_EQ(read_stream(), "abcde");
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:", "disk 2 A:", "disk 2 A:"}));
    EXPECT_EQ(testing_support::screen_text(63, 8, 2), "02");
}

// The reader finds no flag byte in the empty file and keeps -1 as the flag. That is non-zero, so
// it ends the archive and the third volume is not requested.
TEST_F(ReaderTest, AnEmptyLaterVolumeIsTheFinalOne) {
    serve_volumes({bytes({0, 0, 0, 0, 0, 0}) + "xy", "", "never read"});
    EXPECT_EQ(read_stream(), "xy");
    EXPECT_EQ(g_state.last_volume_flag, -1);
    EXPECT_EQ(read_archive_byte(), -1);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:"}));
}

// Volumes after the first carry just the flag byte before their data. 0x80 must be kept as 128,
// not as a negative number.
TEST_F(ReaderTest, AnyNonzeroFlagMarksTheFinalVolume) {
    serve_volumes({bytes({0, 0, 0, 0, 0, 0}) + "a", bytes({0}) + "b", bytes({0x80}) + "c",
                   bytes({1}) + "never read"});
    EXPECT_EQ(read_stream(), "abc");
    EXPECT_EQ(g_state.last_volume_flag, 0x80);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:", "disk 2 A:", "disk 3 A:"}));
}

TEST_F(ReaderTest, AVolumeOneHeaderThatDoesNotCheckIsADamagedArchive) {
    struct Case {
        const char* name;
        std::string volume;
        const char* reason; // for reports outside the dialog: a short volume names itself
    };
    const char* const mismatch = "volume 1 size check";
    // The volume that ends after three size bytes has 1^2^3 = 0, so a missing check byte taken as
    // zero would pass. In the last case the size bytes XOR to 4, and only with the flag 0x01
    // included do they give the stored 5.
    const Case cases[] = {
        {"an empty file", "", "ARCHIWUM.A01 is 0 bytes long, too short for its 6-byte header"},
        {"the flag alone", bytes({0x01}),
         "ARCHIWUM.A01 is 1 byte long, too short for its 6-byte header"},
        {"ends after one size byte", bytes({0x01, 0x00}),
         "ARCHIWUM.A01 is 2 bytes long, too short for its 6-byte header"},
        {"ends after three size bytes", bytes({0x01, 0x00, 0x00, 0x00}),
         "ARCHIWUM.A01 is 4 bytes long, too short for its 6-byte header"},
        {"ends before the check byte", bytes({0x01, 0x00, 0x00, 0x00, 0x00}),
         "ARCHIWUM.A01 is 5 bytes long, too short for its 6-byte header"},
        {"ends where the check of three bytes is zero", bytes({0x01, 0x01, 0x02, 0x03}),
         "ARCHIWUM.A01 is 4 bytes long, too short for its 6-byte header"},
        {"a wrong check byte", bytes({0x01, 0x05, 0x00, 0x00, 0x00, 0x04}) + "data", mismatch},
        {"a check that takes in the flag", bytes({0x01, 0x01, 0x02, 0x03, 0x04, 0x05}) + "data",
         mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before serve_volumes, because starting afresh clears the prompt handler and
        // the recorded prompts.
        start_reading('W');
        serve_volumes({c.volume});
        int returned = 0;
        // The first read has to end the program; the other nine only show up in the count if a bad
        // header lets bytes through.
        int code = run_to_end([&] {
            for (int i = 0; i < 10; ++i)
                if (read_archive_byte() >= 0) ++returned;
        });
        EXPECT_EQ(code, platform::EXIT_ORDERLY);
        EXPECT_EQ(returned, 0);
        EXPECT_EQ(prompts, (Labels{"disk 1 A:", "damaged"}));
        ASSERT_NE(g_state.damage_reason, nullptr);
        EXPECT_STREQ(g_state.damage_reason, c.reason);
    }
}

// The check is 1^2^4^8 = 0x0F and the size is stored low byte first, giving 0x08040201. The data
// byte 0xAB must come back as 171, since negative results mean the end.
TEST_F(ReaderTest, AVolumeOneHeaderThatChecksGivesTheTotalSize) {
    serve_volumes({bytes({0x01, 0x01, 0x02, 0x04, 0x08, 0x0F, 0xAB})});
    EXPECT_EQ(read_archive_byte(), 0xAB);
    EXPECT_EQ(g_state.total_size, 0x08040201u);
    EXPECT_EQ(g_state.progress_meter.total, 0x08040201u);
    EXPECT_EQ(read_archive_byte(), -1);

    // A header with no data after it is a valid archive: size 0 has check 0, and the first read
    // reports the end without the damage dialog.
    start_reading('W');
    serve_volumes({bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00})});
    EXPECT_EQ(read_archive_byte(), -1);
    EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
}

TEST_F(ReaderTest, ARestoreNeedsRoomForWhatTheListedFilesDoNotAlreadyTake) {
    // The list names 1024 bytes on C:, which has 20480 bytes free.
    write_file(c_drive / "dorpak.ini", "DANE\\*.DAT\r\n");
    write_file(c_drive / "DANE/A.DAT", std::string(1000, 'a'));
    write_file(c_drive / "DANE/B.DAT", std::string(24, 'b'));
    struct Case {
        const char* name;
        char operation;
        uint32_t total;
        bool refused;
    };
    // The listed 1024 bytes are subtracted from the total and the result is compared with the free
    // space as a signed 32-bit number. So 21504 needs exactly 20480 and passes, 21505 is refused,
    // 100 gives a negative need and passes, and 0x80000400 gives 0x80000000, which also counts as
    // negative.
    const Case cases[] = {
        {"exactly enough", 'D', 20480 + 1024, false},
        {"one byte too little", 'D', 20480 + 1024 + 1, true},
        {"a verify makes no test", 'W', 20480 + 1024 + 1, false},
        {"less than the listed files take", 'D', 100, false},
        {"a total that is negative as a signed number", 'D', 0x80000000u + 1024, false},
        {"a total just below that", 'D', 0x7FFFFFFFu + 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_reading(c.operation);
        // A fixed free space keeps the expected results independent of the host's disk.
        dos::set_free_space_override('C', 20480);
        serve_volumes({testing_support::volume_header(1, true, c.total) + "z"});
        if (c.refused) {
            int code = run_to_end([] { read_archive_byte(); });
            EXPECT_EQ(code, platform::EXIT_ORDERLY);
            EXPECT_EQ(prompts, (Labels{"disk 1 A:", "restore no space"}));
        } else {
            EXPECT_EQ(read_archive_byte(), 'z');
            EXPECT_EQ(prompts, (Labels{"disk 1 A:"}));
        }
    }
}

TEST_F(ReaderTest, TheAnswerTwoAtAVolumePromptEndsTheProgram) {
    // A key with character code 2 (Ctrl+B) at the floppy prompt.
    for (int volume : {1, 2}) {
        SCOPED_TRACE(volume);
        start_reading('D');
        serve_volumes({bytes({0, 0, 0, 0, 0, 0}) + "ab"});
        // The capture copies the handler set by serve_volumes before on_prompt is overwritten, so
        // the new handler calls the old one and not itself.
        on_prompt = [this, volume, serve = on_prompt](const std::string& label) {
            serve(label);
            // With this key queued, the fixture does not add its default 'x'. Other prompts still
            // get the 'x'.
            if (label == "disk " + std::to_string(volume) + " A:") console->push_key(0x3002);
        };
        std::string got;
        int code = run_to_end([&] {
            for (int i = 0; i < 10; ++i)
                got.push_back(char(read_archive_byte()));
        });
        EXPECT_EQ(code, platform::EXIT_ORDERLY);
        // At volume 1 the program ends before a byte is delivered. At volume 2 both bytes of the
        // first volume have been read, and its zero flag leads to the second prompt.
        EXPECT_EQ(got, volume == 1 ? "" : "ab");
        EXPECT_EQ(prompts.size(), size_t(volume));
    }
}

TEST_F(ReaderTest, ADirectoryWithoutTheVolumeIsReportedAndAskedForAgain) {
    TempDir d_drive;
    ASSERT_TRUE(dos::map_drive('D', d_drive.path().c_str()));
    testing_support::make_dirs(d_drive / "KOPIA");
    g_state.target_drive = '-';
    std::strcpy(g_state.archive_dir, "-:\\");
    int asked = 0;
    on_prompt = [&](const std::string& label) {
        // The label has two spaces because the volume number is shown two characters wide. The
        // "archive not found" dialog gets no keys here, so the fixture answers it with 'x'.
        if (label != "path  1") return;
        // The file appears only at the second asking, so the first answer names an existing
        // directory without the volume.
        if (++asked == 2)
            write_file(d_drive / "KOPIA/ARCHIWUM.A01", bytes({1, 0, 0, 0, 0, 0}) + "ok");
        console->push_text("d:\\kopia\\");
        console->push_key(keys::ENTER);
    };
    EXPECT_EQ(read_stream(), "ok");
    EXPECT_EQ(prompts, (Labels{"path  1", "archive not found", "path  1"}));
    // The path was typed in lower case and is shown in capitals.
    const std::string path = "D:\\KOPIA\\ARCHIWUM.A01";
    EXPECT_EQ(testing_support::screen_text(80 - int(path.size()), 24, int(path.size())), path);
}

} // namespace
} // namespace archive_test
