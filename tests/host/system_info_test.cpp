#include "host/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "common/timefmt.h"
#include "common/version.h"
#include "host/host_stand_ins.h"
#include "support/test_util.h"

namespace norvane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using norvane::testing::Fixture;
using norvane::testing::HostStandIns;
using norvane::testing::IsOkAndHolds;
using norvane::testing::TempDir;

// Paths of files that no stand-in `cat` knows, so each reading falls back unless the test says.
HostPaths TestPaths() {
  HostPaths p;
  p.OSRelease = "/test/os-release";
  p.CPUInfo = "/test/cpuinfo";
  p.MemInfo = "/test/meminfo";
  p.RebootRequired = "/test/reboot-required";
  p.RebootRequiredPkgs = "/test/reboot-required.pkgs";
  return p;
}

TEST(OSRelease, NamesTheDistribution) {
  struct Case {
    const char* why;
    const char* contents;
    const char* name;
  };
  const Case kCases[] = {
      {"captured Debian file", nullptr, "Debian GNU/Linux 12 (bookworm)"},
      {"pretty name wins although ID and version come first", "ID=rocky\nVERSION_ID=9.3\nPRETTY_NAME=\"Rocky 9\"\n",
       "Rocky 9"},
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
      {"non-ASCII bytes kept as they are", "PRETTY_NAME=\"D\xc3\xa9\x62ian \xff\"\n", "D\xc3\xa9\x62ian \xff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string contents = c.contents ? c.contents : Fixture("host/os-release.debian12.txt");
    EXPECT_EQ(distroFromOSRelease(contents), c.name);
  }
  EXPECT_EQ(distroFromOSRelease(Fixture("host/os-release.rocky93.txt")), "Rocky Linux 9.3 (Blue Onyx)");
  EXPECT_EQ(capitalizeWords("ubuntu"), "Ubuntu");
  EXPECT_EQ(capitalizeWords("rhel_server 9x"), "Rhel_server 9x");
  EXPECT_EQ(capitalizeWords("a.b-c d"), "A.B-C D");
}

TEST(GetLinuxDistroInfo, FallsBackToLsbReleaseThenLinux) {
  HostPaths paths = TestPaths();
  {
    HostStandIns host;
    host.Cat({{paths.OSRelease, Fixture("host/os-release.debian12.txt")}});
    host.Prints("lsb_release", "never asked\n");
    EXPECT_EQ(getLinuxDistroInfo(paths), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_THAT(host.tools.Calls("cat"), ElementsAre(paths.OSRelease));
    EXPECT_THAT(host.tools.Calls("lsb_release"), IsEmpty());
  }
  {
    HostStandIns host;
    host.Cat({{paths.OSRelease, "NAME=Foo\n"}});
    host.FromFixture("lsb_release", "lsb_release.vm.txt");
    EXPECT_EQ(getLinuxDistroInfo(paths), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_THAT(host.tools.Calls("lsb_release"), ElementsAre("-d -s"));
  }
  {
    HostStandIns host;  // cat fails on the unknown path, lsb_release fails
    host.Cat({});
    host.Prints("lsb_release", "partial", 1);
    EXPECT_EQ(getLinuxDistroInfo(paths), "Linux");
  }
  {
    HostStandIns host;  // neither program exists
    EXPECT_EQ(getLinuxDistroInfo(paths), "Linux");
  }
}

TEST(CPUInfo, CountsProcessorsAndTakesTheLastModelName) {
  host::CPUInfo vm = parseCPUInfo(Fixture("host/cpuinfo.vm.txt"));
  EXPECT_EQ(vm.ModelName, "AMD EPYC");
  EXPECT_EQ(vm.Cores, 15);
  EXPECT_EQ(vm.Threads, 15);

  std::string eight;
  for (int i = 0; i < 8; i++) eight += "processor\t: " + std::to_string(i) + "\nmodel name\t: CPU " + std::to_string(i) + "\n\n";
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
      {"a bad later line keeps the earlier value", "MemTotal: 1000 kB\nMemTotal: x kB\nMemAvailable: 500 kB\n",
       1024000, 512000, 512000, 50},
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
  EXPECT_EQ(countProcessLines("  PID TTY TIME CMD\n 1 ? 0 init\n 2 ? 0 a\n 3 ? 0 ps\n"), 4);
  EXPECT_EQ(countProcessLines(""), 0);
  EXPECT_EQ(countProcessLines("no line break"), 0);
  {
    HostStandIns host;
    host.FromFixture("ps", "ps.vm.txt");
    EXPECT_THAT(getProcessCount(), IsOkAndHolds(203));
    EXPECT_THAT(host.tools.Calls("ps"), ElementsAre("-e"));
  }
  {
    HostStandIns host;
    host.FromFixture("ps", "ps.vm.txt", 1);
    EXPECT_THAT(getProcessCount(), IsOkAndHolds(0));
  }
}

TEST(Uptime, TrimmedOutputOrUnknown) {
  {
    HostStandIns host;
    host.FromFixture("uptime", "uptime.vm.txt");
    EXPECT_THAT(getUptime(), IsOkAndHolds(std::string("up 13 minutes")));
    EXPECT_THAT(host.tools.Calls("uptime"), ElementsAre("-p"));
  }
  {
    HostStandIns host;
    host.Prints("uptime", "up 3 days\n", 1);
    EXPECT_THAT(getUptime(), IsOkAndHolds(std::string("Unknown")));
  }
  {
    HostStandIns host;
    EXPECT_THAT(getUptime(), IsOkAndHolds(std::string("Unknown")));
  }
}

TEST(IPAddress, HostnameThenRouteThenLoopback) {
  struct Case {
    const char* why;
    const char* hostname_out;  // nullptr: no hostname program
    int hostname_rc;
    const char* ip_out;  // nullptr: no ip program
    int ip_rc;
    bool asks_route;
    const char* address;
  };
  const std::string vm_hostname = Fixture("host/hostname-I.vm.txt");
  const std::string vm_route = Fixture("host/ip-route.vm.txt");
  const std::string nat_route = Fixture("host/ip-route.nat.txt");
  const Case kCases[] = {
      {"first listed address", vm_hostname.c_str(), 0, nat_route.c_str(), 0, false, "192.0.2.2"},
      {"empty hostname -I: route source", "\n", 0, vm_route.c_str(), 0, true, "192.0.2.2"},
      {"failing hostname -I: route source", vm_hostname.c_str(), 1, nat_route.c_str(), 0, true, "10.0.2.15"},
      {"no hostname program", nullptr, 0, nat_route.c_str(), 0, true, "10.0.2.15"},
      {"unreachable network", "", 0, "", 2, true, "127.0.0.1"},
      {"neither program", nullptr, 0, nullptr, 0, false, "127.0.0.1"},
      {"src without a following word, then a line with one", "", 0, "x src\nbroadcast src 10.1.1.1\n", 0, true,
       "10.1.1.1"},
      {"srcs is not src", "", 0, "8.8.8.8 dev eth0 srcs 1.2.3.4\n", 0, true, "127.0.0.1"},
      {"first src of a line", "", 0, "src 1.1.1.1 src 2.2.2.2\n", 0, true, "1.1.1.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostStandIns host;
    if (c.hostname_out) host.Prints("hostname", c.hostname_out, c.hostname_rc);
    if (c.ip_out) {
      host.tools.Add("ip", c.ip_out, c.ip_rc, c.ip_rc ? Fixture("host/ip-route.unreachable.stderr") : "");
    }
    EXPECT_THAT(getIPAddress(), IsOkAndHolds(std::string(c.address)));
    if (c.hostname_out) {
      EXPECT_THAT(host.tools.Calls("hostname"), ElementsAre("-I"));
    }
    if (c.asks_route) {
      EXPECT_THAT(host.tools.Calls("ip"), ElementsAre("route get 8.8.8.8"));
    } else {
      EXPECT_THAT(host.tools.Calls("ip"), IsEmpty());
    }
  }
}

TEST(RebootRequired, FileTestPackageListAndSecondTest) {
  const HostPaths paths = TestPaths();
  const std::string pkgs250(250, 'p');
  struct Case {
    const char* why;
    int test_rc;          // exit status of `test -f`
    std::optional<std::string> pkgs;  // none: cat fails on the package list
    const char* restart;  // script of needs-restarting; nullptr: missing
    bool required;
    std::string reason;
  };
  const Case kCases[] = {
      {"package list", 0, "linux-image-6.1.0-18-amd64\nlibc6\n", nullptr, true,
       "Packages: linux-image-6.1.0-18-amd64\nlibc6"},
      {"long package list cut at 200 bytes", 0, pkgs250, nullptr, true,
       "Packages: " + std::string(200, 'p') + "..."},
      {"exactly 200 bytes is not cut", 0, std::string(200, 'q'), nullptr, true,
       "Packages: " + std::string(200, 'q')},
      {"empty package list", 0, " \n", nullptr, true, "System updates require reboot"},
      {"unreadable package list", 0, std::nullopt, nullptr, true, "System updates require reboot"},
      {"second test says reboot", 1, std::nullopt, "exit 1", true, "Kernel or system libraries updated"},
      {"second test says no reboot", 1, std::nullopt, "exit 0", false, ""},
      {"second test fails otherwise", 1, std::nullopt, "exit 2", false, ""},
      {"second test killed", 1, std::nullopt, "kill -9 $$", false, ""},
      {"second test missing", 1, std::nullopt, nullptr, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostStandIns host;
    host.Prints("test", "", c.test_rc);
    if (c.pkgs) {
      host.Cat({{paths.RebootRequiredPkgs, *c.pkgs}});
    } else {
      host.Cat({});
    }
    if (c.restart) host.tools.AddScript("needs-restarting", std::string(c.restart) + "\n");
    RebootState got = checkRebootRequired(paths);
    EXPECT_EQ(got.Required, c.required);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_THAT(host.tools.Calls("test"), ElementsAre("-f " + paths.RebootRequired));
    if (c.test_rc == 0) {
      EXPECT_THAT(host.tools.Calls("cat"), ElementsAre(paths.RebootRequiredPkgs));
      EXPECT_THAT(host.tools.Calls("needs-restarting"), IsEmpty());
    } else if (c.restart) {
      EXPECT_THAT(host.tools.Calls("needs-restarting"), ElementsAre("-r"));
    }
  }
}

TEST(RebootRequired, RealTestProgramOnFiles) {
  TempDir dir;
  HostPaths paths = TestPaths();
  paths.RebootRequired = dir.Write("reboot-required", "*** System restart required ***\n");
  paths.RebootRequiredPkgs = dir.Write("reboot-required.pkgs", "linux-image-amd64\n");
  HostStandIns host;
  host.Real("test");
  host.Real("cat");
  RebootState got = checkRebootRequired(paths);
  EXPECT_TRUE(got.Required);
  EXPECT_EQ(got.Reason, "Packages: linux-image-amd64");
  paths.RebootRequired = dir.File("absent");
  EXPECT_FALSE(checkRebootRequired(paths).Required);
}

TEST(GetSystemInfo, EveryCommandMissingGivesTheFallbacks) {
  HostStandIns host;  // an empty PATH
  auto before = std::chrono::floor<std::chrono::seconds>(common::SystemNow());
  auto info = GetSystemInfo(kAgentVersion, TestPaths());
  auto after = common::SystemNow();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Hostname, "");
  EXPECT_EQ(info->OSType, "linux");
  EXPECT_EQ(info->OSArchitecture, BuildArchitecture());
  EXPECT_EQ(info->AgentVersion, kAgentVersion);
  EXPECT_EQ(info->IPAddress, "127.0.0.1");
  EXPECT_EQ(info->OSVersion, "Linux");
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
}

TEST(GetSystemInfo, CapturedOutputsOfThisMachine) {
  const HostPaths paths = TestPaths();
  HostStandIns host;
  host.Hostname();
  host.FromFixture("ip", "ip-route.vm.txt");
  host.Cat({{paths.OSRelease, Fixture("host/os-release.debian12.txt")},
            {paths.CPUInfo, Fixture("host/cpuinfo.vm.txt")},
            {paths.MemInfo, Fixture("host/meminfo.vm.txt")}});
  host.FromFixture("df", "df.vm.txt");
  host.FromFixture("lsblk", "lsblk.vda.txt");
  host.FromFixture("ps", "ps.vm.txt");
  host.FromFixture("uptime", "uptime.vm.txt");
  host.Prints("test", "", 1);
  host.Prints("needs-restarting", "", 0);

  auto info = GetSystemInfo(kAgentVersion, paths);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Hostname, "vm");
  EXPECT_EQ(info->IPAddress, "192.0.2.2");
  EXPECT_EQ(info->OSVersion, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->CPUInfo.ModelName, "AMD EPYC");
  EXPECT_EQ(info->CPUInfo.Cores, 15);
  EXPECT_EQ(info->MemoryInfo.Total, 24680696ull * 1024);
  ASSERT_EQ(info->DiskInfo.size(), 2u);
  EXPECT_EQ(info->DiskInfo[0].Mountpoint, "/");
  EXPECT_TRUE(info->DiskInfo[0].IsRoot);
  EXPECT_TRUE(info->DiskInfo[0].IsLargest);
  EXPECT_EQ(info->DiskInfo[0].DiskType, "HDD");
  EXPECT_EQ(info->DiskInfo[1].DiskType, "Unknown");  // lsblk answered about vda, not this source
  EXPECT_EQ(info->RunningProcesses, 203);
  EXPECT_EQ(info->Uptime, "up 13 minutes");
  EXPECT_FALSE(info->RebootRequired);
  EXPECT_THAT(host.tools.Calls("hostname"), ElementsAre("", "-I"));
  EXPECT_THAT(host.tools.Calls("cat"), ElementsAre(paths.OSRelease, paths.CPUInfo, paths.MemInfo));
  EXPECT_THAT(host.tools.Calls("needs-restarting"), ElementsAre("-r"));
}

TEST(BuildTarget, NamesInTheUsualVocabulary) {
  EXPECT_EQ(BuildOSType(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArchitecture(), "arm64");
#endif
}

}  // namespace
}  // namespace norvane::host
