// The shipped binary itself (not the tests' build without the random wait), run in the sandbox:
// version query, option errors, help, the load failure and the not-registered stop.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "agent/cli.h"
#include "common/process.h"
#include "common/version.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kVersionText =
    fmt::format("Norvane Agent v{}\nSelf-hosted update management platform\n", kAgentVersion);
constexpr const char* kArgv0 = "norvane-agent";

// One log line: local date and time, a space, the message, a line break.
std::string LogLineRegex(const std::string& message_regex) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex + "\n";
}

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    box_.options.binary = NORVANE_AGENT_BINARY;
    box_.options.argv0 = kArgv0;
    box_.options.timeout = std::chrono::seconds(20);
  }
  Sandbox box_;
};

TEST_F(CliE2E, VersionPrintsOnlyTheVersionWhateverTheConfiguration) {
  struct Case {
    const char* why;
    const char* file;  // nullptr: no file
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"no configuration file", nullptr, {"-version"}},
      {"file that is not JSON", "{not json", {"-version"}},
      {"file that fails validation, other modes given too",
       R"({"check_in_interval": 10})",
       {"-register", "-scan", "--version", "-server", "http://127.0.0.1:1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(box_.ConfigPath());
    if (c.file != nullptr) box_.WriteConfig(c.file);
    SandboxResult r = box_.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, kVersionText);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliE2E, NotRegisteredStopsWithExitOne) {
  // install-service alone behaves exactly like no option at all.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"-install-service"}}) {
    SCOPED_TRACE(args.empty() ? "no options" : args[0]);
    SandboxResult r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err,
                MatchesRegex(LogLineRegex("Agent not registered\\. Run with -register flag first\\.")));
  }
  // A file that cannot be decoded (a span written as text) is ignored, with a warning saying why:
  // still merely not registered.
  box_.WriteConfig(R"({"agent_id": "6f1c2a3b-0000-4000-8000-00000000000a", "token": "t",
                       "network": {"timeout": "30s"}})");
  SandboxResult r = box_.Run({});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.err,
              MatchesRegex(LogLineRegex("Warning: configuration file /etc/tallyhaven/config.json ignored: "
                                        "failed to parse config: .*NetworkConfig\\.timeout.*") +
                           LogLineRegex("Agent not registered\\. Run with -register flag first\\.")));
}

TEST_F(CliE2E, ARegisteredFileThisAccountMayNotReadIsNamedNotCalledUnregistered) {
  if (!common::LookPath("setpriv")) GTEST_SKIP() << "setpriv not found";
  box_.WriteConfig(R"({"agent_id": "6f1c2a3b-0000-4000-8000-00000000000a", "token": "t"})", 0600);
  SandboxOptions o = box_.options;
  o.binary = *common::LookPath("setpriv");
  o.argv0 = "setpriv";
  box_.options = o;
  SandboxResult r = box_.Run({"--reuid=65534", "--regid=65534", "--clear-groups", NORVANE_AGENT_BINARY});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.err,
              HasSubstr("cannot read the configuration file /etc/tallyhaven/config.json: Permission denied "
                        "(it holds the identity, written 0600 for the account that registered the host"));
  EXPECT_THAT(r.err, Not(HasSubstr("Agent not registered")));
}

TEST_F(CliE2E, InvalidConfigurationStopsEveryMode) {
  box_.WriteConfig(R"({"server_url": "http://127.0.0.1:1", "check_in_interval": 10})");
  const std::string expected = LogLineRegex(
      "Failed to load configuration:invalid configuration: check_in_interval must be at least 30 seconds");
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"-register"},
                                        {"-scan"},
                                        {"-status"},
                                        {"-list-updates", "-export=json"}}) {
    SCOPED_TRACE(args.empty() ? "agent mode" : args[0]);
    SandboxResult r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex(expected));
  }
}

TEST_F(CliE2E, ConfigOptionAndEnvironmentReachLoad) {
  // The file named by -config is the one read.
  box_.WriteConfig(R"({"check_in_interval": 300})");
  // Kept in the state folder, which the sandbox binds to a folder of the test: binding over a
  // system folder such as /tmp could hide the agent binary itself.
  { std::ofstream(box_.var() + "/other.json") << R"({"check_in_interval": 3601})"; }
  SandboxResult r = box_.Run({"-config", "/var/lib/tallyhaven/other.json"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.err, MatchesRegex(LogLineRegex("Failed to load configuration:invalid configuration: "
                                               "check_in_interval cannot exceed 3600 seconds \\(1 hour\\)")));

  // The environment's log level, then the option's, are validated.
  box_.options.binds.clear();
  box_.options.env = {{"NORVANE_LOG_LEVEL", "loud"}};
  r = box_.Run({});
  EXPECT_THAT(r.err, MatchesRegex(LogLineRegex("Failed to load configuration:invalid configuration: "
                                               "invalid log level: loud")));
  r = box_.Run({"-log-level", "LOUDER"});
  EXPECT_THAT(r.err, MatchesRegex(LogLineRegex("Failed to load configuration:invalid configuration: "
                                               "invalid log level: LOUDER")));
}

TEST_F(CliE2E, UsageErrorsExitTwoWithSummary) {
  // On a registered host each of these would otherwise start the check-in loop.
  box_.WriteConfig(R"({"server_url": "http://127.0.0.1:1", "agent_id": "6f1c2a3b-0000-4000-8000-00000000000a",
                       "token": "t"})");
  const std::string before = box_.ReadConfig();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* line;
  };
  const Case kCases[] = {
      {"unknown option", {"-scan", "-nope"}, "flag provided but not defined: -nope"},
      {"export without a listing mode",
       {"-export", "json"},
       "-export applies only to -scan and -list-updates"},
      {"display name without -register", {"-name", "X"}, "-name applies only to -register"},
      {"organization without -register", {"-organization=ops"}, "-organization applies only to -register"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SandboxResult r = box_.Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.line) + "\n" + agent::UsageText(kArgv0));
    EXPECT_EQ(box_.ReadConfig(), before);
  }
}

TEST_F(CliE2E, HelpExitsZeroWithSummary) {
  for (const char* arg : {"-h", "--help"}) {
    SCOPED_TRACE(arg);
    SandboxResult r = box_.Run({arg});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, agent::UsageText(kArgv0));
  }
}

}  // namespace
}  // namespace norvane::testing
