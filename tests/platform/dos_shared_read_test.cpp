// Reads by position (read_at) from several threads at once, and the report
// of their failures on the program's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// One call of the critical error handler, with both words kept whole, so that a test can check the
// low byte of the error apart from the device.
struct HandlerCall {
    uint16_t error;
    uint16_t device;
};
// Outlives each fixture object, so SetUp must empty it or calls of an earlier test would be
// counted.
std::vector<HandlerCall> g_calls;
// What record_handler returns next: 1 leads to another read, 3 to a failure, 2 to the end of the
// program.
uint16_t g_answer = 3;

uint16_t record_handler(uint16_t error, uint16_t device) {
    g_calls.push_back({error, device});
    return g_answer;
}

class SharedRead : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_program();
        g_calls.clear();
        g_answer = 3;
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
        // The offsets in the tests rest on this length: at 299990 ten bytes are left, at 300000
        // none.
        contents = table_like(300000, 7);
        write_file(c / "DANE.DAT", contents);
    }
    // Runs before the members are destroyed, so the platform is reset while the directory behind
    // C: still exists.
    void TearDown() override { dos::reset_platform(); }

    // Reads `size` bytes at `offset`; the bytes, or "" after a failure.
    std::string at(dos::Stream* s, uint64_t offset, size_t size, bool* ok = nullptr) {
        std::string out(size, '\0');
        // No case expects 99 bytes, so a successful read that left count unset would give a string
        // of the wrong length.
        size_t count = 99;
        uint8_t error = 0xFF;
        bool done = dos::read_at(s, offset, out.data(), size, &count, &error);
        if (ok) *ok = done;
        // A failure and a read of nothing both give "", so a caller that must tell them apart
        // passes `ok`.
        if (!done) return "";
        out.resize(count);
        return out;
    }

    TempDir c;
    std::string contents;
};

} // namespace

TEST_F(SharedRead, ReadsAtAnyOffsetWithoutMovingTheStream) {
    dos::Stream* s = dos::open_read("C:\\DANE.DAT", false);
    ASSERT_NE(s, nullptr);
    struct Case {
        uint64_t offset;
        size_t size;
        // A read that starts at the end or behind it succeeds with 0 bytes; only a short count
        // tells of the end.
        size_t expected; // bytes the file still has there
    } cases[] = {{0, 10, 10},      {123456, 4096, 4096}, {299990, 100, 10}, {300000, 100, 0},
                 {400000, 100, 0}, {0, 300000, 300000},  {1, 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.size));
        bool ok = false;
        std::string got = at(s, k.offset, k.size, &ok);
        ASSERT_TRUE(ok);
        // substr throws when its start lies behind the end, so offset 400000 is cut to 300000,
        // where it gives "".
        EXPECT_EQ(got, contents.substr(size_t(std::min<uint64_t>(k.offset, contents.size())),
                                       k.expected));
    }
    // The stream's own reading still starts at the beginning.
    uint8_t first[5];
    EXPECT_EQ(dos::read_block(s, first, 5), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 5), contents.substr(0, 5));
    dos::close(s);
}

TEST_F(SharedRead, SeveralThreadsReadTheSameFileAndOthersAtOnce) {
    const std::string other = random_bytes(200000, 8);
    write_file(c / "INNY.BIN", other);
    dos::Stream* a = dos::open_read("C:\\DANE.DAT", false);
    dos::Stream* b = dos::open_read("C:\\INNY.BIN", false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    constexpr int THREADS = 6;
    // Each thread sets only its own element and the main thread looks after the joins, so no lock
    // is needed.
    bool same[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 2 and 4 share stream a, threads 1, 3 and 5 share b, so each stream has
            // three readers at once.
            dos::Stream* s = t % 2 ? b : a;
            const std::string& expected = t % 2 ? other : contents;
            std::string whole;
            // Each thread its own block size, so that the reads interleave.
            const size_t block = 1000 + size_t(t) * 777;
            // Must hold the largest block: thread 5 reads 1000 + 5 * 777 = 4885 bytes. An eleventh
            // thread would need 8770.
            char buffer[8192];
            for (uint64_t offset = 0;;) {
                size_t count = 0;
                uint8_t error = 0;
                // A failure leaves the loop like the end of the file does, but then `whole` is
                // short and the comparison fails.
                if (!dos::read_at(s, offset, buffer, block, &count, &error) || count == 0) break;
                whole.append(buffer, count);
                offset += count;
            }
            same[t] = whole == expected;
        });
    }
    // All threads must be done before the streams are closed and the locals they hold by reference
    // go away.
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_TRUE(same[t]) << "thread " << t;
    dos::close(a);
    dos::close(b);
}

TEST_F(SharedRead, AnInjectedFailureIsReturnedAndReportedOnlyWhenAskedTo) {
    dos::set_critical_handler(record_handler);
    dos::Stream* s = dos::open_read("C:\\DANE.DAT", false);
    ASSERT_NE(s, nullptr);
    // The 2 picks the second ReadAt call: the first read below succeeds, the second fails, the
    // third succeeds again.
    dos::inject_fault(dos::Service::ReadAt, 2, dos::ERR_READ_FAULT);
    char buffer[16];
    size_t count = 0;
    uint8_t error = 0xFF;
    EXPECT_TRUE(dos::read_at(s, 0, buffer, sizeof buffer, &count, &error));
    EXPECT_EQ(count, sizeof buffer);
    EXPECT_FALSE(dos::read_at(s, 0, buffer, sizeof buffer, &count, &error));
    EXPECT_EQ(error, dos::ERR_READ_FAULT);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(g_calls.empty()); // the failing thread never asks the user
    EXPECT_TRUE(dos::read_at(s, 0, buffer, sizeof buffer, &count, &error)); // one call only

    // Reported: the handler with the drive of the stream (C:); its answer
    // decides between another read and a failure, or ends the program.
    struct Case {
        uint16_t answer;
        bool retry;
    } cases[] = {{1, true}, {3, false}};
    for (const Case& k : cases) {
        g_answer = k.answer;
        EXPECT_EQ(dos::report_read_failure(s, dos::ERR_READ_FAULT), k.retry);
    }
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].error & 0xFF, dos::ERR_READ_FAULT);
    // Drives count from 0 for A:, so C: is 2.
    EXPECT_EQ(g_calls[0].device, 2);
    EXPECT_EQ(s->error, dos::ERR_READ_FAULT);
    g_answer = 2;
    // Answer 2 leaves report_read_failure by an exception, so the line after the call is reached
    // only if it returned.
    try {
        dos::report_read_failure(s, dos::ERR_CRC);
        ADD_FAILURE() << "an abort did not end the program";
    } catch (const platform::ProgramTermination& end) {
        EXPECT_EQ(end.exit_code, platform::EXIT_CRITICAL_ABORT);
    }
    dos::close(s);
}

TEST_F(SharedRead, OnlyAStreamReadingAFileCanBeReadByPosition) {
    dos::Stream* out = dos::create_write("C:\\NOWY.DAT");
    dos::Stream* null = dos::open_null();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(null, nullptr);
    // The cast gives all three elements one type, without which the list could not be deduced.
    for (dos::Stream* s : {out, null, static_cast<dos::Stream*>(nullptr)}) {
        char buffer[4];
        // 99 and 0xFF are preset so that the checks show a refused read sets both results itself.
        size_t count = 99;
        uint8_t error = 0xFF;
        EXPECT_FALSE(dos::read_at(s, 0, buffer, sizeof buffer, &count, &error));
        EXPECT_EQ(error, dos::ERR_GENERAL_FAILURE);
        EXPECT_EQ(count, 0u);
    }
    dos::close(out);
    dos::close(null);
}
