// The real binary in the sandbox: registered once, then started without options, it runs its
// check-in cycles against the fake server, renews an expired token, survives the server going
// away and coming back, and never shows a token in anything it writes.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/time_source.h"
#include "config/config.h"
#include "console/check_in_record.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEnrolmentToken = "enrolment-token-0123456789-0123456789-0123456789";

TEST(RuntimeE2E, RunsCyclesRenewsAndSurvivesTheServerGoingAway) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  StandIns tools;
  tools.Add("shutdown", "");  // never the real one, should a restart ever be ordered
  Sandbox box;
  box.options.timeout = 60s;

  SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  auto registered = config::DecodeConfig(box.ReadConfig());
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Token, server.token);

  // The first check-in is refused as expired; the retry after the renewal brings a heartbeat,
  // whose 5-second pause keeps the cycles short.
  server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "hb-1", .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}}}));
  SandboxedProcess agent = box.Start({});
  const std::string ok = "Check-in successful";
  ASSERT_TRUE(WaitForCount(agent, ok, 1, 60s)) << agent.Stderr();
  {
    SCOPED_TRACE("first cycle: system information before the check-in, then the renewal and the retry");
    auto requests = server.Requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[1].endpoint, Endpoint::SystemInfo) << "after the registration";
    EXPECT_EQ(requests[2].endpoint, Endpoint::Commands);
    EXPECT_EQ(requests[3].endpoint, Endpoint::Renew);
    EXPECT_THAT(agent.Stderr(), HasSubstr("🔄 Retrying check-in with renewed token..."));
    ASSERT_TRUE(server.WaitFor(Endpoint::Logs, 1, 10s)) << "the heartbeat's result";
  }

  server.Stop();
  ASSERT_TRUE(WaitForCount(agent, "Check-in unsuccessful: ", 1, 60s)) << agent.Stderr();
  EXPECT_TRUE(agent.Running());
  ASSERT_TRUE(server.Restart());
  const size_t before = Occurrences(agent.Stderr(), ok);
  ASSERT_TRUE(WaitForCount(agent, ok, before + 1, 60s)) << agent.Stderr();
  EXPECT_TRUE(agent.Running());

  // The heartbeat's result travels as pending until the server acknowledges it.
  auto last = server.Requests(Endpoint::Commands).back().As<client::SystemMetrics>();
  ASSERT_TRUE(last);
  EXPECT_THAT(last->PendingAcknowledgments, ::testing::Contains("hb-1"));
  EXPECT_EQ(last->Metadata["rapid_polling_enabled"], true);

  agent.Kill();
  SandboxResult done = agent.Wait();
  auto saved = config::DecodeConfig(box.ReadConfig());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, server.renewed_token);
  EXPECT_EQ(saved->RefreshToken, server.refresh_token);
  EXPECT_TRUE(saved->RapidPollingEnabled);

  // The loop recorded its last check-in: -status shows it, and "online" while it is recent.
  SandboxResult status = box.Run({"-status"});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_THAT(status.out,
              ::testing::MatchesRegex("(.|\n)*\nStatus: online\nLast Check-in: [0-9]+ seconds ago\n(.|\n)*"));
  auto recorded = console::ReadLastCheckIn(box.var());
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_LT(common::SystemNow() - *recorded, 2min);
  // A record older than three check-in intervals (300 s each): the loop is taken for dead.
  ASSERT_TRUE(console::RecordCheckIn(box.var(), common::SystemNow() - 16min));
  status = box.Run({"-status"});
  EXPECT_THAT(status.out, HasSubstr("\nStatus: offline\nLast Check-in: 16 minutes ago\n"));

  const std::string everything = reg.out + reg.err + done.out + done.err;
  for (const std::string& secret :
       {std::string(kEnrolmentToken), server.token, server.refresh_token, server.renewed_token}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret))) << "a token reached the output";
  }
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(RuntimeE2E, SigtermDuringAScanEndsItsChildrenAndExitsZero) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  StandIns tools;
  tools.IsolatePath();
  tools.Add("shutdown", "");
  TempDir pids;
  // apt-get hangs with a child of its own, as apt does with its methods.
  tools.AddScript("apt-get", "echo $$ > " + pids.File("apt-get") + "\n/bin/sleep 300 &\necho $! > " +
                                 pids.File("child") + "\nwait\n");
  tools.Add("apt", "Listing...\n");
  Sandbox box;
  box.WriteConfig(fmt::format(R"({{"server_url": "{}", "agent_id": "{}", "token": "tok", )"
                              R"("refresh_token": "refresh", "check_in_interval": 30}})",
                              server.URL(), kTestAgentID));
  server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "scan-1", .Type = "scan_updates"}}));
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(Eventually([&] { return common::FileExists(pids.File("child")); }, 60s)) << agent.Stderr();
  pid_t aptGet = 0, child = 0;
  std::istringstream(ReadFileOrDie(pids.File("apt-get"))) >> aptGet;
  std::istringstream(ReadFileOrDie(pids.File("child"))) >> child;
  ASSERT_TRUE(Alive(aptGet) && Alive(child));

  agent.Kill(SIGTERM);
  SandboxResult done = agent.Wait(10s);
  EXPECT_FALSE(done.timed_out) << Describe(done);
  EXPECT_EQ(done.exit_code, 0) << Describe(done);
  EXPECT_EQ(Occurrences(done.err, "Stopping the agent (SIGTERM)"), 1u) << done.err;
  EXPECT_THAT(done.err, Not(HasSubstr("Processing command: scan_updates (scan-1)\n\nScanning")))
      << "nothing runs after the stop";
  // Ended with their process group; init reaps them once the agent is gone.
  EXPECT_TRUE(Eventually([&] { return !Alive(aptGet) && !Alive(child); }, 5s))
      << "a child of the scan was left";
}

// A mount point that never answers (a FUSE file system whose device nobody reads, in the agent's
// namespace): the loop leaves it out of the disk figures, says so once, and goes on checking in at
// its pace, with the root file system's figures.
TEST(RuntimeE2E, MountThatNeverAnswersDoesNotHoldTheLoop) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  FakeServer server;
  StandIns tools;
  tools.Add("shutdown", "");
  TempDir dir;
  const std::string hung = dir.File("hung");
  std::filesystem::create_directory(hung);
  Sandbox box;
  box.options.timeout = 60s;
  SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);

  // A heartbeat keeps the cycles short (5 s and the random wait).
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "hb-1", .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}}}));
  box.options.unanswering_mounts = {hung};
  SandboxedProcess agent = box.Start({});
  const std::string ok = "Check-in successful";
  ASSERT_TRUE(WaitForCount(agent, ok, 3, 150s)) << agent.Stderr();
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(Occurrences(agent.Stderr(), "Warning: file system at " + hung + " did not answer within 1s"), 1u)
      << agent.Stderr();
  for (const RecordedRequest& r : server.Requests(Endpoint::Commands)) {
    auto metrics = r.As<client::SystemMetrics>();
    ASSERT_TRUE(metrics);
    EXPECT_GT(metrics->DiskTotalGB, 0) << "the root file system is still measured";
  }
  agent.Kill();
  (void)agent.Wait();
}

}  // namespace
}  // namespace norvane::testing
