/*
 * Runs handleReboot with a shell script in place of shutdown and a fake server in place of the
 * management server. Each call is judged by what it leaves behind: the arguments the script wrote
 * down, the log report the server received, the returned status and the agent's log lines. The
 * fixture isolates PATH before a test body runs, and a test then puts in the shutdown it needs, or
 * none. Cases in a loop share the fixture, so they clear the recorded state before they call the
 * handler.
 */
#include "agent/reboot.h"

#include <memory>

#include "client/client.h"
#include "common/files.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using norvane::testing::Cmd;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::ReadFileOrDie;
using norvane::testing::StandIns;
using norvane::testing::TempDir;
using ::testing::ElementsAre;

// A stand-in `shutdown` on a PATH that holds nothing else, so the real one can never run. It
// writes each argument in brackets to a file, so argument boundaries are kept.
struct RebootTest : ::testing::Test, testing::RegisteredAgent {
  StandIns tools;
  // dir belongs to the RegisteredAgent base, which is constructed before the members, so it can be
  // used in these initialisers.
  delivery::Tracker tracker{dir.File("state")};
  AgentEnv env;
  std::string argsFile = dir.File("shutdown-args");

  RebootTest() { tools.IsolatePath(); }

  void StandInShutdown(int exitCode = 0, const std::string& output = "") {
    // For the call shutdown -r +1 -- now the file holds [-r][+1][--][now]. The script appends, so
    // a second run would add to the first one's arguments. The output is put between single quotes
    // and must not contain one itself.
    tools.AddScript("shutdown", "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + argsFile +
                                    "'; done\nprintf '%s' '" + output + "'\nexit " +
                                    std::to_string(exitCode) + "\n");
  }
  // An empty result means that shutdown was not run, which no expected argument list matches.
  std::string ShutdownArgs() const { return common::FileExists(argsFile) ? ReadFileOrDie(argsFile) : ""; }
  // Uses EXPECT because ASSERT macros do not compile in a function that returns a value. Without a
  // request, or with one that does not parse, it returns an empty report and the caller's own
  // checks fail too.
  client::LogReport SentReport() {
    auto req = server.WaitFor(Endpoint::Logs);
    EXPECT_TRUE(req);
    if (!req) return {};
    auto r = req->As<client::LogReport>();
    EXPECT_TRUE(r);
    return r ? *r : client::LogReport{};
  }
};

TEST_F(RebootTest, SchedulesWithDelayAndMessage) {
  struct Case {
    const char* why;
    const char* params;  // JSON object
    const char* args;
    const char* stdoutText;
  };
  // The "--" ends the options, which is why "-c now; rm -rf /" arrives as one message and not as
  // shutdown's cancel option. In the control character case only the escape, bell and C1
  // characters go: their printable rest, such as [2J, stays, and the newline and tab between "in"
  // and "five" become one space.
  const Case kCases[] = {
      {"no parameters: defaults", "{}", "[-r][+1][--][System reboot requested by Norvane]",
       "System reboot scheduled for 1 minute(s) from now. Message: System reboot requested by Norvane"},
      {"delay 0 is at once", R"({"delay_minutes": 0, "message": "now"})", "[-r][+0][--][now]",
       "System reboot scheduled for 0 minute(s) from now. Message: now"},
      {"fraction cut towards zero", R"({"delay_minutes": 5.9, "message": "patching"})",
       "[-r][+5][--][patching]", "System reboot scheduled for 5 minute(s) from now. Message: patching"},
      {"delay as text: 1", R"({"delay_minutes": "5"})", "[-r][+1][--][System reboot requested by Norvane]",
       "System reboot scheduled for 1 minute(s) from now. Message: System reboot requested by Norvane"},
      {"numeric message: the default", R"({"message": 42})",
       "[-r][+1][--][System reboot requested by Norvane]",
       "System reboot scheduled for 1 minute(s) from now. Message: System reboot requested by Norvane"},
      {"empty message: the default", R"({"message": ""})", "[-r][+1][--][System reboot requested by Norvane]",
       "System reboot scheduled for 1 minute(s) from now. Message: System reboot requested by Norvane"},
      {"a message that begins with a dash stays the message",
       R"({"delay_minutes": 2, "message": "-c now; rm -rf /"})", "[-r][+2][--][-c now; rm -rf /]",
       "System reboot scheduled for 2 minute(s) from now. Message: -c now; rm -rf /"},
      {"control characters are dropped (escapes, bell, C1), white space runs become one space",
       R"({"message": "\u001b[2J\u001b]0;owned\u0007Back\u009b in\n\tfive"})",
       "[-r][+1][--][[2J]0;ownedBack in five]",
       "System reboot scheduled for 1 minute(s) from now. Message: [2J]0;ownedBack in five"},
      {"nothing but control characters: the default", R"({"message": "\u001b\u0007\r\n"})",
       "[-r][+1][--][System reboot requested by Norvane]",
       "System reboot scheduled for 1 minute(s) from now. Message: System reboot requested by Norvane"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::remove(argsFile.c_str());
    server.ClearRequests();
    StandInShutdown();
    const client::AnyMap map = testing::ParamsFrom(c.params);
    LogCapture logs;
    ASSERT_THAT(handleReboot({*api, cfg, tracker, env}, Cmd("reboot-1", map)), IsOk());
    EXPECT_EQ(ShutdownArgs(), c.args);
    client::LogReport r = SentReport();
    EXPECT_EQ(r.CommandID, "reboot-1");
    EXPECT_EQ(r.Action, "reboot");
    EXPECT_EQ(r.Result, "success");
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(logs.Contains("[Reboot] System reboot scheduled successfully"));
    // The tracker lives through the whole loop and each case uses the same ID, so a single entry
    // also shows that a repeated ID is not listed twice.
    EXPECT_THAT(tracker.GetPending(), ElementsAre("reboot-1"));
  }
}

TEST_F(RebootTest, ALongMessageIsCutAtACharacterBoundary) {
  StandInShutdown();
  std::string long_text;
  for (int i = 0; i < 300; i++) long_text += "é";  // 600 bytes
  const client::AnyMap map = testing::ParamsFrom((R"({"message": ")" + long_text + R"("})").c_str());
  ASSERT_THAT(handleReboot({*api, cfg, tracker, env}, Cmd("reboot-long", map)), IsOk());
  EXPECT_EQ(ShutdownArgs(), "[-r][+1][--][" + long_text.substr(0, 256) + "]")
      << "256 bytes, 128 whole characters";
}

TEST_F(RebootTest, FailingOrMissingShutdownIsReportedAndReturned) {
  struct Case {
    const char* why;
    bool present;
    const char* error;
    const char* output;
  };
  const Case kCases[] = {
      {"shutdown refuses", true, "exit status 1", "Failed to talk to init daemon."},
      {"no shutdown on this host", false, "exec: \"shutdown\": executable file not found in $PATH", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server.ClearRequests();
    // Being local to the loop body, it keeps the script of the first case out of the second, which
    // depends on finding no shutdown at all.
    StandIns isolated;  // a fresh, empty PATH for each case
    isolated.IsolatePath();
    if (c.present) {
      // The script writes to stderr, yet the text is expected in the report's Stdout: the
      // command's output goes there, while the report's Stderr carries the error that the handler
      // returns.
      isolated.AddScript("shutdown", std::string("printf '%s' '") + c.output + "' >&2\nexit 1\n");
    }
    LogCapture logs;
    EXPECT_THAT(handleReboot({*api, cfg, tracker, env}, Cmd("reboot-2", {})), ErrorIs(c.error));
    if (c.present) {
      EXPECT_EQ(isolated.Calls("shutdown").size(), 1u);
    }
    client::LogReport r = SentReport();
    EXPECT_EQ(r.Action, "reboot");
    EXPECT_EQ(r.Result, "failed");
    EXPECT_EQ(r.Stdout, c.output);
    EXPECT_EQ(r.Stderr, c.error);
    // Holds for the missing program as well, where no process ran that could have given an exit
    // code.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(logs.Contains(std::string("[Reboot] Failed to schedule reboot: ") + c.error)) << logs.Text();
    EXPECT_TRUE(logs.Contains(std::string("[Reboot] Output: ") + c.output));
  }
}

// A shutdown that never returns (a hung service manager) is killed at its limit: the command
// fails with that reason and the loop goes on.
TEST_F(RebootTest, HungShutdownIsKilledAtItsLimit) {
  tools.AddScript("shutdown", "exec /bin/sleep 600\n");
  env.shutdownTimeout = std::chrono::milliseconds(200);
  LogCapture logs;
  EXPECT_THAT(handleReboot({*api, cfg, tracker, env}, Cmd("reboot-3", {})),
              ErrorIs("shutdown did not return within 200ms (signal: killed)"));
  client::LogReport r = SentReport();
  EXPECT_EQ(r.Result, "failed");
  EXPECT_EQ(r.Stderr, "shutdown did not return within 200ms (signal: killed)");
}

}  // namespace
}  // namespace norvane::agent
