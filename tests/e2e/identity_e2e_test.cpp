// The real binary in the sandbox, against the fake server: the identity and the configuration
// survive broken answers, unusable files and set-ups where the file cannot be renamed over.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "support/fake_server.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kEnrolmentToken = "enrol-" + std::string(48, 'e');

// The limit for the first check-in of a start: the tests' agent has no random wait before it,
// the margin is for a loaded machine.
constexpr auto kFirstCheckIn = 60s;

class IdentityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    tools_.Add("shutdown", "");  // never the real one
  }
  StandIns tools_;
};

// A sandbox with its own fake server, registered through the binary.
struct Host {
  Host() {
    box.options.timeout = 60s;
    server.agent_id = *common::UUID::Parse("6f1c2a3b-0000-4000-8000-0000000000c1");
  }
  SandboxResult Register(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-register", "-server", server.URL(), "-token", kEnrolmentToken};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args);
  }
  FakeServer server;
  Sandbox box;
};

TEST_F(IdentityE2E, RenewalAnswersWithoutATokenKeepTheStoredIdentity) {
  // Two hosts side by side (the waits before the first check-in then overlap): one renewal is
  // answered {}, the other {"token": ""}.
  const char* kAnswers[] = {"{}", R"({"token": ""})"};
  Host hosts[2];
  std::string registered[2];
  std::optional<SandboxedProcess> agents[2];
  for (int i = 0; i < 2; i++) {
    SandboxResult reg = hosts[i].Register();
    ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
    registered[i] = hosts[i].box.ReadConfig();
    hosts[i].server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
    hosts[i].server.Push(Endpoint::Renew, {.body = kAnswers[i]});
    agents[i].emplace(hosts[i].box.Start({}));
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(kAnswers[i]);
    ASSERT_TRUE(
        agents[i]->WaitForStderr("Check-in unsuccessful and token renewal failed: refresh token renewal "
                                 "failed: token renewal failed: the answer holds no access token",
                                 kFirstCheckIn))
        << agents[i]->Stderr();
    agents[i]->Kill();
    agents[i]->Wait();
    EXPECT_EQ(hosts[i].box.ReadConfig(), registered[i]) << "token, refresh token and identity as they were";
  }

  // The next start still checks in with what was stored.
  SandboxedProcess again = hosts[0].box.Start({});
  ASSERT_TRUE(again.WaitForStderr("Check-in successful", kFirstCheckIn)) << again.Stderr();
  again.Kill();
  again.Wait();
  auto last = hosts[0].server.Requests(Endpoint::Commands).back();
  EXPECT_EQ(last.Header("Authorization").value_or(""), "Bearer " + hosts[0].server.token);
}

TEST_F(IdentityE2E, UnusableConfigurationFileIsNamedInAWarning) {
  Sandbox box;
  box.WriteConfig(R"({"server_url": "http://127.0.0.1:1", "check_in_interval": "300"})");
  SandboxResult r = box.Run({"-status"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.err,
              MatchesRegex("[0-9/]{10} [0-9:]{8} Warning: configuration file /etc/tallyhaven/config.json "
                           "ignored: failed to parse config: json: cannot unmarshal string into field "
                           "Config.check_in_interval of type [a-z0-9]+\n"));
  EXPECT_EQ(box.ReadConfig(), R"({"server_url": "http://127.0.0.1:1", "check_in_interval": "300"})")
      << "the file is left as it is";
}

TEST_F(IdentityE2E, SingleBindMountedConfigFileIsRegisteredAndRenewedInto) {
  // The way a container set-up hands the agent its file: config.json is a mount point of its own,
  // so it cannot be replaced by rename; the saves write it in place.
  Host host;
  TempDir outside;
  const std::string mounted = outside.Write("config.json", "{}", 0644);
  host.box.WriteConfig("{}");  // the mount point inside the sandbox
  host.box.options.binds.push_back({mounted, "/etc/tallyhaven/config.json"});

  SandboxResult reg = host.Register();
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  auto saved = config::DecodeConfig(ReadFileOrDie(mounted));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->AgentID, host.server.agent_id);
  EXPECT_EQ(saved->Token, host.server.token);
  struct stat st {};
  ASSERT_EQ(::stat(mounted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  host.server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
  SandboxedProcess agent = host.box.Start({});
  ASSERT_TRUE(agent.WaitForStderr("✅ Access token renewed successfully", kFirstCheckIn)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("Check-in successful", 10s)) << agent.Stderr();
  agent.Kill();
  SandboxResult done = agent.Wait();
  EXPECT_THAT(done.err, ::testing::Not(HasSubstr("Failed to save renewed access token")));
  saved = config::DecodeConfig(ReadFileOrDie(mounted));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, host.server.renewed_token);
  EXPECT_EQ(saved->RefreshToken, host.server.refresh_token);

  EXPECT_EQ(ReadFileOrDie(host.box.ConfigPath()), "{}")
      << "the file under the mount point is not the one saved";
  for (const auto& e : std::filesystem::directory_iterator(host.box.etc())) {
    EXPECT_EQ(e.path().filename(), "config.json") << "no temporary file is left";
  }
}

TEST_F(IdentityE2E, ConfigOptionFileIsTheOneSaved) {
  // The file lives in the state folder, which the sandbox binds to a folder of the test.
  Host host;
  const std::string other = host.box.var() + "/other.json";
  const std::string seen = "/var/lib/tallyhaven/other.json";
  std::ofstream(other) << R"({"organization": "from-other"})";
  SandboxResult reg = host.Register({"-config", seen});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  auto saved = config::DecodeConfig(ReadFileOrDie(other));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AgentID, host.server.agent_id);
  EXPECT_EQ(saved->Organization, "from-other");
  EXPECT_FALSE(std::filesystem::exists(host.box.ConfigPath())) << "nothing is written to the default path";

  host.server.Push(Endpoint::Commands, {.status = 401, .body = "token expired"});
  SandboxedProcess agent = host.box.Start({"-config", seen});
  ASSERT_TRUE(agent.WaitForStderr("✅ Access token renewed successfully", kFirstCheckIn)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("Check-in successful", 10s)) << agent.Stderr();
  agent.Kill();
  agent.Wait();
  saved = config::DecodeConfig(ReadFileOrDie(other));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, host.server.renewed_token);
  EXPECT_FALSE(std::filesystem::exists(host.box.ConfigPath()));
}

TEST_F(IdentityE2E, SecondLoopExitsWhileTheFirstGoesOn) {
  Host host;
  ASSERT_EQ(host.Register().exit_code, 0);
  // What a save interrupted by a crash leaves: the loop's start removes it.
  const std::string leftover = host.box.etc() + "/config.json.tmp-0123456789abcdef";
  std::ofstream(leftover) << R"({"token": "from-an-interrupted-save"})";
  SandboxedProcess first = host.box.Start({});
  ASSERT_TRUE(first.WaitForStderr("CHECK-IN INTERVAL", 10s)) << first.Stderr();
  EXPECT_FALSE(std::filesystem::exists(leftover));

  // Not status 1, which the unit never restarts: a lock held for a while delays the service.
  SandboxResult second = host.box.Run({});
  EXPECT_EQ(second.exit_code, 75) << Describe(second);
  EXPECT_THAT(second.err, MatchesRegex("[0-9/]{10} [0-9:]{8} another agent is already running \\(pid " +
                                       std::to_string(first.pid()) + "\\)\n"));
  EXPECT_EQ(ReadFileOrDie(host.box.lock() + "/agent.lock"), std::to_string(first.pid()) + "\n");
  // The state folder emptied under the running loop loses no lock.
  for (const auto& entry : std::filesystem::directory_iterator(host.box.var()))
    std::filesystem::remove_all(entry.path());
  SandboxResult third = host.box.Run({});
  EXPECT_EQ(third.exit_code, 75) << Describe(third);
  EXPECT_THAT(third.err,
              HasSubstr("another agent is already running (pid " + std::to_string(first.pid()) + ")"));

  // The local commands and the version query take no lock.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-status"}, {"-version"}, {"-list-updates"}}) {
    SCOPED_TRACE(args[0]);
    SandboxResult r = host.box.Run(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
  }

  ASSERT_TRUE(first.WaitForStderr("Check-in successful", kFirstCheckIn)) << first.Stderr();
  EXPECT_TRUE(first.Running());
  first.Kill();
  first.Wait();
  // Released by the kernel with the process: the next loop starts.
  SandboxedProcess next = host.box.Start({});
  EXPECT_TRUE(next.WaitForStderr("CHECK-IN INTERVAL", 10s)) << next.Stderr();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(next.Running()) << next.Stderr();
}

}  // namespace
}  // namespace norvane::testing
