/*
 * Checks how host readings become the lightweight metrics, first with hand-made values and then
 * end to end. The early tests feed toGiB and buildLightweightMetrics directly, so the rules for
 * units, the root disk and the largest disk are pinned without touching the host. The later ones
 * call GetLightweightMetrics with HostPaths pointing at temporary files, fixtures or nonexistent
 * paths, while HostStandIns decides which programs can be found. CommandsStarted is read before
 * and after a call, so the difference is the number of child processes that reading cost.
 */
#include "host/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "host/host_stand_ins.h"
#include "host/host_util.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using norvane::testing::Fixture;
using norvane::testing::HostStandIns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 64 bits wide, so the products in Disk below are computed in uint64_t.
constexpr uint64_t GiB = 1ull << 30;

// The percentage is taken as given, not derived from used and total, so a case can tell a copied
// percentage from a recomputed one: /boot below has 0 used and 5 percent.
DiskInfo Disk(const char* mount, uint64_t totalGiB, uint64_t usedGiB, double percent) {
  DiskInfo d;
  d.Mountpoint = mount;
  d.Total = totalGiB * GiB;
  d.Used = usedGiB * GiB;
  d.UsedPercent = percent;
  return d;
}

TEST(LightweightMetrics, GiBIsBytesTimesTwoToTheMinus30) {
  // Exact comparison works because dividing by 2^30 only changes a double's exponent.
  EXPECT_EQ(toGiB(1), 9.313225746154785e-10);
  EXPECT_EQ(toGiB(1536ull << 20), 1.5);
  // 2^64 - 1 does not fit a double's 53-bit mantissa and rounds up to 2^64; divided by 2^30 that
  // is 2^34 = 17179869184.
  EXPECT_EQ(toGiB(std::numeric_limits<uint64_t>::max()), 17179869184.0);
  EXPECT_EQ(toGiB(24680696ull * 1024), 24680696.0 * 1024 / 1073741824.0);
}

TEST(LightweightMetrics, RootAndLargestDisk) {
  // Expected sizes are in GiB, the unit passed to Disk, so 2000 goes in as 2000 * 2^30 bytes and
  // must come back as exactly 2000. An empty largest_mount with zeros means no separate largest
  // disk is reported.
  struct Case {
    const char* why;
    std::vector<DiskInfo> disks;
    double root_total, root_used, root_percent;
    const char* largest_mount;
    double largest_total, largest_used, largest_percent;
  };
  const Case kCases[] = {
      {"only a root file system", {Disk("/", 50, 20, 40)}, 50, 20, 40, "", 0, 0, 0},
      {"a larger data disk",
       {Disk("/", 50, 20, 40), Disk("/data", 2000, 1000, 50)},
       50,
       20,
       40,
       "/data",
       2000,
       1000,
       50},
      {"root as large as the largest: no largest figures",
       {Disk("/boot", 1, 0, 5), Disk("/", 50, 1, 2), Disk("/home", 50, 2, 4)},
       50,
       1,
       2,
       "",
       0,
       0,
       0},
      {"overlay root filtered out: the largest listed disk",
       {Disk("/etc/hosts", 252, 16, 17), Disk("/dev/shm", 1, 0, 0)},
       0,
       0,
       0,
       "/etc/hosts",
       252,
       16,
       17},
      {"first of equal maxima", {Disk("/a", 10, 1, 10), Disk("/b", 10, 2, 20)}, 0, 0, 0, "/a", 10, 1, 10},
      {"the last root entry wins", {Disk("/", 10, 1, 10), Disk("/", 20, 2, 10)}, 20, 2, 10, "", 0, 0, 0},
      {"C: is a root", {Disk("C:", 100, 10, 10), Disk("D:", 500, 1, 1)}, 100, 10, 10, "D:", 500, 1, 1},
      {"a lone empty disk is still the largest", {Disk("/srv", 0, 0, 0)}, 0, 0, 0, "/srv", 0, 0, 0},
      {"no disks", {}, 0, 0, 0, "", 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The default MemoryInfo keeps memory out of these cases.
    LightweightMetrics m = buildLightweightMetrics({}, c.disks, "up 1 hour");
    EXPECT_EQ(m.DiskTotalGB, c.root_total);
    EXPECT_EQ(m.DiskUsedGB, c.root_used);
    EXPECT_EQ(m.DiskPercent, c.root_percent);
    EXPECT_EQ(m.LargestDiskMount, c.largest_mount);
    EXPECT_EQ(m.LargestDiskTotalGB, c.largest_total);
    EXPECT_EQ(m.LargestDiskUsedGB, c.largest_used);
    EXPECT_EQ(m.LargestDiskPercent, c.largest_percent);
    EXPECT_EQ(m.CPUPercent, 0);
    EXPECT_EQ(m.Uptime, "up 1 hour");
  }
}

TEST(LightweightMetrics, MemoryFigures) {
  MemoryInfo mem;
  mem.Total = 8 * GiB;
  mem.Available = 2 * GiB;
  mem.Used = 6 * GiB;
  mem.UsedPercent = 75;
  LightweightMetrics m = buildLightweightMetrics(mem, {}, "");
  EXPECT_EQ(m.MemoryTotalGB, 8);
  EXPECT_EQ(m.MemoryUsedGB, 6);
  EXPECT_EQ(m.MemoryPercent, 75);
  EXPECT_EQ(m.CPUPercent, 0);
}

TEST(GetLightweightMetrics, CapturedOutputsAndOneChildProcess) {
  norvane::testing::TempDir dir;
  HostPaths paths;
  // 8388608 kB is 8 GiB and 2097152 kB is 2 GiB, so used is 8 - 2 = 6 GiB, or 75 percent.
  paths.MemInfo = dir.Write("meminfo", "MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n");
  paths.Uptime = norvane::testing::FixturePath("host/proc-uptime.vm.txt");
  paths.Sys = dir.path() + "/sys";
  std::filesystem::create_directories(paths.Sys + "/class/block");  // a sysfs that knows no disk
  paths.MountInfo = "";  // no mount table: the listing program instead
  HostStandIns host;
  host.FromFixture("df", "df.several-disks.txt");
  // lsblk, cat and uptime are provided although no call is expected: a call would then be recorded
  // and fail the IsEmpty checks below, not pass unnoticed as a missing program.
  host.FromFixture("lsblk", "lsblk.sda-ssd.txt");
  host.FromFixture("cat", "meminfo.vm.txt");
  host.FromFixture("uptime", "uptime.vm.txt");

  uint64_t before = CommandsStarted();
  auto m = GetLightweightMetrics(paths);
  uint64_t started = CommandsStarted() - before;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->MemoryTotalGB, 8);
  EXPECT_EQ(m->MemoryUsedGB, 6);
  EXPECT_EQ(m->MemoryPercent, 75);
  EXPECT_EQ(m->DiskTotalGB, 50);
  EXPECT_EQ(m->DiskUsedGB, 21);
  // The listing's own percentage, not used / total, which would give 42 here.
  EXPECT_EQ(m->DiskPercent, 44);
  EXPECT_EQ(m->LargestDiskMount, "/data");
  EXPECT_EQ(m->LargestDiskTotalGB, 2048);
  // 1126.4 is 1.1 * 1024; 1.1 has no exact binary form, hence the tolerance.
  EXPECT_NEAR(m->LargestDiskUsedGB, 1126.4, 1e-9);
  EXPECT_EQ(m->LargestDiskPercent, 58);
  EXPECT_EQ(m->Uptime, "up 12 minutes");
  EXPECT_EQ(m->CPUPercent, 0);
  // df alone: memory, uptime and the rotational flags are read in the process.
  EXPECT_EQ(started, 1u);
  EXPECT_THAT(host.tools.Calls("df"), ElementsAre("-h --output=target,size,used,avail,pcent,fstype,source"));
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
  EXPECT_THAT(host.tools.Calls("cat"), IsEmpty());
  EXPECT_THAT(host.tools.Calls("uptime"), IsEmpty());
}

// With the mount table, no program at all: the disk figures are read in the process too.
TEST(GetLightweightMetrics, NoProgramWithTheMountTable) {
  HostStandIns host;  // no program on PATH
  const uint64_t before = CommandsStarted();
  // Default paths read the machine running the test, so the figures can only be checked as
  // positive. With no df to be found, a positive disk total also shows that the figures came from
  // within the process.
  auto m = GetLightweightMetrics();
  EXPECT_EQ(CommandsStarted(), before);
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->MemoryTotalGB, 0);
  EXPECT_GT(m->DiskTotalGB, 0) << "this machine's root file system";
}

// Unreadable sources must not fail the whole reading: a value still comes back, with zeros for the
// sizes and "Unknown" for the uptime.
TEST(GetLightweightMetrics, ContainerRootAndMissingSources) {
  HostPaths missing;
  missing.MemInfo = "/nonexistent/meminfo";
  missing.Uptime = "/nonexistent/uptime";
  missing.MountInfo = "/nonexistent/mountinfo";
  {
    // The overlay root is no disk, nor are the files bound from the host (this machine's
    // /etc/hosts and the others are files): no disk figures at all.
    HostStandIns host;
    host.FromFixture("df", "df.overlay-root.txt");
    auto m = GetLightweightMetrics(missing);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->DiskTotalGB, 0);
    EXPECT_EQ(m->DiskPercent, 0);
    // buildLightweightMetrics would name /etc/hosts if it were in its list, as the table above
    // shows, so such entries have to be dropped before the list reaches it.
    EXPECT_EQ(m->LargestDiskMount, "");
    EXPECT_EQ(m->LargestDiskTotalGB, 0);
    EXPECT_EQ(m->MemoryTotalGB, 0);
    EXPECT_EQ(m->Uptime, "Unknown");
  }
  {
    HostStandIns host;  // nothing at all
    uint64_t before = CommandsStarted();
    auto m = GetLightweightMetrics(missing);
    EXPECT_EQ(CommandsStarted(), before) << "missing programs are not counted as started";
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->MemoryPercent, 0);
    EXPECT_EQ(m->MemoryTotalGB, 0);
    EXPECT_EQ(m->DiskTotalGB, 0);
    EXPECT_EQ(m->LargestDiskMount, "");
    EXPECT_EQ(m->Uptime, "Unknown");
  }
}

TEST(GetLightweightMetrics, HungDiskListingCostsAtMostTheLimit) {
  // df stuck on a dead mount: the memory and uptime figures still come, the disk figures are left
  // out, one warning names df, and the next reading goes the same way.
  HostStandIns host;
  host.tools.AddScript("df", "exec /bin/sleep 3600\n");
  norvane::testing::LogCapture logs;
  HostPaths paths;
  paths.MemInfo = norvane::testing::FixturePath("host/meminfo.vm.txt");
  paths.Uptime = norvane::testing::FixturePath("host/proc-uptime.vm.txt");
  paths.ProgramLimit = std::chrono::milliseconds(200);
  paths.MountInfo = "";
  for (int reading = 0; reading < 2; reading++) {
    SCOPED_TRACE(reading);
    const auto started = std::chrono::steady_clock::now();
    auto m = GetLightweightMetrics(paths);
    // Far above the 200 ms limit to tolerate a slow machine, yet far below the 3600 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(m.has_value());
    EXPECT_GT(m->MemoryTotalGB, 0);
    EXPECT_EQ(m->Uptime, "up 12 minutes");
    EXPECT_EQ(m->DiskTotalGB, 0);
  }
  int warnings = 0;
  for (const std::string& line : logs.Lines()) {
    // The whole line must match, including the limit, so a change to ProgramLimit above has to be
    // repeated here.
    warnings += line == "Warning: host program df did not finish within the 200ms limit and was stopped";
  }
  // One warning per reading: the second timeout is reported again, not suppressed as a repeat.
  EXPECT_EQ(warnings, 2) << logs.Text();
}

}  // namespace
}  // namespace norvane::host
