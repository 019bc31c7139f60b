#include "host/system_info.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "common/version.h"
#include "host/host_stand_ins.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using norvane::testing::Fixture;
using norvane::testing::FixturePath;
using norvane::testing::HostStandIns;
using norvane::testing::IsOkAndHolds;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Paths of files that no stand-in `cat` knows, so each reading falls back unless the test says.
HostPaths TestPaths() {
  // A default HostPaths points at the machine's real files, so a field left unset here would let
  // real values into tests that expect fallbacks.
  HostPaths p;
  p.OSRelease = "/test/os-release";
  p.CPUInfo = "/test/cpuinfo";
  p.MemInfo = "/test/meminfo";
  p.Uptime = "/test/uptime";
  p.Sys = "/test/sys";
  p.RebootRequired = "/test/reboot-required";
  p.RebootRequiredPkgs = "/test/reboot-required.pkgs";
  p.MountInfo = "/test/mountinfo";  // none: the disk listing program is run
  p.Proc = "/test/proc";
  return p;
}

TEST(OSRelease, NamesTheDistribution) {
  struct Case {
    const char* why;
    const char* contents;
    const char* name;
  };
  // A null text stands for the captured Debian file, read in the loop. In the last row \x62 is the
  // letter b: written plainly, it would be taken as a further digit of the hex escape before it.
  const Case kCases[] = {
      {"captured Debian file", nullptr, "Debian GNU/Linux 12 (bookworm)"},
      {"pretty name wins although ID and version come first",
       "ID=rocky\nVERSION_ID=9.3\nPRETTY_NAME=\"Rocky 9\"\n", "Rocky 9"},
      {"identifier and version", "ID=rocky\nVERSION_ID=\"9.3\"\n", "Rocky 9.3"},
      {"identifier alone", "ID=\"rocky\"\n", "Rocky"},
      {"words of the identifier capitalised", "ID=opensuse-leap\nVERSION_ID=15.5\n", "Opensuse-Leap 15.5"},
      {"a later line overwrites", "PRETTY_NAME=Old\nPRETTY_NAME=\"New\"\n", "New"},
      {"every surrounding quote removed", "PRETTY_NAME=\"\"Quoted\"\"\n", "Quoted"},
      {"empty pretty name falls through to the identifier", "PRETTY_NAME=\"\"\nID=arch\n", "Arch"},
      {"CRLF lines", "ID=alpine\r\nVERSION_ID=3.19\r\n", "Alpine 3.19"},
      {"keys must start the line", " PRETTY_NAME=x\nXID=y\n", ""},
      {"neither name nor identifier", "NAME=Foo\nVERSION=1\n", ""},
      {"empty file", "", ""},
      {"truncated line", "PRETTY_NAME=\"Deb", "Deb"},
      {"non-ASCII bytes kept as they are", "PRETTY_NAME=\"D\xc3\xa9\x62ian \xff\"\n",
       "D\xc3\xa9\x62ian \xff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string contents = c.contents ? c.contents : Fixture("host/os-release.debian12.txt");
    EXPECT_EQ(distroFromOSRelease(contents), c.name);
  }
  EXPECT_EQ(distroFromOSRelease(Fixture("host/os-release.rocky93.txt")), "Rocky Linux 9.3 (Blue Onyx)");
  EXPECT_EQ(capitalizeWords("ubuntu"), "Ubuntu");
  // A word starts at the beginning or after a space, dot or hyphen. An underscore or a digit
  // starts none, so the s of "_server" and the x of "9x" stay small.
  EXPECT_EQ(capitalizeWords("rhel_server 9x"), "Rhel_server 9x");
  EXPECT_EQ(capitalizeWords("a.b-c d"), "A.B-C D");
}

TEST(GetLinuxDistroInfo, FallsBackToLsbReleaseThenLinux) {
  TempDir dir;
  HostPaths paths = TestPaths();
  {
    HostStandIns host;
    paths.OSRelease = norvane::testing::FixturePath("host/os-release.debian12.txt");
    host.Prints("lsb_release", "never asked\n");
    EXPECT_EQ(getLinuxDistroInfo(paths), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_THAT(host.tools.Calls("lsb_release"), IsEmpty());
  }
  {
    HostStandIns host;
    // The file can be read but has neither PRETTY_NAME nor ID, so the parser gives an empty name
    // and lsb_release is asked.
    paths.OSRelease = dir.Write("os-release", "NAME=Foo\n");
    host.FromFixture("lsb_release", "lsb_release.vm.txt");
    EXPECT_EQ(getLinuxDistroInfo(paths), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_THAT(host.tools.Calls("lsb_release"), ElementsAre("-d -s"));
  }
  {
    HostStandIns host;  // no such file, lsb_release fails
    paths.OSRelease = dir.File("missing");
    // The program prints something but exits with 1: its output must be dropped, not used as a
    // name.
    host.Prints("lsb_release", "partial", 1);
    EXPECT_EQ(getLinuxDistroInfo(paths), "Linux");
  }
  {
    // The path still names the missing file set in the block before; this block depends on that
    // order.
    HostStandIns host;  // no file, no program
    EXPECT_EQ(getLinuxDistroInfo(paths), "Linux");
  }
}

TEST(CPUInfo, CountsProcessorsAndTakesTheLastModelName) {
  host::CPUInfo vm = parseCPUInfo(Fixture("host/cpuinfo.vm.txt"));
  EXPECT_EQ(vm.ModelName, "AMD EPYC");
  EXPECT_EQ(vm.Cores, 15);
  EXPECT_EQ(vm.Threads, 15);

  std::string eight;
  // The model names differ, from "CPU 0" to "CPU 7", so the result tells which line was taken: the
  // last one overwrites the earlier ones.
  for (int i = 0; i < 8; i++)
    eight += "processor\t: " + std::to_string(i) + "\nmodel name\t: CPU " + std::to_string(i) + "\n\n";
  host::CPUInfo e = parseCPUInfo(eight);
  EXPECT_EQ(e.Cores, 8);
  EXPECT_EQ(e.Threads, 8);
  EXPECT_EQ(e.ModelName, "CPU 7");

  struct Case {
    const char* why;
    const char* text;
    const char* model;
    int count;
  };
  // Lines are chosen by prefix. "processors: 4" therefore counts as one processor, and its 4 is
  // not read. "model name: X" is chosen too, but lacks the tab before the colon that the value is
  // cut at, so the whole line becomes the model.
  const Case kCases[] = {
      {"empty", "", "", 0},
      {"model line in another layout is kept whole", "model name: X\n", "model name: X", 0},
      {"ARM listing without model name", "processor\t: 0\nBogoMIPS\t: 48.00\nprocessor\t: 1\n", "", 2},
      {"truncated in a model line", "processor\t: 0\nmodel name\t: Intel(R) Xe", "Intel(R) Xe", 1},
      {"prefix test only", "processors: 4\n", "", 1},
      {"non-ASCII model", "model name\t: \xe2\x84\xa2 \xff\n", "\xe2\x84\xa2 \xff", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    host::CPUInfo got = parseCPUInfo(c.text);
    EXPECT_EQ(got.ModelName, c.model);
    EXPECT_EQ(got.Cores, c.count);
  }
}

TEST(MemInfo, TotalAvailableUsedAndPercent) {
  host::MemoryInfo vm = parseMemInfo(Fixture("host/meminfo.vm.txt"));
  // The file counts in units of 1024 bytes and the result in bytes: 24680696 - 23805468 = 875228
  // units used, about 3.5 percent of the total.
  EXPECT_EQ(vm.Total, 24680696ull * 1024);
  EXPECT_EQ(vm.Available, 23805468ull * 1024);
  EXPECT_EQ(vm.Used, (24680696ull - 23805468ull) * 1024);
  EXPECT_DOUBLE_EQ(vm.UsedPercent, (24680696.0 - 23805468.0) / 24680696.0 * 100);

  struct Case {
    const char* why;
    const char* text;
    uint64_t total, available, used;
    double percent;
  };
  // The limit rows sit on both sides of 64 bits: 18014398509481984 is 2^54, and times 1024 it is
  // 2^64, one more than fits, while one unit less still fits. A figure that cannot be read or held
  // leaves its field as it was. Used must stay 0 when more is available than the total, since the
  // unsigned difference would wrap, and a total of 0 must give 0 percent and no division. In the
  // last row 25 * 1024 = 25600 is available, so 998400 of 1024000 bytes are used, 97.5 percent.
  const Case kCases[] = {
      {"three quarters used", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 1024000, 256000, 768000, 75},
      {"no MemAvailable line: all used", "MemTotal: 1000 kB\nMemFree: 900 kB\n", 1024000, 0, 1024000, 100},
      {"empty output", "", 0, 0, 0, 0},
      {"only available: nothing counted as used", "MemAvailable: 250 kB\n", 0, 256000, 0, 0},
      {"key alone on its line", "MemTotal:\nMemAvailable: 1 kB\n", 0, 1024, 0, 0},
      {"exact key only", "MemTotal 1000 kB\nmemtotal: 5 kB\nMemTotal:x 7 kB\n", 0, 0, 0, 0},
      {"sign is no number", "MemTotal: +1000 kB\nMemAvailable: -1 kB\n", 0, 0, 0, 0},
      {"beyond 64 bits leaves the field", "MemTotal: 99999999999999999999 kB\n", 0, 0, 0, 0},
      {"bytes beyond 64 bits leave the field", "MemTotal: 18014398509481984 kB\n", 0, 0, 0, 0},
      {"largest count that fits", "MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024, 0,
       18014398509481983ull * 1024, 100},
      {"more available than total counts nothing used", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 102400,
       204800, 0, 0},
      {"non-ASCII digits", "MemTotal: \xef\xbc\x91\xef\xbc\x92 kB\n", 0, 0, 0, 0},
      {"a bad later line keeps the earlier value",
       "MemTotal: 1000 kB\nMemTotal: x kB\nMemAvailable: 500 kB\n", 1024000, 512000, 512000, 50},
      {"truncated mid-number still reads the digits", "MemTotal: 1000 kB\nMemAvailable: 25", 1024000, 25600,
       998400, 97.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    host::MemoryInfo m = parseMemInfo(c.text);
    EXPECT_EQ(m.Total, c.total);
    EXPECT_EQ(m.Available, c.available);
    EXPECT_EQ(m.Used, c.used);
    EXPECT_DOUBLE_EQ(m.UsedPercent, c.percent);
  }
}

TEST(ProcessCount, CountsLineBreaks) {
  EXPECT_EQ(countProcessLines(Fixture("host/ps.vm.txt")), 203);
  // The heading counts as well: three processes give 4. Line breaks are counted, not lines, so
  // text without one gives 0.
  EXPECT_EQ(countProcessLines("  PID TTY TIME CMD\n 1 ? 0 init\n 2 ? 0 a\n 3 ? 0 ps\n"), 4);
  EXPECT_EQ(countProcessLines(""), 0);
  EXPECT_EQ(countProcessLines("no line break"), 0);
}

// The process folders of /proc, captured at the moment `ps -e` printed its listing
// (proc-pids.now.txt, ps.now.txt): the count read in the process is the listing's.
TEST(ProcessCount, ProcFoldersGiveTheListingsFigure) {
  TempDir dir;
  // The text needs a name of its own, because SplitLines returns views into it that must stay
  // valid throughout the loop.
  const std::string pids = Fixture("host/proc-pids.now.txt");
  for (std::string_view pid : common::SplitLines(pids)) {
    std::filesystem::create_directory(dir.File(std::string(pid)));
  }
  // None of these names is made of digits alone, so none may be counted; "1a" shows that a leading
  // digit is not enough.
  for (const char* other : {"self", "thread-self", "sys", "1a", "acpi"})
    std::filesystem::create_directory(dir.File(other));
  HostPaths paths = TestPaths();
  paths.Proc = dir.path();
  HostStandIns host;  // no ps
  // The figure is higher than the number of folders, since `ps -e` also prints a heading and lists
  // itself. GetSystemInfo on 201 folders, further down, gives 203 in the same way.
  EXPECT_THAT(getProcessCount(paths), IsOkAndHolds(countProcessLines(Fixture("host/ps.now.txt"))));
  paths.Proc = dir.File("missing");
  // An unreadable folder gives plain 0: neither an error nor the additions for heading and ps.
  EXPECT_THAT(getProcessCount(paths), IsOkAndHolds(0));
}

// Texts of procps 4.0.2's `uptime -p`, taken from the real program on this machine with a file of
// that figure bound over /proc/uptime (RealUptimeAgreesOnEveryRow does it again when it can).
struct UptimeCase {
  const char* why;
  const char* figure;  // the first figure of /proc/uptime
  const char* text;
};
const UptimeCase kUptimeCases[] = {
    {"just booted", "0.5", "up 0 minutes"},
    {"under a minute", "59.9", "up 0 minutes"},
    {"exactly a minute is not more than one: nothing", "60", "up"},
    {"a fraction past a minute", "60.5", "up 1 minute"},
    {"singular minute", "119", "up 1 minute"},
    {"the captured moment", "771.78", "up 12 minutes"},
    {"exactly an hour counts as minutes", "3600", "up 60 minutes"},
    {"a fraction past an hour leaves zero minutes under one", "3600.5", "up 1 hour, 0 minutes"},
    {"a whole minute past an hour is not more than one minute", "3660", "up 1 hour"},
    {"hours and minutes", "3660.5", "up 1 hour, 1 minute"},
    {"zero minutes printed when the rest is under one", "7200", "up 2 hours, 0 minutes"},
    {"a day", "86399", "up 23 hours, 59 minutes"},
    {"exactly a day counts as hours", "86400", "up 24 hours, 0 minutes"},
    {"a day and an hour as minutes", "90000", "up 1 day, 60 minutes"},
    {"exactly a week counts as days", "604800", "up 7 days, 0 minutes"},
    {"a week and a day as hours", "691200", "up 1 week, 24 hours, 0 minutes"},
    {"weeks, a day and hours", "3153600", "up 5 weeks, 1 day, 12 hours, 0 minutes"},
    {"52 weeks: years are 365 days", "31449600", "up 52 weeks, 0 minutes"},
    {"a year", "31536000.5", "up 1 year, 0 minutes"},
    {"decades", "1e9", "up 3 decades, 1 year, 37 weeks, 1 hour, 46 minutes"},
    {"the largest figure procps counts", "2147483647", "up 6 decades, 8 years, 5 weeks, 3 hours, 14 minutes"},
    {"beyond its int, every unit negative", "2147483648.5",
     "up -6 decade, -68 year, -3550 week, -24855 day, -596523 hour, -35791394 minutes"},
    {"negative", "-5", "up 0 minutes"},
    {"hexadecimal, as strtod reads it", "0x100", "up 4 minutes"},
    {"not a number", "nan", "up"},
};

TEST(Uptime, TextAsUptimeDashPPrintsIt) {
  for (const UptimeCase& c : kUptimeCases) {
    SCOPED_TRACE(c.why);
    // The second figure is there because the parser refuses a text with one figure; its value has
    // no part in the result.
    auto seconds = parseProcUptime(std::string(c.figure) + " 1.00\n");
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(std::string(common::TrimSpace(formatUptime(*seconds))), c.text);
  }
  EXPECT_EQ(formatUptime(60), "up ") << "uptime -p prints the trailing space; the reader trims it";
}

TEST(Uptime, ReadsProcUptimeOrGivesUnknown) {
  TempDir dir;
  struct Case {
    const char* why;
    const char* contents;  // nullptr: no file
    const char* text;
  };
  // The failing rows still expect a successful result holding "Unknown", so a caller has to look
  // at the text to notice them.
  const Case kCases[] = {
      {"the captured file", "771.78 6535.47\n", "up 12 minutes"},
      {"no file", nullptr, "Unknown"},
      {"empty", "", "Unknown"},
      {"one figure only: procps wants two", "3600\n", "Unknown"},
      {"words", "up 3 days\n", "Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostPaths paths;
    paths.Uptime = c.contents ? dir.Write("uptime", c.contents) : dir.File("absent");
    EXPECT_THAT(getUptime(paths), IsOkAndHolds(std::string(c.text)));
  }
  HostStandIns host;
  // An answer that the file cannot give: if the program were asked, the text would differ from "up
  // 12 minutes" and the call would be recorded.
  host.Prints("uptime", "up 99 years\n");
  HostPaths paths;
  paths.Uptime = FixturePath("host/proc-uptime.vm.txt");
  EXPECT_THAT(getUptime(paths), IsOkAndHolds(std::string("up 12 minutes")));
  EXPECT_THAT(host.tools.Calls("uptime"), IsEmpty()) << "no child process";
}

TEST(Uptime, SameAsTheRealUptimeDashPAtTheSameMoment) {
  if (!common::LookPath("/usr/bin/uptime")) GTEST_SKIP() << "no /usr/bin/uptime";
  // A minute may turn between the readings: then the two readings in the process differ, and the
  // comparison is made again.
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string before = getUptime().value();
    common::ProcessResult real = common::RunProcess({"/usr/bin/uptime", "-p"});
    std::string after = getUptime().value();
    ASSERT_TRUE(real.status.has_value()) << real.status.error().message();
    // Equal texts on both sides mean that no minute turned in between, so the program's answer
    // must be the same.
    if (before != after) continue;
    EXPECT_EQ(before, std::string(common::TrimSpace(real.output)));
    return;
  }
  // Reached only after five attempts that each saw the text change, though it changes at most once
  // a minute.
  FAIL() << "the uptime text kept changing";
}

TEST(Uptime, RealUptimeAgreesOnEveryRow) {
  // The real program, on a file of each figure bound over /proc/uptime in a private mount
  // namespace (needs root and unshare).
  if (::geteuid() != 0 || !common::LookPath("unshare") || !common::LookPath("/usr/bin/uptime")) {
    GTEST_SKIP() << "needs root, unshare and /usr/bin/uptime";
  }
  TempDir dir;
  std::string script;
  for (size_t i = 0; i < std::size(kUptimeCases); i++) {
    std::string file = dir.Write("u" + std::to_string(i), std::string(kUptimeCases[i].figure) + " 1.00\n");
    // The umount follows a semicolon, so it runs even if uptime fails, and the next row does not
    // stack its file on this one. A mount that fails prints no uptime text, which shows up as a
    // missing line below.
    script += "mount --bind '" + file + "' /proc/uptime && /usr/bin/uptime -p; umount /proc/uptime\n";
  }
  // Private propagation keeps the mounts inside the new namespace, so the machine's own
  // /proc/uptime stays as it is for other processes.
  common::ProcessResult r =
      common::RunProcess({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
  // The status is that of the last command of the script, or of unshare if it could not set up the
  // namespace; failures in earlier rows are left to the line count.
  if (!r.status) GTEST_SKIP() << "no private mount namespace here: " << r.status.error().message();
  std::vector<std::string_view> lines = common::SplitLines(r.output);
  // Lines and rows are paired by position, so a missing line must stop the test here: it would
  // shift the later pairs and lead the loop astray.
  ASSERT_EQ(lines.size(), std::size(kUptimeCases)) << r.output;
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(kUptimeCases[i].why);
    EXPECT_EQ(std::string(common::TrimSpace(lines[i])), kUptimeCases[i].text);
  }
}

// A list of interface addresses as getifaddrs gives it, made by hand.
class Interfaces {
 public:
  // Appends one entry to the list and returns the object for chaining. The address picks the form:
  // null gives an entry without an address, "packet" a link-level one, text with a colon IPv6, and
  // other text IPv4.
  Interfaces& Add(const char* name, unsigned flags, const char* address) {
    auto node = std::make_unique<Node>();
    node->name = name;
    // The entry points into the node's own string, so the name has to be stored in the node first
    // and not changed afterwards.
    node->entry.ifa_name = node->name.data();
    node->entry.ifa_flags = flags;
    if (address == nullptr) {
      node->entry.ifa_addr = nullptr;
    } else if (std::string_view(address) == "packet") {
      node->storage.ss_family = AF_PACKET;
      node->entry.ifa_addr = reinterpret_cast<sockaddr*>(&node->storage);
    } else if (std::string_view(address).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&node->storage);
      a->sin6_family = AF_INET6;
      // A mistyped address literal fails the test here instead of leaving a zero address in the
      // list.
      EXPECT_EQ(::inet_pton(AF_INET6, address, &a->sin6_addr), 1);
      node->entry.ifa_addr = reinterpret_cast<sockaddr*>(&node->storage);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&node->storage);
      a->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, address, &a->sin_addr), 1);
      node->entry.ifa_addr = reinterpret_cast<sockaddr*>(&node->storage);
    }
    // The former last entry is linked before the new node is moved into the vector. The new
    // entry's own ifa_next is null from its initialisation, which ends the list.
    if (!nodes_.empty()) nodes_.back()->entry.ifa_next = &node->entry;
    nodes_.push_back(std::move(node));
    return *this;
  }
  // The entries belong to this object, so the list must not be used after it is gone, and
  // freeifaddrs must not be called on it.
  const ifaddrs* list() const { return nodes_.empty() ? nullptr : &nodes_.front()->entry; }

 private:
  struct Node {
    ifaddrs entry{};
    std::string name;
    // Large and aligned enough for either address family, and zeroed, so that the fields Add
    // leaves alone are 0.
    sockaddr_storage storage{};
  };
  // Nodes are allocated one by one because the entries hold pointers to one another and into their
  // own nodes; nodes stored directly in the vector would move when it grows.
  std::vector<std::unique_ptr<Node>> nodes_;
};

// What `hostname -I` lists: addresses of interfaces that are up, loopback and link-local ones
// (unicast and multicast) left out, in the list's order.
TEST(IPAddress, InterfaceAddressesAsTheHostNameProgramListsThem) {
  constexpr unsigned kUp = IFF_UP, kLoop = IFF_UP | IFF_LOOPBACK;
  Interfaces i;
  i.Add("lo", kLoop, "packet")
      .Add("eth0", kUp, "packet")
      .Add("lo", kLoop, "127.0.0.1")
      .Add("eth0", kUp, "192.0.2.2")
      .Add("eth1", 0, "198.51.100.7")
      .Add("tun0", kUp, nullptr)
      .Add("eth2", kUp, "10.0.2.15")
      .Add("lo", kLoop, "::1")
      .Add("eth0", kUp, "2001:db8::2")
      .Add("eth0", kUp, "fe80::1")
      .Add("eth0", kUp, "ff02::1")
      .Add("eth0", kUp, "fd00::5");
  EXPECT_THAT(hostAddresses(i.list()), ElementsAre("192.0.2.2", "10.0.2.15", "2001:db8::2", "fd00::5"));
  EXPECT_THAT(hostAddresses(nullptr), IsEmpty());
}

TEST(IPAddress, SourceOfTheRouteWhereNoInterfaceHasOne) {
  struct Case {
    const char* why;
    std::string route;
    std::optional<std::string> address;
  };
  const Case kCases[] = {
      {"the VM's route", Fixture("host/ip-route.vm.txt"), "192.0.2.2"},
      {"a NAT guest", Fixture("host/ip-route.nat.txt"), "10.0.2.15"},
      {"src without a following word, then a line with one", "x src\nbroadcast src 10.1.1.1\n", "10.1.1.1"},
      {"srcs is not src", "8.8.8.8 dev eth0 srcs 1.2.3.4\n", std::nullopt},
      {"first src of a line", "src 1.1.1.1 src 2.2.2.2\n", "1.1.1.1"},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(addressFromRoute(c.route), c.address);
  }
}

TEST(RebootRequired, FileTestPackageListAndSecondTest) {
  const std::string pkgs250(250, 'p');
  struct Case {
    const char* why;
    const char* marker;               // "file", "link" (to a file), "folder" or "none"
    std::optional<std::string> pkgs;  // none: no package list
    const char* restart;              // script of needs-restarting; nullptr: missing
    bool required;
    std::string reason;
  };
  // The list is trimmed before it is used: "libc6\n" loses its line break, and " \n" becomes empty
  // and gives the general reason. The cut applies above 200 bytes, so 250 bytes become 200 and
  // "...", while exactly 200 stay whole. Of the second test's results only exit status 1 means a
  // reboot; 0, 2, a kill by signal and a missing program all mean none.
  const Case kCases[] = {
      {"package list", "file", "linux-image-6.1.0-18-amd64\nlibc6\n", nullptr, true,
       "Packages: linux-image-6.1.0-18-amd64\nlibc6"},
      {"long package list cut at 200 bytes", "file", pkgs250, nullptr, true,
       "Packages: " + std::string(200, 'p') + "..."},
      {"exactly 200 bytes is not cut", "file", std::string(200, 'q'), nullptr, true,
       "Packages: " + std::string(200, 'q')},
      {"empty package list", "file", " \n", nullptr, true, "System updates require reboot"},
      {"no package list", "file", std::nullopt, nullptr, true, "System updates require reboot"},
      {"a link to the file counts", "link", "libc6\n", nullptr, true, "Packages: libc6"},
      {"a folder is no file: second test", "folder", "libc6\n", "exit 1", true,
       "Kernel or system libraries updated"},
      {"second test says reboot", "none", std::nullopt, "exit 1", true, "Kernel or system libraries updated"},
      {"second test says no reboot", "none", std::nullopt, "exit 0", false, ""},
      {"second test fails otherwise", "none", std::nullopt, "exit 2", false, ""},
      {"second test killed", "none", std::nullopt, "kill -9 $$", false, ""},
      {"second test missing", "none", std::nullopt, nullptr, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // A fresh folder for each row, so that no marker or package list from the row before decides
    // the result.
    TempDir dir;
    HostPaths paths = TestPaths();
    paths.RebootRequired = dir.File("reboot-required");
    paths.RebootRequiredPkgs = dir.File("reboot-required.pkgs");
    const std::string marker = c.marker;
    if (marker == "file") dir.Write("reboot-required", "*** System restart required ***\n");
    if (marker == "link") {
      const std::string target = dir.Write("elsewhere", "x\n");
      ASSERT_EQ(::symlink(target.c_str(), paths.RebootRequired.c_str()), 0);
    }
    if (marker == "folder") std::filesystem::create_directory(paths.RebootRequired);
    if (c.pkgs) dir.Write("reboot-required.pkgs", *c.pkgs);
    HostStandIns host;
    // Without a script the program cannot be found at all, which is another case than one that
    // exits with an error.
    if (c.restart) host.tools.AddScript("needs-restarting", std::string(c.restart) + "\n");
    RebootState got = checkRebootRequired(paths);
    EXPECT_EQ(got.Required, c.required);
    EXPECT_EQ(got.Reason, c.reason);
    // The marker file settles the question, so the second test must not even be started. With a
    // folder or no marker it must run once, with -r.
    if (marker == "file" || marker == "link") {
      EXPECT_THAT(host.tools.Calls("needs-restarting"), IsEmpty());
    } else if (c.restart) {
      EXPECT_THAT(host.tools.Calls("needs-restarting"), ElementsAre("-r"));
    }
  }
}

// The live comparison: each reader in the process gives what the program it replaces prints on
// this machine now (the process count bracketed by a reading before and one after the listing).
TEST(InProcessFacts, SameAsTheProgramsOnThisMachine) {
  for (const char* program : {"/usr/bin/hostname", "/usr/bin/ps", "/usr/bin/test", "/usr/bin/cat"}) {
    if (!common::LookPath(program)) GTEST_SKIP() << "no " << program;
  }
  auto run = [](const std::vector<std::string>& argv) {
    common::ProcessOptions o;
    // Taking stdout alone keeps warnings out of the compared text, and the C locale keeps the
    // programs from translating it.
    o.capture = common::Capture::Stdout;
    o.env.emplace("LC_ALL", std::string("C"));
    return common::RunProcess(argv, o);
  };
  EXPECT_EQ(getHostname(), common::TrimSpace(run({"/usr/bin/hostname"}).output));
  std::vector<std::string> listed;
  // Kept in a variable because Fields returns views into it; the loop copies the words into
  // strings for the comparison.
  const std::string hostname_i = run({"/usr/bin/hostname", "-I"}).output;
  for (std::string_view w : common::Fields(hostname_i)) listed.emplace_back(w);
  EXPECT_EQ(getHostAddresses(), listed);

  const HostPaths real;
  const int before = getProcessCount(real).value();
  const int from_ps = countProcessLines(run({"/usr/bin/ps", "-e"}).output);
  const int after = getProcessCount(real).value();
  // The listing was made between the two readings, so it should lie near their range: with
  // readings of 200 and 203, from 198 to 205 is accepted.
  EXPECT_GE(from_ps, std::min(before, after) - 2) << "other processes come and go; a few is the noise";
  EXPECT_LE(from_ps, std::max(before, after) + 2);

  EXPECT_EQ(getLinuxDistroInfo(real), distroFromOSRelease(run({"/usr/bin/cat", real.OSRelease}).output));
  const CPUInfo cpu = getCPUInfo(real).value(),
                cat_cpu = parseCPUInfo(run({"/usr/bin/cat", real.CPUInfo}).output);
  EXPECT_EQ(cpu.ModelName, cat_cpu.ModelName);
  EXPECT_EQ(cpu.Cores, cat_cpu.Cores);

  TempDir dir;
  HostPaths paths = TestPaths();
  // One marker of each kind: a regular file, a folder, nothing, and a device. The last exists but
  // is no regular file, so `test -f` denies it and the reader has to do the same.
  for (const std::string& marker :
       {dir.Write("file", "x"), dir.path(), dir.File("absent"), std::string("/dev/null")}) {
    SCOPED_TRACE(marker);
    paths.RebootRequired = marker;
    // With the second test out of reach, Required depends on the marker alone. The real `test` is
    // still found, as it is called by its full path.
    HostStandIns host;  // no needs-restarting
    EXPECT_EQ(checkRebootRequired(paths).Required, run({"/usr/bin/test", "-f", marker}).status.has_value());
  }
}

TEST(GetSystemInfo, EveryCommandMissingGivesTheFallbacks) {
  HostStandIns host;  // an empty PATH
  // Rounded down because a stamp in whole seconds can lie before the exact start: taken at 17.6 s,
  // it would read 17.
  auto before = std::chrono::floor<std::chrono::seconds>(common::SystemNow());
  auto info = GetSystemInfo(kAgentVersion, TestPaths());
  auto after = common::SystemNow();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Hostname, getHostname()) << "the kernel's, read in the process";
  EXPECT_EQ(info->OSType, "linux");
  EXPECT_EQ(info->OSArchitecture, BuildArchitecture());
  EXPECT_EQ(info->AgentVersion, kAgentVersion);
  const std::vector<std::string> addresses = getHostAddresses();
  // The machine's addresses are not known beforehand, so the expectation comes from the same
  // reader. Without an address there and without a program to show the route, the loopback address
  // is the last resort.
  EXPECT_EQ(info->IPAddress, addresses.empty() ? "127.0.0.1" : addresses[0]);
  EXPECT_EQ(info->OSVersion, "Linux");
  // Files that cannot be read give empty and zero values within a successful result; one absent
  // source must not cost the caller the other facts.
  EXPECT_EQ(info->CPUInfo.ModelName, "");
  EXPECT_EQ(info->CPUInfo.Cores, 0);
  EXPECT_EQ(info->MemoryInfo.Total, 0u);
  EXPECT_EQ(info->MemoryInfo.UsedPercent, 0);
  EXPECT_THAT(info->DiskInfo, IsEmpty());
  EXPECT_EQ(info->RunningProcesses, 0);
  EXPECT_EQ(info->Uptime, "Unknown");
  EXPECT_FALSE(info->RebootRequired);
  EXPECT_EQ(info->RebootReason, "");
  ASSERT_EQ(info->Metadata.size(), 1u);
  auto stamp = common::ParseRFC3339(info->Metadata["collected_at"]);
  ASSERT_TRUE(stamp.has_value()) << info->Metadata["collected_at"];
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);

  // A fixed clock allows an exact comparison where the real one allowed just a range.
  const common::Time at = common::ParseRFC3339("2026-12-21T08:17:17Z").value();
  info = GetSystemInfo(kAgentVersion, TestPaths(), [at] { return at; });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Metadata["collected_at"], common::FormatRFC3339(at)) << "the caller's clock";
}

TEST(GetSystemInfo, CapturedOutputsOfThisMachine) {
  HostPaths paths = TestPaths();
  paths.OSRelease = norvane::testing::FixturePath("host/os-release.debian12.txt");
  paths.CPUInfo = norvane::testing::FixturePath("host/cpuinfo.vm.txt");
  paths.MemInfo = norvane::testing::FixturePath("host/meminfo.vm.txt");
  paths.Uptime = norvane::testing::FixturePath("host/proc-uptime.vm.txt");
  TempDir proc;
  // Folders named 1 to 201 act as the processes, so the count does not depend on what runs on the
  // machine.
  for (int pid = 1; pid <= 201; pid++) std::filesystem::create_directory(proc.File(std::to_string(pid)));
  paths.Proc = proc.path();
  HostStandIns host;
  host.FromFixture("df", "df.vm.txt");
  host.FromFixture("lsblk", "lsblk.vda.txt");  // /test/sys is no sysfs: lsblk is asked
  host.Prints("needs-restarting", "", 0);
  // These programs exist but print nothing, so a reader that turned to one would leave a recorded
  // call and would not get its value from it.
  for (const char* replaced : {"hostname", "ip", "cat", "ps", "test"}) host.Prints(replaced, "", 0);

  // The counter is read before the call and compared by difference, so commands started by earlier
  // tests do not matter.
  const uint64_t started = CommandsStarted();
  auto info = GetSystemInfo(kAgentVersion, paths);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Hostname, getHostname());
  EXPECT_EQ(info->OSVersion, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->CPUInfo.ModelName, "AMD EPYC");
  EXPECT_EQ(info->CPUInfo.Cores, 15);
  EXPECT_EQ(info->MemoryInfo.Total, 24680696ull * 1024);
  ASSERT_EQ(info->DiskInfo.size(), 2u);
  EXPECT_EQ(info->DiskInfo[0].Mountpoint, "/");
  EXPECT_TRUE(info->DiskInfo[0].IsRoot);
  // One disk can carry both marks, as the root disk does here.
  EXPECT_TRUE(info->DiskInfo[0].IsLargest);
  EXPECT_EQ(info->DiskInfo[0].DiskType, "HDD");
  EXPECT_EQ(info->DiskInfo[1].DiskType, "Unknown");  // lsblk answered about vda, not this source
  EXPECT_EQ(info->RunningProcesses, 203) << "201 processes, as the listing of 203 lines counted them";
  EXPECT_EQ(info->Uptime, "up 12 minutes");
  EXPECT_FALSE(info->RebootRequired);
  for (const char* replaced : {"hostname", "ip", "cat", "ps", "test"}) {
    EXPECT_THAT(host.tools.Calls(replaced), IsEmpty()) << replaced << " is read in the process";
  }
  EXPECT_THAT(host.tools.Calls("needs-restarting"), ElementsAre("-r"));
  // df and lsblk only because this test takes away the mount table and sysfs.
  EXPECT_EQ(CommandsStarted() - started, host.tools.Calls("df").size() + host.tools.Calls("lsblk").size() +
                                             host.tools.Calls("needs-restarting").size());
}

TEST(BuildTarget, NamesInTheUsualVocabulary) {
  // The names are fixed when the program is built. They differ from those of `uname -m`: amd64
  // stands for x86_64 and arm64 for aarch64. Other processors have no expectation here.
  EXPECT_EQ(BuildOSType(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArchitecture(), "arm64");
#endif
}

}  // namespace
}  // namespace norvane::host
