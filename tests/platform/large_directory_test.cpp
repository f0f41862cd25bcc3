// A search through a directory with more matching names than one reading
// holds: the directory is read again from the last name taken, and every
// name must still come exactly once, in order, with case-variants reduced
// to the first in byte order even where they straddle two readings.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

constexpr int FILES = 9000; // more than two readings' worth

std::string name_of(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07d.DAT", i);
    return name;
}

TEST(LargeDirectory, EveryNameComesOnceInOrderAcrossReadings) {
    fresh_program();
    TempDir c;
    // Created out of order, so that no reading order of the host helps.
    for (int k = 0; k < FILES; ++k)
        write_file(c / name_of((k * 4099) % FILES), "");
    // Case-variants of names all along the range: the upper-case one sorts
    // first and is the one reported (its size tells it apart).
    for (int i = 0; i < FILES; i += 97) {
        std::string lower = name_of(i);
        for (char& ch : lower)
            ch = char(std::tolower(uint8_t(ch)));
        write_file(c / lower, "lower-case twin");
        write_file(c / name_of(i), "U");
    }
    ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));

    dos::FindRecord record;
    std::memset(&record, 0, sizeof record);
    int count = 0;
    bool in_order = true, twins_right = true;
    for (bool found = dos::find_first("C:\\*.DAT", dos::ATTR_READ_ONLY, &record); found;
         found = dos::find_next(&record)) {
        if (count < FILES && record.name() != name_of(count)) in_order = false;
        if (count % 97 == 0 && record.size() != 1) twins_right = false;
        if (++count > FILES + 10) break;
    }
    EXPECT_EQ(count, FILES);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(twins_right);
}

} // namespace
