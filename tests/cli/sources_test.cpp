// The volumes that SOURCEs hold, collected in-process: their order, and
// which file stands for which volume of a set of more than 100.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/cli_host.h"
#include "support/test_support.h"

using namespace testing_support;

TEST(SourceVolumes, VolumesAreOrderedByNameThenAsFoundAndTheSecondA01IsVolume101) {
    TempDir root;
    write_file(root / "d1/ARCHIWUM.A02", "2");
    write_file(root / "d1/ARCHIWUM.A01", "1");
    write_file(root / "d1/ARCHIWUM.TXT", "not a volume");
    write_file(root / "d1/archiwum.a00", "100");
    write_file(root / "d2/ARCHIWUM.A01", "101");
    std::vector<cli::VolumeFile> volumes;
    std::string error;
    ASSERT_TRUE(cli::collect_volumes({root / "d1", root / "d2"}, &volumes, &error)) << error;
    std::vector<std::string> held;
    for (const cli::VolumeFile& v : volumes)
        held.push_back(read_file(v.host_path) + "@" + std::to_string(v.name_number));
    EXPECT_EQ(held, (std::vector<std::string>{"100@0", "1@1", "101@1", "2@2"}));
    // Every file is where the archive drive opens it by its DOS name.
    for (const cli::VolumeFile& v : volumes)
        EXPECT_EQ(v.host_path.substr(v.host_path.rfind('/') + 1).substr(0, 10), "ARCHIWUM.A")
            << v.host_path;

    auto held_as = [&](int number) {
        const cli::VolumeFile* v = cli::find_volume(volumes, number);
        return v ? read_file(v->host_path) : std::string("none");
    };
    EXPECT_EQ(held_as(1), "1");
    EXPECT_EQ(held_as(2), "2");
    EXPECT_EQ(held_as(100), "100");
    EXPECT_EQ(held_as(101), "101");
    EXPECT_EQ(held_as(102), "none");
    EXPECT_EQ(held_as(201), "none");
    platform::remove_work_directories();
}
