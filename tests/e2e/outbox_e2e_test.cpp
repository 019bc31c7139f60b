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
  // old-0002); the heartbeat's result is refused. Second cycle: the 998 left go, the update
  // report meets 503 again. Third: the update report, then the scan's result.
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
  ASSERT_TRUE(agent.WaitForStderr("Delivered 2 kept report(s)", 150s)) << agent.Stderr();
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

}  // namespace
}  // namespace norvane::testing
