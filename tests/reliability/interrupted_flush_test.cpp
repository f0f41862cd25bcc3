// A fatal signal (SIGTERM, SIGHUP) flushes every open stream from its
// handler and ends the program; it may come while the program is itself
// in the middle of flushing the same stream. What reaches the file must
// then be every held byte exactly once.
#include <gtest/gtest.h>

#include <string>

#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Interruption {
    int at_write; // the write(2) before which the "signal" comes
    bool* came;
};

// What the fatal-signal handler does: flush everything, then the process
// ends (here: the flush that was interrupted is not resumed).
void signal_arrives(void* context) {
    auto* i = static_cast<Interruption*>(context);
    if (--i->at_write > 0) return;
    dos::inject_disk_full('C', -1);
    dos::flush_all();
    *i->came = true;
    platform::terminate_program(143);
}

} // namespace

TEST(InterruptedFlush, EveryHeldByteReachesTheFileOnce) {
    struct Case {
        const char* name;
        int64_t first_write_takes; // the medium takes this much at the first write(2); -1 all
        int at_write;
    };
    const Case cases[] = {
        // The first write(2) of the flush was short; the signal comes before the next one.
        {"after a short write", 5000, 2},
        {"before the first write", -1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fresh_program();
        TempDir c;
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
        static uint8_t buffer[16384];
        dos::Stream* s = dos::create_write("C:\\OUT.DAT");
        ASSERT_NE(s, nullptr);
        dos::set_buffer(s, buffer, sizeof buffer);
        // One buffer written out earlier, one held.
        std::string data;
        for (int i = 0; i < 2 * 16384; ++i)
            data += char('a' + i % 23);
        ASSERT_EQ(dos::write_block(s, data.data(), 16384), 16384u);
        ASSERT_TRUE(dos::flush(s));
        ASSERT_EQ(dos::write_block(s, data.data() + 16384, 16384), 16384u);

        bool came = false;
        Interruption interruption{k.at_write, &came};
        dos::set_write_hook(signal_arrives, &interruption);
        if (k.first_write_takes >= 0) dos::inject_disk_full('C', k.first_write_takes);
        EXPECT_THROW(dos::flush(s), platform::ProgramTermination);
        EXPECT_TRUE(came);
        dos::set_write_hook(nullptr, nullptr);
        const std::string written = read_file(c / "OUT.DAT");
        EXPECT_EQ(written.size(), data.size());
        EXPECT_TRUE(written == data) << "the file does not hold the bytes once, in order";
        dos::discard(s);
    }
}
