/*
 * Follows a log message from its text to the finished line: its priority is read from its words,
 * the level decides whether it is kept, and the form decides between a time stamp and a journal
 * prefix. Most tests call those steps directly; the level and thread tests go through log::Line or
 * log::Linef and read the result from a LogCapture. The level set by SetLevel outlasts the call,
 * so a test that changes it must put it back. The last test covers Error, whose causes and details
 * travel with a wrapped message.
 */
#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "support/test_util.h"

namespace norvane {
namespace {

TEST(Log, LineFormatAddsOneLineBreak) {
  const std::string line = log::FormatLine("hello");
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"));
  // The stamp with its space takes 20 characters. "hello" makes 20 + 5 + 1 = 26 and "x" makes 20 +
  // 1 + 1 = 22, hence the difference of 4.
  EXPECT_EQ(log::FormatLine("x\n").size(), line.size() - 4);  // no second break
}

TEST(Log, ControlCharactersInsideAMessageAreEscaped) {
  const std::string line =
      log::FormatLine("Unknown command type: a\n2001/02/03 04:05:06 forged\r\x1b[2J\tend\n");
  // Skipping 20 characters drops the stamp. The inner line break, carriage return and escape
  // character become visible text, so a message cannot start a second line that looks like an
  // entry of its own; the tab passes, and the final break still ends the line.
  EXPECT_EQ(line.substr(20), "Unknown command type: a\\x0a2001/02/03 04:05:06 forged\\x0d\\x1b[2J\tend\n");
}

TEST(Log, PriorityByTheLinesWords) {
  struct Case {
    const char* why;
    const char* message;
    log::Priority priority;
  };
  // The cases fix the precedence. Leading spaces, marks and a [tag] do not hide the words behind
  // them, a warning outranks a failure word in the same line, and a failure word counts before the
  // first colon but not after it: "Check-in cycle failed: boom" is an error, "Processing command:
  // failed (scan_updates)" is news.
  const Case kCases[] = {
      {"a failed check-in", "Check-in unsuccessful: failed to get commands: 500 Internal Server Error - x",
       log::Priority::kError},
      {"a failure word before the colon", "Check-in cycle failed: boom", log::Priority::kError},
      {"a fatal prefix", "Scan failed:unsupported export format: xml", log::Priority::kError},
      {"begins with Failed", "Failed to report system info: 404", log::Priority::kError},
      {"a cross mark", "❌ Refresh token renewal failed: expired", log::Priority::kError},
      {"a failed command", "✗ Installation failed after 3 seconds", log::Priority::kError},
      {"an indented error line", "  Error: exit status 100", log::Priority::kError},
      {"a tag before the words", "[Reboot] Failed to schedule reboot: no shutdown", log::Priority::kError},
      {"a warning, even of a failure", "Warning: Failed to save acknowledgment state: EROFS",
       log::Priority::kWarning},
      {"a warning sign", "⚠️  Warning: Failed to save renewed access token: x", log::Priority::kWarning},
      {"a tagged warning", "[Heartbeat] Warning: Failed to save config: x", log::Priority::kWarning},
      {"news", "Check-in successful - no new commands", log::Priority::kInfo},
      {"a failure word only after the colon is news", "Processing command: failed (scan_updates)",
       log::Priority::kInfo},
      {"success with a check mark", "✓ Installation completed successfully in 3 seconds",
       log::Priority::kInfo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(log::PriorityOf(c.message), c.priority);
  }
}

TEST(Log, JournalFormCarriesThePriorityAndNoTimeStamp) {
  // The journal takes a leading <n> as the syslog level, 3 for an error and 6 for information, and
  // stamps the time itself.
  EXPECT_EQ(log::FormatLine("Check-in unsuccessful: x\n", log::Form::kJournal, log::Priority::kError),
            "<3>Check-in unsuccessful: x\n");
  EXPECT_EQ(log::FormatLine("a\nb", log::Form::kJournal, log::Priority::kInfo), "<6>a\\x0ab\n")
      << "one message, one line, in the journal too";
  EXPECT_THAT(log::FormatLine("hello", log::Form::kPlain, log::Priority::kError),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"))
      << "elsewhere the line is as it always was";
}

TEST(Log, JournalStreamMustNameStandardError) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected. The test
  // builds the same pair from its own standard error, so the matching case holds wherever it runs.
  const std::string mine = fmt::format("{}:{}", st.st_dev, st.st_ino);
  struct Case {
    const char* why;
    std::optional<std::string> value;
    log::Form form;
  };
  // The variable is inherited even by a process whose standard error was redirected, so its
  // presence proves nothing. The whole value has to match: the right pair with an x after it gives
  // the plain form.
  const Case kCases[] = {
      {"unset", std::nullopt, log::Form::kPlain},
      {"standard error's device and inode", mine, log::Form::kJournal},
      {"another file (stderr redirected away from the journal)",
       fmt::format("{}:{}", st.st_dev, st.st_ino + 1), log::Form::kPlain},
      {"not two numbers", "journal", log::Form::kPlain},
      {"trailing text", mine + "x", log::Form::kPlain},
      {"empty", "", log::Form::kPlain},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Inside namespace norvane, testing:: means norvane::testing, which is why GoogleTest's own
    // names are written ::testing.
    testing::ScopedEnv env("JOURNAL_STREAM", c.value);
    EXPECT_EQ(log::DetectForm(), c.form);
  }
}

TEST(Log, LevelKeepsTheLinesOfItsRankAndAbove) {
  struct Case {
    const char* level;
    std::vector<std::string> kept;
  };
  // Letter case does not matter in a level name, and an empty one acts like info.
  const Case kCases[] = {
      {"", {"Warning: w", "Failed to x: y", "news"}},
      {"info", {"Warning: w", "Failed to x: y", "news"}},
      {"DEBUG", {"Warning: w", "Failed to x: y", "news"}},
      {"warn", {"Warning: w", "Failed to x: y"}},
      {"error", {"Failed to x: y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    testing::LogCapture capture;
    log::SetLevel(c.level);
    log::Line("Warning: w");
    log::Line("Failed to x: y");
    log::Line("news");
    // Put back before the check, so that a later test does not lose its lines to this case's
    // level.
    log::SetLevel("info");
    EXPECT_EQ(capture.Lines(), c.kept);
  }
  EXPECT_FALSE(log::LevelPriority("loud").has_value());
}

TEST(Log, LinesFromThreadsStayWhole) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) log::Linef("thread {} line {}", t, i);
    });
  }
  // The capture is read after all threads have ended. 4 threads times 50 lines give 200; a torn or
  // merged line would change the count or miss the pattern.
  for (auto& th : threads) th.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
}

TEST(LogDeathTest, FatalWritesAndExitsOne) {
  Error cause("invalid configuration: server_url is required");
  // EXPECT_EXIT runs the call in a child process and matches what that child writes to standard
  // error, so the exit does not end the test run. GoogleTest runs suites named *DeathTest first,
  // before other tests start threads.
  EXPECT_EXIT(log::Fatal("Failed to load configuration:" + cause.message()), ::testing::ExitedWithCode(1),
              "Failed to load configuration:invalid configuration: server_url is required");
}

TEST(Error, CauseChainKeepsDetails) {
  Error root("exit status 100", std::make_shared<common::ExitStatus>(100, 0));
  Error wrapped = Wrapped("failed to scan: ", root);
  EXPECT_EQ(wrapped.message(), "failed to scan: exit status 100");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "exit status 100");
  // The wrapper was given no exit status of its own; find reaches the one held by its cause.
  ASSERT_NE(wrapped.find<common::ExitStatus>(), nullptr);
  EXPECT_EQ(wrapped.find<common::ExitStatus>()->code, 100);
  EXPECT_EQ(Error("plain").find<common::ExitStatus>(), nullptr);
}

}  // namespace
}  // namespace norvane
