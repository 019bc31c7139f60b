/*
 * Runs the handlers that switch rapid polling on and off against a fake server, with the time and
 * the metrics replaced so that expected values can be computed exactly. A handler gets the API
 * client, the config, the tracker and the environment; the tests then compare the config in
 * memory, the file saved from it, the log report, the immediate check-in and the log lines. The
 * server, client, config and folder come from the fixture's base class. Where saving, reporting or
 * checking in fails, the handler is still expected to return success and leave a line in the log.
 */
#include "agent/heartbeat.h"

#include <fmt/format.h>

#include <memory>

#include "client/client.h"
#include "common/files.h"
#include "common/version.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "host/metrics.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Cmd;
using norvane::testing::Endpoint;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using norvane::testing::TempDir;
using ::testing::ElementsAre;

struct HeartbeatTest : ::testing::Test, testing::RegisteredAgent {
  // Members are initialised in the order they are declared. The initialiser of env reads now, so
  // now has to stay above it; dir belongs to a base class and is ready before both.
  const common::Time now = common::Time(std::chrono::seconds(1790000000));
  delivery::Tracker tracker{dir.File("state")};
  AgentEnv env = [this] {
    AgentEnv e;
    e.configPath = dir.File("etc/config.json");
    // No test here advances this fake, so an expiry is exactly now plus the minutes and can be
    // compared with equality.
    e.time = std::make_shared<testing::FakeTime>(now);
    e.metrics = [] { return Result<host::LightweightMetrics>(testing::SampleMetrics()); };
    return e;
  }();
};

TEST_F(HeartbeatTest, EnableSetsSavesReportsAndChecksIn) {
  struct Case {
    const char* why;
    const char* params;
    int64_t minutes;
  };
  // The minutes are what the handler is expected to use, not what was sent. Text is not converted,
  // so "30" gives the default of 10, and 2.9 gives 2, an end at 1790000000 + 120 seconds. The
  // value for 1e300 is 100 years of 365.25 days: 36525 * 1440 = 52596000 minutes.
  const Case kCases[] = {
      {"no parameters: 10 minutes", "{}", 10},
      {"duration as text: 10 minutes", R"({"duration_minutes": "30"})", 10},
      {"fraction cut towards zero", R"({"duration_minutes": 2.9})", 2},
      {"zero: an end that is not ahead", R"({"duration_minutes": 0})", 0},
      {"negative taken as given", R"({"duration_minutes": -3})", -3},
      {"a century at most, so the end stays storable", R"({"duration_minutes": 1e300})", 52596000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The cases share one server, so the requests of the previous case are dropped; otherwise the
    // waits below could be met by an older report or check-in.
    server.ClearRequests();
    tracker.Add("older-result");  // pending, yet the immediate check-in carries none
    LogCapture logs;
    ASSERT_THAT(handleEnableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-1", testing::ParamsFrom(c.params))),
                IsOk());

    const common::Time until = now + std::chrono::minutes(c.minutes);
    // The flag goes on even where the end is not ahead: with 0 minutes the end equals now, with -3
    // it lies three minutes before it.
    EXPECT_TRUE(cfg.RapidPollingEnabled);
    EXPECT_EQ(cfg.RapidPollingUntil, until);
    auto saved = config::loadFromFile(env.configPath);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->RapidPollingUntil, until);  // the file holds the end (Load switches the flag off)

    auto log = server.WaitFor(Endpoint::Logs);
    ASSERT_TRUE(log);
    auto report = log->As<client::LogReport>();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->CommandID, "hb-1");
    EXPECT_EQ(report->Action, "enable_heartbeat");
    EXPECT_EQ(report->Result, "success");
    EXPECT_EQ(report->Stdout, fmt::format("Heartbeat enabled for {} minutes", c.minutes));

    auto checkIn = server.WaitFor(Endpoint::Commands);
    ASSERT_TRUE(checkIn);
    auto metrics = checkIn->As<client::SystemMetrics>();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->Version, kAgentVersion);
    EXPECT_EQ(metrics->MemoryTotalGB, 24);
    EXPECT_EQ(metrics->Uptime, "up 13 minutes");
    EXPECT_TRUE(metrics->PendingAcknowledgments.empty());
    // The count of two shows that the metadata holds these keys and nothing else. The end travels
    // as RFC 3339 text, and must be the same moment as in the config and in the file.
    ASSERT_EQ(metrics->Metadata.size(), 2u);
    EXPECT_EQ(metrics->Metadata["rapid_polling_enabled"], true);
    EXPECT_EQ(metrics->Metadata["rapid_polling_until"], common::FormatRFC3339(until));

    EXPECT_TRUE(logs.Contains(fmt::format("[Heartbeat] Enabling rapid polling for {} minutes (expires: {})",
                                          c.minutes, common::FormatRFC3339(until))));
    EXPECT_TRUE(logs.Contains("[Heartbeat] Immediate check-in sent successfully"));
    EXPECT_TRUE(logs.Contains("[Heartbeat] Rapid polling enabled successfully"));
  }
}

TEST_F(HeartbeatTest, UnwritableConfigFileIsAWarningAndTheRestStillRuns) {
  // A plain file stands where the folder would have to be created, so creating it fails whatever
  // rights the test runs with; taking away write permission would not stop root.
  dir.Write("blocker", "a file where the configuration folder should be");
  env.configPath = dir.File("blocker/config.json");
  LogCapture logs;
  ASSERT_THAT(handleEnableHeartbeat({*api, cfg, tracker, env},
                                    Cmd("hb-2", testing::ParamsFrom(R"({"duration_minutes": 15})"))),
              IsOk());
  EXPECT_TRUE(
      logs.Contains("[Heartbeat] Warning: Failed to save config: failed to create config directory: "))
      << logs.Text();
  // The setting in memory stays on although it could not be saved, and the report and the check-in
  // each still go out once.
  EXPECT_TRUE(cfg.RapidPollingEnabled);
  EXPECT_EQ(cfg.RapidPollingUntil, now + 15min);
  EXPECT_EQ(server.Count(Endpoint::Logs), 1u);
  EXPECT_EQ(server.Count(Endpoint::Commands), 1u);
}

TEST_F(HeartbeatTest, CommandsAndAcknowledgmentsInTheImmediateAnswerAreNotUsed) {
  StandIns tools;
  tools.IsolatePath();
  tools.Add("shutdown", "");
  tracker.Add("still-pending");
  // The answer to the check-in carries both things the handler must leave alone: a reboot command,
  // and an acknowledgment of the very id that is pending in the tracker.
  server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "r1", .Type = "reboot"}}, {"still-pending"}));
  ASSERT_THAT(handleDisableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-3")), IsOk());
  EXPECT_TRUE(tools.Calls("shutdown").empty());
  EXPECT_TRUE(tracker.Find("still-pending"));
  EXPECT_EQ(server.Count(Endpoint::Logs), 1u);  // the disable report only
}

TEST_F(HeartbeatTest, DisableSwitchesOffSavesReportsAndChecksIn) {
  // Polling starts switched on with an end five minutes ahead, so that the off flag and the zero
  // time below must come from the handler.
  cfg.RapidPollingEnabled = true;
  cfg.RapidPollingUntil = now + 5min;
  LogCapture logs;
  ASSERT_THAT(handleDisableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-4")), IsOk());
  EXPECT_FALSE(cfg.RapidPollingEnabled);
  EXPECT_TRUE(common::IsZero(cfg.RapidPollingUntil));
  auto saved = config::loadFromFile(env.configPath);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(common::IsZero(saved->RapidPollingUntil));

  auto report = server.WaitFor(Endpoint::Logs)->As<client::LogReport>();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Action, "disable_heartbeat");
  EXPECT_EQ(report->Stdout, "Heartbeat disabled");
  auto metrics = server.WaitFor(Endpoint::Commands)->As<client::SystemMetrics>();
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->Metadata.size(), 2u);
  EXPECT_EQ(metrics->Metadata["rapid_polling_enabled"], false);
  // A zero end is sent as empty text, not as a formatted zero time, and the key stays present.
  EXPECT_EQ(metrics->Metadata["rapid_polling_until"], "");
  EXPECT_TRUE(logs.Contains("[Heartbeat] Disabling rapid polling"));
  EXPECT_TRUE(logs.Contains("[Heartbeat] Rapid polling disabled successfully"));
}

TEST_F(HeartbeatTest, FailuresOfReportCheckInAndMetricsAreLoggedOnly) {
  {
    SCOPED_TRACE("report and check-in refused; no renewal is tried");
    // These defaults go on answering, so the disable call further down meets the same refusals as
    // the enable call.
    server.SetDefault(Endpoint::Logs, {.status = 500, .body = "no"});
    server.SetDefault(Endpoint::Commands, {.status = 401, .body = "expired"});
    LogCapture logs;
    ASSERT_THAT(handleEnableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-5", {})), IsOk());
    // The text is matched up to the colon, which leaves the wording of the client's error out of
    // this test.
    EXPECT_TRUE(logs.Contains("[Heartbeat] Failed to report heartbeat enable: ")) << logs.Text();
    EXPECT_TRUE(logs.Contains("[Heartbeat] Failed to send immediate check-in: ")) << logs.Text();
    EXPECT_EQ(server.Count(Endpoint::Renew), 0u);
    ASSERT_THAT(handleDisableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-6")), IsOk());
    EXPECT_TRUE(logs.Contains("[Heartbeat] Failed to report heartbeat disable: ")) << logs.Text();
    EXPECT_TRUE(logs.Contains("[Heartbeat] Rapid polling disabled successfully"));
  }
  {
    SCOPED_TRACE("no metrics: no check-in");
    // The refused check-in of the first block was counted too; without clearing it, the expected
    // count of 0 below could not hold.
    server.ClearRequests();
    // The context is built anew from env for each call, so replacing the reading here takes effect
    // in the next one.
    env.metrics = [] { return Result<host::LightweightMetrics>(Fail("no memory file")); };
    LogCapture logs;
    ASSERT_THAT(handleEnableHeartbeat({*api, cfg, tracker, env}, Cmd("hb-7", {})), IsOk());
    EXPECT_TRUE(
        logs.Contains("[Heartbeat] Failed to get system metrics for immediate check-in: no memory file"));
    EXPECT_EQ(server.Count(Endpoint::Commands), 0u);
    EXPECT_TRUE(logs.Contains("[Heartbeat] Rapid polling enabled successfully"));
  }
}

}  // namespace
}  // namespace norvane::agent
