// The real binary in the sandbox against the fake server: reports the server cannot take wait in
// /var/lib/tallyhaven/outbox and reach it in later cycles, across a SIGKILL and a restart; a
// refused report is not sent again; the outbox's bound drops the oldest report first.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "installer/sudo_stand_in.h"
#include "support/fake_server.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAgentID = "5b0c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";

std::vector<std::string> OutboxFiles(const Sandbox& box) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.var() + "/outbox", ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The command identifiers of the log reports the server received, in order.
std::vector<std::string> LoggedCommands(const FakeServer& server) {
  std::vector<std::string> ids;
  for (const auto& r : server.Requests(Endpoint::Logs)) {
    auto report = r.As<client::LogReport>();
    ids.push_back(report ? report->CommandID : "<undecodable>");
  }
  return ids;
}

class OutboxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    tools.IsolatePath();        // no real host or package tool runs
    tools.Add("shutdown", "");  // never the real one
    box.options.timeout = 60s;
    // Registered with the fake server, checking in every 30 s (a heartbeat makes it 5 s).
    box.WriteConfig(fmt::format(R"({{"server_url": "{}", "agent_id": "{}", "token": "tok", )"
                                R"("refresh_token": "refresh", "check_in_interval": 30}})",
                                server.URL(), kAgentID));
  }

  FakeServer server;
  StandIns tools;
  Sandbox box;
};

TEST_F(OutboxE2E, AResultKeptBeforeAKillArrivesAfterTheRestart) {
  if (IsSkipped()) return;
  SudoStandIn sudo(tools);
  sudo.On("apt-get *", "Setting up curl\n");
  server.Push(Endpoint::Commands,
              FakeServer::Commands({{.ID = "inst-1",
                                     .Type = "install_updates",
                                     .Params = {{"package_type", "apt"}, {"package_name", "curl"}}}}));
  server.SetDefault(Endpoint::Logs, {.status = 503, .body = "upgrading"});
  {
    SandboxedProcess agent = box.Start({});
    ASSERT_TRUE(agent.WaitForStderr("Kept the log report of command inst-1 for delivery", 60s))
        << agent.Stderr();
    agent.Kill(SIGKILL);
    agent.Wait();
  }
  EXPECT_EQ(OutboxFiles(box).size(), 1u);
  ASSERT_EQ(LoggedCommands(server), std::vector<std::string>{"inst-1"}) << "one try, answered 503";

  server.ClearDefault(Endpoint::Logs);
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(agent.WaitForStderr("Delivered 1 kept report(s)", 60s)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("Loaded 1 report(s) kept for delivery from previous session"));
  agent.Kill(SIGKILL);
  agent.Wait();
  EXPECT_EQ(LoggedCommands(server), (std::vector<std::string>{"inst-1", "inst-1"}));
  auto report = server.Requests(Endpoint::Logs).back().As<client::LogReport>();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Result, "success");
  EXPECT_THAT(report->Stdout, HasSubstr("Setting up curl"));
  EXPECT_TRUE(OutboxFiles(box).empty());
}

TEST_F(OutboxE2E, UpdatesMeetingTwoFailuresArriveARefusalIsNotRetriedAndTheBoundDropsTheOldest) {
  if (IsSkipped()) return;
  // A full outbox left by an earlier run: 1,000 results, the most the outbox holds.
  std::filesystem::create_directories(box.var() + "/outbox");
  const std::string made = common::FormatRFC3339Nano(common::SystemNow());
  for (int i = 1; i <= 1000; i++) {
    const std::string id = fmt::format("old-{:04}", i);
    common::OrderedJson report = {{"command_id", id},     {"action", "reboot"}, {"result", "success"},
                                  {"stdout", ""},         {"stderr", ""},       {"exit_code", 0},
                                  {"duration_seconds", 0}};
    common::OrderedJson file = {
        {"type", "log"}, {"command_id", id}, {"created_at", made}, {"report", report}};
    std::ofstream(fmt::format("{}/outbox/{:020}.json", box.var(), i)) << common::DumpJson(file);
  }

  tools.Add("apt",
            "Listing...\ncurl/stable-security 7.88.1-10+deb12u6 amd64 [upgradable from: 7.88.1-10+deb12u5]\n"
            "jq/stable 1.6-2.2 amd64 [upgradable from: 1.6-2.1]\n");
  tools.Add("apt-get", "");
  // First cycle: the first kept result meets 503, so the outbox stays full; the scan's update
  // report meets 503 and is kept (dropping old-0001), its result waits behind it (dropping
  // old-0002); the heartbeat's result is refused, and drops nothing. Then the 998 left go at the
  // resending pace (50 a cycle), and the update report meets 503 again. Last: the update report,
  // then the scan's result.
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "scan-1", .Type = "scan_updates"},
                   {.ID = "hb-400", .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}}}));
  server.Push(Endpoint::Updates, {.status = 503, .body = "restarting"});
  server.Push(Endpoint::Updates, {.status = 503, .body = "still restarting"});
  auto first = std::make_shared<std::atomic<bool>>(true);
  server.SetHandler(Endpoint::Logs, [first](const RecordedRequest& req) -> Answer {
    if (first->exchange(false)) return {.status = 503, .body = "restarting"};
    if (req.body.find("\"hb-400\"") != std::string::npos) return {.status = 400, .body = "unknown command"};
    return {.status = 200, .body = "{}"};
  });

  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(agent.WaitForStderr("Delivered 2 kept report(s)", 240s)) << agent.Stderr();
  agent.Kill(SIGKILL);
  agent.Wait();
  const std::string err = agent.Stderr();

  EXPECT_THAT(err, HasSubstr("Outbox: dropped the log report of command old-0001 (the oldest kept"));
  EXPECT_THAT(err, HasSubstr("Outbox: dropped the log report of command old-0002 (the oldest kept"));
  EXPECT_EQ(Occurrences(err, "Outbox: dropped"), 2u);
  EXPECT_THAT(err, HasSubstr("The server refused the log report of command hb-400; it is not kept: "
                             "failed to report log: 400 Bad Request - unknown command"));

  std::vector<std::string> expected = {"old-0001", "hb-400"};
  for (int i = 3; i <= 1000; i++) expected.push_back(fmt::format("old-{:04}", i));
  expected.push_back("scan-1");
  EXPECT_EQ(LoggedCommands(server), expected) << "oldest first; the dropped and the refused never again";

  auto updates = server.Requests(Endpoint::Updates);
  ASSERT_EQ(updates.size(), 3u);
  auto delivered = updates[2].As<client::UpdateReport>();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->CommandID, "scan-1");
  ASSERT_EQ(delivered->Updates.size(), 2u);
  EXPECT_EQ(delivered->Updates[0].PackageName, "curl");
  EXPECT_EQ(updates[2].body, updates[0].body) << "the report kept is the report made";

  auto result = server.Requests(Endpoint::Logs).back().As<client::LogReport>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Result, "success");
  EXPECT_THAT(result->Stdout,
              HasSubstr("Total Updates Found: 2\nupdate report kept for delivery: failed to report "
                        "updates: 503 Service Unavailable - restarting"));
  EXPECT_TRUE(OutboxFiles(box).empty());
  EXPECT_THAT(err, Not(HasSubstr("Corrupt outbox file")));
}

// A command whose result is made at once: its log report is the one the tests follow.
Answer HeartbeatCommands(const std::string& id) {
  return FakeServer::Commands(
      {{.ID = id, .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}}});
}

TEST_F(OutboxE2E, AResultInFlightAtAKillArrivesAfterTheRestart) {
  if (IsSkipped()) return;
  server.Push(Endpoint::Commands, HeartbeatCommands("hb-1"));
  // The first send hangs: the agent is killed while it waits for the answer.
  server.Push(Endpoint::Logs, {.status = 200, .body = "{}", .delay = 20s});
  {
    SandboxedProcess agent = box.Start({});
    ASSERT_TRUE(server.WaitFor(Endpoint::Logs, 1, 60s)) << agent.Stderr();
    agent.Kill(SIGKILL);
    agent.Wait();
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr("Kept the log report"))) << "the send had not failed yet";
  }
  EXPECT_EQ(OutboxFiles(box).size(), 1u) << "kept before its first send";
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(agent.WaitForStderr("Delivered 1 kept report(s)", 60s)) << agent.Stderr();
  agent.Kill(SIGKILL);
  agent.Wait();
  EXPECT_EQ(LoggedCommands(server), (std::vector<std::string>{"hb-1", "hb-1"}));
  EXPECT_TRUE(OutboxFiles(box).empty());
}

TEST_F(OutboxE2E, AReadOnlyStateFolderSendsEachKeptReportOnce) {
  if (IsSkipped()) return;
  std::filesystem::create_directories(box.var() + "/outbox");
  const std::string made = common::FormatRFC3339Nano(common::SystemNow());
  for (int i = 1; i <= 3; i++) {
    const std::string id = fmt::format("old-{}", i);
    common::OrderedJson report = {{"command_id", id}, {"action", "reboot"}, {"result", "success"}};
    common::OrderedJson file = {
        {"type", "log"}, {"command_id", id}, {"created_at", made}, {"report", report}};
    std::ofstream(fmt::format("{}/outbox/{:020}.json", box.var(), i)) << common::DumpJson(file);
  }
  box.options.binds.push_back({.source = box.var(), .target = kSandboxStateDir, .read_only = true});
  // A heartbeat makes the cycles 5 s apart; its own result cannot be written either.
  server.Push(Endpoint::Commands, HeartbeatCommands("hb-ro"));
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(WaitForCount(agent, "Check-in successful", 8, 120s)) << agent.Stderr();
  agent.Kill(SIGKILL);
  agent.Wait();
  std::vector<std::string> logged = LoggedCommands(server);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"hb-ro", "old-1", "old-2", "old-3"}))
      << "each once in 8 check-ins, however often the removal fails\n"
      << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("Warning: the outbox cannot write its files"));
  EXPECT_EQ(OutboxFiles(box).size(), 3u) << "the folder stayed as it was";
}

TEST_F(OutboxE2E, AFullStateDiskKeepsResultsInMemoryUntilTheyArrive) {
  if (IsSkipped()) return;
  box.options.binds.push_back({.target = kSandboxStateDir, .tmpfs = "size=256k,mode=0755"});
  server.SetDefault(Endpoint::Logs, {.status = 503, .body = "upgrading"});
  SandboxedProcess agent = box.Start({});
  const std::string filler = fmt::format("/proc/{}/root{}/filler", agent.pid(), kSandboxStateDir);
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1024 && out; i++) out << block << std::flush;
  }
  // The command comes once the disk is full.
  server.Push(Endpoint::Commands, HeartbeatCommands("hb-full"));
  ASSERT_TRUE(agent.WaitForStderr("Kept the log report of command hb-full for delivery", 90s))
      << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("Warning: the outbox cannot write its files"));
  ASSERT_TRUE(
      WaitForCount(agent, "Delivery of kept reports stopped at the log report of command hb-full", 2, 60s))
      << "tried again each cycle\n"
      << agent.Stderr();
  // Room again, and the server takes reports again.
  std::filesystem::remove(filler);
  server.ClearDefault(Endpoint::Logs);
  ASSERT_TRUE(agent.WaitForStderr("Delivered 1 kept report(s)", 60s)) << agent.Stderr();
  agent.Kill(SIGKILL);
  agent.Wait();
  std::vector<std::string> logged = LoggedCommands(server);
  EXPECT_EQ(logged.back(), "hb-full");
  EXPECT_EQ(Occurrences(agent.Stderr(), "Warning: the outbox cannot write its files"), 1u);
}

}  // namespace
}  // namespace norvane::testing
