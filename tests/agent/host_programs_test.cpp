// The loop against host programs that never end (a needs-restarting stuck on a hung package
// database): each cycle still checks in, within its own time plus the readings' limit, and the
// readers done in the process never wait on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/runtime.h"
#include "config/config.h"
#include "host/metrics.h"
#include "host/system_info.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Endpoint;

struct HostProgramsThatHang : ::testing::Test, norvane::testing::RegisteredAgent {};

TEST_F(HostProgramsThatHang, EveryCycleStillChecksIn) {
  norvane::testing::StandIns tools;
  tools.IsolatePath();
  for (const char* program :
       {"hostname", "ip", "cat", "lsb_release", "df", "lsblk", "ps", "uptime", "test", "needs-restarting"}) {
    tools.AddScript(program, "exec /bin/sleep 3600\n");
  }
  norvane::testing::LogCapture logs;

  constexpr auto kLimit = 300ms;
  host::HostPaths paths;
  paths.ProgramLimit = kLimit;
  RuntimeOptions o;
  o.env.configPath = dir.File("etc/config.json");
  o.env.statePath = dir.File("state");
  o.env.time = std::make_shared<norvane::testing::FakeTime>(common::Time(std::chrono::seconds(1790000000)));
  o.env.jitter = [] { return 0; };
  o.env.metrics = [&] { return host::GetLightweightMetrics(paths); };
  o.env.systemInfo = [&](const std::string& version) { return host::GetSystemInfo(version, paths); };
  o.scanners = [] { return family::ScannersByName{}; };
  o.cleanupEvery = 0ms;
  AgentRuntime rt(cfg, o);

  // The first cycle also describes the host (its own budget), the next ones only check in. The
  // bound is loose: one budget per reading, the killed children's reaping, and a loaded machine.
  for (size_t cycle = 1; cycle <= 3; cycle++) {
    SCOPED_TRACE(cycle);
    const auto started = std::chrono::steady_clock::now();
    rt.RunCycle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kLimit + 5s);
    ASSERT_EQ(server.Count(Endpoint::Commands), cycle);
    auto metrics = server.WaitFor(Endpoint::Commands, cycle)->As<client::SystemMetrics>();
    ASSERT_TRUE(metrics);
    EXPECT_GT(metrics->MemoryTotalGB, 0) << "memory is read in the process";
    EXPECT_GT(metrics->DiskTotalGB, 0) << "the disk figures are read in the process, without df";
  }
  EXPECT_EQ(server.Count(Endpoint::SystemInfo), 1u);
  EXPECT_TRUE(logs.Contains(
      "Warning: host program needs-restarting did not finish within the 300ms limit and was stopped"))
      << logs.Text() << "\nthe one program the description still runs";
}

}  // namespace
}  // namespace norvane::agent
