// libFuzzer target for the record-head scanner: find_record_head on
// arbitrary bytes gives exactly the first plausible head at or after its
// starting point that a test of every start finds, and when there is none,
// no head could begin before the point it says to keep the bytes from.
//
// Input: the first two bytes (little-endian) choose `from`, modulo the
// length of the rest; the rest is the buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive/record_scan.h"

namespace {

[[noreturn]] void fail(const char* what, size_t at) {
    std::fprintf(stderr, "fuzz_scan: %s at %zu\n", what, at);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t* buf = data + 2;
    const size_t n = size - 2;
    const size_t from = n ? (size_t(data[0]) | size_t(data[1]) << 8) % (n + 1) : 0;

    // The reference: every start tested on its own.
    size_t first = n;
    RecordHead want{};
    for (size_t s = from; s < n; ++s) {
        if (test_record_head(buf, n, s, false, &want) == HeadTest::Head) {
            first = s;
            break;
        }
    }

    RecordHead got{};
    size_t resume = 0;
    const bool found = find_record_head(buf, n, from, &got, &resume);
    if (found != (first < n)) fail(found ? "a head the test refuses" : "a head missed", first);
    if (found) {
        if (got.start != first || got.path_length != want.path_length || got.size != want.size ||
            got.date != want.date || got.time != want.time || got.attribute != want.attribute)
            fail("another head than the first", got.start);
        RecordHead again{};
        if (test_record_head(buf, n, got.start, false, &again) != HeadTest::Head)
            fail("a head that does not test as one", got.start);
        if (got.data_start() > n) fail("a head beyond the buffer", got.start);
        return 0;
    }
    if (resume < from || resume > n) fail("resume outside the buffer", resume);
    // Below `resume` every start can be told now; none is a head.
    for (size_t s = from; s < resume; ++s) {
        RecordHead h{};
        if (test_record_head(buf, n, s, false, &h) != HeadTest::NotHead)
            fail("a start before resume that is not settled", s);
    }
    return 0;
}
