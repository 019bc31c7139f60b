// The real binary in the sandbox, stopped in the middle of an install the server ordered: the
// install runs on to its end (its output does not depend on the agent), and the agent started
// again reports its true outcome.
#include <signal.h>

#include <chrono>
#include <string>

#include "common/files.h"
#include "common/text.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kEnrolmentToken = "enrolment-token-0123456789-0123456789-0123456789";

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(InstallE2E, AStoppedAgentLeavesItsInstallRunningAndReportsItAfterItsRestart) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  TempDir work;
  StandIns tools;
  tools.Add("shutdown", "");
  tools.Add("apt-get", "", 99);  // found on PATH; never run but through the stand-in sudo
  // The install writes a line, then waits for the test; every later line would kill it with
  // SIGPIPE if its output were a pipe of the stopped agent.
  tools.AddScript("sudo", "echo $$ >'" + work.File("pid") + "'\necho 'Unpacking demo (2.0)'\n" +
                              "while [ ! -e '" + work.File("release") + "' ]; do /bin/sleep 0.05; done\n" +
                              "for i in 1 2 3 4 5; do echo \"Setting up demo (2.0) step $i\"; done\n" +
                              "echo done >'" + work.File("finished") + "'\n");
  Sandbox box;
  box.options.timeout = 60s;
  SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);

  server.Push(Endpoint::Commands,
              FakeServer::Commands({{.ID = "inst-1",
                                     .Type = "install_updates",
                                     .Params = {{"package_type", "apt"}, {"package_name", "demo"}}}}));
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(Eventually([&] { return common::FileExists(work.File("pid")); }, 60s)) << agent.Stderr();
  const pid_t install = std::stoi(std::string(common::TrimSpace(ReadFileOrDie(work.File("pid")))));

  agent.Kill(SIGTERM);
  SandboxResult stopped = agent.Wait();
  EXPECT_TRUE(Alive(install)) << "the install outlives the agent";
  EXPECT_EQ(server.Count(Endpoint::Logs), 0u) << Describe(stopped);

  work.Write("release", "");
  ASSERT_TRUE(Eventually([&] { return common::FileExists(work.File("finished")); }, 10s))
      << "the install ran to its end after the agent had gone";

  SandboxedProcess again = box.Start({});
  auto report = server.WaitFor(Endpoint::Logs, 1, 60s);
  ASSERT_TRUE(report) << again.Stderr();
  auto log = report->As<client::LogReport>();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->CommandID, "inst-1");
  EXPECT_EQ(log->Result, "success");
  EXPECT_EQ(log->ExitCode, 0);
  EXPECT_THAT(log->Stdout, HasSubstr("Setting up demo (2.0) step 5"));
  EXPECT_THAT(again.Stderr(),
              HasSubstr("Installation for command inst-1 started before this start has ended"));
  again.Kill();
  (void)again.Wait();
}

}  // namespace
}  // namespace norvane::testing
