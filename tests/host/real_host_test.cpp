// The readers on this machine's own programs and files: the values must be plausible.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "common/version.h"
#include "host/metrics.h"
#include "host/system_info.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using ::testing::Gt;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(RealHost, SystemInfoIsPlausible) {
  auto info = GetSystemInfo(kAgentVersion);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->Hostname, Not(IsEmpty()));
  EXPECT_EQ(info->OSType, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info->OSArchitecture, "amd64");
#endif
  EXPECT_EQ(info->AgentVersion, kAgentVersion);
  EXPECT_THAT(info->OSVersion, Not(IsEmpty()));
  EXPECT_THAT(info->IPAddress, Not(IsEmpty()));
  EXPECT_THAT(info->CPUInfo.Cores, Gt(0));
  // Both fields hold the same count of processors, so the test asks for equality and not for two
  // threads a core.
  EXPECT_EQ(info->CPUInfo.Threads, info->CPUInfo.Cores);
  EXPECT_THAT(info->MemoryInfo.Total, Gt(0u));
  EXPECT_LE(info->MemoryInfo.Available, info->MemoryInfo.Total);
  EXPECT_GE(info->MemoryInfo.UsedPercent, 0);
  EXPECT_LE(info->MemoryInfo.UsedPercent, 100);
  EXPECT_THAT(info->RunningProcesses, Gt(1));
  EXPECT_THAT(info->Uptime, Not(IsEmpty()));
  // A failed uptime reading comes back as the text "Unknown" and not as an error, so the check for
  // non-empty text alone would let it through.
  EXPECT_NE(info->Uptime, "Unknown");
  // One disk marked root or largest is enough; an empty list leaves the flag false and fails.
  bool root_or_largest = false;
  for (const DiskInfo& d : info->DiskInfo) root_or_largest = root_or_largest || d.IsRoot || d.IsLargest;
  EXPECT_TRUE(root_or_largest) << "no root or largest disk in " << info->DiskInfo.size() << " disks";
  // The count is asserted first because operator[] below would insert an empty entry for an absent
  // key.
  ASSERT_EQ(info->Metadata.count("collected_at"), 1u);
  EXPECT_TRUE(common::ParseRFC3339(info->Metadata["collected_at"]).has_value());
}

TEST(RealHost, LightweightMetricsArePlausible) {
  auto m = GetLightweightMetrics();
  ASSERT_TRUE(m.has_value());
  // Exactly zero is expected here, while the other figures get ranges.
  EXPECT_EQ(m->CPUPercent, 0);
  EXPECT_GT(m->MemoryTotalGB, 0);
  EXPECT_GT(m->MemoryUsedGB, 0);
  EXPECT_LE(m->MemoryUsedGB, m->MemoryTotalGB);
  EXPECT_GT(m->MemoryPercent, 0);
  EXPECT_LE(m->MemoryPercent, 100);
  // Either total will do, so a machine where one of the two disks is not found still passes.
  EXPECT_TRUE(m->DiskTotalGB > 0 || m->LargestDiskTotalGB > 0) << "neither a root nor a largest disk";
  EXPECT_THAT(m->Uptime, Not(IsEmpty()));
  EXPECT_NE(m->Uptime, "Unknown");
}

}  // namespace
}  // namespace norvane::host
