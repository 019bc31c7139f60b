/*
 * Runs the install handlers and InstallJobs against a fake server and a fake sudo, and checks how
 * often an install is reported and with what result. A handler waits for the install up to
 * cfg.InstallTimeout, then reports either the outcome or that the install still runs; in the
 * second case reportFinishedInstalls sends the outcome after the process has ended. The tests
 * steer the install through files in `work`: the script leaves its pids there and waits for
 * `release`. Records lie in a folder under `dir`, so another InstallJobs on the same folder takes
 * them over through Load.
 */
#include "agent/install_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "agent/install_commands.h"
#include "agent/reporting.h"
#include "client/client.h"
#include "common/files.h"
#include "common/text.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::Eventually;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using norvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Signal 0 delivers nothing; kill just checks that the process exists and may be signalled. A
// process that has ended but is not yet reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gives "" when the file is missing, and drops the newline that echo writes. std::stoi throws on
// "", so the caller has to know that the script got as far as writing the file.
std::string PidIn(const std::string& path) {
  auto text = common::ReadFile(path);
  return text ? std::string(common::TrimSpace(*text)) : "";
}

// The install handlers with their install records, against the fake server. The package tool is
// a stand-in sudo whose install waits for a file of the test (so the test decides when it ends)
// and leaves a background process holding its output; apt-get itself only has to be on PATH.
class InstallJobsTest : public ::testing::Test, public norvane::testing::RegisteredAgent {
 protected:
  void SetUp() override {
    tools.IsolatePath();
    tools.Add("apt-get", "", 99);
    // The `update` call leaves before any pid is written, so both pid files belong to the install
    // itself. Sleep and cat have full paths, so they do not depend on the PATH set up by
    // IsolatePath.
    tools.AddScript("sudo", fmt::format(R"sh(case "$*" in
  *" update") exit 0 ;;
esac
echo $$ >{0}/installer.pid
echo "Unpacking demo (2.0)"
# A daemon started by a maintainer script keeps the output open long after the install.
(exec /bin/sleep 60) &
echo $! >{0}/daemon.pid
while [ ! -e {0}/release ]; do /bin/sleep 0.05; done
echo "Setting up demo (2.0)"
exit "$(/bin/cat {0}/release)"
)sh",
                                        work.path()));
    // Short enough that an install waiting for `release` outlives it; a test that wants the
    // install to end in time raises it.
    cfg.InstallTimeout = 300ms;
  }
  // Without this a test that stops early would leave the installer polling for `release` without
  // end, and the daemon sleeping for up to 60s. An empty pid means the script never got that far.
  void TearDown() override {
    for (const char* name : {"daemon.pid", "installer.pid"}) {
      if (std::string pid = PidIn(work.File(name)); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  Status Run(Status (*handler)(const CommandContext&, const client::Command&), const std::string& id,
             const client::AnyMap& params) {
    client::Command command;
    command.ID = id;
    command.Params = params;
    return norvane::testing::CapturingStdout([&] { return handler(Context(), command); });
  }
  // Hands every handler the same `jobs`, which is how a second command learns of the install
  // started by the first.
  CommandContext Context() { return {*api, cfg, tracker, env, nullptr, nullptr, &jobs}; }
  // The number becomes the script's exit status: Release(100) makes the install end with 100.
  // Called before the install starts, it lets the script pass its wait loop at once.
  void Release(int status) { work.Write("release", std::to_string(status)); }
  // Asks the server anew on each call, so sizes and indexes follow what has been sent up to then;
  // value() throws if a request is not a log report.
  std::vector<client::LogReport> Logs() const {
    std::vector<client::LogReport> out;
    for (const auto& r : server.Requests(Endpoint::Logs)) out.push_back(r.As<client::LogReport>().value());
    return out;
  }

  TempDir work;
  StandIns tools;
  delivery::Tracker tracker{dir.path()};
  AgentEnv env;
  // Shares `dir` with any InstallJobs a test creates later, which is what lets that one find these
  // records.
  InstallJobs jobs{dir.path()};
  LogCapture logs;
  const client::AnyMap upgradeDemo = {{"package_type", "apt"}, {"package_name", "demo"}};
};

TEST_F(InstallJobsTest, AnInstallThatOutlivesItsLimitIsReportedTwice) {
  Status first = Run(handleInstallUpdates, "cmd-1", upgradeDemo);
  ASSERT_FALSE(first);
  // Kept for the checks below: the same pid must appear in the report, in the refusal of cmd-2,
  // and still be alive.
  const std::string installer = PidIn(work.File("installer.pid"));
  ASSERT_FALSE(installer.empty());
  ASSERT_EQ(Logs().size(), 1u);
  {
    SCOPED_TRACE("first report: failed, still running, with the install's own pid");
    const client::LogReport report = Logs()[0];
    EXPECT_EQ(report.CommandID, "cmd-1");
    EXPECT_EQ(report.Result, "failed");
    EXPECT_EQ(report.Stderr,
              "installation still running after 300ms (process " + installer + "); its outcome will follow");
    EXPECT_THAT(report.Stdout, HasSubstr("Unpacking demo"));
    EXPECT_TRUE(Alive(std::stoi(installer))) << "never killed at the limit";
  }

  {
    SCOPED_TRACE("another install is refused at once while the first runs");
    // The refusal is itself an outcome of cmd-2, so it gets a failed report of its own, the second
    // in the list.
    Status second = Run(handleInstallUpdates, "cmd-2", {{"package_type", "apt"}});
    EXPECT_THAT(second, ErrorIs("another installation is still running (process " + installer +
                                ", command cmd-1); this one was not started"));
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_EQ(Logs()[1].CommandID, "cmd-2");
    EXPECT_EQ(Logs()[1].Result, "failed");
    reportFinishedInstalls(Context());
    EXPECT_EQ(Logs().size(), 2u) << "nothing owed while the install runs";
  }

  Release(0);
  // The script polls every 0.05s and its end is noticed later still, so the test waits for the
  // state instead of checking it once.
  ASSERT_TRUE(Eventually([&] { return !jobs.AnyRunning(); }, 10s));
  reportFinishedInstalls(Context());
  ASSERT_EQ(Logs().size(), 3u);
  const client::LogReport outcome = Logs()[2];
  EXPECT_EQ(outcome.CommandID, "cmd-1");
  EXPECT_EQ(outcome.Action, "update");
  EXPECT_EQ(outcome.Result, "success");
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_THAT(outcome.Stdout, HasSubstr("Setting up demo (2.0)"));
  EXPECT_TRUE(Alive(std::stoi(PidIn(work.File("daemon.pid"))))) << "the daemon holding the output is let be";
  EXPECT_EQ(jobs.Finished().size(), 0u) << "reported once";
  EXPECT_TRUE(std::filesystem::is_empty(jobs.Folder())) << "the record and its files are gone";
}

TEST_F(InstallJobsTest, AnInstallThatEndsWithinItsLimitIsReportedOnceWhateverHoldsItsOutput) {
  // Well below the 60s of the daemon: if the end of the install were judged by its output closing,
  // the handler would hit this limit and report "still running" instead of exit status 100.
  cfg.InstallTimeout = 30s;
  Release(100);  // the install ends at once, with a failure, while its daemon runs on
  Status done = Run(handleInstallUpdates, "cmd-1", upgradeDemo);
  EXPECT_THAT(done, ErrorIs("installation failed: exit status 100"));
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0].Result, "failed");
  EXPECT_EQ(Logs()[0].ExitCode, 100);
  EXPECT_THAT(Logs()[0].Stdout, HasSubstr("Setting up demo"));
  EXPECT_TRUE(Alive(std::stoi(PidIn(work.File("daemon.pid")))));
  reportFinishedInstalls(Context());
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_FALSE(jobs.AnyRunning());
  EXPECT_TRUE(std::filesystem::is_empty(jobs.Folder())) << "the handler's report settles the record";
}

TEST_F(InstallJobsTest, ALaterProcessReportsTheInstallsOfAnEarlierOne) {
  Status first = Run(handleInstallUpdates, "cmd-1", upgradeDemo);
  ASSERT_FALSE(first);
  ASSERT_EQ(Logs().size(), 1u);

  // The agent restarts: a new set of jobs reads the records of the folder.
  InstallJobs later{dir.path()};
  // Load returns the number of installs still running, and brings in the records that Busy,
  // AnyRunning and Finished answer from.
  EXPECT_EQ(later.Load(), 1u) << "one install still running";
  EXPECT_TRUE(later.Busy());
  Release(0);
  ASSERT_TRUE(Eventually([&] { return !later.AnyRunning(); }, 10s));
  std::vector<FinishedInstall> owed = later.Finished();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].Report.CommandID, "cmd-1");
  EXPECT_EQ(owed[0].Report.Result, "success");
  EXPECT_THAT(owed[0].Report.Stdout, HasSubstr("Setting up demo"));
  // Finished does not settle a record by itself; it stays owed until Forget is called with its
  // name. The third set of jobs proves that the removal reached the folder, not just the memory of
  // `later`.
  later.Forget(owed[0].Name);
  InstallJobs third{dir.path()};
  EXPECT_EQ(third.Load(), 0u);
  EXPECT_TRUE(third.Finished().empty()) << "forgotten for good";
}

// Needs no server or tools: the records are written by hand, one that is not JSON and one whose
// install has no recorded end.
TEST(InstallJobs, RecordsThatCannotBeReadAreSetAsideAndLostKeepersAreReportedAsSuch) {
  TempDir dir;
  LogCapture logs;
  const std::string folder = dir.path() + "/installs";
  ASSERT_TRUE(common::MkdirAll(folder));
  dir.Write("installs/00000000000000000001.json", "{not json");
  // A record whose keeper is gone without a status (killed with the host, say).
  dir.Write("installs/00000000000000000002.json",
            R"({"command_id": "cmd-7", "action": "upgrade", "argv": ["sudo", "apt-get", "upgrade"],
                "started_at": "2026-01-01T00:00:00Z", "child_pid": 4242, "first_reported": false})");
  dir.Write("installs/00000000000000000002.out", "Unpacking demo (2.0)\n");
  InstallJobs jobs{dir.path()};
  // Zero although a report is owed below, because neither record stands for a running install.
  EXPECT_EQ(jobs.Load(), 0u);
  EXPECT_TRUE(common::FileExists(folder + "/00000000000000000001.json.corrupt"));
  EXPECT_THAT(logs.Text(), HasSubstr("install record " + folder + "/00000000000000000001.json set aside"));
  std::vector<FinishedInstall> owed = jobs.Finished();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].Report.CommandID, "cmd-7");
  EXPECT_EQ(owed[0].Report.Result, "failed");
  // No exit status was recorded, so -1 stands in for it; the output is still recovered from the
  // .out file with the record's number.
  EXPECT_EQ(owed[0].Report.ExitCode, -1);
  EXPECT_THAT(owed[0].Report.Stderr, HasSubstr("without a recorded exit status"));
  EXPECT_EQ(owed[0].Report.Stdout, "Unpacking demo (2.0)\n");
}

TEST(InstallJobs, RunsThatChangeNothingAreBoundedAndNotRecorded) {
  TempDir dir;
  InstallJobs jobs{dir.path()};
  // At 200ms the 30s sleep is killed, whereas the installs above are left running at their limit.
  // Since nothing can be owed afterwards, not even the folder for records is made.
  common::ProcessResult r = jobs.Run("cmd-1", "upgrade", {"sleep", "30"}, {}, false, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_THAT(r.status, ErrorIs("signal: killed"));
  EXPECT_FALSE(common::FileExists(dir.path() + "/installs"));
}

}  // namespace
}  // namespace norvane::agent
