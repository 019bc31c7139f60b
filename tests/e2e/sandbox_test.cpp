// The sandbox itself: the binds are seen by the child only, streams are kept apart, the
// environment is filtered, time limits and background runs work.
#include "support/sandbox.h"

#include <signal.h>

#include <filesystem>

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Holds only the check that a sandbox can run. Each test makes its own Sandbox, because it swaps
// the agent for a small system program.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(SandboxTest, ChildSeesTheTestFoldersAtTheFixedPaths) {
  Sandbox box;
  box.WriteConfig("{\"from\": \"test\"}");
  box.options.binary = "/bin/sh";
  // The child writes below both fixed paths; the files land in the test's folders.
  SandboxResult r = box.Run({"-c",
                             "cat /etc/tallyhaven/config.json; echo state > /var/lib/tallyhaven/s; "
                             "echo oops >&2; exit 3"});
  // Checked first, because exit code and output say nothing about a child that never started.
  ASSERT_TRUE(r.setup_error.empty()) << Describe(r);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "{\"from\": \"test\"}");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(ReadFileOrDie(box.var() + "/s"), "state\n");
  // The machine's own folder never received the file.
  EXPECT_FALSE(std::filesystem::exists(std::string(kSandboxStateDir) + "/s"));
}

TEST_F(SandboxTest, EnvironmentIsFilteredThenExtended) {
  ::setenv("NORVANE_SERVER_URL", "http://leak", 1);
  Sandbox box;
  box.options.binary = "/bin/sh";
  box.options.env = {{"NORVANE_LOG_LEVEL", "debug"}};
  // The variable set in the test process must arrive empty, while the one from the options
  // arrives. The read meets the end of its input at once, so x stays empty; an inherited terminal
  // would make it wait.
  SandboxResult r =
      box.Run({"-c", "echo \"[$NORVANE_SERVER_URL][$NORVANE_LOG_LEVEL]\"; read x; echo \"[$x]\""});
  ::unsetenv("NORVANE_SERVER_URL");
  EXPECT_EQ(r.out, "[][debug]\n[]\n") << Describe(r);  // stdin is /dev/null
}

TEST_F(SandboxTest, ExtraBindAndMissingTarget) {
  Sandbox box;
  TempDir extra;
  const std::string ca = extra.Write("ca.pem", "TEST CA\n");
  box.options.binary = "/bin/cat";
  box.options.binds = {{ca, "/etc/hostname"}};
  SandboxResult r = box.Run({"/etc/hostname"});
  EXPECT_EQ(r.out, "TEST CA\n") << Describe(r);

  // A bind needs an existing target: a missing one is reported as a setup error.
  box.options.binds = {{ca, "/nonexistent/target"}};
  r = box.Run({});
  EXPECT_THAT(r.setup_error, HasSubstr("bind target missing"));
}

TEST_F(SandboxTest, TimeLimitKillsTheChild) {
  Sandbox box;
  box.options.binary = "/bin/sleep";
  box.options.timeout = 200ms;
  SandboxResult r = box.Run({"30"});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // A child ended by a signal has no exit code, so -1 stands in its place.
  EXPECT_EQ(r.exit_code, -1);
}

TEST_F(SandboxTest, BackgroundRunReadKillWait) {
  Sandbox box;
  box.options.binary = "/bin/sh";
  SandboxedProcess p = box.Start({"-c", "echo started >&2; while :; do sleep 0.05; done"});
  ASSERT_GT(p.pid(), 0);
  ASSERT_TRUE(p.WaitForStderr("started", 10s)) << p.Stderr();
  EXPECT_TRUE(p.Running());
  // Text that never comes makes the wait return false after its 50 ms instead of failing the run.
  EXPECT_FALSE(p.WaitForStdout("never", 50ms));
  // The shell sets no trap, so it dies of this signal. The result must name SIGTERM and not count
  // as a timeout, unlike a run stopped by the time limit.
  p.Kill(SIGTERM);
  SandboxResult r = p.Wait(10s);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "started\n");
}

TEST_F(SandboxTest, MissingBinaryIsASetupError) {
  Sandbox box;
  box.options.binary = "/nonexistent/agent";
  SandboxResult r = box.Run({});
  EXPECT_THAT(r.setup_error, HasSubstr("execve"));
}

}  // namespace
}  // namespace norvane::testing
