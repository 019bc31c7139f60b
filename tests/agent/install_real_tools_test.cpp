// The install command handlers with the machine's real apt-get and apt-mark behind a stand-in
// sudo, against a private apt world (support/apt_repo.h). The stand-in runs apt-get install and
// upgrade with --simulate added, so nothing is installed; apt-mark changes only the private
// world's marks. The configuration-file case lets dpkg install for real, into a private root of
// its own, and checks first that apt and dpkg are pointed there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/install_commands.h"
#include "client/client.h"
#include "common/process.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "installer/sudo_stand_in.h"
#include "support/apt_repo.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using common::OrderedJson;
using norvane::testing::AptRepo;
using norvane::testing::DebPackage;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::IsOk;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Handler = CommandHandler;

const std::string kAnswers =
    "--no-remove -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
    "Dpkg::Options::=--force-confold";

class RealAptInstalls : public ::testing::Test, public norvane::testing::RegisteredAgent {
 protected:
  void SetUp() override {
    if (auto missing = AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }

  Status Run(Handler handler, const client::AnyMap& params) {
    // The executor's audit lines go to the captured output.
    return norvane::testing::CapturingStdout([&] {
      return handler({*api, cfg, tracker, env}, testing::Cmd("cmd-1", params));
    });
  }

  // The log reports sent so far, from the index `from` on.
  std::vector<client::LogReport> Reports(size_t from = 0) const {
    std::vector<client::LogReport> out;
    auto sent = server.Requests(Endpoint::Logs);
    for (size_t i = from; i < sent.size(); ++i)
      out.push_back(sent[i].As<client::LogReport>().value_or(client::LogReport{}));
    return out;
  }

  delivery::Tracker tracker{dir.path()};
  AgentEnv env;
  // The setting must come from the agent, not from the test's own environment.
  norvane::testing::ScopedEnv frontend_{"DEBIAN_FRONTEND", nullptr};
};

// Installed demo-tool 1.0 (2.0 offered); demo-doc and demo-app (with its dependencies) offered,
// not installed.
TEST_F(RealAptInstalls, ConfirmationsInstallUpdatesOfMissingPackagesFailAndNothingAsks) {
  AptRepo repo;
  repo.AddDemoSet();
  ASSERT_THAT(repo.Build(), IsOk());
  AptRepo::Activation on = repo.Activate();  // apt-mark's read-only query runs without sudo
  StandIns tools;                            // in front of the real tools
  SudoStandIn sudo(tools, /*standInTools=*/false);
  sudo.RealApt("apt-get *", {{"APT_CONFIG", repo.ConfigFile()}});
  sudo.RealApt("apt-mark auto *", {{"APT_CONFIG", repo.ConfigFile()}});
  auto aptGet = common::LookPath("apt-get");
  ASSERT_TRUE(aptGet);

  // The dry run names the dependencies; the confirmation installs them with the package.
  ASSERT_THAT(Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-app"}}), IsOk());
  auto deps = server.Requests(Endpoint::Dependencies).at(0).json["dependencies"];
  ASSERT_EQ(deps, OrderedJson::array({"demo-dep-a", "demo-dep-b", "demo-extra"}));
  ASSERT_THAT(Run(handleConfirmDependencies,
                  {{"package_type", "apt"}, {"package_name", "demo-app"}, {"dependencies", deps}}),
              IsOk());
  ASSERT_THAT(
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "demo-doc"}, {"dependencies", OrderedJson::array()}}),
      IsOk());
  ASSERT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-tool"}}), IsOk());
  EXPECT_THAT(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-doc"}}),
      ErrorIs("installation failed: package demo-doc is not installed, and only upgrades are requested"));

  std::vector<client::LogReport> reports = Reports();
  ASSERT_EQ(reports.size(), 5u);
  const client::LogReport& app = reports[1];
  EXPECT_EQ(app.Result, "success");
  for (const char* pkg : {"demo-app", "demo-dep-a", "demo-dep-b", "demo-extra"}) {
    EXPECT_THAT(app.Stdout, HasSubstr(std::string("Inst ") + pkg + " (1.0")) << app.Stdout;
  }
  const client::LogReport& doc = reports[2];
  EXPECT_EQ(doc.Result, "success");
  EXPECT_THAT(doc.Stdout, HasSubstr("Inst demo-doc (1.0"))
      << "a package that is not installed gets installed";
  const client::LogReport& tool = reports[3];
  EXPECT_EQ(tool.Result, "success");
  EXPECT_THAT(tool.Stdout, HasSubstr("Inst demo-tool [1.0] (2.0"));
  const client::LogReport& skipped = reports[4];
  EXPECT_EQ(skipped.Action, "update");
  EXPECT_EQ(skipped.Result, "failed");
  EXPECT_THAT(skipped.Stdout,
              HasSubstr("Skipping demo-doc, it is not installed and only upgrades are requested."));
  EXPECT_THAT(skipped.Stdout, Not(HasSubstr("Inst ")));

  // Through sudo: the setting on sudo's command line, dpkg's two answers on apt-get's, and the
  // confirmed dependencies (not the package) marked as automatically installed.
  const std::string setting = "DEBIAN_FRONTEND=noninteractive ";
  EXPECT_THAT(
      sudo.RawCalls(),
      ElementsAre(
          setting + *aptGet + " update", setting + *aptGet + " install --dry-run --yes demo-app",
          setting + *aptGet + " update",
          setting + *aptGet + " install -y " + kAnswers + " demo-app demo-dep-a demo-dep-b demo-extra",
          ::testing::EndsWith("/apt-mark auto demo-dep-a demo-dep-b demo-extra"),
          setting + *aptGet + " update", setting + *aptGet + " install -y " + kAnswers + " demo-doc",
          setting + *aptGet + " install --only-upgrade -y " + kAnswers + " demo-tool",
          setting + *aptGet + " install --only-upgrade -y " + kAnswers + " demo-doc"));
  // What the real tools saw in their environment.
  std::vector<std::string> runs = sudo.RealRuns();
  ASSERT_EQ(runs.size(), 9u);
  EXPECT_EQ(runs[3], "DEBIAN_FRONTEND=noninteractive apt-get install -y " + kAnswers +
                         " demo-app demo-dep-a demo-dep-b demo-extra");
  EXPECT_EQ(runs[4], "DEBIAN_FRONTEND= apt-mark auto demo-dep-a demo-dep-b demo-extra");
  // The simulation installed nothing, so apt-mark had nothing to mark yet; it ran and said so.
  EXPECT_THAT(app.Stdout, HasSubstr("demo-dep-a can not be marked as it is not installed."));
}

// A package whose configuration file the administrator changed: dpkg, run for real by apt-get
// in a private root, keeps the changed file without asking (standard input is empty, so a
// question would fail the upgrade half-way: "end of file on stdin at conffile prompt").
TEST_F(RealAptInstalls, AChangedConfigurationFileIsKeptWithoutAQuestion) {
  namespace fs = std::filesystem;
  const DebPackage old = {"demo-conf", "1.0", "all", {}, {{"/etc/demo/demo.conf", "shipped 1.0\n"}}};
  const DebPackage next = {"demo-conf", "2.0", "all", {}, {{"/etc/demo/demo.conf", "shipped 2.0\n"}}};
  AptRepo repo;
  repo.AddAvailable("demo-base", old);
  repo.AddAvailable("demo-updates", next);
  ASSERT_THAT(repo.Build(), IsOk());

  // apt's own world is the repository's; its dpkg status and dpkg itself live in `root`.
  norvane::testing::TempDir root;
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"}) {
    fs::create_directories(root.File(d));
  }
  root.Write("var/lib/dpkg/status", "");
  const std::string config = root.Write(
      "apt.conf", "#include \"" + repo.ConfigFile() + "\";\nDir::State::status \"" +
                      root.File("var/lib/dpkg/status") + "\";\nDPkg::Options { \"--root=" + root.path() +
                      "\"; \"--log=" + root.File("var/log/dpkg.log") + "\"; };\n");
  common::ProcessOptions tool = common::PackageToolOptions(common::Capture::Combined);
  tool.env["APT_CONFIG"] = config;
  common::ProcessResult dump = common::RunProcess({"apt-config", "dump"}, tool);
  ASSERT_TRUE(dump.status) << dump.output;
  ASSERT_THAT(dump.output, HasSubstr("Dir::State::status \"" + root.File("var/lib/dpkg/status") + "\";"));
  ASSERT_THAT(dump.output, HasSubstr("DPkg::Options:: \"--root=" + root.path() + "\";"));
  auto machine = common::RunProcess({"dpkg-query", "-W", "demo-conf"}, common::PackageToolOptions());
  ASSERT_FALSE(machine.status) << "the machine itself must not know demo-conf";

  common::ProcessResult installed = common::RunProcess(
      {"dpkg", "--root=" + root.path(), "--log=" + root.File("var/log/dpkg.log"), "-i", repo.DebFile(old)},
      tool);
  ASSERT_TRUE(installed.status) << installed.output;
  root.Write("etc/demo/demo.conf", "changed here\n");
  ASSERT_TRUE(common::RunProcess({"apt-get", "update"}, tool).status);

  StandIns tools;
  SudoStandIn sudo(tools, /*standInTools=*/false);
  sudo.RealApt("apt-get install --only-upgrade -y *", {{"APT_CONFIG", config}}, /*simulate=*/false);
  ASSERT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-conf"}}), IsOk());

  std::vector<client::LogReport> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Result, "success");
  EXPECT_THAT(reports[0].Stdout, HasSubstr("Keeping old config file as default.")) << reports[0].Stdout;
  EXPECT_EQ(norvane::testing::ReadFileOrDie(root.File("etc/demo/demo.conf")), "changed here\n");
  EXPECT_EQ(norvane::testing::ReadFileOrDie(root.File("etc/demo/demo.conf.dpkg-dist")), "shipped 2.0\n");
  auto status = common::RunProcess(
      {"dpkg-query", "--root=" + root.path(), "-W", "-f=${Version} ${db:Status-Abbrev}", "demo-conf"},
      common::PackageToolOptions());
  EXPECT_EQ(status.output, "2.0 ii ");
  EXPECT_FALSE(common::RunProcess({"dpkg-query", "-W", "demo-conf"}, common::PackageToolOptions()).status);
}

}  // namespace
}  // namespace norvane::agent
