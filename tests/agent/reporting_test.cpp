/*
 * Follows a command's report from its first send to its final delivery. reportLogWithAck and
 * deliverReport send a report; the tracker remembers its identifier as pending, and the outbox,
 * when there is one, keeps the report on disk until the server takes or refuses it. mayPassLater
 * tells the two kinds of failure apart, and resendKeptReports works through what was kept. Tracker
 * and outbox share one state folder, so several tests open it again with new objects to see what a
 * restart would find.
 */
#include "agent/reporting.h"

#include <filesystem>
#include <memory>

#include "client/client.h"
#include "common/files.h"
#include "common/http.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/outbox.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Answer;
using norvane::testing::Endpoint;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The RegisteredAgent base supplies the fake server, the temporary folder, the configuration and
// the API client. Bases are built before members, so the tracker's initializer below can already
// use dir.
struct ReportingTest : ::testing::Test, testing::RegisteredAgent {
  std::shared_ptr<testing::FakeTime> time =
      std::make_shared<testing::FakeTime>(common::Time(std::chrono::seconds(1790000000)));
  // Must stay below time: members are initialized in the order of their declaration, and the
  // tracker's wall clock wraps that object.
  delivery::Tracker tracker{dir.File("state"), common::WallClock(time)};

  // Reports from here differ in nothing but the identifier, so a test can tell them apart by
  // CommandID and compare the other fields with fixed values.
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
  // Exact equality holds because the tracker reads the fake clock, which nothing moves during this
  // test.
  EXPECT_EQ(entry->SentAt, time->Now());
  EXPECT_THAT(ReadFileOrDie(tracker.FilePath()), HasSubstr("\"cmd-1\""));

  // Checked before it is dereferenced, since the request may never have arrived.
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
  // A default answers every request to the endpoint until it is cleared, while a pushed answer
  // serves one request.
  server.SetDefault(Endpoint::Logs, {.status = 500, .body = "database down"});
  auto result = reportLogWithAck(*api, cfg, tracker, Report("cmd-2"));
  EXPECT_THAT(result, ErrorHasSubstr("500 Internal Server Error - database down"));
  ASSERT_TRUE(tracker.Find("cmd-2"));
  EXPECT_EQ(tracker.Find("cmd-2")->RetryCount, 1);
  // The raised count is in memory only until the next save; the file holds the state of the Add.
  EXPECT_THAT(ReadFileOrDie(tracker.FilePath()), HasSubstr("\"retry_count\": 0"));

  // A second report of the same command starts its entry afresh.
  server.ClearDefault(Endpoint::Logs);
  // Moves the clock so that the second SentAt differs from the first; without it the check below
  // could not tell a fresh entry from the old one.
  time->Advance(1min);
  ASSERT_THAT(reportLogWithAck(*api, cfg, tracker, Report("cmd-2")), IsOk());
  EXPECT_THAT(tracker.GetPending(), ElementsAre("cmd-2"));
  EXPECT_EQ(tracker.Find("cmd-2")->RetryCount, 0);
  EXPECT_EQ(tracker.Find("cmd-2")->SentAt, time->Now());
  EXPECT_EQ(server.Count(Endpoint::Logs), 2u);
}

TEST_F(ReportingTest, UnwritableTrackerFileIsAWarningAndTheReportStillGoes) {
  // A plain file stands where a parent folder is needed, so creating blocker/state fails whatever
  // the rights of the user running the tests.
  dir.Write("blocker", "a file where the state folder should be");
  delivery::Tracker blocked(dir.File("blocker/state"));
  LogCapture logs;
  ASSERT_THAT(reportLogWithAck(*api, cfg, blocked, Report("cmd-3")), IsOk());
  EXPECT_TRUE(logs.Contains(
      "Warning: Failed to save acknowledgment for command cmd-3: failed to create ack directory: "))
      << logs.Text();
  EXPECT_EQ(server.Count(Endpoint::Logs), 1u);
  // The failed save costs only the copy on disk: the identifier is still pending in memory.
  EXPECT_THAT(blocked.GetPending(), ElementsAre("cmd-3"));
}

// ---- reports kept for delivery

TEST(MayPassLater, OnlyRefusalsThatSendingAgainCannotMendAreFinal) {
  // One row for each kind of failure. Code 0 builds an error that carries no HTTP status at all,
  // the others attach one.
  struct Case {
    const char* why;
    int code;  // 0: no answer at all
    bool mayPass;
  };
  const Case kCases[] = {
      {"no connection, time limit or TLS failure: no answer came", 0, true},
      {"server error", 500, true},
      {"server restarting for an upgrade", 503, true},
      {"gateway between agent and server", 502, true},
      {"rate limited", 429, true},
      {"expired token: the next check-in renews it", 401, true},
      {"the server timed out waiting for the request", 408, true},
      {"malformed report", 400, false},
      {"forbidden", 403, false},
      {"no such agent", 404, false},
      {"too large for the server", 413, false},
      {"unprocessable", 422, false},
      {"an unexpected success code is not a refusal", 204, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The message of the second form says nothing of the status, so the verdict has to come from
    // the attached HttpStatus and not from the text.
    Error e = c.code == 0
                  ? Error("Post \"http://127.0.0.1:9/api\": connection refused")
                  : Error("failed to report log: ...", std::make_shared<const common::HttpStatus>(c.code));
    EXPECT_EQ(mayPassLater(e), c.mayPass);
    EXPECT_EQ(mayPassLater(Wrapped("outer: ", e)), c.mayPass) << "found through a wrapping error too";
  }
}

// Adds an outbox in the tracker's state folder. The context is declared after env and outbox
// because it is built from them, and it works on the same tracker the tests inspect.
struct KeptReportsTest : ReportingTest {
  AgentEnv env;
  delivery::Outbox outbox{dir.File("state")};
  CommandContext ctx{*api, cfg, tracker, env, &outbox};
  LogCapture logs;

  // Endpoints in the order the server was called, counted from the last ClearRequests.
  std::vector<Endpoint> Sent() const {
    std::vector<Endpoint> out;
    for (const auto& r : server.Requests()) out.push_back(r.endpoint);
    return out;
  }
  // Gives each kept report as type and command, such as "log cmd-1", in the order of the outbox's
  // list, which is the order the resending tests expect.
  std::vector<std::string> KeptIds() const {
    std::vector<std::string> out;
    for (const auto& r : outbox.List())
      out.push_back(std::string(delivery::ReportTypeName(r.Type)) + " " + r.CommandID);
    return out;
  }
};

TEST_F(KeptReportsTest, ALogReportThatMayPassIsKeptAndSentAgainUntilTheServerTakesIt) {
  // The first 503 meets the first send and the second meets the first resend. The third request
  // finds the queue empty and gets the server's normal answer.
  server.Push(Endpoint::Logs, {.status = 503, .body = "upgrading"});
  server.Push(Endpoint::Logs, {.status = 503, .body = "still upgrading"});
  EXPECT_THAT(reportLogWithAck(ctx, Report("cmd-1")), ErrorHasSubstr("503 Service Unavailable - upgrading"));
  EXPECT_THAT(KeptIds(), ElementsAre("log cmd-1"));
  EXPECT_EQ(tracker.Find("cmd-1")->RetryCount, 1);
  EXPECT_TRUE(logs.Contains("Kept the log report of command cmd-1 for delivery (1 waiting)")) << logs.Text();
  // What a restart finds on disk.
  delivery::Outbox reloaded(dir.File("state"));
  ASSERT_THAT(reloaded.Load(), IsOk());
  EXPECT_EQ(reloaded.Count(), 1u);

  resendKeptReports(ctx);  // the second 503
  EXPECT_THAT(KeptIds(), ElementsAre("log cmd-1"));
  EXPECT_EQ(tracker.Find("cmd-1")->RetryCount, 2) << "each failed resend counts";
  // A second tracker reads the file, which shows that a resend round saves the raised count. A
  // failed first send alone leaves it in memory, as the test without an outbox shows.
  delivery::Tracker saved(dir.File("state"));
  ASSERT_THAT(saved.Load(), IsOk());
  EXPECT_EQ(saved.Find("cmd-1")->RetryCount, 2) << "and is saved";
  EXPECT_TRUE(
      logs.Contains("Delivery of kept reports stopped at the log report of command cmd-1 (1 waiting): "
                    "failed to report log: 503 Service Unavailable - still upgrading"));

  resendKeptReports(ctx);
  EXPECT_THAT(outbox.List(), IsEmpty());
  EXPECT_TRUE(logs.Contains("Delivered 1 kept report(s)"));
  auto sent = server.Requests(Endpoint::Logs);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body, sent[0].body) << "the report sent again is the one first sent";
  EXPECT_THAT(tracker.GetPending(), ElementsAre("cmd-1")) << "pending until the server acknowledges it";
  // The outbox is empty by now, so this round has nothing to send even though the identifier is
  // still pending.
  resendKeptReports(ctx);
  EXPECT_EQ(server.Count(Endpoint::Logs), 3u) << "delivered once is enough";
}

TEST_F(KeptReportsTest, ARefusedReportIsNotKept) {
  server.Push(Endpoint::Logs, {.status = 400, .body = "bad field"});
  EXPECT_THAT(reportLogWithAck(ctx, Report("cmd-1")), ErrorHasSubstr("400 Bad Request - bad field"));
  EXPECT_THAT(outbox.List(), IsEmpty());
  EXPECT_TRUE(
      logs.Contains("The server refused the log report of command cmd-1; it is not kept: "
                    "failed to report log: 400 Bad Request - bad field"))
      << logs.Text();
}

TEST_F(KeptReportsTest, ResendingGoesOldestFirstStopsAtTheFirstFailureAndDropsRefusals) {
  // 502 is among the failures that may pass, so each report handed over below is kept and not
  // dropped.
  server.SetDefault(Endpoint::Logs, {.status = 502});
  server.SetDefault(Endpoint::Dependencies, {.status = 502});
  server.SetDefault(Endpoint::Updates, {.status = 502});
  client::DependencyReport deps;
  deps.PackageName = "curl";
  client::UpdateReport updates;
  updates.CommandID = "scan-2";
  updates.Updates.resize(2);
  updates.Updates[0].PackageName = "bash";
  // A free-form value that has to survive being written to the outbox, decoded and sent again; the
  // last part of the test looks for it in the resent body.
  updates.Updates[0].Metadata["size"] = 1234.0;
  // The JSON passed here is what the outbox keeps, while the callable makes the first send. A
  // later resend has to rebuild the report from the JSON alone.
  EXPECT_FALSE(deliverReport(ctx, delivery::ReportType::Dependencies, "dry-1", client::ToJson(deps), [&] {
                 return api->ReportDependencies(cfg.AgentID, deps);
               }).status);
  // Waits behind the dependency report of its command, not even tried.
  EXPECT_THAT(reportLogWithAck(ctx, Report("dry-1")),
              ErrorHasSubstr("not sent yet: an earlier report of command dry-1"));
  // The log was never sent, so there is no failure to count; its tracker entry exists all the
  // same.
  EXPECT_EQ(tracker.Find("dry-1")->RetryCount, 0);
  EXPECT_FALSE(deliverReport(ctx, delivery::ReportType::Updates, "scan-2", client::ToJson(updates), [&] {
                 return api->ReportUpdates(cfg.AgentID, updates);
               }).status);
  EXPECT_THAT(reportLogWithAck(ctx, Report("scan-3")), ErrorHasSubstr("502"));
  // Three requests for four reports: the log of dry-1 was held back so that it cannot overtake the
  // dependency report of the same command.
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies, Endpoint::Updates, Endpoint::Logs));
  EXPECT_THAT(KeptIds(), ElementsAre("dependencies dry-1", "log dry-1", "updates scan-2", "log scan-3"));

  // The server is back but refuses the dependency report, and fails on the update report.
  server.ClearRequests();
  server.SetDefault(Endpoint::Dependencies, {.status = 422, .body = "unknown package"});
  server.ClearDefault(Endpoint::Logs);
  resendKeptReports(ctx);
  // The 422 is final, so the dependency report is dropped and no longer blocks the log of dry-1.
  // The update report still meets a 502, which ends the round before scan-3 is reached.
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies, Endpoint::Logs, Endpoint::Updates));
  EXPECT_TRUE(
      logs.Contains("The server refused the kept dependencies report of command dry-1; it is not sent "
                    "again: failed to report dependencies: 422 Unprocessable Entity - unknown package"));
  EXPECT_THAT(KeptIds(), ElementsAre("updates scan-2", "log scan-3"))
      << "nothing after the failure was tried";

  server.ClearRequests();
  server.ClearDefault(Endpoint::Updates);
  resendKeptReports(ctx);
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Updates, Endpoint::Logs));
  auto resent = server.Requests(Endpoint::Updates)[0].As<client::UpdateReport>();
  ASSERT_THAT(resent, IsOk());
  EXPECT_EQ(resent->CommandID, "scan-2");
  ASSERT_EQ(resent->Updates.size(), 2u);
  EXPECT_EQ(resent->Updates[0].PackageName, "bash");
  EXPECT_EQ(server.Requests(Endpoint::Updates)[0].json["updates"][0]["metadata"]["size"], 1234);
  EXPECT_THAT(outbox.List(), IsEmpty());
}

TEST_F(KeptReportsTest, AKeptReportThatNoLongerDecodesIsSetAsideAndTheNextGoes) {
  // Put takes the JSON as it is; the wrong type of exit_code shows only when the resend decodes
  // it.
  ASSERT_THAT(outbox.Put(delivery::ReportType::Log, "cmd-1", env.Now(), {{"exit_code", "not a number"}}),
              IsOk());
  ASSERT_THAT(outbox.Put(delivery::ReportType::Log, "cmd-2", env.Now(), client::ToJson(Report("cmd-2"))),
              IsOk());
  resendKeptReports(ctx);
  EXPECT_THAT(outbox.List(), IsEmpty());
  EXPECT_EQ(server.Count(Endpoint::Logs), 1u);
  EXPECT_TRUE(logs.Contains("Warning: Corrupt outbox file ")) << logs.Text();
  // The number is the place of the first Put in this outbox. The file is renamed and not deleted,
  // so its content can still be looked at.
  EXPECT_TRUE(common::FileExists(dir.File("state/outbox/00000000000000000001.json.corrupt")));
}

TEST_F(KeptReportsTest, AReportIsKeptBeforeItsFirstSendAndLeavesOnceAccepted) {
  // What a kill during the send would leave: the report is on disk while the server reads it.
  std::vector<size_t> keptDuringSend;
  server.SetHandler(Endpoint::Logs, [&](const testing::RecordedRequest&) -> Answer {
    // Counts files in the folder and does not ask the outbox object, so it sees only what has
    // reached the disk.
    keptDuringSend.push_back(delivery::CountKeptReports(dir.File("state")));
    // The size is read after the push above: the first report gets 200, the second 400.
    return {.status = keptDuringSend.size() == 1 ? 200 : 400, .body = "{}"};
  });
  EXPECT_THAT(reportLogWithAck(ctx, Report("cmd-1")), IsOk());
  EXPECT_THAT(reportLogWithAck(ctx, Report("cmd-2")), ErrorHasSubstr("400 Bad Request"));
  // The second 1 also shows that cmd-1 had left the disk before cmd-2 was sent; otherwise it would
  // be 2.
  EXPECT_THAT(keptDuringSend, ElementsAre(1u, 1u));
  EXPECT_THAT(outbox.List(), IsEmpty()) << "accepted and refused reports both leave";
  EXPECT_EQ(delivery::CountKeptReports(dir.File("state")), 0u);
  EXPECT_FALSE(logs.Contains("Kept the log report"));
}

TEST_F(KeptReportsTest, ARoundResendsAtMostItsPaceAndAnUnremovableReportOnlyOnce) {
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) {
    ASSERT_THAT(outbox.Put(delivery::ReportType::Log, id, env.Now(), client::ToJson(Report(id))), IsOk());
  }
  // The server takes c1, but its file cannot be removed (a folder in its place refuses the
  // unlink, as a read-only state folder refuses every removal).
  const std::string first = dir.File("state/outbox/00000000000000000001.json");
  server.SetHandler(Endpoint::Logs, [&](const testing::RecordedRequest& req) -> Answer {
    if (req.body.find("\"c1\"") != std::string::npos) {
      // The file has to go first, because the folder takes the same path.
      std::filesystem::remove(first);
      std::filesystem::create_directory(first);
    }
    return {.body = "{}"};
  });
  ResendOutcome round = resendKeptReports(ctx, 2);
  EXPECT_EQ(round.delivered, 2u);
  // c1 counts as delivered although its entry could not be removed: 5 kept less 2 delivered leaves
  // 3.
  EXPECT_EQ(round.left, 3u);
  EXPECT_FALSE(round.stoppedBy);
  EXPECT_TRUE(
      logs.Contains("Warning: Failed to remove a delivered report from the outbox: failed to remove "
                    "kept report " +
                    first));
  // Takes c3 and c4, and the round after it c5. Had c1 still counted as waiting, it would have
  // been sent again here.
  round = resendKeptReports(ctx, 2);
  EXPECT_EQ(round.delivered, 2u);
  round = resendKeptReports(ctx, 2);
  EXPECT_EQ(round.delivered, 1u);
  EXPECT_EQ(round.left, 0u);
  std::vector<std::string> ids;
  for (const auto& r : server.Requests(Endpoint::Logs)) ids.push_back(r.As<client::LogReport>()->CommandID);
  EXPECT_THAT(ids, ElementsAre("c1", "c2", "c3", "c4", "c5")) << "each once, c1 too";

  // Without a handler the endpoint goes back to its default answers, so the 503 set next takes
  // effect.
  server.SetHandler(Endpoint::Logs, nullptr);
  server.SetDefault(Endpoint::Logs, {.status = 503, .headers = {{"Retry-After", "120"}}});
  ASSERT_THAT(outbox.Put(delivery::ReportType::Log, "c6", env.Now(), client::ToJson(Report("c6"))), IsOk());
  round = resendKeptReports(ctx, 2);
  ASSERT_TRUE(round.stoppedBy);
  // The error that stopped the round still carries the HTTP status, and with it the Retry-After
  // header as the server wrote it.
  const auto* status = round.stoppedBy->find<common::HttpStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->retry_after, "120") << "the loop holds the next round off by it";
}

TEST(ResendPace, ABacklogDrainsOverAboutTenCyclesWithinItsBounds) {
  struct Step {
    size_t kept;
    size_t want;
  };
  const Step kSteps[] = {
      {1, 2},     {20, 2},  // a small backlog: two a cycle
      {35, 4},    {30, 4},  // a larger one: a tenth, kept while it shrinks
      {1000, 50},           // at most 50
      {200, 50},  {0, 0},   // drained: the pace starts again from the least
      {15, 2},
  };
  // One object for all steps, because the pace depends on what came before. 35 kept gives 3.5,
  // rounded up to 4; 30 alone would give 3 but stays at 4; 1000 would give 100 and is held to 50.
  // After the 0 the pace is forgotten, so 15 gives 1.5, rounded up to 2.
  ResendPace pace;
  for (const Step& s : kSteps) EXPECT_EQ(pace.NextRound(s.kept), s.want) << s.kept;
}

}  // namespace
}  // namespace norvane::agent
