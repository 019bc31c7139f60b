// Light metrics: the few host measures every check-in carries (memory use, root file system
// use, uptime), plus the largest file system when it is bigger than the root one. The cheap
// counterpart of GetSystemInfo: memory and uptime read from /proc and the rotational flags from
// sysfs in the process, and one child process, the disk listing (df), under the time limit of
// paths.ProgramLimit: a df hung on a dead mount leaves the disk figures out, never the check-in.
//
// Never fails: a measure that cannot be taken stays 0 or empty. Keeps no state; runs on the
// caller's thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "host/disks.h"
#include "host/system_info.h"

namespace norvane::host {

// GiB figures are byte counts times 2^-30, not rounded.
struct LightweightMetrics {
  double CPUPercent = 0;  // not measured: always 0
  double MemoryPercent = 0;
  double MemoryUsedGB = 0;
  double MemoryTotalGB = 0;
  double DiskUsedGB = 0;  // root file system
  double DiskTotalGB = 0;
  double DiskPercent = 0;
  double LargestDiskUsedGB = 0;  // the largest file system, only when it is larger than the root one
  double LargestDiskTotalGB = 0;
  double LargestDiskPercent = 0;
  std::string LargestDiskMount;
  std::string Uptime;
};

// The measures of this host. The error result is never set.
Result<LightweightMetrics> GetLightweightMetrics(const HostPaths& paths = {});

// The record for the given readings, pure, for tests: the root disk is the last entry mounted
// at "/" or "C:", the largest the first of the greatest Total (a size of 0 may be chosen).
LightweightMetrics buildLightweightMetrics(const MemoryInfo& memory, const std::vector<DiskInfo>& disks,
                                           const std::string& uptime);

}  // namespace norvane::host
