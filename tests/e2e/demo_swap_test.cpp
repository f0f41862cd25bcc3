// demo/swap.sh: the floppy of the demo is swapped to what the program
// waits for, archiving, restoring and verifying alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A volume: its first byte says whether it is the final one.
std::string volume(int number, bool final) {
    return std::string(1, final ? '\x01' : '\x00') + "volume " + std::to_string(number);
}

std::string volume_name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "ARCHIWUM.A%02d", number % 100);
    return name;
}

// Where each volume lies: "A" (in the drive) or "A-disk<n>" (its shelf).
std::map<std::string, std::string> places(const std::string& demo) {
    std::map<std::string, std::string> found;
    for (const auto& dir : fs::directory_iterator(demo))
        for (const auto& file : fs::directory_iterator(dir.path()))
            found[file.path().filename().string()] = dir.path().filename().string();
    return found;
}

int swap(const std::string& demo, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"sh", DORPAK_SOURCE_DIR "/demo/swap.sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(argv, {"DORPAK_DEMO=" + demo}).status();
}

TEST(DemoSwap, EachSwapGivesTheDiskTheProgramWaitsFor) {
    struct Step {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<int> written;                      // volumes the program writes first
        std::map<std::string, std::string> afterwards; // volume -> where it lies
    };
    // An archive of three volumes, then a verify of it, then a restore
    // that starts with disk 2 asked for by number.
    const Step steps[] = {
        {"archiving: disk 1 written, disk 2 wanted", {"A"}, {1}, {{volume_name(1), "A-disk1"}}},
        {"archiving: disk 2 written, disk 3 wanted",
         {"A"},
         {2},
         {{volume_name(1), "A-disk1"}, {volume_name(2), "A-disk2"}}},
        {"verifying: the final volume in the drive, disk 1 wanted",
         {"A"},
         {3},
         {{volume_name(1), "A"}, {volume_name(2), "A-disk2"}, {volume_name(3), "A-disk3"}}},
        {"verifying: disk 2 wanted",
         {"a"},
         {},
         {{volume_name(1), "A-disk1"}, {volume_name(2), "A"}, {volume_name(3), "A-disk3"}}},
        {"verifying: disk 3 wanted",
         {"A"},
         {},
         {{volume_name(1), "A-disk1"}, {volume_name(2), "A-disk2"}, {volume_name(3), "A"}}},
        {"disk 2 asked for by number",
         {"A", "2"},
         {},
         {{volume_name(1), "A-disk1"}, {volume_name(2), "A"}, {volume_name(3), "A-disk3"}}},
        {"a disk never written: the drive is left empty",
         {"A", "7"},
         {},
         {{volume_name(1), "A-disk1"}, {volume_name(2), "A-disk2"}, {volume_name(3), "A-disk3"}}},
        {"an empty drive: disk 1 wanted",
         {"A"},
         {},
         {{volume_name(1), "A"}, {volume_name(2), "A-disk2"}, {volume_name(3), "A-disk3"}}},
    };
    TempDir temp;
    const std::string demo = temp.path();
    make_dirs(demo + "/A");
    const int last = 3;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int n : step.written)
            write_file(demo + "/A/" + volume_name(n), volume(n, n == last));
        EXPECT_EQ(swap(demo, step.arguments), 0);
        EXPECT_EQ(places(demo), step.afterwards);
    }
    // Every volume is still whole.
    for (int n = 1; n <= last; ++n) {
        std::string where = places(demo)[volume_name(n)];
        EXPECT_EQ(read_file(demo + "/" + where + "/" + volume_name(n)), volume(n, n == last));
    }
}

TEST(DemoSwap, RefusesWhatItCannotDo) {
    TempDir temp;
    make_dirs(temp / "A");
    const std::vector<std::string> wrong[] = {{}, {"C"}, {"A", "x"}, {"A", "0"}, {"A", "1", "2"}};
    for (const auto& arguments : wrong)
        EXPECT_EQ(swap(temp.path(), arguments), 2) << arguments.size();
    // A drive the demo has not laid out.
    EXPECT_EQ(swap(temp.path(), {"B"}), 1);
}

} // namespace
