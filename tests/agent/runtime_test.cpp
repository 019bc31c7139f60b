/*
 * Drives the agent's loop one RunCycle at a time against a fake server, and checks the two
 * functions that choose its pause. A cycle sends the system report when it is due, checks in with
 * metrics and pending identifiers, renews the token on a 401, sends kept reports, runs the
 * received commands and then pauses. The fixture and the runtime share one configuration object,
 * so tests read the runtime's changes from it and sometimes set its fields between cycles. Pauses
 * are recorded by the fake time and not waited for. That time has a wall clock and a steady clock,
 * and many tests move one without the other.
 */
#include "agent/runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "client/client.h"
#include "common/files.h"
#include "common/time_source.h"
#include "common/version.h"
#include "config/config.h"
#include "console/check_in_record.h"
#include "delivery/ack_tracker.h"
#include "delivery/circuit_breaker.h"
#include "delivery/outbox.h"
#include "host/metrics.h"
#include "host/system_info.h"
#include "installer/sudo_stand_in.h"
#include "scanner/apt.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::LogCapture;
using norvane::testing::TempDir;

// The end of rapid polling is exclusive: one nanosecond before it the pause is still 5 s, at the
// very instant it is the normal interval again. The last row shows that the end means nothing
// while the switch is off.
TEST(PollingInterval, RapidPollingAndItsExpiry) {
  const common::Time now = common::Time(std::chrono::seconds(1790000000));
  struct Case {
    const char* why;
    bool enabled;
    std::chrono::nanoseconds untilFromNow;
    int64_t want;
    bool switchedOff;
  };
  const Case kCases[] = {
      {"normal polling", false, 0s, 300, false},
      {"rapid polling with time left", true, 90s, 5, false},
      {"rapid polling one nanosecond before its end", true, 1ns, 5, false},
      {"rapid polling whose end has passed", true, -1s, 300, true},
      {"rapid polling that ends exactly now", true, 0s, 300, true},
      {"an end instant left without the switch changes nothing", false, 90s, 300, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // A new folder for each case, so that a configuration file found afterwards was written by
    // this case.
    TempDir dir;
    AgentEnv env;
    env.configPath = dir.File("etc/config.json");
    env.time = std::make_shared<testing::FakeTime>(now);
    config::Config cfg = config::getDefaultConfig();
    cfg.ServerURL = "http://127.0.0.1:9";
    cfg.RapidPollingEnabled = c.enabled;
    cfg.RapidPollingUntil = now + c.untilFromNow;
    EXPECT_EQ(getCurrentPollingInterval(cfg, env), c.want);
    // Nothing else here writes the file, so its existence stands for the save.
    EXPECT_EQ(common::FileExists(env.configPath), c.switchedOff) << "saved only when switched off";
    if (c.switchedOff) {
      EXPECT_FALSE(cfg.RapidPollingEnabled);
      // Both the switch and the end are cleared, in memory and in the file, so a restart does not
      // bring the expired period back.
      EXPECT_TRUE(common::IsZero(cfg.RapidPollingUntil));
      auto saved = config::loadFromFile(env.configPath);
      ASSERT_TRUE(saved);
      EXPECT_FALSE(saved->RapidPollingEnabled);
      EXPECT_TRUE(common::IsZero(saved->RapidPollingUntil));
    }
  }
}

TEST(PollingInterval, FailedSaveOfTheExpiryIsAWarning) {
  TempDir dir;
  dir.Write("blocker", "not a folder");
  AgentEnv env;
  // The parent of the configuration file is a plain file, so its folder cannot be created and the
  // save must fail.
  env.configPath = dir.File("blocker/config.json");
  config::Config cfg = config::getDefaultConfig();
  // Differs from the 300 s of the default configuration, which shows that the result comes from
  // this field.
  cfg.CheckInInterval = 60;
  cfg.RapidPollingEnabled = true;
  // env keeps its own clock in this test, so the end is set relative to the system's time and not
  // to a fake one.
  cfg.RapidPollingUntil = common::SystemNow() - 1min;
  LogCapture logs;
  EXPECT_EQ(getCurrentPollingInterval(cfg, env), 60);
  // The period is over in memory even though the file could not be written; the failure costs a
  // warning and not the switch.
  EXPECT_FALSE(cfg.RapidPollingEnabled);
  EXPECT_TRUE(logs.Contains(
      "Warning: Failed to cleanup expired rapid polling mode: failed to create config directory: "))
      << logs.Text();
}

}  // namespace
}  // namespace norvane::agent

// ---- the loop, one cycle at a time, against the fake server

namespace norvane::agent {
namespace {

using norvane::testing::Endpoint;
using norvane::testing::Eventually;
using norvane::testing::FakeServer;
using norvane::testing::ReadFileOrDie;
using norvane::testing::StandIns;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The largest disk gets a figure that occurs nowhere else in the sample, so a search of the
// request body for "900" shows whether it leaked in.
host::LightweightMetrics FixedMetrics() {
  host::LightweightMetrics m = testing::SampleMetrics();
  m.LargestDiskMount = "/data";  // the largest disk's figures are not sent
  m.LargestDiskTotalGB = 900;
  return m;
}

// Builds everything a runtime needs except the runtime itself, which each test creates after
// preparing files, answers and flags. The server comes first because the configuration takes its
// URL.
struct LoopTest : ::testing::Test {
  FakeServer server;
  TempDir dir;
  StandIns tools;  // PATH holds only stand-ins: no real host tool (and never the real shutdown)
  std::shared_ptr<testing::FakeTime> time =
      std::make_shared<testing::FakeTime>(common::Time(std::chrono::seconds(1790000000)));
  config::Config cfg = testing::RegisteredConfig(server.URL(), "access-token-old", "refresh-token-secret");
  bool metricsFail = false;
  double random = 0.5;  // the middle of every spread: pauses of exactly the interval
  // Read when a client is created, so a test that wants another limit sets it before it builds the
  // runtime.
  std::chrono::milliseconds requestLimit{30000};
  LogCapture logs;

  LoopTest() { tools.IsolatePath(); }

  // Moves the wall clock alone, as the loop's checks read it.
  void advance(std::chrono::nanoseconds d) { time->SetNow(time->Now() + d); }
  std::vector<std::chrono::nanoseconds> sleeps() { return time->Sleeps(); }
  std::string ConfigPath() const { return dir.File("etc/config.json"); }
  std::string StatePath() const { return dir.File("state"); }

  // The callbacks read the fixture's fields at the moment they are called, so metricsFail and
  // random can be changed before or between cycles. They hold a pointer to the fixture, which
  // therefore has to outlive the runtime.
  RuntimeOptions Options() {
    RuntimeOptions o;
    o.env.configPath = ConfigPath();
    o.env.time = time;
    o.env.metrics = [this]() -> Result<host::LightweightMetrics> {
      if (metricsFail) return Fail("no memory figures");
      return FixedMetrics();
    };
    o.env.newClient = [this](const std::string& url,
                             const std::string& token) -> std::shared_ptr<client::Client> {
      return client::NewClient(url, token, requestLimit);
    };
    o.env.statePath = StatePath();
    // The random wait before the first cycle, fixed here; it is the 7s that opens the list of
    // sleeps in the tests below.
    o.env.jitter = [] { return 7; };
    o.env.random = [this] { return random; };
    o.env.systemInfo = [](const std::string& version) -> Result<host::SystemInfo> {
      host::SystemInfo info;
      info.CPUInfo.ModelName = "stand-in CPU";
      info.AgentVersion = version;
      return info;
    };
    o.scanners = [] { return family::ScannersByName{}; };
    // Tests that need the hourly clean-up set this to 1h before they build the runtime.
    o.cleanupEvery = std::chrono::milliseconds(0);
    return o;
  }

  // Gives the metrics of the n-th check-in, counted from 1 since the last ClearRequests. A missing
  // or unreadable request is recorded as a failure and yields empty metrics, because GoogleTest's
  // fatal assertions cannot be used in a function that returns a value.
  client::SystemMetrics CheckInBody(size_t n = 1) {
    auto req = server.WaitFor(Endpoint::Commands, n);
    EXPECT_TRUE(req);
    if (!req) return {};
    auto m = req->As<client::SystemMetrics>();
    EXPECT_TRUE(m) << req->body;
    return m ? *m : client::SystemMetrics{};
  }

  std::vector<std::string> CommandLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines()) {
      // rfind with position 0 can match at the start only, so this is a prefix test.
      if (l.rfind("Processing command:", 0) == 0) out.push_back(l);
    }
    return out;
  }

  // cfg.Token may have been replaced by a renewal, so the first token is listed by its text as
  // well as the current one.
  void ExpectNoSecretsLogged() {
    const std::string text = logs.Text();
    for (const std::string& secret : {cfg.Token, std::string("access-token-old"),
                                      std::string("refresh-token-secret"), server.renewed_token}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "a token reached the log";
    }
  }
};

TEST_F(LoopTest, FirstCycleReportsSystemInfoThenChecksInWithMetricsVersionAndPending) {
  // Written before the runtime exists, since the pending acknowledgments are loaded while it is
  // being built.
  dir.Write("state/pending_acks.json",
            R"({"old-1": {"command_id": "old-1", "sent_at": "2026-09-21T10:00:00Z", "retry_count": 0}})");
  AgentRuntime rt(cfg, Options());
  EXPECT_TRUE(logs.Contains(fmt::format("🚩 Norvane Agent v{} starting...", kAgentVersion)));
  EXPECT_TRUE(logs.Contains("📋 AGENT ID: 8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f"));
  EXPECT_TRUE(logs.Contains("⏱️  CHECK-IN INTERVAL: 300s"));
  EXPECT_TRUE(logs.Contains(std::string(66, '=')));
  EXPECT_TRUE(logs.Contains("Loaded 1 pending command acknowledgments from previous session"));

  rt.RunCycle();
  auto all = server.Requests();
  // With no commands to run and nothing kept for delivery, a first cycle makes exactly these two
  // requests.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].endpoint, Endpoint::SystemInfo);
  EXPECT_EQ(all[1].endpoint, Endpoint::Commands);
  client::SystemMetrics m = CheckInBody();
  EXPECT_EQ(m.Version, kAgentVersion);
  EXPECT_EQ(m.MemoryTotalGB, 24);
  EXPECT_EQ(m.DiskTotalGB, 252);
  EXPECT_EQ(m.DiskPercent, 6.3);
  EXPECT_EQ(m.Uptime, "up 13 minutes");
  EXPECT_THAT(m.PendingAcknowledgments, ElementsAre("old-1"));
  EXPECT_TRUE(m.Metadata.empty());
  EXPECT_THAT(all[1].body, Not(HasSubstr("900"))) << "largest-disk figures are not sent";
  EXPECT_THAT(sleeps(), ElementsAre(7s, 300s));
  EXPECT_TRUE(logs.Contains(fmt::format("Checking in with server... (Agent v{})", kAgentVersion)));
  EXPECT_TRUE(logs.Contains("✓ System information updated"));
  EXPECT_TRUE(logs.Contains("Check-in successful - no new commands"));

  {
    SCOPED_TRACE("the report is due again only an hour after the last success");
    // The pauses do not move the fake clock: if they did, 59 minutes and a 300 s pause would
    // already exceed the hour. The further minute below makes it exactly 60, which is enough.
    time->Advance(59min);
    rt.RunCycle();
    EXPECT_EQ(server.Count(Endpoint::SystemInfo), 1u);
    time->Advance(1min);
    rt.RunCycle();
    EXPECT_EQ(server.Count(Endpoint::SystemInfo), 2u);
  }
  {
    SCOPED_TRACE("a failed report is tried again in the next cycle");
    // Makes the report due again, so that the pushed 500 meets it in this cycle.
    time->Advance(2h);
    server.Push(Endpoint::SystemInfo, {.status = 500, .body = "later"});
    rt.RunCycle();
    // The loop's words, reportSystemInfo's and the client's, as the real report logs them.
    EXPECT_TRUE(
        logs.Contains("Failed to report system info: failed to report system info: failed to report system "
                      "info: 500 Internal Server Error - later"))
        << logs.Text();
    // One check-in for each cycle so far: the first, those at 59 and 60 minutes, and this one.
    EXPECT_EQ(server.Count(Endpoint::Commands), 4u) << "the check-in still happens";
    rt.RunCycle();
    // Two successes, the failed one and this repeat. The clock has not moved since the failure, so
    // it is the failure alone that made the report due again.
    EXPECT_EQ(server.Count(Endpoint::SystemInfo), 4u);
  }
}

// The server sees a pending reboot at the next cycle after the installation that caused it, not
// an hour later.
TEST_F(LoopTest, AnInstallationThatLeavesARebootPendingSendsTheSystemReportAtTheNextCycle) {
  norvane::testing::SudoStandIn sudo(tools);
  sudo.On("apt-get install --only-upgrade *", "Setting up linux-image-amd64\n");
  RuntimeOptions o = Options();
  // Says after the installation that a reboot is pending, which is what makes the runtime bring
  // the next system report forward.
  o.env.rebootState = [] { return host::RebootState{true, "linux-image-6.1.0-19-amd64"}; };
  o.env.systemInfo = [](const std::string&) -> Result<host::SystemInfo> {
    host::SystemInfo info;
    info.RebootRequired = true;
    info.RebootReason = "linux-image-6.1.0-19-amd64";
    return info;
  };
  AgentRuntime rt(cfg, o);
  rt.RunCycle();
  ASSERT_EQ(server.Count(Endpoint::SystemInfo), 1u);
  server.Push(
      Endpoint::Commands,
      FakeServer::Commands({{.ID = "i1",
                             .Type = "install_updates",
                             .Params = testing::ParamsFrom(
                                 R"({"package_type": "apt", "package_name": "linux-image-amd64"})")}}));
  // Five minutes are far from the hour, so a second system report can only be due to the
  // installation.
  time->Advance(5min);
  ::testing::internal::CaptureStdout();  // the executor's audit line
  rt.RunCycle();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(server.Count(Endpoint::Logs), 1u);
  // Within a cycle the system report comes before the commands, so the installation can affect no
  // earlier report than that of the next cycle.
  EXPECT_EQ(server.Count(Endpoint::SystemInfo), 1u);
  time->Advance(5min);
  rt.RunCycle();
  ASSERT_EQ(server.Count(Endpoint::SystemInfo), 2u) << "sent at the next cycle";
  auto sent = server.Requests(Endpoint::SystemInfo).back();
  EXPECT_EQ(sent.json["reboot_required"], true);
  EXPECT_EQ(sent.json["reboot_reason"], "linux-image-6.1.0-19-amd64");
  time->Advance(5min);
  rt.RunCycle();
  // rebootState still answers true here. One early report is sent for the installation, not one in
  // each cycle while the reboot is pending.
  EXPECT_EQ(server.Count(Endpoint::SystemInfo), 2u) << "then hourly again";
}

TEST_F(LoopTest, WallClockStepsDoNotMoveTheHourlyTasks) {
  // The hourly report and clean-up count elapsed time on the steady clock: a wall clock stepped
  // back by hours (NTP at boot, a resumed VM) neither stops them nor, stepped forward, hurries them.
  RuntimeOptions o = Options();
  o.cleanupEvery = 1h;
  AgentRuntime rt(cfg, std::move(o));
  rt.RunCycle();
  ASSERT_EQ(server.Count(Endpoint::SystemInfo), 1u);
  // Both entries are added while the wall clock is 30 hours behind. Once it is put right they look
  // more than a day old by the wall, though no steady time has passed.
  advance(-30h);
  rt.tracker().Add("added-while-the-wall-clock-was-behind");
  rt.tracker().Add("failed-ten-times");
  // Ten failed tries are enough for the clean-up to drop an entry whatever its age.
  for (int i = 0; i < 10; i++) rt.tracker().IncrementRetry("failed-ten-times");
  advance(30h);

  // The wall clock goes back six hours while one hour really passes, so a comparison of wall times
  // would find the hourly work not due.
  advance(-6h);
  time->Advance(1h);
  rt.RunCycle();
  EXPECT_EQ(server.Count(Endpoint::SystemInfo), 2u) << "an hour passed, whatever the wall clock says";
  advance(+12h);
  // The opposite case: twelve hours on the wall and none on the steady clock, so no further report
  // is due.
  rt.RunCycle();
  EXPECT_EQ(server.Count(Endpoint::SystemInfo), 2u) << "a wall clock jumping ahead is no hour";

  // The clean-up ran on its steady hour although the wall clock went back: it dropped the entry
  // that failed too often and kept the one whose real age is an hour, whatever the wall clock says.
  EXPECT_TRUE(Eventually([&] { return logs.Contains("Cleaned up 1 stale acknowledgments"); }))
      << "the first hour's clean-up did not run";
  EXPECT_THAT(rt.tracker().GetPending(), ElementsAre("added-while-the-wall-clock-was-behind"));
}

TEST_F(LoopTest, UnauthorizedCheckInIsRenewedAndRetriedOnceWithTheSameMetrics) {
  AgentRuntime rt(cfg, Options());
  // The first answer sends the loop into a renewal, the second meets the retry in the same cycle.
  server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
  server.Push(Endpoint::Commands, FakeServer::Commands({}, {}));
  rt.RunCycle();
  ASSERT_EQ(server.Count(Endpoint::Commands), 2u);
  ASSERT_EQ(server.Count(Endpoint::Renew), 1u);
  // The metrics are not gathered again for the retry; the same body goes out, with nothing but the
  // token changed.
  EXPECT_EQ(server.WaitFor(Endpoint::Commands, 1)->body, server.WaitFor(Endpoint::Commands, 2)->body);
  EXPECT_EQ(server.WaitFor(Endpoint::Commands, 2)->Header("Authorization"), "Bearer " + server.renewed_token);
  // The new token has to arrive in three places: the client in use, the configuration in memory
  // and the file that a restart reads. The refresh token is carried over unchanged.
  EXPECT_EQ(rt.apiClient().GetToken(), server.renewed_token);
  EXPECT_EQ(cfg.Token, server.renewed_token);
  auto saved = config::loadFromFile(ConfigPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, server.renewed_token);
  EXPECT_EQ(saved->RefreshToken, "refresh-token-secret");
  EXPECT_TRUE(logs.Contains("🔄 Retrying check-in with renewed token..."));
  EXPECT_TRUE(logs.Contains("Check-in successful - no new commands"));
  // The renewal and the retry add no pause of their own, and the cycle counts as a success.
  EXPECT_THAT(sleeps(), ElementsAre(7s, 300s));
  ExpectNoSecretsLogged();
}

TEST_F(LoopTest, RenewedClientIsKeptWhenTheRetryFails) {
  AgentRuntime rt(cfg, Options());
  server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
  server.Push(Endpoint::Commands, {.status = 503, .body = "maintenance"});
  rt.RunCycle();
  EXPECT_TRUE(
      logs.Contains("Check-in unsuccessful even after token renewal: failed to get commands: 503 Service "
                    "Unavailable - maintenance"));
  EXPECT_EQ(rt.apiClient().GetToken(), server.renewed_token);
  // This is a back-off that happens to equal the interval: one failure allows up to 600 s, and the
  // fixture's random value of 0.5 takes half of it.
  EXPECT_THAT(sleeps(), ElementsAre(7s, 300s));
  rt.RunCycle();
  EXPECT_EQ(server.WaitFor(Endpoint::Commands, 3)->Header("Authorization"), "Bearer " + server.renewed_token);
  // The second cycle already uses the renewed token. Had the failed retry thrown it away, another
  // 401 and another renewal would have been possible.
  EXPECT_EQ(server.Count(Endpoint::Renew), 1u);
}

TEST_F(LoopTest, ConnectionFailureTriggersNoRenewalAndWaitsTheInterval) {
  AgentRuntime rt(cfg, Options());
  // A stopped server gives no HTTP status at all. Only a 401 calls for a renewal, so this failure
  // must not start one.
  server.Stop();
  rt.RunCycle();
  EXPECT_TRUE(logs.Contains("Check-in unsuccessful: ")) << logs.Text();
  EXPECT_FALSE(logs.Contains("Access token expired"));
  EXPECT_EQ(server.Count(Endpoint::Renew), 0u);
  EXPECT_THAT(sleeps(), ElementsAre(7s, 300s));
  ASSERT_TRUE(server.Restart());
  rt.RunCycle();
  EXPECT_TRUE(logs.Contains("Check-in successful - no new commands"));
}

// The local status command reads the instant of the last successful check-in from the state
// folder; a failed check-in leaves the record as it was.
TEST_F(LoopTest, OnlyASuccessfulCheckInIsRecorded) {
  AgentRuntime rt(cfg, Options());
  const std::string record = console::LastCheckInPath(StatePath());
  // Fails the first check-in, so the state folder must still have no record after a whole cycle.
  server.Push(Endpoint::Commands, {.status = 503, .body = "maintenance"});
  rt.RunCycle();
  EXPECT_FALSE(common::FileExists(record));

  const common::Time before = time->Now();
  rt.RunCycle();
  auto first = console::ReadLastCheckIn(StatePath());
  ASSERT_TRUE(first) << first.error().message();
  // A range and not one value: the check-in falls somewhere between the two readings of the clock.
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, time->Now());

  server.Push(Endpoint::Commands, {.status = 503, .body = "maintenance"});
  rt.RunCycle();
  EXPECT_EQ(*console::ReadLastCheckIn(StatePath()), *first) << "a failure keeps the last success";
  // Without this minute a new record could carry the same instant as the old one, and the
  // comparison below would show nothing.
  advance(std::chrono::minutes(1));
  rt.RunCycle();
  EXPECT_GT(*console::ReadLastCheckIn(StatePath()), *first);
}

TEST_F(LoopTest, AcknowledgedIdentifiersAreForgottenAndTheFileSaved) {
  AgentRuntime rt(cfg, Options());
  rt.tracker().Add("done-1");
  rt.tracker().Add("open-2");
  // One identifier is tracked and the other is unknown to the agent. The log line counts what the
  // server sent, so it says 2, while the unknown one changes nothing in the tracker.
  server.Push(Endpoint::Commands, FakeServer::Commands({}, {"done-1", "never-heard-of"}));
  rt.RunCycle();
  EXPECT_TRUE(logs.Contains("Server acknowledged 2 command result(s)"));
  EXPECT_THAT(rt.tracker().GetPending(), ElementsAre("open-2"));
  const std::string file = ReadFileOrDie(StatePath() + "/pending_acks.json");
  // The acknowledgment is also written to disk, or a restart would report done-1 as pending again.
  EXPECT_THAT(file, HasSubstr("open-2"));
  EXPECT_THAT(file, Not(HasSubstr("done-1")));
}

TEST_F(LoopTest, KeptReportsGoAfterASuccessfulCheckInAndBeforeTheNewCommands) {
  {
    // Left by the last run.
    delivery::Outbox left(StatePath());
    client::LogReport r;
    r.CommandID = "old-1";
    r.Action = "reboot";
    r.Result = "success";
    ASSERT_TRUE(left.Put(delivery::ReportType::Log, "old-1", time->Now(), client::ToJson(r)));
  }
  AgentRuntime rt(cfg, Options());
  EXPECT_TRUE(logs.Contains("Loaded 1 report(s) kept for delivery from previous session")) << logs.Text();

  server.Push(Endpoint::Commands, {.status = 503, .body = "upgrading"});
  rt.RunCycle();
  EXPECT_EQ(server.Count(Endpoint::Logs), 0u) << "nothing is sent again after a failed check-in";

  // disable_heartbeat serves in several tests as a simple command: it needs no host tool and still
  // produces a log report.
  server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "c1", .Type = "disable_heartbeat"}}));
  rt.RunCycle();
  std::vector<std::string> reported;
  for (const auto& r : server.Requests(Endpoint::Logs))
    reported.push_back(r.As<client::LogReport>()->CommandID);
  // The kept report goes out first, so the server learns of older results before those of the
  // commands it has just sent.
  EXPECT_THAT(reported, ElementsAre("old-1", "c1"));
  EXPECT_EQ(rt.outbox().Count(), 0u);

  // A result the server cannot take now waits in the outbox for the next cycle.
  server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "c2", .Type = "disable_heartbeat"}}));
  // Nothing is kept at this point, so the next log request, and with it the 500, belongs to c2.
  server.Push(Endpoint::Logs, {.status = 500});
  rt.RunCycle();
  EXPECT_EQ(rt.outbox().Count(), 1u);
  // The check-in succeeds, so this cycle delivers the report of c2; no new command is needed for
  // that.
  rt.RunCycle();
  EXPECT_EQ(rt.outbox().Count(), 0u);
  EXPECT_EQ(server.Requests(Endpoint::Logs).back().As<client::LogReport>()->CommandID, "c2");
}

TEST_F(LoopTest, CommandsRunInOrderAndAFailingHandlerDoesNotStopTheNext) {
  // The fake shutdown fails with exit status 1, which makes c1 the failing handler of this test.
  tools.AddScript("shutdown", "echo 'Failed to talk to init daemon.' >&2\nexit 1\n");
  AgentRuntime rt(cfg, Options());
  // Four kinds of outcome in one answer: a handler that fails, a type without an implementation,
  // an unknown type, and a success. "Reboot" is unknown because types are compared with their
  // case.
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "c1", .Type = "reboot", .Params = testing::ParamsFrom(R"({"delay_minutes": 3})")},
                   {.ID = "c2", .Type = "collect_specs"},
                   {.ID = "c3", .Type = "Reboot"},
                   {.ID = "c4", .Type = "disable_heartbeat"}}));
  rt.RunCycle();
  EXPECT_TRUE(logs.Contains("Check-in successful - received 4 command(s)"));
  EXPECT_THAT(CommandLines(),
              ElementsAre("Processing command: reboot (c1)", "Processing command: collect_specs (c2)",
                          "Processing command: Reboot (c3)", "Processing command: disable_heartbeat (c4)"));
  // The delay of 3 minutes arrives as "+3", and the mixed-case command has not called shutdown a
  // second time.
  EXPECT_THAT(tools.Calls("shutdown"), ElementsAre("-r +3 -- System reboot requested by Norvane"));
  EXPECT_TRUE(logs.Contains("[Reboot] Error processing reboot command: exit status 1"));
  EXPECT_TRUE(logs.Contains("Spec collection not yet implemented"));
  EXPECT_TRUE(logs.Contains("Unknown command type: Reboot"));
  EXPECT_TRUE(logs.Contains("[Heartbeat] Rapid polling disabled successfully"));
  // Results go out for the two handled commands only.
  std::vector<std::string> reported;
  for (const auto& r : server.Requests(Endpoint::Logs))
    reported.push_back(r.As<client::LogReport>()->CommandID);
  // The failed reboot is reported and tracked like a success, so the server hears of it. The other
  // two produce neither a report nor a pending identifier.
  EXPECT_THAT(reported, ElementsAre("c1", "c4"));
  EXPECT_THAT(rt.tracker().GetPending(), ::testing::UnorderedElementsAre("c1", "c4"));
  // The heartbeat's immediate check-in came in between; the pause follows the commands.
  EXPECT_THAT(sleeps(), ElementsAre(7s, 300s));
}

TEST_F(LoopTest, RapidPollingAddsItsKeysPausesFiveSecondsAndItsExpiryIsSaved) {
  AgentRuntime rt(cfg, Options());
  // Ten minutes of rapid polling, which already shorten the pause of this same cycle to 5 s.
  server.Push(Endpoint::Commands,
              FakeServer::Commands({{.ID = "hb",
                                     .Type = "enable_heartbeat",
                                     .Params = testing::ParamsFrom(R"({"duration_minutes": 10})")}}));
  rt.RunCycle();
  EXPECT_TRUE(cfg.RapidPollingEnabled);
  EXPECT_THAT(sleeps(), ElementsAre(7s, 5s));

  time->Advance(90s);
  rt.RunCycle();
  client::SystemMetrics m = CheckInBody(3);  // 1: first cycle, 2: the heartbeat's own, 3: this one
  ASSERT_EQ(m.Metadata.size(), 3u);
  EXPECT_EQ(m.Metadata["rapid_polling_enabled"], true);
  EXPECT_EQ(m.Metadata["rapid_polling_until"], common::FormatRFC3339(cfg.RapidPollingUntil));
  EXPECT_EQ(m.Metadata["rapid_polling_duration_minutes"], 8);  // 8.5 minutes left, cut towards zero
  EXPECT_THAT(sleeps(), ElementsAre(7s, 5s, 5s)) << "the random wait comes before the first cycle only";

  {
    SCOPED_TRACE("the period ends between the check-in and the pause: interval, switched off, saved");
    // The clock jumps while the server is answering. The metrics were sent with time left, so they
    // carry the three keys, but the pause is chosen afterwards and finds the period over.
    server.SetHandler(Endpoint::Commands, [this](const norvane::testing::RecordedRequest&) {
      time->Advance(10min);
      return FakeServer::Commands({});
    });
    rt.RunCycle();
    server.SetHandler(Endpoint::Commands, nullptr);
    EXPECT_EQ(CheckInBody(4).Metadata.size(), 3u);
    EXPECT_EQ(sleeps().back(), 300s);
    EXPECT_FALSE(cfg.RapidPollingEnabled);
    auto saved = config::loadFromFile(ConfigPath());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(common::IsZero(saved->RapidPollingUntil));
  }
  {
    SCOPED_TRACE("a heartbeat of 0 minutes ends before the pause of the same cycle, with a save");
    // An end equal to the present instant counts as passed, so the pause is the normal interval
    // although the command did switch rapid polling on.
    server.Push(Endpoint::Commands,
                FakeServer::Commands({{.ID = "hb0",
                                       .Type = "enable_heartbeat",
                                       .Params = testing::ParamsFrom(R"({"duration_minutes": 0})")}}));
    rt.RunCycle();
    EXPECT_EQ(sleeps().back(), 300s);
    EXPECT_FALSE(cfg.RapidPollingEnabled);
    auto saved = config::loadFromFile(ConfigPath());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(common::IsZero(saved->RapidPollingUntil));
    // Starts the numbering of check-ins again, so CheckInBody(1) below is the next cycle's.
    server.ClearRequests();
  }
  {
    SCOPED_TRACE("a period already over at the check-in is switched off there, in memory, without keys");
    // Set directly in the shared configuration: no command is involved, so the check-in itself has
    // to notice the expiry before it adds the keys.
    cfg.RapidPollingEnabled = true;
    cfg.RapidPollingUntil = time->Now() - 1s;
    rt.RunCycle();
    EXPECT_TRUE(CheckInBody(1).Metadata.empty());
    EXPECT_FALSE(cfg.RapidPollingEnabled);
    EXPECT_EQ(sleeps().back(), 300s);
  }
}

// After a success the pause is the polling interval times 0.75 to 1.25. After failures it is the
// random value times a cap that doubles with each failure, up to four times the interval or, in
// rapid polling, up to the normal interval. Retry-After is cut to an hour and then acts as a lower
// bound.
TEST(PauseAfterCycle, SpreadsTheIntervalBacksOffAfterFailuresAndHonoursRetryAfter) {
  using std::chrono::milliseconds;
  struct Case {
    const char* why;
    int64_t polling;
    bool rapid;
    int failures;
    std::optional<std::chrono::seconds> retryAfter;
    double random;
    // Milliseconds, because 75% of 5 s is 3.75 s and would be lost in whole seconds.
    milliseconds want;
  };
  const Case kCases[] = {
      {"the interval, spread by -25%", 300, false, 0, {}, 0.0, 225s},
      {"the middle of the spread is the interval", 300, false, 0, {}, 0.5, 300s},
      {"the interval, spread by +25%", 300, false, 0, {}, 1.0, 375s},
      {"rapid polling is spread too", 5, true, 0, {}, 0.0, 3750ms},
      {"one failure: full jitter up to twice the interval", 300, false, 1, {}, 1.0, 600s},
      {"full jitter reaches down to nothing", 300, false, 1, {}, 0.0, 0s},
      {"two failures: up to four times the interval", 300, false, 2, {}, 1.0, 1200s},
      {"never beyond four times the interval", 300, false, 9, {}, 1.0, 1200s},
      {"rapid polling backs off from 5 s", 5, true, 1, {}, 1.0, 10s},
      {"rapid polling backs off up to the normal interval", 5, true, 8, {}, 1.0, 300s},
      {"Retry-After waits at least that long", 300, false, 1, 900s, 0.1, 900s},
      {"Retry-After does not shorten a longer pause", 300, false, 0, 10s, 0.5, 300s},
      {"Retry-After is held to an hour", 300, false, 1, 86400s, 0.5, 3600s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The second argument is the normal interval. Rapid polling backs off from 5 s but stops at
    // this value: after 8 failures 5 s times 256 would be 1280 s, and the result is 300 s.
    EXPECT_EQ(PauseAfterCycle(c.polling, 300, c.rapid, c.failures, c.retryAfter, c.random), c.want);
  }
}

TEST_F(LoopTest, FailedCheckInsBackOffTheFirstSuccessReturnsToTheInterval) {
  // Close to the upper end but not on it, so that the seconds below show the caps almost
  // undiminished: 0.999 of 600 s is 599.4 s, cut to 599, and 0.999 of 1200 s is cut to 1198. The
  // success gives 300 s times 1.2495, which is 374.85 s.
  random = 0.999;
  AgentRuntime rt(cfg, Options());
  server.SetDefault(Endpoint::Commands, {.status = 502, .body = "bad gateway"});
  for (int i = 0; i < 4; i++) rt.RunCycle();
  EXPECT_EQ(rt.failedCycles(), 4);
  server.ClearDefault(Endpoint::Commands);
  rt.RunCycle();
  // A single success clears the whole count, so the next failure starts again from the smallest
  // cap.
  EXPECT_EQ(rt.failedCycles(), 0);
  std::vector<int64_t> seconds;
  for (auto d : sleeps()) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // The random wait, then caps of 600, 1200, 1200 and 1200 s, then the interval again.
  EXPECT_THAT(seconds, ElementsAre(7, 599, 1198, 1198, 1198, 374));
}

TEST_F(LoopTest, RetryAfterOnA503HoldsTheNextCheckInOff) {
  AgentRuntime rt(cfg, Options());
  server.Push(Endpoint::Commands, {.status = 503, .body = "busy", .headers = {{"Retry-After", "1200"}}});
  rt.RunCycle();
  // The back-off alone would give 300 s here; the header raises it to 1200 s.
  EXPECT_THAT(sleeps(), ElementsAre(7s, 1200s));
  EXPECT_TRUE(logs.Contains("The server asks to wait 1200s before the next try (Retry-After: 1200)"));
  // An HTTP date, on a 429, from the renewal too.
  time->ClearSleeps();
  const time_t at = std::chrono::system_clock::to_time_t(time->Now() + 600s);
  struct tm tm {};
  gmtime_r(&at, &tm);
  char inTenMinutes[64];
  // strftime returns 0 when the text does not fit, and the buffer would then not be usable as a
  // header.
  ASSERT_GT(std::strftime(inTenMinutes, sizeof inTenMinutes, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
  // The check-in is refused for its token and the renewal is refused for its rate, so the wait has
  // to be taken from the renewal's answer.
  server.Push(Endpoint::Commands, {.status = 401, .body = "expired"});
  server.Push(Endpoint::Renew,
              {.status = 429, .body = "slow down", .headers = {{"Retry-After", inTenMinutes}}});
  rt.RunCycle();
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(sleeps()[0]), 600s);
  EXPECT_TRUE(logs.Contains("renewal will be tried again")) << logs.Text();
  // A Retry-After on another status is not a request to wait.
  time->ClearSleeps();
  server.Push(Endpoint::Commands, {.status = 500, .body = "oops", .headers = {{"Retry-After", "1200"}}});
  rt.RunCycle();
  // At a random value of 0.5 and a cap of 1200 s the back-off cannot exceed 600 s, so a pause of
  // 1200 s could only come from the header.
  EXPECT_LT(sleeps()[0], 1200s);
}

TEST_F(LoopTest, RapidPollingEndsOnTheSteadyClockWhateverTheWallClockDoes) {
  // A day back would keep a period measured on the wall clock open far too long, and a day ahead
  // would end it at once. Each direction gets a new runtime on the same fixture.
  for (std::chrono::hours step : {-24h, 24h}) {
    SCOPED_TRACE(step.count());
    AgentRuntime rt(cfg, Options());
    server.Push(Endpoint::Commands,
                FakeServer::Commands({{.ID = "hb",
                                       .Type = "enable_heartbeat",
                                       .Params = testing::ParamsFrom(R"({"duration_minutes": 10})")}}));
    rt.RunCycle();
    ASSERT_TRUE(cfg.RapidPollingEnabled);
    time->ClearSleeps();
    advance(step);  // the wall clock alone: NTP at boot, a resumed machine
    for (int i = 0; i < 3; i++) rt.RunCycle();
    EXPECT_THAT(sleeps(), ElementsAre(5s, 5s, 5s)) << "neither stretched nor cut";
    // The number of check-ins so far serves as the index of the latest one. It still reports the
    // full 10 minutes.
    EXPECT_EQ(CheckInBody(server.Count(Endpoint::Commands)).Metadata["rapid_polling_duration_minutes"], 10)
        << "no time passed on the steady clock";
    // Moves the steady clock too, and this is what ends the period, although the wall clock is
    // still a day off.
    time->Advance(10min);
    rt.RunCycle();
    EXPECT_EQ(sleeps().back(), 300s) << "over once ten minutes have passed";
    EXPECT_FALSE(cfg.RapidPollingEnabled);
    // Puts the wall clock right again, so that the second step does not start from the first one's
    // offset.
    advance(-step);
    server.ClearRequests();
  }
}

// The breakers are built once from the configuration and live across cycles: scans that keep
// failing trip the APT breaker, and the next scan is refused without running apt.
TEST_F(LoopTest, ScanCommandsGoThroughTheLongLivedBreakersOfTheConfiguration) {
  // Two failures are enough to open the breaker, so three scans show both the failing runs and the
  // refusal.
  cfg.Subsystems.APT.CircuitBreaker.FailureThreshold = 2;
  cfg.Subsystems.APT.CircuitBreaker.Enabled = false;  // not consulted: the breaker is always in force
  tools.Add("apt-get", "");
  // apt exists but exits with 100, so each scan that gets as far as running it counts as a
  // failure.
  tools.Add("apt", "", 100, "E: broken package database");
  RuntimeOptions o = Options();
  o.scanners = [] { return family::ScannersByName{{"APT", std::make_shared<scanner::APTScanner>()}}; };
  AgentRuntime rt(cfg, std::move(o));
  // Each scanner has its own breaker. This test sets the APT threshold only; the values checked
  // for the others come from the rest of the configuration.
  EXPECT_EQ(rt.breaker("APT")->Settings().FailureThreshold, 2);
  EXPECT_EQ(rt.breaker("Windows Update")->Settings().FailureThreshold, 2);
  EXPECT_EQ(rt.breaker("Windows Update")->Settings().OpenDuration, 60min);
  EXPECT_EQ(rt.breaker("Winget")->Settings().HalfOpenAttempts, 2);
  // One scan in each cycle. A breaker built anew for every command or cycle would never count to
  // 2.
  for (int i = 1; i <= 3; i++) {
    server.Push(Endpoint::Commands,
                FakeServer::Commands({{.ID = "scan-" + std::to_string(i), .Type = "scan_updates"}}));
    rt.RunCycle();
  }
  EXPECT_EQ(tools.Calls("apt").size(), 2u) << "the third scan was refused before apt ran";
  EXPECT_EQ(rt.breaker("APT")->State(), delivery::StateOpen);
  // The refused scan sends a log report too, so the server can see from its error text why nothing
  // was scanned.
  auto third = server.WaitFor(Endpoint::Logs, 3);
  ASSERT_TRUE(third);
  EXPECT_THAT(third->As<client::LogReport>()->Stderr,
              HasSubstr("circuit breaker [APT] is OPEN (will retry at "));
  EXPECT_TRUE(logs.Contains("Error scanning updates: all scanners failed: ")) << logs.Text();
}

TEST_F(LoopTest, CheckInWithoutMetricsHasNoBodyNoPendingAndNoRapidKeys) {
  AgentRuntime rt(cfg, Options());
  // A pending identifier and a running rapid period are both set up, so an empty request shows
  // that they travel with the metrics and are left out with them.
  rt.tracker().Add("pending-1");
  cfg.RapidPollingEnabled = true;
  cfg.RapidPollingUntil = time->Now() + 5min;
  metricsFail = true;
  rt.RunCycle();
  auto req = server.WaitFor(Endpoint::Commands);
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->has_body);
  EXPECT_EQ(req->Header("Content-Type"), std::nullopt);
  EXPECT_FALSE(logs.Contains("no memory figures")) << "a metrics failure is not logged";
  // Rapid polling stays in force for the pause even though this check-in could not announce it.
  EXPECT_EQ(sleeps().back(), 5s);
}

TEST_F(LoopTest, CleanupTaskDropsStaleEntriesAndSaves) {
  RuntimeOptions o = Options();
  o.cleanupEvery = 1h;
  AgentRuntime rt(cfg, std::move(o));
  rt.tracker().Add("stale");
  advance(-48h);  // ages are real ages: a wall step back keeps nothing longer
  // After 23 hours "stale" is still under a day old. The 61 minutes further down bring it to 24
  // hours and 1 minute, and "fresh" to 1 hour and 1 minute.
  time->Advance(23h);
  rt.tracker().Add("fresh");
  EXPECT_FALSE(logs.Contains("Cleaned up")) << "nothing is a day old yet";
  time->Advance(1h + 1min);  // the next hourly clean-up runs on its own thread
  EXPECT_TRUE(Eventually([&] { return logs.Contains("Cleaned up 1 stale acknowledgments"); }));
  EXPECT_THAT(rt.tracker().GetPending(), ElementsAre("fresh"));
  // Looked for repeatedly, because the file is written by the clean-up's thread and not by this
  // one.
  EXPECT_TRUE(Eventually([&] { return common::FileExists(StatePath() + "/pending_acks.json"); }));
  EXPECT_THAT(ReadFileOrDie(StatePath() + "/pending_acks.json"), Not(HasSubstr("stale")));
}

// One answer of thousands of commands, many with ids of kilobytes: the long ones are refused
// and never run, the tracker keeps to its bound, and each tracked result costs one small save.
TEST_F(LoopTest, AFloodOfCommandsWithLongIdsIsRefusedAndTheTrackerStaysBounded) {
  AgentRuntime rt(cfg, Options());
  std::vector<client::Command> commands;
  // 1200 commands to refuse for their length, and 300 more acceptable ones than the tracker may
  // hold.
  const size_t kLong = 1200, kShort = delivery::Tracker::kMaxEntries + 300;
  for (size_t i = 0; i < kLong; i++)
    commands.push_back({.ID = fmt::format("{:05}", i) + std::string(4096, 'x'), .Type = "disable_heartbeat"});
  for (size_t i = 0; i < kShort; i++)
    commands.push_back({.ID = fmt::format("short-{:05}", i), .Type = "disable_heartbeat"});
  // Exactly at the limit of 256 bytes, so it has to run: the limit is inclusive.
  commands.push_back({.ID = std::string(256, 'k'), .Type = "disable_heartbeat"});  // the longest allowed
  server.Push(Endpoint::Commands, FakeServer::Commands(std::move(commands)));
  rt.RunCycle();
  // Counts the log lines that start with the given text, which leaves out the identifiers that
  // follow it.
  const auto count = [&](const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : logs.Lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  };

  EXPECT_EQ(count("Refused a disable_heartbeat command whose id is 4101 bytes long (at most 256): "), kLong);
  size_t reported = 0;
  for (const auto& r : server.Requests(Endpoint::Logs)) {
    const std::string id = r.As<client::LogReport>()->CommandID;
    EXPECT_LE(id.size(), 256u);
    reported++;
  }
  // The short identifiers and the one of 256 bytes. Leaving the tracker does not undo a report:
  // the dropped ones were sent as well.
  EXPECT_EQ(reported, kShort + 1) << "a refused command is never run nor reported";
  const delivery::TrackerStats stats = rt.tracker().Stats();
  EXPECT_EQ(stats.Total, delivery::Tracker::kMaxEntries);
  // The tracker was given its maximum plus 301 identifiers, so 301 had to go, each with a log line
  // of its own.
  EXPECT_EQ(stats.Dropped, kShort + 1 - delivery::Tracker::kMaxEntries);
  EXPECT_EQ(count("Tracker: dropped the pending acknowledgment of command short-"), stats.Dropped);
  std::printf(
      "tracker after %zu commands (%zu refused): %zu ids, %zu dropped, %zu journal appends, %zu snapshots\n",
      kLong + kShort + 1, kLong, stats.Total, stats.Dropped, stats.JournalAppends, stats.Snapshots);
  // Results are appended to a journal, and the whole table is rewritten only now and then. A
  // rewrite for each result would make thousands of snapshots.
  EXPECT_LE(stats.Snapshots, 8u);
  // A file that does not exist counts as empty, since either of the two may be absent. Together
  // they must stay within 2 MiB.
  EXPECT_LE(common::ReadFile(StatePath() + "/pending_acks.json").value_or("").size() +
                common::ReadFile(StatePath() + "/pending_acks.journal").value_or("").size(),
            size_t{2} << 20);
}

// No answer of the server, however wrong, ends the loop or the process; a healthy answer after
// it is handled normally.
TEST_F(LoopTest, SurvivesHostileOrBrokenServers) {
  // Has to precede the runtime, whose client takes the limit when it is created. The case with a
  // delay of 3 s relies on it to time out.
  requestLimit = 1s;
  struct Case {
    const char* why;
    std::function<void(FakeServer&)> script;
    // Besides being looked for in the log, its beginning tells the loop below whether the case is
    // a success or a failure, and so which pauses to expect.
    const char* logged;
  };
  // 3 MiB, captured by reference in the scripts; it is declared ahead of the table so that it
  // outlives them.
  const std::string huge(3u << 20, 'x');
  const Case kCases[] = {
      {"garbage instead of JSON",
       [](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.body = "<html>oops"}); },
       "Check-in unsuccessful: "},
      {"JSON of the wrong shape",
       [](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.body = R"({"commands": "all of them"})"}); },
       "Check-in unsuccessful: "},
      {"an internal error",
       [](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.status = 500, .body = "boom"}); },
       "Check-in unsuccessful: failed to get commands: 500 Internal Server Error - boom"},
      {"a body far over a megabyte",
       [&huge](FakeServer& s) {
         // The answer is valid JSON in spite of its size, so the check-in succeeds; the padding is
         // a field the agent has no use for.
         s.SetDefault(Endpoint::Commands, {.body = R"({"commands": [], "padding": ")" + huge + "\"}"});
       },
       "Check-in successful - no new commands"},
      {"an error body far over a megabyte",
       [&huge](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.status = 502, .body = huge}); },
       "Check-in unsuccessful: failed to get commands: 502 Bad Gateway - xxx"},
      {"slower than the request limit",
       [](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.body = R"({"commands": []})", .delay = 3s}); },
       "Check-in unsuccessful: "},
      {"the connection dropped", [](FakeServer& s) { s.SetDefault(Endpoint::Commands, {.drop = true}); },
       "Check-in unsuccessful: "},
      {"401 for ever with a rejected refresh token",
       [](FakeServer& s) {
         // Both defaults stay in place for the two cycles of the case, so each cycle tries one
         // renewal and fails.
         s.SetDefault(Endpoint::Commands, {.status = 401, .body = "expired"});
         s.SetDefault(Endpoint::Renew, {.status = 401, .body = "refresh token revoked"});
       },
       "Check-in unsuccessful and token renewal failed: refresh token renewal failed: token renewal failed: "
       "401 "
       "Unauthorized - refresh token revoked - please re-register agent"},
  };
  // Cut off in the middle, as an interrupted write might leave it. The runtime must start with a
  // warning and no pending identifiers.
  dir.Write("state/pending_acks.json", "{\"half-written\": {\"command_id\": ");
  AgentRuntime rt(cfg, Options());
  EXPECT_TRUE(
      logs.Contains("Warning: Failed to load pending acknowledgments: failed to parse pending acks: "));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    c.script(server);
    time->ClearSleeps();
    rt.RunCycle();
    rt.RunCycle();  // and again: nothing is left in a bad state
    // Shows at most the first 4000 characters on a failure, because the log of the large answers
    // could be very long.
    EXPECT_TRUE(logs.Contains(c.logged)) << logs.Text().substr(0, 4000);
    // The interval after a success; after failures, the back-off (the middle of its spread: half
    // of twice, then of four times the interval). The random wait comes before the first cycle.
    std::vector<std::chrono::nanoseconds> pauses = {
        300s, std::string_view(c.logged).starts_with("Check-in unsuccessful") ? 600s : 300s};
    // The random wait belongs to the runtime's first cycle, which falls in the first case of the
    // table.
    if (&c == &kCases[0]) pauses.insert(pauses.begin(), 7s);
    EXPECT_EQ(sleeps(), pauses);
    server.ClearDefault(Endpoint::Commands);
    server.ClearDefault(Endpoint::Renew);
    // A healthy cycle between the cases proves the recovery and sets the failure count back to
    // zero, so each case starts its back-off from the first step.
    rt.RunCycle();
  }
  // The counter covers the whole test, so it also shows that none of the earlier failures set off
  // a renewal.
  EXPECT_EQ(server.Count(Endpoint::Renew), 2u) << "one renewal attempt per refused cycle";
  // After all that, a command result replaces the corrupt tracker file.
  tools.Add("shutdown", "");
  // The fake shutdown has to exist by now, because PATH holds no real tools.
  server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "r9", .Type = "reboot"}}));
  rt.RunCycle();
  // A new tracker reads the folder, so this checks the file on disk and not the runtime's memory.
  delivery::Tracker reread(StatePath());
  ASSERT_THAT(reread.Load(), norvane::testing::IsOk());
  EXPECT_THAT(reread.GetPending(), ElementsAre("r9"));
  ExpectNoSecretsLogged();
}

}  // namespace
}  // namespace norvane::agent
