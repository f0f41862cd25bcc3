// How many processors this process may use: those of its affinity mask,
// and no more than its control group's CPU quota gives it.
#pragma once

namespace platform {

// At least 1.
int usable_cpus();

// The whole processors that the CPU quotas of the control groups named by
// `cgroup_file` (as /proc/self/cgroup) allow, read from the hierarchies
// that `mountinfo_file` (as /proc/self/mountinfo) mounts: cpu.max for
// version 2, cpu.cfs_quota_us and cpu.cfs_period_us for version 1, in the
// group and every group above it. A quota that is a fraction of a
// processor counts as one. 0 when no quota limits the process (or none
// can be read).
int cgroup_cpu_limit(const char* cgroup_file, const char* mountinfo_file);

} // namespace platform
