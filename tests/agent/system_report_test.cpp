#include "agent/system_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/wire.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "common/version.h"
#include "config/config.h"
#include "host/host_stand_ins.h"
#include "host/system_info.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent::detail {
// Defined in agent/system_report.cpp: the mapping of a host description onto the wire record.
client::SystemInfoReport makeSystemInfoReport(const host::SystemInfo& info, common::Time timestamp,
                                              common::Time now);
}  // namespace norvane::agent::detail

namespace norvane::agent {
namespace {

using norvane::testing::Endpoint;
using norvane::testing::Fixture;
using norvane::testing::HostStandIns;
using norvane::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the keys in the order the object yields them. The callers compare with ElementsAre, so a
// key that is missing, extra or moved fails the test.
std::vector<std::string> Keys(const common::OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The collection from this machine's captured files, and without the mount table, so that the disk
// figures come from the stand-in listing program and its captured output. The host name and the
// address are this machine's own, read in the process.
AgentEnv CapturedEnv() {
  AgentEnv env;
  env.systemInfo = [](const std::string& version) {
    host::HostPaths paths;
    paths.MountInfo = "";
    paths.OSRelease = norvane::testing::FixturePath("host/os-release.debian12.txt");
    paths.CPUInfo = norvane::testing::FixturePath("host/cpuinfo.vm.txt");
    return host::GetSystemInfo(version, paths);
  };
  return env;
}

// The collection with nothing readable but /proc's memory and uptime.
AgentEnv NothingReadableEnv() {
  AgentEnv env;
  env.systemInfo = [](const std::string& version) {
    host::HostPaths paths;
    paths.MountInfo = "";
    paths.OSRelease = "/nonexistent/os-release";
    paths.CPUInfo = "/nonexistent/cpuinfo";
    // Memory and uptime do not depend on this path: the test using this environment still expects
    // memory_total and uptime in the record, while processes is gone.
    paths.Proc = "/nonexistent/proc";
    return host::GetSystemInfo(version, paths);
  };
  return env;
}

// The address the report is expected to carry: the first one listed, or the loopback address when
// the list is empty, so that the comparison is defined on a machine without a network.
std::string FirstAddress() {
  const std::vector<std::string> addresses = host::getHostAddresses();
  return addresses.empty() ? "127.0.0.1" : addresses[0];
}

// This machine's captured outputs, on the real paths the report reads.
void StandInThisMachine(HostStandIns& host, const std::string& df_fixture = "df.vm.txt") {
  host.Hostname();
  // The same two fixtures that CapturedEnv reads as files are served here for the real paths.
  // Tests that call the report without an environment, such as AnswersOfTheServer, therefore have
  // an answer for them as well.
  host.Cat({{"/etc/os-release", Fixture("host/os-release.debian12.txt")},
            {"/proc/cpuinfo", Fixture("host/cpuinfo.vm.txt")}});
  host.FromFixture("df", df_fixture);
  host.FromFixture("lsblk", "lsblk.vda.txt");
  host.FromFixture("ps", "ps.vm.txt");
  host.Prints("test", "", 1);
  // Memory and uptime come from this machine's own /proc, read in the process.
}

// Joins the gtest fixture with RegisteredAgent, which brings the server, cfg and api that the
// tests use. gtest builds a new object for each test, so requests recorded in one test do not show
// up in another.
class SystemReportTest : public ::testing::Test, public norvane::testing::RegisteredAgent {
 protected:
  common::OrderedJson SentJson() {
    // Waits for the report and checks its method, path, bearer token and JSON validity before
    // handing over the body, so each test that calls this checks those as well.
    auto req = server.WaitFor(Endpoint::SystemInfo);
    EXPECT_TRUE(req.has_value());
    // EXPECT_TRUE records a failure and carries on, so this return is what keeps an empty optional
    // from being dereferenced. The ASSERT macros cannot be used here, as they return without a
    // value. The caller gets a JSON null.
    if (!req) return nullptr;
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, std::string("/api/v1/agents/") + norvane::testing::kTestAgentID + "/system-info");
    EXPECT_EQ(req->Header("Authorization").value_or(""), "Bearer " + cfg.Token);
    EXPECT_TRUE(req->json_ok) << req->body;
    return req->json;
  }
};

TEST_F(SystemReportTest, SendsTheDigestOfThisMachine) {
  HostStandIns host;
  StandInThisMachine(host);
  // Rounded down because a stamp written in whole seconds reads earlier than the moment it was
  // taken: with a start at 12.7 s and a stamp of 12 s, the lower bound would fail without the
  // rounding.
  auto before = std::chrono::floor<std::chrono::seconds>(common::SystemNow());
  ASSERT_THAT(reportSystemInfo(*api, cfg, CapturedEnv()), IsOk());
  auto after = common::SystemNow();

  common::OrderedJson j = SentJson();
  // There is no reboot_reason among these keys. It is written when there is a reason to give, as
  // MakeSystemInfoReport shows.
  EXPECT_THAT(Keys(j),
              ElementsAre("timestamp", "cpu_model", "cpu_cores", "cpu_threads", "memory_total", "disk_total",
                          "disk_used", "ip_address", "processes", "uptime", "reboot_required", "metadata"));
  auto timestamp = common::ParseRFC3339(j["timestamp"].get<std::string>());
  ASSERT_TRUE(timestamp.has_value());
  EXPECT_GE(*timestamp, before);
  EXPECT_LE(*timestamp, after);
  EXPECT_EQ(j["cpu_model"], "AMD EPYC");
  EXPECT_EQ(j["cpu_cores"], 15);
  EXPECT_EQ(j["cpu_threads"], 15);
  // Only the total is compared. It stays the same between the report's reading of /proc/meminfo
  // and this one, which the figures for free memory would not.
  EXPECT_EQ(j["memory_total"], host::parseMemInfo(norvane::testing::ReadFileOrDie("/proc/meminfo")).Total);
  // Bytes, from a size in GiB: 252 << 30 is 270582939648. The ull suffix is needed because the
  // result does not fit in a 32-bit int.
  EXPECT_EQ(j["disk_total"], 252ull << 30);
  EXPECT_EQ(j["disk_used"], 16ull << 30);
  EXPECT_EQ(j["ip_address"], FirstAddress());
  EXPECT_GT(j["processes"], 2) << "this machine's, from /proc";
  EXPECT_THAT(j["uptime"].get<std::string>(), ::testing::StartsWith("up "));

  const common::OrderedJson& meta = j["metadata"];
  EXPECT_THAT(Keys(meta), ElementsAre("collected_at", "disk_filesystem", "disk_mount", "hostname",
                                      "os_architecture", "os_type", "os_version"));
  EXPECT_EQ(meta["disk_mount"], "/");
  EXPECT_EQ(meta["disk_filesystem"], "/dev/vda");
  EXPECT_EQ(meta["hostname"], host::getHostname());
  EXPECT_EQ(meta["os_type"], "linux");
  EXPECT_EQ(meta["os_version"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(meta["os_architecture"], host::BuildArchitecture());
  auto collected = common::ParseRFC3339(meta["collected_at"].get<std::string>());
  ASSERT_TRUE(collected.has_value());
  EXPECT_GE(*collected, before);
  EXPECT_LE(*collected, after);
}

TEST_F(SystemReportTest, StampsWithTheEnvironmentsClock) {
  HostStandIns host;
  // A moment without a fraction, so collected_at can be compared as text below: formatting it to
  // whole seconds loses nothing.
  const common::Time at = common::ParseRFC3339("2026-12-21T08:17:17Z").value();
  AgentEnv env;
  env.time = std::make_shared<norvane::testing::FakeTime>(at);
  ASSERT_THAT(reportSystemInfo(*api, cfg, env), IsOk());
  common::OrderedJson j = SentJson();
  // Comparing the parse result itself, rather than its value, makes a stamp that cannot be parsed
  // a plain test failure.
  EXPECT_EQ(common::ParseRFC3339(j["timestamp"].get<std::string>()), at);
  EXPECT_EQ(j["metadata"]["collected_at"], common::FormatRFC3339(at)) << "the collection's stamp";
}

TEST_F(SystemReportTest, FirstDiskOfTheInventoryWhateverItsMount) {
  HostStandIns host;
  StandInThisMachine(host, "df.several-disks.txt");
  ASSERT_THAT(reportSystemInfo(*api, cfg, CapturedEnv()), IsOk());
  common::OrderedJson j = SentJson();
  EXPECT_EQ(j["metadata"]["disk_mount"], "/boot");
  EXPECT_EQ(j["metadata"]["disk_filesystem"], "/dev/sda2");
  // MiB this time, hence the shift by 20: 974 << 20 is 1021313024 bytes. The figures and the mount
  // point have to come from the same entry.
  EXPECT_EQ(j["disk_total"], 974ull << 20);
  EXPECT_EQ(j["disk_used"], 251ull << 20);
}

TEST_F(SystemReportTest, NothingReadableLeavesFiguresOutButKeepsTheMetadataKeys) {
  HostStandIns host;  // no host program at all; memory and uptime are still read from /proc
  ASSERT_THAT(reportSystemInfo(*api, cfg, NothingReadableEnv()), IsOk());
  common::OrderedJson j = SentJson();
  // Of the twelve keys in the full record, the three for the CPU, the two for the disk and the
  // process count are left out rather than sent as zero. reboot_required stays, as false.
  EXPECT_THAT(Keys(j), ElementsAre("timestamp", "memory_total", "ip_address", "uptime", "reboot_required",
                                   "metadata"));
  EXPECT_EQ(j["reboot_required"], false);
  EXPECT_EQ(j["ip_address"], FirstAddress()) << "the interfaces are always readable";
  EXPECT_THAT(j["uptime"].get<std::string>(), ::testing::StartsWith("up "));
  const common::OrderedJson& meta = j["metadata"];
  // The two disk keys are gone from the metadata too, since there is no disk to describe.
  EXPECT_THAT(Keys(meta),
              ElementsAre("collected_at", "hostname", "os_architecture", "os_type", "os_version"));
  EXPECT_EQ(meta["hostname"], host::getHostname()) << "the kernel's, always readable";
  // Without a readable os-release the version falls back to this plain word.
  EXPECT_EQ(meta["os_version"], "Linux");
}

TEST_F(SystemReportTest, AnswersOfTheServer) {
  struct Case {
    const char* why;
    int status;
    const char* body;
    const char* error;  // nullptr: success
  };
  // The failing cases show the prefix twice: the client puts it before the status line, and
  // reportSystemInfo puts it before the client's message.
  const Case kCases[] = {
      {"accepted", 200, "{}", nullptr},
      {"a server without the endpoint counts as success", 404, "404 page not found", nullptr},
      {"server error: the client's message wrapped", 500, "boom",
       "failed to report system info: failed to report system info: 500 Internal Server Error - boom"},
      {"201 is no success here", 201, "",
       "failed to report system info: failed to report system info: 201 Created - "},
  };
  HostStandIns host;
  StandInThisMachine(host);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The answer has to be queued before the call, which sends its request and reads the reply
    // before it returns.
    server.Push(Endpoint::SystemInfo, {.status = c.status, .body = c.body});
    Status got = reportSystemInfo(*api, cfg);
    if (c.error == nullptr) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, norvane::testing::ErrorIs(c.error));
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(got.error().cause(), nullptr);
      // The outer prefix "failed to report system info: " is 30 characters long, so cutting it off
      // leaves the client's own message, with the prefix once. That is what the cause must hold.
      EXPECT_EQ(got.error().cause()->message(), std::string(c.error).substr(30));
    }
  }
}

TEST_F(SystemReportTest, UnreachableServerIsAWrappedError) {
  HostStandIns host;
  server.Stop();
  Status got = reportSystemInfo(*api, cfg);
  // Only the wrapper's prefix is checked, because the rest describes a connection failure in the
  // system's words.
  EXPECT_THAT(got, norvane::testing::ErrorHasSubstr("failed to report system info: "));
}

TEST(MakeSystemInfoReport, MapsTheDescriptionAndLetsItsMetadataWin) {
  host::SystemInfo info;
  info.Hostname = "web-1";
  info.OSType = "linux";
  info.OSVersion = "Rocky Linux 9.3 (Blue Onyx)";
  info.OSArchitecture = "arm64";
  info.AgentVersion = kAgentVersion;
  info.IPAddress = "10.0.0.5";
  info.CPUInfo = {"Neoverse-N1", 4, 4};
  info.MemoryInfo = {8ull << 30, 2ull << 30, 6ull << 30, 75};
  host::DiskInfo boot, root;
  boot.Mountpoint = "/boot";
  boot.Filesystem = "/dev/sda2";
  boot.Total = 1 << 30;
  boot.Used = 1 << 28;
  root.Mountpoint = "/";
  root.Filesystem = "/dev/sda1";
  root.Total = 50ull << 30;
  root.IsRoot = root.IsLargest = true;
  // The root disk is flagged as root and as largest but stands second. The report must still
  // describe /boot, so the position in the list decides and the flags do not.
  info.DiskInfo = {boot, root};
  info.RunningProcesses = 120;
  info.Uptime = "up 2 days";
  info.RebootRequired = true;
  info.RebootReason = "Packages: libc6";
  // One entry for each way of merging: collected_at takes the place of the stamp made from now,
  // os_version beats info.OSVersion, and extra is a key the mapping does not know and must pass
  // on.
  info.Metadata = {{"collected_at", "2026-12-21T08:00:00Z"}, {"os_version", "overridden"}, {"extra", "kept"}};

  // Three different moments are in play, the collection's, timestamp and now, so a mix-up between
  // them shows in the comparisons below.
  auto timestamp = common::ParseRFC3339("2026-12-21T09:15:30.5Z").value();
  auto now = common::ParseRFC3339("2026-12-21T09:15:31Z").value();
  client::SystemInfoReport r = detail::makeSystemInfoReport(info, timestamp, now);
  EXPECT_EQ(r.Timestamp, timestamp);
  EXPECT_EQ(r.CPUModel, "Neoverse-N1");
  EXPECT_EQ(r.CPUCores, 4);
  EXPECT_EQ(r.CPUThreads, 4);
  EXPECT_EQ(r.MemoryTotal, 8ull << 30);
  EXPECT_EQ(r.DiskTotal, 1u << 30);
  EXPECT_EQ(r.DiskUsed, 1u << 28);
  EXPECT_EQ(r.IPAddress, "10.0.0.5");
  EXPECT_EQ(r.Processes, 120);
  EXPECT_EQ(r.Uptime, "up 2 days");
  EXPECT_TRUE(r.RebootRequired);
  EXPECT_EQ(r.RebootReason, "Packages: libc6");
  EXPECT_EQ(client::ToJson(r)["reboot_reason"], "Packages: libc6");
  client::AnyMap want = {{"collected_at", "2026-12-21T08:00:00Z"},  // the collection's stamp, not `now`
                         {"disk_filesystem", "/dev/sda2"},
                         {"disk_mount", "/boot"},
                         {"extra", "kept"},
                         {"hostname", "web-1"},
                         {"os_architecture", "arm64"},
                         {"os_type", "linux"},
                         {"os_version", "overridden"}};
  EXPECT_EQ(r.Metadata, want);

  // With no metadata and no disks the same call takes its fallbacks: collected_at is formatted
  // from now, the disk keys are absent and the disk total is 0.
  info.Metadata.clear();
  info.DiskInfo.clear();
  r = detail::makeSystemInfoReport(info, timestamp, now);
  EXPECT_EQ(r.Metadata["collected_at"], common::FormatRFC3339(now));
  // count() looks without inserting, whereas reading through [] would add the key and hide that it
  // was missing.
  EXPECT_EQ(r.Metadata.count("disk_mount"), 0u);
  EXPECT_EQ(r.DiskTotal, 0u);
}

}  // namespace
}  // namespace norvane::agent
