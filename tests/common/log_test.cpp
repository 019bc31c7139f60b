#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/error.h"
#include "support/test_util.h"

namespace norvane {
namespace {

TEST(Log, LineFormatAddsOneLineBreak) {
  const std::string line = log::FormatLine("hello");
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"));
  EXPECT_EQ(log::FormatLine("x\n").size(), line.size() - 4);  // no second break
}

TEST(Log, ControlCharactersInsideAMessageAreEscaped) {
  const std::string line =
      log::FormatLine("Unknown command type: a\n2001/02/03 04:05:06 forged\r\x1b[2J\tend\n");
  EXPECT_EQ(line.substr(20), "Unknown command type: a\\x0a2001/02/03 04:05:06 forged\\x0d\\x1b[2J\tend\n");
}

TEST(Log, LinesFromThreadsStayWhole) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) log::Linef("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
}

TEST(LogDeathTest, FatalWritesAndExitsOne) {
  Error cause("invalid configuration: server_url is required");
  EXPECT_EXIT(log::Fatal("Failed to load configuration:" + cause.message()), ::testing::ExitedWithCode(1),
              "Failed to load configuration:invalid configuration: server_url is required");
}

TEST(Error, CauseChainKeepsDetails) {
  Error root("exit status 100", std::make_shared<common::ExitStatus>(100, 0));
  Error wrapped = Wrapped("failed to scan: ", root);
  EXPECT_EQ(wrapped.message(), "failed to scan: exit status 100");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "exit status 100");
  ASSERT_NE(wrapped.find<common::ExitStatus>(), nullptr);
  EXPECT_EQ(wrapped.find<common::ExitStatus>()->code, 100);
  EXPECT_EQ(Error("plain").find<common::ExitStatus>(), nullptr);
}

}  // namespace
}  // namespace norvane
