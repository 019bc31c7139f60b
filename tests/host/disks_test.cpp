#include "host/disks.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "common/process.h"
#include "common/text.h"
#include "host/host_stand_ins.h"
#include "host/host_util.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using norvane::testing::Fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;
using norvane::testing::HostStandIns;

// The suffixes of the listing are powers of 1024. The 64-bit 1ull is needed because a shift by 40
// does not fit an int.
constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Keeps the order of the listing, so the comparisons made with it check the order as well as the
// names.
std::vector<std::string> Mounts(const std::vector<DiskInfo>& disks) {
  std::vector<std::string> out;
  for (const DiskInfo& d : disks) out.push_back(d.Mountpoint);
  return out;
}

// Passed to markDisks as the lookup of the disk type, so the tests of the marks need neither sysfs
// nor a program.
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

// Only K, M, G and T are suffixes; with P or E the letter stays part of the number and the parse
// fails. The space in "1.5 G" is still there once the suffix is gone. "1e400" is an error because
// the number itself is too large for a double, while "1e300T" parses and is clamped only after the
// multiplication.
TEST(ParseSize, TextThatIsNoNumberIsAnError) {
  const char* kBad[] = {"2.0P", "1.5E",          "K",     "abc",    "1,5G",  "1.5 G", "--1", "+-1",
                        "0x10", "\xef\xbc\x91G", "1e400", "nan(1)", "12\xff"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto got = parseSize(text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("strconv.ParseFloat: parsing"));
  }
}

// Converting a double that does not fit into uint64_t is undefined in C++, so the range is checked
// before the cast: NaN and negative values give 0, and 2^64 or more gives the largest count.
TEST(ClampToUint64, EdgesOfTheRange) {
  EXPECT_EQ(clampToUint64(-0.5), 0u);
  EXPECT_EQ(clampToUint64(0.999), 0u);
  EXPECT_EQ(clampToUint64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(clampToUint64(-std::numeric_limits<double>::infinity()), 0u);
  // 2^64 is the first value that does not fit. The largest count turned into a double rounds up to
  // this same value, so a test for "greater than" alone would let it through.
  EXPECT_EQ(clampToUint64(0x1p64), kMax);
  EXPECT_EQ(clampToUint64(0x1p63), 1ull << 63);
  // The largest double below 2^64 is 2^64 - 2048, which must pass unchanged.
  EXPECT_EQ(clampToUint64(std::nextafter(0x1p64, 0)), 0xFFFFFFFFFFFFF800ull);
}

TEST(DiskListing, CapturedListingOfThisMachine) {
  std::vector<DiskInfo> disks = parseDiskListing(Fixture("host/df.vm.txt"));
  ASSERT_THAT(Mounts(disks), ElementsAre("/", "/mnt/sandboxing/model_tools_env/v1/python"));
  EXPECT_EQ(disks[0].Total, 252 * GiB);
  EXPECT_EQ(disks[0].Used, 16 * GiB);
  EXPECT_EQ(disks[0].Available, 80 * GiB);
  // The percentage is df's own column, not used divided by total: 16 of 252 would be about 6. df
  // divides by used plus available, 16 / (16 + 80), and rounds up to 17.
  EXPECT_EQ(disks[0].UsedPercent, 17);
  EXPECT_EQ(disks[0].Filesystem, "/dev/vda");
  EXPECT_EQ(disks[0].Device, "/dev/vda");
  EXPECT_EQ(disks[1].Total, 4 * KiB);
  EXPECT_EQ(disks[1].Filesystem, "model_tools_unavailable");
}

// A mount is dropped for its source, its mount point or, where the listing has that column, its
// type. The fixtures show whole listings; the cases below isolate one rule each.
TEST(DiskListing, FiltersPseudoSnapContainerAndRuntimeMounts) {
  // efivarfs holds EFI variables, not data.
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.nvme-laptop.txt"))), ElementsAre("/", "/boot/efi"));
  // binfmt_misc is a kernel file system.
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.several-disks.txt"))),
              ElementsAre("/boot", "/", "/home", "/data", "/backup"));
  // A container: its shm mount goes; the bind-mounted files go later, in getDiskInfo.
  EXPECT_THAT(Mounts(parseDiskListing(Fixture("host/df.overlay-root.txt"))),
              ElementsAre("/etc/resolv.conf", "/etc/hostname", "/etc/hosts"));
  // Captured while containers ran under podman: their overlays and shm mounts go.
  auto podman = parseDiskListing(Fixture("host/df.podman-containers.txt"));
  EXPECT_THAT(Mounts(podman), ElementsAre("/", "/mnt/sandboxing/model_tools_env/v1/python"));

  struct Case {
    const char* why;
    const char* line;
    bool kept;
  };
  // These lines have no type column, so source and mount point decide alone. tmpfs, udev, overlay
  // and cgroup match as prefixes and with their case, shm only as the whole name. Mount points
  // match anywhere in the path: /mnt/runtime goes because it contains /run, while /snapshots stays
  // because /snap/ with both slashes is not in it.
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
      {"EFI variables by their source", "/sys/firmware/efi/efivars 192K 113K 75K 61% efivarfs", false},
      {"a container's shm mount by its source", "/dev/shm 64M 0 64M 0% shm", false},
      {"systemd's automount point", "/proc/sys/fs/binfmt_misc 0 0 0 - systemd-1", false},
      {"a source merely starting like shm", "/srv 1G 0 1G 0% shmdisk", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The first line is always taken as the heading, so each case needs one, and the result holds
    // one disk or none.
    EXPECT_EQ(parseDiskListing(std::string("Mounted on Size Used Avail Use% Filesystem\n") + c.line).size(),
              c.kept ? 1u : 0u);
  }

  // With the type column, the type decides whatever the source is named.
  const Case kTyped[] = {
      {"tmpfs named freely", "/srv/cache 1G 0 1G 0% tmpfs ramdisk", false},
      {"efivarfs", "/sys/firmware/efi/efivars 192K 113K 75K 61% efivarfs none", false},
      {"a podman overlay under its storage folder",
       "/home/u/.local/share/containers/storage/overlay/f8/merged 252G 26G 71G 27% overlay overlay", false},
      {"autofs placeholder", "/mnt/nas 0 0 0 - autofs /etc/auto.nas", false},
      {"an ext4 disk", "/srv 1G 0 1G 0% ext4 /dev/sdb1", true},
      {"a network file system", "/mnt/nas 1.0T 1G 1023G 1% nfs4 nas:/export", true},
  };
  // The heading now names Type, so the sixth field is the type and the source follows. The tmpfs
  // named ramdisk goes by its type alone: neither its source nor /srv/cache matches a rule.
  for (const Case& c : kTyped) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(
        parseDiskListing(std::string("Mounted on Size Used Avail Use% Type Filesystem\n") + c.line).size(),
        c.kept ? 1u : 0u);
  }
}

// A heading or line in df's layout: every column padded to its widest entry, figures to the
// right, texts to the left, one space between.
std::string DfLine(const char* mount, const char* size, const char* used, const char* avail,
                   const char* pcent, const char* type, const char* source) {
  // The widths are minimums: fmt does not cut a longer text. A mount point of more than 26
  // characters would push its figures out from under the heading, and the line would then test
  // another way of reading.
  return fmt::format("{:<26} {:>4} {:>5} {:>5} {:>4} {:<10} {}\n", mount, size, used, avail, pcent, type,
                     source);
}
// Built by the same function as the lines, so that the columns line up and can be cut by position.
const std::string kDfHeading = DfLine("Mounted on", "Size", "Used", "Avail", "Use%", "Type", "Filesystem");

TEST(DiskListing, MountPointsAndSourcesWithSpacesAreWhole) {
  // Captured: an ext4 image at "/tmp/cap/my disk", a tmpfs named "shm" at "/tmp/cap/data 2024".
  auto disks = parseDiskListing(Fixture("host/df.spaces-and-file-bind.txt"));
  // The tmpfs at "/tmp/cap/data 2024" is missing here because it is filtered out, not because of
  // the space in its name.
  ASSERT_THAT(Mounts(disks), ElementsAre("/", "/tmp/cap/my disk", "/tmp/cap/hosts"));
  EXPECT_EQ(disks[1].Filesystem, "/dev/loop0");
  EXPECT_EQ(disks[1].Total, 14 * MiB);
  EXPECT_EQ(disks[1].Used, 14 * KiB);
  EXPECT_EQ(disks[1].Available, 13 * MiB);
  EXPECT_EQ(disks[1].UsedPercent, 1);

  // Hand-made in df's layout.
  struct Case {
    const char* why;
    std::string line;
    const char* mount;
    const char* source;
    uint64_t total;
    double percent;
  };
  // A line that lines up with its heading is cut at the columns, not at spaces. Split at white
  // space, "/mnt/a 1G 0 1G 0% b" would become the mount point /mnt/a with a size of 1G; cut at the
  // columns it stays whole and the size is 7.3T. The name of exactly 26 bytes fills its column,
  // leaving just the one separating space.
  const Case kCases[] = {
      {"a space in the mount point",
       DfLine("/media/usb stick", "1.9G", "1.0G", "900M", "53%", "vfat", "/dev/sdb1"), "/media/usb stick",
       "/dev/sdb1", static_cast<uint64_t>(1.9 * GiB), 53},
      {"figure-like words in the mount point",
       DfLine("/mnt/a 1G 0 1G 0% b", "7.3T", "1.1T", "6.2T", "15%", "ext4", "/dev/sdc1"),
       "/mnt/a 1G 0 1G 0% b", "/dev/sdc1", static_cast<uint64_t>(7.3 * TiB), 15},
      {"spaces in the source too",
       DfLine("/home/u/remote dir", "1.0T", "200G", "824G", "20%", "fuse.sshfs", "u@nas:/srv/my files"),
       "/home/u/remote dir", "u@nas:/srv/my files", TiB, 20},
      {"a mount point as wide as its column",
       DfLine("/srv/twenty-six-bytes-long", "8.0K", "0", "8.0K", "0%", "ext4", "/dev/sdd"),
       "/srv/twenty-six-bytes-long", "/dev/sdd", 8 * KiB, 0},
      {"a percent of '-'", DfLine("/b", "0", "0", "0", "-", "ext4", "/dev/sde"), "/b", "/dev/sde", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto got = parseDiskListing(kDfHeading + c.line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Mountpoint, c.mount);
    EXPECT_EQ(got[0].Filesystem, c.source);
    EXPECT_EQ(got[0].Device, c.source);
    EXPECT_EQ(got[0].Total, c.total);
    EXPECT_EQ(got[0].UsedPercent, c.percent);
  }
}

TEST(DiskListing, OtherLocalesAndLinesOutOfLine) {
  // df as a German locale prints it, which LC_ALL=C prevents: another heading, and decimal
  // commas, which are no sizes; the figures are left out (0) rather than misread.
  auto german = parseDiskListing(
      "Eingeh\xc3\xa4ngt auf      Gr\xc3\xb6\xc3\x9f\x65 Benutzt Verf. Verw% Typ      Dateisystem\n"
      "/                     468G    187G  258G   43% ext4     /dev/nvme0n1p2\n"
      "/boot                 1,7G    251M  1,4G   16% ext4     /dev/sda2\n");
  // The words of the heading are not needed to find the columns. Each figure stands alone: /boot
  // loses 1,7G and 1,4G but keeps 251M and 16 percent.
  ASSERT_EQ(german.size(), 2u);
  EXPECT_EQ(german[0].Total, 468 * GiB);
  EXPECT_EQ(german[0].Filesystem, "/dev/nvme0n1p2");
  EXPECT_EQ(german[1].Mountpoint, "/boot");
  EXPECT_EQ(german[1].Total, 0u);
  EXPECT_EQ(german[1].Used, 251 * MiB);
  EXPECT_EQ(german[1].Available, 0u);
  EXPECT_EQ(german[1].UsedPercent, 16);

  // A line that does not line up with the heading is split at white space.
  auto loose = parseDiskListing(
      "Mounted on    Size  Used Avail Use% Type Filesystem\n"
      "/data/archive/2024 2.0T 1.1T 823G 58% xfs /dev/sdb1\n"
      "/             50G   21G   27G  44% ext4 /dev/sda1\n");
  // The long mount point pushes only the first line out of its columns; both lines must come out
  // right from the same listing.
  ASSERT_THAT(Mounts(loose), ElementsAre("/data/archive/2024", "/"));
  EXPECT_EQ(loose[0].Filesystem, "/dev/sdb1");
  EXPECT_EQ(loose[0].Total, 2 * TiB);
  EXPECT_EQ(loose[1].Filesystem, "/dev/sda1");
}

TEST(DiskListing, SingleBindMountedFilesAreNoDisks) {
  auto disks = parseDiskListing(Fixture("host/df.overlay-root.txt"));
  std::vector<std::string> asked;
  // dropFileMounts removes entries in place when the given check says that the mount point is a
  // file. Passing the check in keeps the test away from the machine's real files.
  dropFileMounts(disks, [&](const std::string& mount) {
    asked.push_back(mount);
    return mount != "/etc/hostname";  // pretend this one is a folder
  });
  EXPECT_THAT(Mounts(disks), ElementsAre("/etc/hostname"));

  // Only device sources are examined: a network mount point could make the look wait.
  std::vector<DiskInfo> remote(2);
  remote[0].Mountpoint = "/mnt/nas/file";
  remote[0].Filesystem = "nas:/export/file";
  remote[1].Mountpoint = "/x";
  remote[1].Filesystem = "/dev/sdb1";
  asked.clear();
  dropFileMounts(remote, [&](const std::string& mount) {
    asked.push_back(mount);
    return false;
  });
  // The check answers false for whatever it is asked, so nothing is dropped. What counts is the
  // list of questions: the path on the network mount must not be in it.
  EXPECT_THAT(asked, ElementsAre("/x"));
  EXPECT_EQ(remote.size(), 2u);
}

// A figure that cannot be read becomes 0 without spoiling its neighbours or dropping the line:
// with sizes in P all three are 0 and the 50 percent remains. One percent sign is removed, so
// "37%%" leaves "37%", which is no number. Sizes are clamped to the range of uint64_t, but the
// percentage is not, as 1e9 shows.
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
    // This heading names no columns, so there is nothing to line up with and the line is read as
    // fields split at white space.
    auto disks = parseDiskListing(std::string("heading\n") + c.line + "\n");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].Total, c.total);
    EXPECT_EQ(disks[0].Used, c.used);
    EXPECT_EQ(disks[0].Available, c.avail);
    EXPECT_EQ(disks[0].UsedPercent, c.percent);
  }
}

// A damaged line costs only itself. Without a type column a line needs six fields: "/ 1G 0 1G 0%"
// has five and is skipped, while the /data line after it is still read.
TEST(DiskListing, MalformedListingsNeverFail) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> mounts;
  };
  // A listing without a heading loses its first disk, since the first line is never read as one.
  // In the last case the s suffix gives the string its full length; as a plain literal it would
  // end at the NUL byte.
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
  // The sixth field is the source, and words after it do not become part of it.
  auto extra = parseDiskListing("h\n/ 1G 0 1G 0% /dev/sda1 extra\n");
  EXPECT_EQ(extra[0].Filesystem, "/dev/sda1");
}

// The two marks are independent of each other, and one disk can carry both. On equal sizes the
// earlier entry keeps the mark of the largest, so the order of the listing matters.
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
  // "C:" counts as a root as well as "/", so one list can hold more than one root.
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

// Trailing digits are cut only from names that start with /dev/sd or /dev/hd followed by
// lower-case letters. /dev/nvme0n1p2 stays whole, as cutting its digits would leave /dev/nvme0n1p,
// which names no device. White space in front and words after a matching name are dropped; a name
// that does not match comes back as it is.
TEST(BaseDevice, StripsPartitionNumbersOfKnownDisks) {
  struct Case {
    const char* device;
    const char* base;
  };
  const Case kCases[] = {
      {"/dev/sda1", "/dev/sda"},
      {"/dev/sda", "/dev/sda"},
      {"/dev/sdb12", "/dev/sdb"},
      {"/dev/hda3", "/dev/hda"},
      {"/dev/nvme0n1", "/dev/nvme0n1"},
      {"/dev/nvme0n1p2", "/dev/nvme0n1p2"},
      {"/dev/vda", "/dev/vda"},
      {"/dev/mapper/vg-root", "/dev/mapper/vg-root"},
      {"/dev/sda1 extra", "/dev/sda"},
      {"  /dev/sdc3", "/dev/sdc"},
      {"tmpfs", "tmpfs"},
      {"server:/export", "server:/export"},
      {"/dev/sdA1", "/dev/sdA1"},
      {"x/dev/sda1", "x/dev/sda1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(baseDevice(c.device), c.base);
  }
}

// A sysfs of block devices as the kernel lays it out: class/block/NAME links to the device's
// folder, a partition's folder lies inside its disk's and has a "partition" file.
struct FakeSysfs {
  // A flag of "0" means solid state and "1" rotational. sdb1 and vda1 get entries of their own but
  // sda1 does not, so /dev/sda1 can be solved only by cutting the name, while /dev/vda1 needs the
  // lookup from partition to disk.
  FakeSysfs() {
    Disk("sda", "0");
    Disk("sdb", "1");
    Disk("sdc", "1");
    Disk("vda", "1");
    Disk("dm-0", "0");
    Disk("md0", "1");
    Disk("nvme0n1", "0");
    Partition("sdb", "sdb1");
    Partition("vda", "vda1");
    std::filesystem::create_directories(dir.File("class/block/sdx"));  // no queue: sysfs says nothing
  }
  // The link target is relative to class/block, so two steps up lead back to the root of this tree
  // and then into devices.
  void Disk(const std::string& name, const std::string& rota) {
    dir.Write("devices/" + name + "/queue/rotational", rota + "\n");
    Link(name, "../../devices/" + name);
  }
  // A partition has no queue folder of its own. Its flag has to be found in the disk's folder
  // around it, so the disk must have been added with Disk as well.
  void Partition(const std::string& disk, const std::string& name) {
    dir.Write("devices/" + disk + "/" + name + "/partition", "1\n");
    Link(name, "../../devices/" + disk + "/" + name);
  }
  void Link(const std::string& name, const std::string& target) {
    std::filesystem::create_directories(dir.File("class/block"));
    std::filesystem::create_directory_symlink(target, dir.File("class/block/" + name));
  }
  // Only the sysfs root is replaced; the other paths keep their defaults. A test that also wants
  // the listing program wraps the result in ListingProgram.
  HostPaths Paths() const {
    HostPaths p;
    p.Sys = dir.path();
    return p;
  }
  norvane::testing::TempDir dir;
};

HostPaths WithoutSysfs() {
  HostPaths p;
  // With no sysfs at this path the disk type has to come from lsblk or from the name rules.
  p.Sys = "/nonexistent-sysfs";
  return p;
}

// Without a mount table (no /proc): the listing program is run instead.
HostPaths ListingProgram(HostPaths p = {}) {
  p.MountInfo = "";
  return p;
}

// The order is fixed: the NVMe name first, then the sysfs flag, then the name rules. lsblk is left
// out as long as sysfs exists, even for a device sysfs does not know.
TEST(DetectDiskType, RotationalFlagFromSysfs) {
  FakeSysfs sys;
  HostStandIns host;
  host.FromFixture("lsblk", "lsblk.sda-ssd.txt");  // must not be asked while sysfs answers
  struct Case {
    const char* why;
    const char* device;
    const char* type;
  };
  // /dev/sda1 is cut to sda, whose flag is 0, so it is an SSD. /dev/vda1 is not cut, but its
  // folder lies inside that of vda, whose flag is 1, so it is an HDD. The flag of nvme0n1 is 0 and
  // would give SSD, so the answer NVMe proves that the name is looked at first.
  const Case kCases[] = {
      {"solid state, by the whole disk of a partition", "/dev/sda1", "SSD"},
      {"rotational", "/dev/sdb", "HDD"},
      {"a partition the name rule keeps whole takes its disk's flag", "/dev/vda1", "HDD"},
      {"a rotational md0 is no SSD although its name holds a 0", "/dev/md0", "HDD"},
      {"device mapper by its kernel name", "/dev/dm-0", "SSD"},
      {"NVMe by its name, before any flag", "/dev/nvme0n1p2", "NVMe"},
      {"sysfs without a flag for it: name rules", "/dev/sdx", "HDD"},
      {"unknown to sysfs: name rules", "/dev/mapper/vg-root", "Unknown"},
      {"not a device path", "model_tools_unavailable", "Unknown"},
      {"no path games with the name", "/dev/..", "Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(detectDiskType(c.device, sys.Paths()), c.type);
  }
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty())
      << "lsblk reads the same sysfs: never asked while it is there";
}

TEST(DetectDiskType, SysfsGivesWhatLsblkGivesOnThisMachine) {
  // Every block device of this machine, through its node: the flag read in the process equals
  // the real lsblk's answer.
  HostStandIns host;
  host.Real("lsblk");
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block")) {
    const std::string device = "/dev/" + entry.path().filename().string();
    // Names without a device node cannot be asked about, and NVMe is decided by name alone, so
    // neither would compare the two sources.
    if (!std::filesystem::is_block_file(device) || device.find("nvme") != std::string::npos) continue;
    SCOPED_TRACE(device);
    const std::string from_lsblk = detectDiskType(device, WithoutSysfs());
    if (from_lsblk != "SSD" && from_lsblk != "HDD") continue;  // lsblk did not name it back
    EXPECT_EQ(detectDiskType(device), from_lsblk);
    // Counted so that a machine with nothing to compare shows up as a skipped test rather than as
    // a passed one.
    compared++;
  }
  if (compared == 0) GTEST_SKIP() << "no block device that lsblk describes";
}

// The last resort looks for parts of the name anywhere in the text: nvme gives NVMe, and sd or hd
// gives HDD. That is why a logical volume whose name merely contains sdx is called an HDD, while
// /dev/vda stays Unknown.
TEST(DetectDiskType, NameRulesWithoutSysfsOrTheBlockDeviceTool) {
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
    EXPECT_EQ(detectDiskType(c.device, WithoutSysfs()), c.type);
  }
}

TEST(DetectDiskType, AsksTheBlockDeviceToolWhereSysfsIsMissing) {
  struct Case {
    const char* why;
    const char* device;
    const char* lsblk_fixture;  // nullptr: lsblk fails
    const char* expected_call;
    const char* type;
  };
  // The device is cut to its disk before lsblk is asked, as the expected calls show: sda1 is asked
  // about as sda. The answer counts only if it names that device, so a listing about sda says
  // nothing about vda, and the name rules take over, just as they do when the tool fails.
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
      // Prints nothing and exits with 32, so the run counts as failed.
      host.Prints("lsblk", "", 32);
    }
    EXPECT_EQ(detectDiskType(c.device, WithoutSysfs()), c.type);
    EXPECT_THAT(host.tools.Calls("lsblk"), ElementsAre(c.expected_call));
  }
}

TEST(DetectDiskType, NVMeNeedsNoBlockDeviceTool) {
  HostStandIns host;
  // This answer would say rotational. It is there so that a call would be recorded, which the last
  // check rules out.
  host.FromFixture("lsblk", "lsblk.sdb-hdd.txt");
  EXPECT_EQ(detectDiskType("/dev/nvme0n1p2", WithoutSysfs()), "NVMe");
  EXPECT_EQ(detectDiskType("/dev/nvme1n1", WithoutSysfs()), "NVMe");
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
}

TEST(DetectDiskType, SourceThatLooksLikeAnOptionIsNotPassedToTheBlockDeviceTool) {
  // A user's FUSE mount can name its source freely; lsblk would read "--sysroot=..." as an option.
  HostStandIns host;
  host.FromFixture("lsblk", "lsblk.sda-ssd.txt");
  EXPECT_EQ(detectDiskType("--sysroot=/home/u/fake", WithoutSysfs()), "Unknown");
  EXPECT_EQ(detectDiskType("-sda", WithoutSysfs()), "HDD");  // the name rules still apply
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
}

// Runs the whole df route once: the environment given to the child, the exact arguments, the
// filters, the disk types and the marks. The type lookup must start no process of its own, since
// sysfs is there.
TEST(GetDiskInfo, OneChildProcessTheListingInTheCLocale) {
  FakeSysfs sys;
  HostStandIns host;
  const std::string env_file = host.tools.dir() + "/df.env";
  // The script notes the two variables before it prints the listing. The form ${NAME-unset} gives
  // "unset" only when the variable is absent, so a variable passed on empty would look different.
  host.tools.AddScript("df", "echo \"LC_ALL=${LC_ALL-unset} LANGUAGE=${LANGUAGE-unset}\" >'" + env_file +
                                 "'\nexec /bin/cat '" +
                                 norvane::testing::FixturePath("host/df.several-disks.txt") + "'\n");
  host.FromFixture("lsblk", "lsblk.sda-ssd.txt");
  // Both variables are set against the expected result, so the child shows LC_ALL=C only if it was
  // overridden for df. LANGUAGE has to go as well, because GNU gettext uses it to choose the
  // language of messages.
  setenv("LANGUAGE", "de_DE:de", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The counter covers the whole process, so only the difference across the call says how many
  // programs getDiskInfo started.
  uint64_t before = CommandsStarted();
  auto disks = getDiskInfo(ListingProgram(sys.Paths()));
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  EXPECT_EQ(CommandsStarted() - before, 1u);
  ASSERT_TRUE(disks.has_value());
  ASSERT_THAT(Mounts(*disks), ElementsAre("/boot", "/", "/home", "/data", "/backup"));
  EXPECT_THAT(host.tools.Calls("df"), ElementsAre("-h --output=target,size,used,avail,pcent,fstype,source"));
  EXPECT_EQ(norvane::testing::ReadFileOrDie(env_file), "LC_ALL=C LANGUAGE=unset\n");
  EXPECT_THAT(host.tools.Calls("lsblk"), IsEmpty());
  // The three types come from three paths: sda1 by cutting the name, sdb1 by its partition folder
  // inside sdb, and the mapper name by the name rules, which do not know it.
  EXPECT_EQ((*disks)[1].DiskType, "SSD");      // /dev/sda1
  EXPECT_EQ((*disks)[3].DiskType, "HDD");      // /dev/sdb1
  EXPECT_EQ((*disks)[2].DiskType, "Unknown");  // /dev/mapper/vg-home: not in this sysfs
  EXPECT_TRUE((*disks)[1].IsRoot);
  EXPECT_TRUE((*disks)[3].IsLargest);
}

TEST(GetDiskInfo, LeavesOutMountsOnSingleFiles) {
  // The listing names this machine's own files and folders, so getDiskInfo can look at them.
  norvane::testing::TempDir dir;
  const std::string file = dir.Write("hosts", "127.0.0.1 localhost\n");
  std::filesystem::create_directory(dir.File("my disk"));
  HostStandIns host;
  // The wide first column makes room for the temporary paths. One of them contains a space, so the
  // line can be read only by its columns.
  const std::string heading = fmt::format("{:<40} Size  Used Avail Use% Type Filesystem\n", "Mounted on");
  auto line = [](const std::string& mount, const char* source) {
    return fmt::format("{:<40}  14M   15K   13M   1% ext4 {}\n", mount, source);
  };
  // The third path does not exist. Only a mount point found to be a file is dropped, so one that
  // cannot be looked at stays in the list.
  host.Prints("df", heading + line(file, "/dev/loop1") + line(dir.File("my disk"), "/dev/loop0") +
                        line(dir.File("gone"), "/dev/loop2"));
  auto disks = getDiskInfo(ListingProgram(WithoutSysfs()));
  ASSERT_TRUE(disks.has_value());
  EXPECT_THAT(Mounts(*disks), ElementsAre(dir.File("my disk"), dir.File("gone")));
}

// A missing or failing df is not an error for the caller: the result is an empty list, so callers
// must be ready for a machine without disks.
TEST(GetDiskInfo, MissingOrFailingListingGivesNoDisks) {
  {
    HostStandIns host;  // no df
    EXPECT_THAT(getDiskInfo(ListingProgram()), norvane::testing::IsOkAndHolds(IsEmpty()));
  }
  {
    HostStandIns host;
    // The output is complete, but the exit status of 1 makes all of it count for nothing.
    host.FromFixture("df", "df.vm.txt", 1);  // printed a listing but failed: not used
    EXPECT_THAT(getDiskInfo(ListingProgram()), norvane::testing::IsOkAndHolds(IsEmpty()));
  }
  {
    HostStandIns host;
    host.FromFixture("df", "df.nvme-laptop.txt");
    auto disks = getDiskInfo(ListingProgram());
    ASSERT_TRUE(disks.has_value());
    ASSERT_EQ(disks->size(), 2u);
    for (const DiskInfo& d : *disks) EXPECT_EQ(d.DiskType, "NVMe");
    EXPECT_TRUE((*disks)[0].IsRoot && (*disks)[0].IsLargest);
  }
}

TEST(GetDiskInfo, HungListingIsStoppedAtTheLimit) {
  HostStandIns host;
  // exec puts the sleep in the place of the shell, so stopping the program stops the sleeper
  // itself and leaves no child holding the output open.
  host.tools.AddScript("df", "exec /bin/sleep 3600\n");
  norvane::testing::LogCapture logs;
  HostPaths paths = ListingProgram(WithoutSysfs());
  paths.ProgramLimit = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  std::vector<DiskInfo> disks;
  {
    ProgramBudget budget(paths.ProgramLimit);
    disks = getDiskInfo(paths).value();
  }
  // The limit is 200 ms; the bound of three seconds leaves room for a slow machine and is still
  // far from the hour the program would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_THAT(disks, IsEmpty());
  EXPECT_TRUE(logs.Contains("Warning: host program df did not finish within the 200ms limit and was stopped"))
      << logs.Text();
}

// ---- The figures read in the process

std::vector<MountAnswer> AnswersFixture(const std::string& name) {
  // Each line of the fixture is the answer of one mount, in the order of the mount table. A dash
  // stands for a mount without an answer and leaves the default, Answered false. Any other line
  // holds seven numbers in the order they are read below, errors included, so a failed call can be
  // replayed.
  std::vector<MountAnswer> answers;
  const std::string text = Fixture("host/" + name);
  for (std::string_view line : common::SplitLines(text)) {
    MountAnswer a;
    if (line != "-") {
      a.Answered = true;
      std::istringstream in{std::string(line)};
      in >> a.StatError >> a.StatDevice >> a.StatvfsError >> a.BlockSize >> a.Blocks >> a.Free >> a.Available;
    }
    answers.push_back(a);
  }
  return answers;
}

// The listing laid out as the program lays it out: each column as wide as its widest cell (at
// least its usual width), figures to the right, texts to the left, the last column unpadded.
std::string Rendered(const std::vector<ListingLine>& lines) {
  std::vector<std::array<std::string, 7>> rows = {
      {"Mounted on", "Size", "Used", "Avail", "Use%", "Type", "Filesystem"}};
  for (const ListingLine& l : lines)
    rows.push_back({l.Target, l.Size, l.Used, l.Avail, l.Pcent, l.Type, l.Source});
  const size_t kMinWidth[7] = {0, 5, 5, 5, 4, 4, 14};
  const bool kRight[7] = {false, true, true, true, true, false, false};
  size_t width[7];
  for (size_t c = 0; c < 7; c++) {
    // All rows, the heading among them, are measured before any is printed. Every cell is
    // therefore at most as wide as its column, and the unsigned subtraction for the padding cannot
    // wrap around.
    width[c] = kMinWidth[c];
    for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t c = 0; c < 7; c++) {
      if (c > 0) out += ' ';
      const std::string pad(width[c] - r[c].size(), ' ');
      out += c == 6 ? r[c] : kRight[c] ? pad + r[c] : r[c] + pad;
    }
    out += '\n';
  }
  return out;
}

// Captured at one moment (tests/fixtures/host/capture_mounts.sh): the mount table, what each
// mount point answered, and the listing program's output. "odd" holds overmounted, bound,
// escaped, zero-block and rounding-edge file systems.
TEST(InProcessDisks, CapturedMountTablesGiveTheProgramsListingByteForByte) {
  for (const char* name : {"vm", "odd"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string("mounts.") + name;
    const std::vector<MountEntry> mounts = parseMountInfo(Fixture("host/" + base + ".mountinfo"));
    const std::vector<MountAnswer> answers = AnswersFixture(base + ".answers");
    // An answer belongs to the mount with the same index, so a difference in length would pair the
    // wrong ones.
    ASSERT_EQ(mounts.size(), answers.size());
    const std::string listing = Fixture("host/" + base + ".df");
    // Compares the text before any disk is filtered out, which also covers the choice of mounts,
    // the rounding and the order.
    EXPECT_EQ(Rendered(listingFromMounts(mounts, answers)), listing);

    const std::vector<DiskInfo> from_program = parseDiskListing(listing);
    const std::vector<DiskInfo> in_process = diskListingFromMounts(mounts, answers);
    // The same capture after the filters, by both routes. This has to stop the test when it fails,
    // because the loop uses one index for both lists.
    ASSERT_EQ(Mounts(in_process), Mounts(from_program));
    for (size_t i = 0; i < in_process.size(); i++) {
      EXPECT_EQ(in_process[i].Total, from_program[i].Total);
      EXPECT_EQ(in_process[i].Used, from_program[i].Used);
      EXPECT_EQ(in_process[i].Available, from_program[i].Available);
      EXPECT_EQ(in_process[i].UsedPercent, from_program[i].UsedPercent);
      EXPECT_EQ(in_process[i].Filesystem, from_program[i].Filesystem);
    }
  }
}

// Sizes are rounded up, never down. Below 1024 bytes the plain number is printed; above that there
// is one decimal for values under 10 and none from 10 on.
TEST(InProcessDisks, SizesRoundUpAsTheProgramPrintsThem) {
  struct Case {
    uint64_t blocks, block_size;
    const char* text;
  };
  // 1025 bytes are 1.001K and become 1.1K. 10239 bytes are 9.999K, round up to 10 and so lose the
  // decimal: "10K", not "10.0K". 1023 * 1024 + 1 bytes round up to 1024K, which moves on to the
  // next unit as "1.0M". Exact values stay: 2359296 blocks of 4096 bytes are 9 * 2^30 and give
  // "9.0G".
  const Case kCases[] = {
      {0, 4096, "0"},
      {1, 512, "512"},
      {1, 1023, "1023"},
      {1, 1024, "1.0K"},
      {1, 1025, "1.1K"},
      {4, 1024, "4.0K"},
      {10239, 1, "10K"},
      {9 * 1024 + 1, 1, "9.1K"},
      {1023 * 1024 + 1, 1, "1.0M"},
      {1024 * 1024 - 1, 1, "1.0M"},
      {20, GiB, "20G"},
      {10239, MiB, "10G"},
      {2359296, 4096, "9.0G"},
      {252 * 1024 + 1, MiB, "253G"},
      {1, kMax, "16E"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(humanSize(c.blocks, c.block_size), c.text);
  }
}

TEST(InProcessDisks, MountTableLinesAndTheirEscapes) {
  // The optional fields before the dash vary in number, two in the first line and none in the
  // second, so type and source are found from the dash and not by counting. Escapes are three
  // octal digits: \040 is a space, \011 a tab and \134 a backslash. Of the six lines, the three
  // without a valid shape, dash or device number are skipped.
  const std::vector<MountEntry> mounts = parseMountInfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "37 35 0:41 / /x\\011y\\134z rw - fuse.my\\040fs src\\040name rw\n"
      "garbage line\n"
      "38 35 8:1 / /no/dash rw ext4 /dev/sda1 rw\n"
      "39 35 8:x / /bad/device rw - ext4 /dev/sda1 rw\n"
      "40 35 8:2 / /short\\04 rw - ext4 /dev/sda2 rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].Target, "/mnt/a b");
  EXPECT_EQ(mounts[0].Root, "/mnt1");
  EXPECT_EQ(mounts[0].Type, "ext3");
  EXPECT_EQ(mounts[0].Source, "/dev/root");
  EXPECT_EQ(mounts[0].Device, makedev(98, 0));
  EXPECT_EQ(mounts[1].Target, "/x\ty\\z");
  EXPECT_EQ(mounts[1].Type, "fuse.my fs");
  EXPECT_EQ(mounts[1].Source, "src name");
  EXPECT_EQ(mounts[2].Target, "/short\\04") << "an escape cut short stays as it is";
}

// Where the program would have failed as a whole (an error other than ENOENT or EACCES) or not
// been asked, only the mount concerned is left out.
TEST(InProcessDisks, UnansweredFailingEmptyAndDummyMountsAreLeftOut) {
  // The sources all look like devices, so a mount missing from the result was dropped for its
  // answer or its type, not for the name of its source.
  auto mount = [](const char* target, const char* type, uint64_t dev) {
    return MountEntry{dev, "/", target, type, std::string("/dev/disk") + target};
  };
  // Half of the blocks are free and available, so a mount that is kept must come out at 50
  // percent.
  auto answered = [](uint64_t dev, uint64_t blocks) {
    MountAnswer a;
    a.Answered = true;
    a.StatDevice = dev;
    a.BlockSize = 4096;
    a.Blocks = blocks;
    a.Free = blocks / 2;
    a.Available = blocks / 2;
    return a;
  };
  const std::vector<MountEntry> mounts = {mount("/", "ext4", 1),       mount("/hung", "nfs", 2),
                                          mount("/broken", "fuse", 3), mount("/empty", "ext4", 4),
                                          mount("/proc", "proc", 5),   mount("/data", "xfs", 6)};
  MountAnswer broken = answered(3, 100);
  // statvfs gives this error for a FUSE mount whose server has gone. The figures beside it look
  // valid, so the error alone must rule the mount out.
  broken.StatvfsError = ENOTCONN;
  const std::vector<MountAnswer> answers = {answered(1, 1000), MountAnswer{}, broken,
                                            answered(4, 0),    MountAnswer{}, answered(6, 1 << 20)};
  std::vector<DiskInfo> disks = diskListingFromMounts(mounts, answers);
  EXPECT_THAT(Mounts(disks), ElementsAre("/", "/data"));
  // 2^20 blocks of 4096 bytes are 4 GiB.
  EXPECT_EQ(disks[1].Total, 4 * GiB);
  EXPECT_EQ(disks[1].UsedPercent, 50);
}

// The live comparison: the in-process reading and the real program's listing, read through the
// same reader, agree on this machine (read twice should the figures move in between).
TEST(InProcessDisks, SameDisksAsTheRealListingProgram) {
  if (!common::LookPath("/usr/bin/df")) GTEST_SKIP() << "no /usr/bin/df";
  // Compares without tolerance, since both sides have gone through the same rounding to df's text
  // and the same reader.
  auto same = [](const std::vector<DiskInfo>& a, const std::vector<DiskInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i].Mountpoint != b[i].Mountpoint || a[i].Total != b[i].Total || a[i].Used != b[i].Used ||
          a[i].Available != b[i].Available || a[i].UsedPercent != b[i].UsedPercent ||
          a[i].Filesystem != b[i].Filesystem || a[i].DiskType != b[i].DiskType ||
          a[i].IsRoot != b[i].IsRoot || a[i].IsLargest != b[i].IsLargest)
        return false;
    }
    return true;
  };
  HostPaths program;
  program.MountInfo = "";
  std::vector<DiskInfo> in_process, listed;
  // Files written between the two readings can change the figures, so up to three pairs are taken.
  // If none agrees, the last pair is the one judged below.
  for (int attempt = 0; attempt < 3; attempt++) {
    const uint64_t started = CommandsStarted();
    in_process = getDiskInfo().value();
    // Covers the lookup of the disk types too: the in-process route may not start lsblk either.
    EXPECT_EQ(CommandsStarted(), started) << "no program for the in-process reading";
    listed = getDiskInfo(program).value();
    if (same(in_process, listed)) break;
  }
  ASSERT_FALSE(listed.empty());
  // Compared on its own first, so that a failure names the mount points that differ; the check
  // after it says only that something does.
  EXPECT_THAT(Mounts(in_process), ::testing::ContainerEq(Mounts(listed)));
  EXPECT_TRUE(same(in_process, listed));
}

// A FUSE file system that never answers, in a private mount namespace (a child process): the
// reading leaves it out after the limit, logs it once, and the next reading does not wait on it.
TEST(InProcessDisks, MountThatNeverAnswersIsLeftOutAndNotWaitedOnAgain) {
  if (std::string why = norvane::testing::SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  norvane::testing::TempDir dir;
  const std::string target = dir.File("hung");
  std::filesystem::create_directory(target);
  int report[2];
  // An assertion that fails in the child would be recorded in the child's memory and lost, so the
  // child sends its findings through this pipe as one line of text.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  // The child must leave through _exit on every path; returning would run the rest of the test
  // program a second time.
  if (pid == 0) {
    ::close(report[0]);
    std::string result;
    // A new namespace can still share mount events with the old one. Making the whole tree private
    // keeps the hung mount from appearing on the machine itself.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = "no namespace";
    } else if (norvane::testing::MountUnansweringFuse(target.c_str()) < 0) {
      // Only this prefix lets the parent skip the test. The text for a missing namespace has no
      // such prefix and fails the comparison.
      result = std::string("skip: no FUSE mount: ") + std::strerror(errno);
    } else {
      norvane::testing::LogCapture logs;
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<DiskInfo> first = getDiskInfo().value();
      const auto t1 = std::chrono::steady_clock::now();
      std::vector<DiskInfo> second = getDiskInfo().value();
      const auto t2 = std::chrono::steady_clock::now();
      auto has = [&](const std::vector<DiskInfo>& d) {
        return std::any_of(d.begin(), d.end(), [&](const DiskInfo& x) { return x.Mountpoint == "/"; });
      };
      auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      // The limit is one second, so a first reading of at least 900 ms has waited for it, and a
      // second one below 900 ms has not. The warning is counted over both readings and must appear
      // once.
      result = fmt::format("root {} {}; waited {} {}; warnings {}", has(first), has(second),
                           ms(t1 - t0) >= 900, ms(t2 - t1) < 900,
                           norvane::testing::Occurrences(logs.Text(), "Warning: file system at " + target +
                                                                          " did not answer within 1s"));
    }
    [[maybe_unused]] ssize_t w = ::write(report[1], result.data(), result.size());
    ::_exit(0);  // ends the helper still waiting on the mount with the process
  }
  ::close(report[1]);
  std::string result;
  char buf[256];
  // Reads until the end of the pipe, which comes only when all write ends are closed. That is why
  // the parent closes its own before the loop; otherwise it would wait on itself after the child
  // is gone.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "root true true; waited true true; warnings 1")
      << "the first reading waits the limit once; the second one not at all";
}
}  // namespace
}  // namespace norvane::host
