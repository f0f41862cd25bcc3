// Device-level failures: the critical-error handler, retry and abort, the
// fault seam, a drive that is not ready, and the errno table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Each test drives the services on temporary directories mapped as drives and makes them fail,
// through an injected fault or a real condition on the host. The failing service asks the handler
// installed in SetUp, which notes its two words in g_calls, may run g_on_call to change the
// situation, and returns g_answer to steer what follows. The tests then compare the service's
// result, the number of questions and the bytes on the host. These globals outlive a test, so
// SetUp resets them, and g_calls must be cleared before each new count inside a test.
struct Call {
    uint16_t dos_error;
    uint16_t device_word;
};
std::vector<Call> g_calls;
// 1 retries the service, 2 ends the program and 3 fails the call; the sync test also uses 0 to
// fail it.
uint16_t g_answer = 1;
// Empty means no action. It runs while the service is still waiting for its answer, so it can mend
// the cause of the error before a retry.
std::function<void()> g_on_call;

// The device word checked in these tests is the drive counted from zero: A is 0, B is 1, C is 2.
// The answer is read after the hook has run, so a hook may also change it.
uint16_t recording_handler(uint16_t dos_error, uint16_t device_word) {
    g_calls.push_back({dos_error, device_word});
    if (g_on_call) g_on_call();
    return g_answer;
}

class DosErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        g_calls.clear();
        g_answer = 1;
        g_on_call = nullptr;
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
        ASSERT_TRUE(dos::map_drive('B', b.path().c_str()));
        dos::set_critical_handler(recording_handler);
    }
    // A hook may hold references to locals of the test body, which are gone once the body ends, so
    // it is dropped before anything else can call the handler.
    void TearDown() override { g_on_call = nullptr; }
    TempDir c;
    TempDir b;
    // Given to streams by set_buffer, so it has to stay in place as long as they use it.
    uint8_t buffer[16384];
};

// Each row of the table runs twice against the same single fault: first answered with a retry,
// which must succeed, then with a failure, which must reach the caller.
TEST_F(DosErrors, EveryServiceAsksTheHandlerAndARetrySucceeds) {
    write_file(b / "in.dat", "abc");
    write_file(b / "old.dat", "x");
    make_dirs(b / "DIR");
    dos::Stream* reading = nullptr;
    dos::Stream* writing = nullptr;
    dos::FindRecord record;
    struct Case {
        const char* what;
        dos::Service service;
        uint8_t error;
        // Runs before the fault is armed, so that only the call under test can meet it.
        std::function<void()> prepare;
        // Gives true only when the service worked and its effect can be seen, such as the byte in
        // the host file or the name found.
        std::function<bool()> call;
    } cases[] = {
        {"open", dos::Service::Open, dos::ERR_NOT_READY, [] {},
         [&] { return (reading = dos::open_read("B:\\IN.DAT", false)) != nullptr; }},
        {"create", dos::Service::Create, dos::ERR_WRITE_PROTECTED, [] {},
         [&] { return (writing = dos::create_write("B:\\OUT.DAT")) != nullptr; }},
        {"read", dos::Service::Read, dos::ERR_READ_FAULT,
         [&] { reading = dos::open_read("B:\\IN.DAT", false); },
         [&] { return dos::get_byte(reading) == 'a'; }},
        {"write", dos::Service::Write, dos::ERR_WRITE_FAULT,
         [&] {
             // The byte only goes into the stream's buffer here; it reaches the host in the flush
             // of the call, where the fault is waiting.
             writing = dos::create_write("B:\\OUT.DAT");
             dos::put_byte(writing, 'z');
         },
         [&] { return dos::flush(writing) && read_file(b / "OUT.DAT") == "z"; }},
        {"flush", dos::Service::Flush, dos::ERR_SECTOR_NOT_FOUND,
         [&] {
             writing = dos::create_write("B:\\OUT.DAT");
             dos::put_byte(writing, 'y');
         },
         [&] { return dos::flush(writing) && read_file(b / "OUT.DAT") == "y"; }},
        {"close", dos::Service::Close, dos::ERR_WRITE_FAULT,
         [&] {
             writing = dos::create_write("B:\\OUT.DAT");
             dos::put_byte(writing, 'w');
         },
         [&] {
             bool ok = dos::close(writing);
             // Cleared whatever the result was, since the loop below closes or discards each
             // stream still set and must not touch this one again.
             writing = nullptr;
             return ok && read_file(b / "OUT.DAT") == "w";
         }},
        {"seek", dos::Service::Seek, dos::ERR_SEEK,
         [&] { reading = dos::open_read("B:\\IN.DAT", false); },
         [&] { return dos::seek_start(reading); }},
        {"find first", dos::Service::FindFirst, dos::ERR_NOT_READY, [] {},
         [&] { return dos::find_first("B:\\*.DAT", 0x01, &record); }},
        {"find next", dos::Service::FindNext, dos::ERR_CRC,
         [&] { dos::find_first("B:\\*.DAT", 0x01, &record); },
         [&] { return dos::find_next(&record) && std::string(record.name()) == "OLD.DAT"; }},
        {"free space", dos::Service::FreeSpace, dos::ERR_NOT_READY, [] {},
         [] { return dos::get_free_space(2).sectors_per_cluster != 0xFFFF; }},
        {"delete", dos::Service::Delete, dos::ERR_WRITE_PROTECTED,
         [&] { write_file(b / "del.dat", "x"); },
         [&] { return dos::delete_file("B:\\DEL.DAT") && !file_exists(b / "del.dat"); }},
        {"make dir", dos::Service::MakeDir, dos::ERR_WRITE_PROTECTED, [] {},
         [&] { return dos::make_directory("B:\\NEW") && file_exists(b / "NEW"); }},
        {"change dir", dos::Service::ChangeDir, dos::ERR_NOT_READY, [] {},
         [] { return dos::change_directory("B:\\DIR"); }},
        {"attributes", dos::Service::SetAttributes, dos::ERR_WRITE_PROTECTED, [] {},
         [] { return dos::set_attributes("B:\\OLD.DAT", 0x20); }},
        {"time", dos::Service::SetTime, dos::ERR_WRITE_FAULT,
         [&] { writing = dos::create_write("B:\\OUT.DAT"); },
         [&] { return dos::set_time_date(writing, 0x53C0, 0x206F); }},
    };
    for (const Case& k : cases) {
        reading = nullptr;
        writing = nullptr;
        k.prepare();
        g_calls.clear();
        g_answer = 1;
        // The arguments after the service are the call at which the fault starts, the error, and
        // how many calls fail. With 1 and 1 the next call fails and its retry goes through.
        dos::inject_fault(k.service, 1, k.error, 1);
        EXPECT_TRUE(k.call()) << k.what;
        ASSERT_EQ(g_calls.size(), 1u) << k.what;
        // Only the low byte is compared, as it holds the error code; the test leaves the high byte
        // open.
        EXPECT_EQ(g_calls[0].dos_error & 0xFF, k.error) << k.what;
        EXPECT_EQ(g_calls[0].device_word, 1) << k.what; // B:, a disk

        // Without a retry the call fails, and no second question is asked.
        if (reading) dos::close(reading);
        if (writing) dos::close(writing);
        // The second round starts without the streams of the first, and a row whose preparation is
        // empty must not leave a closed one to be closed again.
        reading = nullptr;
        writing = nullptr;
        k.prepare();
        g_calls.clear();
        g_answer = 3;
        dos::inject_fault(k.service, 1, k.error, 1);
        EXPECT_FALSE(k.call()) << k.what;
        // The count is needed beside the false result: B:\NEW exists since the first round, so
        // make_directory would return false even without the fault.
        EXPECT_EQ(g_calls.size(), 1u) << k.what;
        // Removes a fault the call did not meet, which would otherwise strike in a later row.
        dos::clear_faults();
        if (reading) dos::close(reading);
        // Discarded, not closed: a stream whose write failed may still hold its byte, and a close
        // would try to write it again.
        if (writing) dos::discard(writing);
    }
}

// The 16384-byte buffer makes a second read necessary for the last 3616 of the 20000 bytes. That
// read fails three times, is retried after each question, and succeeds at the fourth attempt.
TEST_F(DosErrors, RetriesRunUntilTheFaultsAreUsedUp) {
    write_file(c / "in.dat", std::string(20000, 'q'));
    dos::Stream* s = dos::open_read("C:\\IN.DAT", false);
    ASSERT_NE(s, nullptr);
    dos::set_buffer(s, buffer, sizeof buffer);
    dos::inject_fault(dos::Service::Read, 2, dos::ERR_READ_FAULT, 3); // the 2nd read(2) on
    std::string back;
    for (int ch = dos::get_byte(s); ch >= 0; ch = dos::get_byte(s))
        back.push_back(char(ch));
    // All bytes are alike, so lost or doubled data shows up in the length.
    EXPECT_EQ(back, std::string(20000, 'q'));
    ASSERT_EQ(g_calls.size(), 3u);
    for (const Call& call : g_calls) {
        EXPECT_EQ(call.dos_error, dos::ERR_READ_FAULT);
        EXPECT_EQ(call.device_word, 2); // C:
    }
    dos::close(s);
}

TEST_F(DosErrors, AbortEndsTheProgramAfterTheHandler) {
    write_file(c / "in.dat", "abc");
    g_answer = 2;
    dos::inject_fault(dos::Service::Open, 1, dos::ERR_GENERAL_FAILURE, 1);
    try {
        // The abort arrives as an exception thrown out of the service, so the open never returns
        // and FAIL is reached only if the answer was ignored.
        dos::open_read("C:\\IN.DAT", false);
        FAIL() << "the program did not end";
    } catch (const platform::ProgramTermination& end) {
        EXPECT_EQ(end.exit_code, platform::EXIT_CRITICAL_ABORT);
    }
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(DosErrors, WithoutAHandlerTheCallJustFails) {
    // With no handler there is nobody to ask: the open fails at once, as if the answer had been to
    // fail the call, and the fault is still counted as used.
    dos::set_critical_handler(nullptr);
    EXPECT_EQ(dos::critical_handler(), nullptr);
    write_file(c / "in.dat", "abc");
    dos::inject_fault(dos::Service::Open, 1, dos::ERR_NOT_READY, 1);
    EXPECT_EQ(dos::open_read("C:\\IN.DAT", false), nullptr);
    dos::Stream* s = dos::open_read("C:\\IN.DAT", false); // the fault was used up
    ASSERT_NE(s, nullptr);
    dos::close(s);
}

TEST_F(DosErrors, ADriveWithoutItsRootIsNotReadyUntilTheDiskIsIn) {
    TempDir parent;
    const std::string floppy = parent / "floppy";
    // Mapping succeeds although the directory does not exist yet; its absence is noticed only when
    // a service uses the drive.
    ASSERT_TRUE(dos::map_drive('A', floppy.c_str()));
    // The user "puts the disk in" at the first question and retries.
    g_on_call = [&] {
        // Both the root and the file must be there before the handler returns, because the retried
        // open needs both.
        make_dirs(floppy);
        write_file(floppy + "/ARCHIWUM.A01", "vol");
    };
    dos::Stream* s = dos::open_read("A:\\ARCHIWUM.A01", false);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].dos_error, dos::ERR_NOT_READY);
    EXPECT_EQ(g_calls[0].device_word, 0); // A:
    dos::close(s);

    // Each service reports the missing root the same way.
    g_on_call = nullptr;
    g_answer = 3;
    TempDir gone_parent;
    ASSERT_TRUE(dos::map_drive('A', (gone_parent / "none").c_str()));
    dos::FindRecord record;
    g_calls.clear();
    EXPECT_FALSE(dos::find_first("A:\\*.*", 0x01, &record));
    // Here drives are counted from 1 with 0 for the current one, so A is 1, while the device word
    // for A is 0. A sectors_per_cluster of 0xFFFF marks the failure.
    EXPECT_EQ(dos::get_free_space(1).sectors_per_cluster, 0xFFFF);
    EXPECT_EQ(dos::create_write("A:\\X.DAT"), nullptr);
    EXPECT_FALSE(dos::make_directory("A:\\D"));
    EXPECT_FALSE(dos::delete_file("A:\\X.DAT"));
    EXPECT_FALSE(dos::change_directory("A:\\"));
    // Six services were called and each was answered with a failure, so one question apiece is
    // expected.
    ASSERT_EQ(g_calls.size(), 6u);
    for (const Call& call : g_calls) {
        EXPECT_EQ(call.dos_error, dos::ERR_NOT_READY);
        EXPECT_EQ(call.device_word, 0);
    }
    // A root that is a file is no disk either.
    write_file(gone_parent / "none", "");
    g_calls.clear();
    EXPECT_EQ(dos::open_read("A:\\X.DAT", false), nullptr);
    EXPECT_EQ(g_calls.size(), 1u);
}

// The flush writes "abc", then fails on "defgh". The hook lifts the limit and flushes all streams,
// which writes the remaining five bytes, and only then does the abort throw. Had the stream not
// moved past "abc" before asking, the file would hold "abcabcdefgh".
TEST_F(DosErrors, AbortInsideAWriteFlushesWhatIsLeftOnce) {
    // The handler of the program flushes every stream before the abort,
    // also the one whose write is failing: bytes already written must not
    // be written a second time.
    dos::Stream* s = dos::create_write("C:\\OUT.DAT");
    ASSERT_NE(s, nullptr);
    // Just large enough for the eight bytes, which stay in the buffer until the flush, after the
    // faults are armed.
    dos::set_buffer(s, buffer, 8);
    dos::write_block(s, "abcdefgh", 8);
    dos::inject_disk_full('C', 3); // the first write(2) takes "abc" only
    dos::inject_fault(dos::Service::Write, 2, dos::ERR_WRITE_FAULT, 1);
    g_answer = 2;
    g_on_call = [] {
        // -1 takes the limit off, so the nested flush can write the rest.
        dos::inject_disk_full('C', -1);
        dos::flush_all();
    };
    EXPECT_THROW(dos::flush(s), platform::ProgramTermination);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(read_file(c / "OUT.DAT"), "abcdefgh");
}

// A failed write inside flush_all is passed over silently and the bytes stay in the buffer, so a
// later call can still bring them out.
TEST_F(DosErrors, FlushAllNeverAsksAndNeverThrows) {
    dos::Stream* s = dos::create_write("C:\\OUT.DAT");
    ASSERT_NE(s, nullptr);
    dos::put_byte(s, 'x');
    g_answer = 2; // would end the program if asked
    dos::inject_fault(dos::Service::Write, 1, dos::ERR_WRITE_FAULT, 1);
    EXPECT_NO_THROW(dos::flush_all());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(s->pos, 1u); // still held
    dos::flush_all();      // the fault is used up
    EXPECT_EQ(read_file(c / "OUT.DAT"), "x");
    dos::discard(s);
}

TEST_F(DosErrors, HostErrorsMapToDosErrors) {
    using dos::detail::Io;
    // When device is false the error belongs to the file or path and no code is compared, so the 0
    // in those rows is only a filler. EIO depends on the operation: a read fault for Read, a write
    // fault for Write, and for Other with writing false a read fault.
    struct Case {
        int err;
        Io io;
        bool writing;
        bool device;
        uint8_t code;
    } cases[] = {
        {EROFS, Io::Other, true, true, dos::ERR_WRITE_PROTECTED},
        {EIO, Io::Read, false, true, dos::ERR_READ_FAULT},
        {EIO, Io::Write, true, true, dos::ERR_WRITE_FAULT},
        {EIO, Io::Other, false, true, dos::ERR_READ_FAULT},
        {ENXIO, Io::Other, false, true, dos::ERR_NOT_READY},
        {ENODEV, Io::Read, false, true, dos::ERR_NOT_READY},
        {ENOMEDIUM, Io::Write, true, true, dos::ERR_NOT_READY},
        {EBADF, Io::Read, false, true, dos::ERR_GENERAL_FAILURE},
        {EFAULT, Io::Write, true, true, dos::ERR_GENERAL_FAILURE},
        {EINVAL, Io::Write, true, true, dos::ERR_GENERAL_FAILURE},
        {ENOENT, Io::Other, false, false, 0},
        {EACCES, Io::Other, true, false, 0},
        {EEXIST, Io::Other, true, false, 0},
        {ENOSPC, Io::Other, true, false, 0},
        {ELOOP, Io::Other, false, false, 0},
    };
    for (const Case& k : cases) {
        // Preset so that a code left unwritten fails the comparison.
        uint8_t code = 0xEE;
        EXPECT_EQ(dos::detail::device_errno(k.err, k.io, k.writing, &code), k.device) << k.err;
        if (k.device) {
            EXPECT_EQ(code, k.code) << k.err;
        }
    }
}

TEST_F(DosErrors, AnUnexpectedWriteErrorIsAGeneralFailure) {
    dos::Stream* s = dos::create_write("C:\\OUT.DAT");
    ASSERT_NE(s, nullptr);
    int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    // The stream keeps its descriptor number, but the number now refers to a file open for reading
    // only. The stream's own state is untouched, so the error comes from the real write and not
    // from the fault seam.
    ASSERT_GE(dup2(read_only, s->fd), 0); // write(2) now fails with EBADF
    ::close(read_only);
    g_answer = 3;
    dos::put_byte(s, 'x');
    EXPECT_FALSE(dos::flush(s));
    // A general failure must not look like a full disk, which the stream records separately.
    EXPECT_FALSE(s->disk_full);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].dos_error, dos::ERR_GENERAL_FAILURE);
    EXPECT_EQ(s->error, dos::ERR_GENERAL_FAILURE);
    EXPECT_EQ(s->pos, 1u);
    // A close would try to write the held byte again and fail in the same way.
    dos::discard(s);
}

} // namespace

TEST_F(DosErrors, AFailedSyncFailsTheCloseEvenWhenARetrySucceeds) {
    // The host may have dropped the data whose sync failed and then let a
    // second sync succeed: the file must not be reported as written.
    dos::set_verify_flag(true);
    // With the flag on, close also syncs, which is where the fault sits. It strikes once, so after
    // a retry the second sync succeeds, and close must still return false; either answer leads to
    // one question.
    for (uint8_t answer : {uint8_t(1), uint8_t(0)}) { // retry; fail the call
        SCOPED_TRACE(int(answer));
        dos::Stream* s = dos::create_write("C:\\OUT.DAT");
        ASSERT_NE(s, nullptr);
        dos::put_byte(s, 'x');
        g_calls.clear();
        g_answer = answer;
        dos::inject_fault(dos::Service::Sync, 1, dos::ERR_WRITE_FAULT, 1);
        EXPECT_FALSE(dos::close(s));
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].dos_error & 0xFF, dos::ERR_WRITE_FAULT);
    }
    // Without a failure the same close succeeds.
    dos::Stream* s = dos::create_write("C:\\OUT.DAT");
    ASSERT_NE(s, nullptr);
    dos::put_byte(s, 'y');
    g_calls.clear();
    EXPECT_TRUE(dos::close(s));
    EXPECT_TRUE(g_calls.empty());
    // The flag is not tied to a stream, so it is switched off rather than left on after the test.
    dos::set_verify_flag(false);
}
