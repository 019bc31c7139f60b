#include "agent/reporting.h"

#include <memory>

#include "client/client.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Endpoint;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ReportingTest : ::testing::Test, testing::RegisteredAgent {
  std::shared_ptr<testing::FakeTime> time =
      std::make_shared<testing::FakeTime>(common::Time(std::chrono::seconds(1790000000)));
  delivery::Tracker tracker{dir.File("state"), common::WallClock(time)};

  static client::LogReport Report(const std::string& id) {
    client::LogReport r;
    r.CommandID = id;
    r.Action = "reboot";
    r.Result = "success";
    r.Stdout = "System reboot scheduled";
    r.ExitCode = 0;
    r.DurationSeconds = 3;
    return r;
  }
};

TEST_F(ReportingTest, SuccessfulSendLeavesTheIdentifierPendingAndSaved) {
  ASSERT_THAT(reportLogWithAck(*api, cfg, tracker, Report("cmd-1")), IsOk());
  auto entry = tracker.Find("cmd-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->RetryCount, 0);
  EXPECT_EQ(entry->SentAt, time->Now());
  EXPECT_THAT(ReadFileOrDie(tracker.FilePath()), HasSubstr("\"cmd-1\""));

  auto req = server.WaitFor(Endpoint::Logs);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->agent_id, cfg.AgentID.String());
  auto sent = req->As<client::LogReport>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->CommandID, "cmd-1");
  EXPECT_EQ(sent->Action, "reboot");
  EXPECT_EQ(sent->Result, "success");
  EXPECT_EQ(sent->Stdout, "System reboot scheduled");
  EXPECT_EQ(sent->DurationSeconds, 3);
}

TEST_F(ReportingTest, FailedSendCountsARetryAndReturnsTheSendError) {
  server.SetDefault(Endpoint::Logs, {.status = 500, .body = "database down"});
  auto result = reportLogWithAck(*api, cfg, tracker, Report("cmd-2"));
  EXPECT_THAT(result, ErrorHasSubstr("500 Internal Server Error - database down"));
  ASSERT_TRUE(tracker.Find("cmd-2"));
  EXPECT_EQ(tracker.Find("cmd-2")->RetryCount, 1);
  // The raised count is in memory only until the next save; the file holds the state of the Add.
  EXPECT_THAT(ReadFileOrDie(tracker.FilePath()), HasSubstr("\"retry_count\": 0"));

  // A second report of the same command starts its entry afresh.
  server.ClearDefault(Endpoint::Logs);
  time->Advance(1min);
  ASSERT_THAT(reportLogWithAck(*api, cfg, tracker, Report("cmd-2")), IsOk());
  EXPECT_THAT(tracker.GetPending(), ElementsAre("cmd-2"));
  EXPECT_EQ(tracker.Find("cmd-2")->RetryCount, 0);
  EXPECT_EQ(tracker.Find("cmd-2")->SentAt, time->Now());
  EXPECT_EQ(server.Count(Endpoint::Logs), 2u);
}

TEST_F(ReportingTest, UnwritableTrackerFileIsAWarningAndTheReportStillGoes) {
  dir.Write("blocker", "a file where the state folder should be");
  delivery::Tracker blocked(dir.File("blocker/state"));
  LogCapture logs;
  ASSERT_THAT(reportLogWithAck(*api, cfg, blocked, Report("cmd-3")), IsOk());
  EXPECT_TRUE(logs.Contains("Warning: Failed to save acknowledgment for command cmd-3: failed to create ack directory: "))
      << logs.Text();
  EXPECT_EQ(server.Count(Endpoint::Logs), 1u);
  EXPECT_THAT(blocked.GetPending(), ElementsAre("cmd-3"));
}

}  // namespace
}  // namespace norvane::agent
