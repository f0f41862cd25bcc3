// The processors a process may use: its affinity mask, and the CPU quotas
// of its control groups (version 2 and version 1, the group's own and those
// above it), read from a tree laid out as /proc and /sys show it.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "platform/cpus.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

class CgroupLimit : public ::testing::Test {
  protected:
    // A group directory below the fixture with the given files.
    void group(const std::string& dir,
               const std::vector<std::pair<std::string, std::string>>& files) {
        make_dirs(root / dir);
        for (const auto& [name, text] : files)
            write_file(root / dir + "/" + name, text + "\n");
    }
    int limit(const std::string& cgroup, const std::string& mountinfo) {
        write_file(root / "cgroup", cgroup);
        write_file(root / "mountinfo", mountinfo);
        const std::string c = root / "cgroup", m = root / "mountinfo";
        return platform::cgroup_cpu_limit(c.c_str(), m.c_str());
    }
    // A mountinfo line for a hierarchy of `type` mounted at `point` below
    // the fixture, showing group `group_root` as its root.
    std::string mount(const std::string& type, const std::string& point, const std::string& options,
                      const std::string& group_root = "/") {
        return "30 23 0:26 " + group_root + " " + (root / point) + " rw,nosuid - " + type + " " +
               type + " " + options + "\n";
    }
    TempDir root;
};

TEST_F(CgroupLimit, Version2QuotaOfTheGroupOrOfAGroupAboveIt) {
    const std::string mounts = mount("tmpfs", "other", "rw") + mount("cgroup2", "v2", "rw");
    group("v2", {{"cpu.max", "max 100000"}});
    group("v2/user.slice", {{"cpu.max", "max 100000"}});
    group("v2/user.slice/app", {{"cpu.max", "150000 100000"}});
    // One and a half processors: two may be used.
    EXPECT_EQ(limit("0::/user.slice/app\n", mounts), 2);
    group("v2/user.slice", {{"cpu.max", "100000 100000"}});
    EXPECT_EQ(limit("0::/user.slice/app\n", mounts), 1);
    group("v2/user.slice", {{"cpu.max", "max 100000"}});
    group("v2/user.slice/app", {{"cpu.max", "max 100000"}});
    EXPECT_EQ(limit("0::/user.slice/app\n", mounts), 0);
    // A quota of less than one processor still gives one.
    group("v2/user.slice/app", {{"cpu.max", "20000 100000"}});
    EXPECT_EQ(limit("0::/user.slice/app\n", mounts), 1);
}

TEST_F(CgroupLimit, Version1QuotaInTheHierarchyWithTheCpuController) {
    // A container's view: its own group is the mount's root.
    const std::string mounts = mount("cgroup", "memory", "rw,memory", "/docker/abc") +
                               mount("cgroup", "cpu,cpuacct", "rw,cpu,cpuacct", "/docker/abc");
    group("memory", {{"cpu.cfs_quota_us", "100000"}, {"cpu.cfs_period_us", "100000"}});
    group("cpu,cpuacct", {{"cpu.cfs_quota_us", "250000"}, {"cpu.cfs_period_us", "100000"}});
    const std::string cgroup = "5:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n";
    EXPECT_EQ(limit(cgroup, mounts), 3);
    group("cpu,cpuacct", {{"cpu.cfs_quota_us", "-1"}, {"cpu.cfs_period_us", "100000"}});
    EXPECT_EQ(limit(cgroup, mounts), 0);

    // Both hierarchies: the tighter quota counts.
    group("cpu,cpuacct", {{"cpu.cfs_quota_us", "400000"}, {"cpu.cfs_period_us", "100000"}});
    group("v2", {{"cpu.max", "200000 100000"}});
    EXPECT_EQ(limit(cgroup, mounts + mount("cgroup2", "v2", "rw")), 2);
}

TEST_F(CgroupLimit, NothingReadableIsNoLimit) {
    EXPECT_EQ(limit("", ""), 0);
    // Groups named but not mounted, or without quota files.
    EXPECT_EQ(limit("0::/a\n3:cpu:/b\n", mount("tmpfs", "t", "rw")), 0);
    EXPECT_EQ(limit("0::/a\n", mount("cgroup2", "v2", "rw")), 0);
    group("v2/a", {{"cpu.max", "garbage"}});
    EXPECT_EQ(limit("0::/a\n", mount("cgroup2", "v2", "rw")), 0);
    const std::string missing = root / "none";
    EXPECT_EQ(platform::cgroup_cpu_limit(missing.c_str(), missing.c_str()), 0);
}

TEST(UsableCpus, FollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int all = platform::usable_cpus();
    EXPECT_GE(all, 1);
    EXPECT_LE(all, CPU_COUNT(&before));
    // This thread on one processor of its mask.
    int first = 0;
    while (!CPU_ISSET(first, &before))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::usable_cpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

} // namespace
