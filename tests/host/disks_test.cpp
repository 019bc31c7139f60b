#include "host/disks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/host_stand_ins.h"
#include "host/host_util.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using norvane::testing::Fixture;
using namespace std::string_literals;
using norvane::testing::HostStandIns;

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<std::string> Mounts(const std::vector<DiskInfo>& disks) {
  std::vector<std::string> out;
  for (const DiskInfo& d : disks) out.push_back(d.Mountpoint);
  return out;
}

std::string NoLsblk(const std::string&) { return "Unknown"; }

TEST(ParseSize, ReadsHumanReadableSizes) {
  struct Case {
    const char* why;
    const char* text;
    uint64_t bytes;
  };
  const Case kCases[] = {
      {"kibibytes with a fraction", "1.5K", 1536},
      {"gibibytes", "20G", 20 * GiB},
      {"tebibytes rounded down to whole bytes", "1.8T", static_cast<uint64_t>(1.8 * TiB)},
      {"no suffix is bytes", "512", 512},
      {"zero", "0", 0},
      {"empty text", "", 0},
      {"white space only", " \t ", 0},
      {"surrounding white space", "  4.0K\n", 4 * KiB},
      {"lower-case suffix", "20g", 20 * GiB},
      {"mebibytes", "2.1M", static_cast<uint64_t>(2.1 * MiB)},
      {"a plus sign", "+3K", 3 * KiB},
      {"an exponent", "1e3", 1000},
      {"negative clamps to zero", "-5G", 0},
      {"nan clamps to zero", "nan", 0},
      {"beyond 2^64 clamps to the largest count", "99999999T", kMax},
      {"infinity clamps to the largest count", "infG", kMax},
      {"underflow is zero", "1e-400", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto got = parseSize(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(ParseSize, TextThatIsNoNumberIsAnError) {
  const char* kBad[] = {"2.0P", "1.5E", "K", "abc", "1,5G", "1.5 G", "--1", "+-1", "0x10", "\xef\xbc\x91G",
                        "1e400", "nan(1)", "12\xff"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto got = parseSize(text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("strconv.ParseFloat: parsing"));
  }
}

TEST(ClampToUint64, EdgesOfTheRange) {
  EXPECT_EQ(clampToUint64(-0.5), 0u);
  EXPECT_EQ(clampToUint64(0.999), 0u);
  EXPECT_EQ(clampToUint64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(clampToUint64(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(clampToUint64(0x1p64), kMax);
  EXPECT_EQ(clampToUint64(0x1p63), 1ull << 63);
  EXPECT_EQ(clampToUint64(std::nextafter(0x1p64, 0)), 0xFFFFFFFFFFFFF800ull);
}

TEST(DiskListing, CapturedListingOfThisMachine) {
  std::vector<DiskInfo> disks = parseDiskListing(Fixture("host/df.vm.txt"));
  ASSERT_THAT(Mounts(disks), ElementsAre("/", "/mnt/sandboxing/model_tools_env/v1/python"));
  EXPECT_EQ(disks[0].Total, 252 * GiB);
  EXPECT_EQ(disks[0].Used, 16 * GiB);
  EXPECT_EQ(disks[0].Available, 80 * GiB);
  EXPECT_EQ(disks[0].UsedPercent, 17);
  EXPECT_EQ(disks[0].Filesystem, "/dev/vda");
  EXPECT_EQ(disks[0].Device, "/dev/vda");
  EXPECT_EQ(disks[1].Total, 4 * KiB);
  EXPECT_EQ(disks[1].Filesystem, "model_tools_unavailable");
}

TEST(DiskListing, FiltersPseudoSnapContainerAndRuntimeMounts) {
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.nvme-laptop.txt"))),
              ElementsAre("/", "/sys/firmware/efi/efivars", "/boot/efi"));
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.several-disks.txt"))),
              ElementsAre("/boot", "/", "/home", "/data", "/backup", "/proc/sys/fs/binfmt_misc"));
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.overlay-root.txt"))),
              ElementsAre("/dev/shm", "/etc/resolv.conf", "/etc/hostname", "/etc/hosts"));
  // Captured while containers ran under podman: their overlays go, but each container's shm mount
  // (source "shm") is kept, as the filters name neither it nor podman's storage folder.
  auto podman = parseDiskListing(Fixture("host/df.podman-containers.txt"));
  ASSERT_EQ(podman.size(), 4u);
  EXPECT_EQ(podman[0].Mountpoint, "/");
  EXPECT_EQ(podman[2].Filesystem, "shm");
  EXPECT_EQ(podman[3].Filesystem, "shm");

  struct Case {
    const char* why;
    const char* line;
    bool kept;
  };
  const Case kCases[] = {
      {"tmpfs source", "/x 1G 0 1G 0% tmpfs", false},
      {"udev source", "/x 1G 0 1G 0% udev", false},
      {"overlay source", "/x 1G 0 1G 0% overlay", false},
      {"prefix test: cgroup2 is caught by cgroup", "/x 1G 0 1G 0% cgroup2", false},
      {"prefix test: tmpfs-like names too", "/x 1G 0 1G 0% tmpfsx", false},
      {"case-sensitive prefix", "/x 1G 0 1G 0% TMPFS", true},
      {"prefix only at the start", "/x 1G 0 1G 0% /dev/tmpfs", true},
      {"EFI partition kept", "/boot/efi 511M 6.1M 505M 2% /dev/sda1", true},
      {"user run-time folder", "/run/user/1000 1G 0 1G 0% /dev/sda9", false},
      {"docker storage", "/var/lib/docker/overlay2/x 1G 0 1G 0% /dev/sda1", false},
      {"snap", "/snap/core/1 1G 1G 0 100% /dev/loop3", false},
      {"/run anywhere in the path", "/mnt/runtime 1G 0 1G 0% /dev/sdd1", false},
      {"snap needs both slashes", "/snapshots 1G 0 1G 0% /dev/sde1", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseDiskListing(std::string("Mounted on Size Used Avail Use% Filesystem\n") + c.line).size(),
              c.kept ? 1u : 0u);
  }
}

TEST(DiskListing, FiguresThatDoNotParseStayZero) {
  struct Case {
    const char* why;
    const char* line;
    uint64_t total, used, avail;
    double percent;
  };
  const Case kCases[] = {
      {"a dash for percent", "/a 0 0 0 - binfmt", 0, 0, 0, 0},
      {"percent with its sign", "/a 1G 0 1G 37% /dev/sda1", GiB, 0, GiB, 37},
      {"percent without a sign", "/a 1G 0 1G 37 /dev/sda1", GiB, 0, GiB, 37},
      {"only one percent sign removed", "/a 1G 0 1G 37%% /dev/sda1", GiB, 0, GiB, 0},
      {"petabytes are unknown", "/a 2.0P 1.0P 1.0P 50% /dev/sda1", 0, 0, 0, 50},
      {"garbage figures", "/a x y z w% /dev/sda1", 0, 0, 0, 0},
      {"non-finite percent", "/a 1G 0 1G nan% /dev/sda1", GiB, 0, GiB, 0},
      {"huge figures clamp", "/a 1e300T 1e300T -1K 1e9% /dev/sda1", kMax, kMax, 0, 1e9},
      {"non-ASCII bytes", "/mnt/donn\xc3\xa9\x65s 1\xffG 1G 1G 5% /dev/\xe2\x80\xa8sda1", 0, GiB, GiB, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto disks = parseDiskListing(std::string("heading\n") + c.line + "\n");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].Total, c.total);
    EXPECT_EQ(disks[0].Used, c.used);
    EXPECT_EQ(disks[0].Available, c.avail);
    EXPECT_EQ(disks[0].UsedPercent, c.percent);
  }
}

TEST(DiskListing, MalformedListingsNeverFail) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> mounts;
  };
  const Case kCases[] = {
      {"empty output", "", {}},
      {"heading only", "Mounted on Size Used Avail Use% Filesystem\n", {}},
      {"first line is always the heading", "/ 1G 0 1G 0% /dev/sda1\n", {}},
      {"truncated line", "h\n/ 1G 0 1G 0%\n/data 1G 0 1G 0% /dev/sdb1", {"/data"}},
      {"cut in the middle of the output", "h\n/ 1G 0 1G 0% /dev/sda1\n/da", {"/"}},
      {"blank lines and CRLF", "h\r\n\r\n   \r\n/ 1G 0 1G 0% /dev/sda1\r\n", {"/"}},
      {"extra columns are ignored", "h\n/ 1G 0 1G 0% /dev/sda1 extra more\n", {"/"}},
      {"NUL and control bytes", "h\n/\x01 1G 0 1G 0% /dev/sda1\0\n"s, {"/\x01"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Mounts(parseDiskListing(c.text)), c.mounts);
  }
  auto extra = parseDiskListing("h\n/ 1G 0 1G 0% /dev/sda1 extra\n");
  EXPECT_EQ(extra[0].Filesystem, "/dev/sda1");
}

TEST(MarkDisks, RootAndLargest) {
  auto disks = parseDiskListing(Fixture("host/df.several-disks.txt"));
  markDisks(disks, NoLsblk);
  std::vector<std::string> roots, largest;
  for (const DiskInfo& d : disks) {
    if (d.IsRoot) roots.push_back(d.Mountpoint);
    if (d.IsLargest) largest.push_back(d.Mountpoint);
  }
  EXPECT_THAT(roots, ElementsAre("/"));
  // /data and /backup are both 2.0T: the first in the listing wins.
  EXPECT_THAT(largest, ElementsAre("/data"));

  std::vector<DiskInfo> zero(2);
  zero[0].Mountpoint = "/";
  zero[1].Mountpoint = "C:";
  markDisks(zero, NoLsblk);
  EXPECT_TRUE(zero[0].IsRoot);
  EXPECT_TRUE(zero[1].IsRoot);
  EXPECT_FALSE(zero[0].IsLargest || zero[1].IsLargest) << "a disk of size 0 is never the largest";

  std::vector<DiskInfo> home(1);
  home[0].Mountpoint = "/home";
  home[0].Total = GiB;
  markDisks(home, NoLsblk);
  EXPECT_FALSE(home[0].IsRoot);
  EXPECT_TRUE(home[0].IsLargest);
}

TEST(BaseDevice, StripsPartitionNumbersOfKnownDisks) {
  struct Case {
    const char* device;
    const char* base;
  };
  const Case kCases[] = {
      {"/dev/sda1", "/dev/sda"},           {"/dev/sda", "/dev/sda"},
      {"/dev/sdb12", "/dev/sdb"},          {"/dev/hda3", "/dev/hda"},
      {"/dev/nvme0n1", "/dev/nvme0n1"},    {"/dev/nvme0n1p2", "/dev/nvme0n1p2"},
      {"/dev/vda", "/dev/vda"},            {"/dev/mapper/vg-root", "/dev/mapper/vg-root"},
      {"/dev/sda1 extra", "/dev/sda"},     {"  /dev/sdc3", "/dev/sdc"},
      {"tmpfs", "tmpfs"},                  {"server:/export", "server:/export"},
      {"/dev/sdA1", "/dev/sdA1"},          {"x/dev/sda1", "x/dev/sda1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(baseDevice(c.device), c.base);
  }
}

TEST(DetectDiskType, NameRulesWithoutTheBlockDeviceTool) {
  HostStandIns host;  // no lsblk on PATH
  struct Case {
    const char* device;
    const char* type;
  };
  const Case kCases[] = {
      {"", "Unknown"},
      {"/dev/nvme0n1p2", "NVMe"},
      {"/dev/sdb1", "HDD"},
      {"/dev/hda", "HDD"},
      {"/dev/mapper/vg-root", "Unknown"},
      {"/dev/vda", "Unknown"},
      {"model_tools_unavailable", "Unknown"},
      {"/dev/mapper/vg--sdx-root", "HDD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(detectDiskType(c.device), c.type);
  }
}

TEST(DetectDiskType, AsksTheBlockDeviceToolForTheWholeDisk) {
  struct Case {
    const char* why;
    const char* device;
    const char* lsblk_fixture;  // nullptr: lsblk fails
    const char* expected_call;
    const char* type;
  };
  const Case kCases[] = {
      {"solid state", "/dev/sda1", "lsblk.sda-ssd.txt", "-d -o rota,NAME /dev/sda", "SSD"},
      {"rotational", "/dev/sdb1", "lsblk.sdb-hdd.txt", "-d -o rota,NAME /dev/sdb", "HDD"},
      {"this machine's virtio disk", "/dev/vda", "lsblk.vda.txt", "-d -o rota,NAME /dev/vda", "HDD"},
      {"a rotational md0 is no SSD although its name holds a 0", "/dev/md0", "lsblk.md0-hdd.txt",
       "-d -o rota,NAME /dev/md0", "HDD"},
      {"output about another device: name rules", "/dev/vda", "lsblk.sda-ssd.txt", "-d -o rota,NAME /dev/vda",
       "Unknown"},
      {"failing tool: name rules", "/dev/sdc1", nullptr, "-d -o rota,NAME /dev/sdc", "HDD"},
      {"failing tool, unknown name", "/dev/mapper/vg-root", nullptr, "-d -o rota,NAME /dev/mapper/vg-root",
       "Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostStandIns host;
    if (c.lsblk_fixture != nullptr) {
      host.FromFixture("lsblk", c.lsblk_fixture);
    } else {
      host.Prints("lsblk", "", 32);
    }
    EXPECT_EQ(detectDiskType(c.device), c.type);
    EXPECT_THAT(host.tools.Calls("lsblk"), ElementsAre(c.expected_call));
  }
}

TEST(DetectDiskType, NVMeNeedsNoBlockDeviceTool) {
  HostStandIns host;
  host.FromFixture("lsblk", "lsblk.sdb-hdd.txt");
  EXPECT_EQ(detectDiskType("/dev/nvme0n1p2"), "NVMe");
  EXPECT_EQ(detectDiskType("/dev/nvme1n1"), "NVMe");
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
}

TEST(DetectDiskType, SourceThatLooksLikeAnOptionIsNotPassedToTheBlockDeviceTool) {
  // A user's FUSE mount can name its source freely; lsblk would read "--sysroot=..." as an option.
  HostStandIns host;
  host.FromFixture("lsblk", "lsblk.sda-ssd.txt");
  EXPECT_EQ(detectDiskType("--sysroot=/home/u/fake"), "Unknown");
  EXPECT_EQ(detectDiskType("-sda"), "HDD");  // the name rules still apply
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
}

TEST(GetDiskInfo, RunsTheListingAndOneBlockQueryPerDisk) {
  HostStandIns host;
  host.FromFixture("df", "df.several-disks.txt");
  host.Lsblk({{"/dev/sda", "0"}, {"/dev/sdb", "1"}, {"/dev/sdc", "1"}, {"/dev/mapper/vg-home", "0"}});
  auto disks = getDiskInfo();
  ASSERT_TRUE(disks.has_value());
  ASSERT_THAT(Mounts(*disks), ElementsAre("/boot", "/", "/home", "/data", "/backup", "/proc/sys/fs/binfmt_misc"));
  EXPECT_THAT(host.tools.Calls("df"), ElementsAre("-h --output=target,size,used,avail,pcent,source"));
  EXPECT_EQ(host.tools.Calls("lsblk").size(), disks->size());
  EXPECT_EQ((*disks)[1].DiskType, "SSD");  // /dev/sda1
  EXPECT_EQ((*disks)[3].DiskType, "HDD");  // /dev/sdb1
  EXPECT_TRUE((*disks)[1].IsRoot);
  EXPECT_TRUE((*disks)[3].IsLargest);
}

TEST(GetDiskInfo, MissingOrFailingListingGivesNoDisks) {
  {
    HostStandIns host;  // no df
    EXPECT_THAT(getDiskInfo(), norvane::testing::IsOkAndHolds(IsEmpty()));
  }
  {
    HostStandIns host;
    host.FromFixture("df", "df.vm.txt", 1);  // printed a listing but failed: not used
    EXPECT_THAT(getDiskInfo(), norvane::testing::IsOkAndHolds(IsEmpty()));
  }
  {
    HostStandIns host;
    host.FromFixture("df", "df.nvme-laptop.txt");
    auto disks = getDiskInfo();
    ASSERT_TRUE(disks.has_value());
    ASSERT_EQ(disks->size(), 3u);
    for (const DiskInfo& d : *disks) EXPECT_EQ(d.DiskType, d.Device == "efivarfs" ? "Unknown" : "NVMe");
    EXPECT_TRUE((*disks)[0].IsRoot && (*disks)[0].IsLargest);
  }
}

}  // namespace
}  // namespace norvane::host
