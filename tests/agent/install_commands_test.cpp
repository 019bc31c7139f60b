#include "agent/install_commands.h"

#include <gtest/gtest.h>

#include "agent/reporting.h"
#include "client/client.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/outbox.h"
#include "host/system_info.h"
#include "installer/sudo_stand_in.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using common::OrderedJson;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::Fixture;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An apt-get command that runs dpkg, with what it always carries: no removals, the wait for
// dpkg's lock and the two answers.
std::string Dpkg(const std::string& head, const std::string& names = "") {
  // The order of the pieces matters, because the result is compared with the command line as text.
  // For "apt-get install -y" and "curl jq" the names come last, after the options; with no names
  // nothing is added, not even a space, which is the form a full upgrade takes.
  return head +
         " --no-remove -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
         "Dpkg::Options::=--force-confold" +
         (names.empty() ? "" : " " + names);
}

using Handler = CommandHandler;

// The handlers against the fake server, with only stand-ins on PATH: a stand-in sudo and stand-in
// package tools that fail if run directly.
class InstallCommandsTest : public ::testing::Test, public norvane::testing::RegisteredAgent {
 protected:
  void SetUp() override { tools.IsolatePath(); }

  // The context is put together on each call, so a test may change env, outbox or systemInfoDue
  // between two runs. The command id is "cmd-1" for all runs, which matters where the tracker is
  // checked after more than one.
  Status Run(Handler handler, const client::AnyMap& params) {
    // The executor's audit lines go to the captured output.
    return norvane::testing::CapturingStdout([&] {
      return handler({*api, cfg, tracker, env, outbox, nullptr, nullptr, &systemInfoDue},
                     testing::Cmd("cmd-1", params));
    });
  }

  // Reduces the recorded requests to their endpoints, so that a test can state in one line which
  // reports went out and in which order.
  std::vector<Endpoint> Sent() const {
    std::vector<Endpoint> out;
    for (const auto& r : server.Requests()) out.push_back(r.endpoint);
    return out;
  }

  // Expects exactly one log report and returns it decoded. The checks do not abort, since a fatal
  // assertion cannot be used in a function that returns a value; an empty report is returned
  // instead, so the caller's comparisons fail rather than read past the end of an empty list.
  client::LogReport OnlyLog() const {
    auto logs = server.Requests(Endpoint::Logs);
    EXPECT_EQ(logs.size(), 1u);
    if (logs.empty()) return {};
    auto report = logs[0].As<client::LogReport>();
    EXPECT_TRUE(report) << report.error().message();
    return report.value_or(client::LogReport{});
  }

  StandIns tools;
  SudoStandIn sudo{tools};
  delivery::Tracker tracker{dir.path()};
  AgentEnv env;
  delivery::Outbox* outbox = nullptr;  // none unless a test sets one
  bool systemInfoDue = false;
  // One capture covers the whole test, so a check that a line is absent holds for all runs before
  // it.
  LogCapture logs;
};

// An installation that leaves a reboot pending says so in the last line of its report, failed
// or not, and asks the loop for the host's description at its next cycle.
TEST_F(InstallCommandsTest, APendingRebootEndsTheReportAndMakesTheSystemReportDue) {
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "linux-image-amd64"), "Setting up linux-image-amd64\n");
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "libc6"), "E: broken\n", 100);
  ASSERT_TRUE(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "linux-image-amd64"}}));
  EXPECT_FALSE(systemInfoDue) << "no reboot pending";
  EXPECT_THAT(server.Requests(Endpoint::Logs).at(0).json["stdout"].get<std::string>(),
              Not(HasSubstr("Reboot required")));

  // Takes effect with the next run. The text given here, not the name of the package just
  // installed, is what must appear after "Reboot required: ".
  env.rebootState = [] { return host::RebootState{true, "linux-image-6.1.0-19-amd64"}; };
  ASSERT_TRUE(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "linux-image-amd64"}}));
  EXPECT_TRUE(systemInfoDue);
  // Reports are picked by position because they add up: 0 is the run without a pending reboot, 1
  // this one, 2 the failed one. The reboot line comes after the list of packages, and nothing
  // follows it.
  EXPECT_THAT(
      server.Requests(Endpoint::Logs).at(1).json["stdout"].get<std::string>(),
      EndsWith("\nPackages installed: [linux-image-amd64]\nReboot required: linux-image-6.1.0-19-amd64"));
  // Cleared by hand, so that the true expected below can come only from the failed installation.
  systemInfoDue = false;
  EXPECT_FALSE(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "libc6"}}));
  EXPECT_TRUE(systemInfoDue);
  // The blank line arises because the output already ends in a line feed and the reboot line
  // begins with another. A failed installation has no list of packages in between.
  EXPECT_THAT(server.Requests(Endpoint::Logs).at(2).json["stdout"].get<std::string>(),
              EndsWith("E: broken\n\nReboot required: linux-image-6.1.0-19-amd64"));
}

TEST_F(InstallCommandsTest, RefusalsComeBeforeAnyReportOrCommand) {
  struct Case {
    const char* why;
    Handler handler;
    client::AnyMap params;
    std::string error;
  };
  // The rows go from missing or unusable parameters, through package types that cannot be served,
  // to names that the package tools would read as something else. One bad name refuses the whole
  // command: with "curl" and "--allow-downgrades", curl is not installed either. A type given as
  // the number 7 counts as missing, and in the last row the line feed appears in the error as
  // \x0a, which keeps the message on one line.
  const Case kCases[] = {
      {"no package type",
       handleInstallUpdates,
       {{"package_name", "curl"}},
       "package_type parameter is required"},
      {"a package type that is no text",
       handleInstallUpdates,
       {{"package_type", 7}, {"package_name", "curl"}},
       "package_type parameter is required"},
      {"dry run without a name",
       handleDryRunUpdate,
       {{"package_type", "apt"}},
       "package_type and package_name parameters are required"},
      {"confirmation without a type",
       handleConfirmDependencies,
       {{"package_name", "curl"}},
       "package_type and package_name parameters are required"},
      {"docker is no package type",
       handleInstallUpdates,
       {{"package_type", "docker"}, {"package_name", "x"}},
       "failed to create installer for package type docker: unsupported package type: docker"},
      {"Windows Update is not available",
       handleDryRunUpdate,
       {{"package_type", "windows_update"}, {"package_name", "KB1"}},
       "windows_update installer is not available on this system"},
      {"winget is not available",
       handleInstallUpdates,
       {{"package_type", "winget"}},
       "winget installer is not available on this system"},
      {"a name that would be an option",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"package_name", "-oAPT::Get::AllowUnauthenticated=1"}},
       "refused package name \"-oAPT::Get::AllowUnauthenticated=1\": a package name must not begin with "
       "\"-\""},
      {"one of several names",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"a", "curl"}, {"b", "--allow-downgrades"}},
       "refused package name \"--allow-downgrades\": a package name must not begin with \"-\""},
      {"a dry-run name",
       handleDryRunUpdate,
       {{"package_type", "dnf"}, {"package_name", "--setopt=gpgcheck=0"}},
       "refused package name \"--setopt=gpgcheck=0\": a package name must not begin with \"-\""},
      {"a confirmed dependency",
       handleConfirmDependencies,
       {{"package_type", "apt"},
        {"package_name", "app"},
        {"dependencies", OrderedJson::array({"libx", "-y"})}},
       "refused package name \"-y\": a package name must not begin with \"-\""},
      {"an image that is a flag",
       handleInstallUpdates,
       {{"package_type", "docker_image"}, {"package_name", "-a"}},
       "refused package name \"-a\": a package name must not begin with \"-\""},
      {"a local package file",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"package_name", "./evil.deb"}},
       "refused package name \"./evil.deb\": a package name must not name a file or an address"},
      {"an absolute path among several",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"a", "curl"}, {"b", "/tmp/evil.deb"}},
       "refused package name \"/tmp/evil.deb\": a package name must not name a file or an address"},
      {"a package address",
       handleDryRunUpdate,
       {{"package_type", "dnf"}, {"package_name", "https://example.invalid/x.rpm"}},
       "refused package name \"https://example.invalid/x.rpm\": a package name must not name a file or an "
       "address"},
      {"a confirmed dependency that is a file",
       handleConfirmDependencies,
       {{"package_type", "dnf"}, {"package_name", "app"}, {"dependencies", OrderedJson::array({"x.rpm"})}},
       "refused package name \"x.rpm\": a package name must not name a file or an address"},
      {"apt's order to remove a package",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"package_name", "openssh-server-"}},
       "refused package name \"openssh-server-\": a trailing \"-\" or \"+\" is an order to remove or "
       "install, "
       "not a name"},
      {"a confirmed dependency that removes",
       handleConfirmDependencies,
       {{"package_type", "apt"}, {"package_name", "app"}, {"dependencies", OrderedJson::array({"sudo-"})}},
       "refused package name \"sudo-\": a trailing \"-\" or \"+\" is an order to remove or install, not a "
       "name"},
      {"an apt pattern among several",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"a", "curl"}, {"b", "?essential"}},
       "refused package name \"?essential\": a pattern or glob is not a name"},
      {"a line feed that would forge an audit line",
       handleInstallUpdates,
       {{"package_type", "apt"}, {"package_name", "curl\n[AUDIT] Executing command: sudo /bin/true"}},
       "refused package name \"curl\\x0a[AUDIT] Executing command: sudo /bin/true\": a package name must not "
       "contain "
       "control characters"},
  };
  // Nothing is cleared between the cases, so the checks for emptiness at the end of the test cover
  // all of them together.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(Run(c.handler, c.params), ErrorIs(c.error));
  }
  ::unlink((tools.dir() + "/bin/dnf").c_str());
  ::unlink((tools.dir() + "/bin/docker").c_str());
  EXPECT_THAT(Run(handleInstallUpdates, {{"package_type", "dnf"}}),
              ErrorIs("dnf installer is not available on this system"));
  // A missing docker is reported differently from a missing dnf: the failed lookup is passed on
  // inside the error about creating the installer. The name a:1 is an ordinary image name, so it
  // is not what is refused.
  EXPECT_THAT(
      Run(handleDryRunUpdate, {{"package_type", "docker_image"}, {"package_name", "a:1"}}),
      ErrorIs("failed to create installer for package type docker_image: exec: \"docker\": executable file "
              "not found in $PATH"));

  // A refused command leaves no trace outside its returned error: no request, no command through
  // sudo and no id waiting for acknowledgment.
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(sudo.Calls(), IsEmpty());
  EXPECT_THAT(tracker.GetPending(), IsEmpty());
  // The handlers write these lines when they begin work on a package, so their absence shows that
  // the refusal came earlier.
  EXPECT_FALSE(logs.Contains("Updating package"));
  EXPECT_FALSE(logs.Contains("Dry running package"));
}

TEST_F(InstallCommandsTest, PackageNameUpdatesOnlyThatPackage) {
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "curl"), "curl is already the newest version.\n");
  // The second text parameter must be ignored: once package_name holds a name, the other
  // parameters are not collected, and jq appears neither in the command nor in the report.
  ASSERT_TRUE(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "curl"}, {"other", "jq"}}));
  // An update of a single package goes straight to apt-get install, without the apt-get update
  // that precedes the other apt operations in these tests.
  EXPECT_THAT(sudo.Calls(), ElementsAre(Dpkg("apt-get install --only-upgrade -y", "curl")));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.CommandID, "cmd-1");
  EXPECT_EQ(report.Action, "update");
  EXPECT_EQ(report.Result, "success");
  // The list names the package that was asked for, even though the output says nothing had to be
  // changed.
  EXPECT_EQ(report.Stdout, "curl is already the newest version.\n\nPackages installed: [curl]");
  EXPECT_EQ(report.ExitCode, 0);
  // The id of a reported command stays in the tracker as pending after the report has been sent.
  EXPECT_THAT(tracker.GetPending(), ElementsAre("cmd-1"));
  EXPECT_EQ(server.Requests(Endpoint::Logs)[0].agent_id, cfg.AgentID.String());
  // The log is compared as a whole and in order, so a line added to this path in the handler makes
  // the test fail.
  EXPECT_THAT(logs.Lines(), ElementsAre("Installing updates...", "Updating package: curl (type: apt)",
                                        "✓ Installation completed successfully in 0 seconds",
                                        "  Packages installed: [curl]"));
}

TEST_F(InstallCommandsTest, TypeAloneUpgradesEverythingAndAFailureIsReportedAndReturned) {
  sudo.On("apt-get update", "Hit:1 file:/repo\n");
  // No names are passed here: a type without any package name means a full upgrade, and its
  // command line ends with the options.
  sudo.On(Dpkg("apt-get upgrade -y --with-new-pkgs"), "E: dpkg was interrupted\n", 100);
  EXPECT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}}),
              ErrorIs("installation failed: exit status 100"));
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get upgrade -y --with-new-pkgs")));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Action, "upgrade");
  EXPECT_EQ(report.Result, "failed");
  // On failure the output is passed on as it came, without a list of packages behind it, and the
  // exit code is the one of the command.
  EXPECT_EQ(report.Stdout, "E: dpkg was interrupted\n");
  EXPECT_EQ(report.ExitCode, 100);
  EXPECT_TRUE(logs.Contains("Upgrading all packages (type: apt)"));
}

TEST_F(InstallCommandsTest, OnlyNumericParametersUpgradeEverything) {
  sudo.On("apt-get update", "");
  sudo.On(Dpkg("apt-get upgrade -y --with-new-pkgs"), "0 upgraded\n");
  // A package_name that is a number does not count as a name. As count is no text either, no name
  // is left and the command becomes a full upgrade.
  ASSERT_TRUE(Run(handleInstallUpdates, {{"package_type", "apt"}, {"count", 3}, {"package_name", 5}}));
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get upgrade -y --with-new-pkgs")));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Action, "upgrade");
  // Both lists are written even when empty. They follow directly on the output, without the blank
  // line found in the reports of installations.
  EXPECT_EQ(report.Stdout, "0 upgraded\nPackages upgraded: []\nPackages kept back: []");
  EXPECT_TRUE(logs.Contains("Upgrading all packages (type: apt)"));
}

TEST_F(InstallCommandsTest, SeveralTextParametersAreInstalledTogether) {
  sudo.On("apt-get update", "");
  sudo.On(Dpkg("apt-get install -y", "curl jq"), "Setting up curl\nSetting up jq\n");
  // The names are collected from the text parameters: a and b are taken, the empty c and the
  // number n are skipped, and package_type is not taken for a name. What remains is installed by
  // one command, so apt resolves the packages together.
  ASSERT_TRUE(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"a", "curl"}, {"b", "jq"}, {"c", ""}, {"n", 1}}));
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get install -y", "curl jq")));
  client::LogReport report = OnlyLog();
  EXPECT_THAT(report.Action, IsEmpty());  // APT leaves the multi-package label empty
  EXPECT_EQ(report.Result, "success");
  EXPECT_EQ(report.Stdout, "Setting up curl\nSetting up jq\n\nPackages installed: [curl jq]");
  EXPECT_TRUE(logs.Contains("Installing multiple packages: [curl jq] (type: apt)"));
}

TEST_F(InstallCommandsTest, AnUpdateIdentifierWithAnEmptyNameIsTakenAsAName) {
  sudo.On("apt-get update", "");
  sudo.On(Dpkg("apt-get install -y", "htop"), "");
  // With an empty package_name the handler falls back to collecting text parameters, and update_id
  // is one of them. So htop is installed by plain "apt-get install -y", not as an upgrade of a
  // package already there.
  ASSERT_TRUE(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", ""}, {"update_id", "htop"}}));
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get install -y", "htop")));
}

TEST_F(InstallCommandsTest, AFailedReportIsLoggedAndTheOutcomeStays) {
  // Set as the default and not as a single answer, so that the reports of both runs are refused.
  server.SetDefault(Endpoint::Logs, {.status = 500, .body = "down"});
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "curl"), "", 100);
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "jq"), "");
  // The caller gets the error of the installation; the refused report appears in the log alone. In
  // the second run the same refusal leaves a success a success.
  EXPECT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "curl"}}),
              ErrorIs("installation failed: exit status 100"));
  EXPECT_TRUE(logs.Contains(
      "Failed to report installation failure: failed to report log: 500 Internal Server Error - down"));
  EXPECT_TRUE(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "jq"}}));
  EXPECT_TRUE(logs.Contains(
      "Failed to report installation success: failed to report log: 500 Internal Server Error - down"));
  // Both runs used the same command id. After two refused reports the tracker still holds it, with
  // a retry count of 1.
  EXPECT_EQ(tracker.Find("cmd-1")->RetryCount, 1);
}

TEST_F(InstallCommandsTest, FailedDryRunSendsTheFailedReportAndNoDependencies) {
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-nonexistent",
          Fixture("install/apt-nonexistent.stdout") + Fixture("install/apt-nonexistent.stderr"), 100);
  EXPECT_THAT(Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-nonexistent"}}),
              ErrorIs("dry run failed: exit status 100"));
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Logs));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Action, "dry_run");
  EXPECT_EQ(report.Result, "failed");
  EXPECT_THAT(report.Stdout, IsEmpty());
  EXPECT_EQ(report.Stderr, "Dry run error: exit status 100");
  // A failed dry run is reported with exit code 1 and no duration, although apt-get ended with
  // 100; the real code survives only in the error text.
  EXPECT_EQ(report.ExitCode, 1);
  EXPECT_EQ(report.DurationSeconds, 0);
}

TEST_F(InstallCommandsTest, DryRunWithoutDependenciesSendsAnEmptyListFirst) {
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-doc", Fixture("install/apt-demo-doc.no-extra-deps.stdout"));
  ASSERT_TRUE(Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-doc"}}));
  // The dependency report goes out even when there is nothing to list, and it comes before the log
  // report.
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies, Endpoint::Logs));
  auto deps = server.Requests(Endpoint::Dependencies)[0];
  EXPECT_EQ(deps.agent_id, cfg.AgentID.String());
  // The raw JSON is checked because decoding could hide the difference: the outer list must be
  // present and empty, an unset update_id is sent as empty text, and the result inside leaves its
  // own dependencies key out.
  EXPECT_EQ(deps.json["dependencies"], OrderedJson::array());
  EXPECT_EQ(deps.json["update_id"], "");
  EXPECT_EQ(deps.json["dry_run_result"]["is_dry_run"], true);
  EXPECT_FALSE(deps.json["dry_run_result"].contains("dependencies"));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Stdout, Fixture("install/apt-demo-doc.no-extra-deps.stdout"));
  EXPECT_TRUE(logs.Contains("  No additional dependencies found"));
}

TEST_F(InstallCommandsTest, DryRunWithDependenciesReportsThemBeforeTheLog) {
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-app", Fixture("install/apt-demo-app.stdout"));
  ASSERT_TRUE(
      Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-app"}, {"update_id", "u-7"}}));
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies, Endpoint::Logs));
  auto deps = server.Requests(Endpoint::Dependencies)[0].As<client::DependencyReport>();
  ASSERT_TRUE(deps);
  EXPECT_EQ(deps->PackageName, "demo-app");
  EXPECT_EQ(deps->PackageType, "apt");
  EXPECT_EQ(deps->UpdateID, "u-7");
  // The same list is sent twice, once at the top of the report and once inside the dry-run result,
  // and both must agree.
  EXPECT_THAT(deps->Dependencies, ElementsAre("demo-dep-a", "demo-dep-b", "demo-extra"));
  ASSERT_TRUE(deps->DryRunResult);
  EXPECT_TRUE(deps->DryRunResult->Success);
  EXPECT_TRUE(deps->DryRunResult->IsDryRun);
  EXPECT_EQ(deps->DryRunResult->Action, "dry_run");
  EXPECT_THAT(deps->DryRunResult->Dependencies, ElementsAre("demo-dep-a", "demo-dep-b", "demo-extra"));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Action, "dry_run");
  EXPECT_EQ(report.Result, "success");
  // The dependencies are appended to the output of apt-get as a last line, so they can also be
  // read in the log report.
  EXPECT_THAT(report.Stdout, EndsWith("\nDependencies found: [demo-dep-a demo-dep-b demo-extra]"));
  EXPECT_TRUE(logs.Contains("  Dependencies found: [demo-dep-a demo-dep-b demo-extra]"));
}

TEST_F(InstallCommandsTest, FailedDependencyReportEndsTheDryRunWithoutALogReport) {
  server.SetDefault(Endpoint::Dependencies, {.status = 500, .body = "no"});
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-app", Fixture("install/apt-demo-app.stdout"));
  // No outbox is set in this test, so the refused report is not kept and the handler ends with an
  // error although the dry run itself worked. The prefix stands twice because the client's
  // message, which already begins with it, is wrapped once more.
  EXPECT_THAT(
      Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-app"}}),
      ErrorIs(
          "failed to report dependencies: failed to report dependencies: 500 Internal Server Error - no"));
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies));
}

TEST_F(InstallCommandsTest, AKeptDependencyReportGoesBeforeTheResultThatSaysSo) {
  // The outbox is a local object while the fixture holds just a pointer to it, so it has to
  // outlive the last run and the resend below.
  delivery::Outbox kept(dir.path());
  outbox = &kept;
  // This answers one request. The next dependency report gets the server's normal answer, which is
  // what lets the resend succeed.
  server.Push(Endpoint::Dependencies, {.status = 429, .body = "slow down"});
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-app", Fixture("install/apt-demo-app.stdout"));
  // Keeping the report does not turn the outcome into a success: the handler still returns the
  // refusal, while its log says that the dry run completed.
  EXPECT_THAT(
      Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-app"}}),
      ErrorIs(
          "failed to report dependencies: failed to report dependencies: 429 Too Many Requests - slow down"));
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies)) << "the result waits behind the dependency report";
  EXPECT_TRUE(logs.Contains("✓ Dry run completed successfully in 0 seconds")) << logs.Text();

  resendKeptReports({*api, cfg, tracker, env, &kept});
  // The first entry is the refused attempt, the second the kept report sent again. The result
  // follows only after that, so the server does not learn of a finished dry run before it has the
  // dependencies.
  EXPECT_THAT(Sent(), ElementsAre(Endpoint::Dependencies, Endpoint::Dependencies, Endpoint::Logs));
  client::LogReport report = OnlyLog();
  EXPECT_EQ(report.Result, "success");
  // The kept result is still a success, and its last line tells why it arrived late.
  EXPECT_THAT(report.Stdout,
              EndsWith("\nDependencies found: [demo-dep-a demo-dep-b demo-extra]\ndependency report "
                       "kept for delivery: failed to report dependencies: 429 Too Many Requests - "
                       "slow down"));
  // Delivered reports must leave the outbox, or the next resend would send them again.
  EXPECT_EQ(kept.Count(), 0u);
}

TEST_F(InstallCommandsTest, ConfirmationInstallsThePackageAndItsTextDependencies) {
  sudo.On("apt-get update", "");
  sudo.On(Dpkg("apt-get install -y", "demo-app demo-dep-a demo-dep-b"), "Setting up demo-app\n");
  sudo.On("apt-mark auto demo-dep-a demo-dep-b", "demo-dep-a set to automatically installed.\n");
  // Of the five entries in the array just the two texts are used; the number, the null and the
  // object are dropped without an error. The package itself comes first in the command, followed
  // by its dependencies.
  ASSERT_TRUE(Run(handleConfirmDependencies,
                  {{"package_type", "apt"},
                   {"package_name", "demo-app"},
                   {"dependencies",
                    OrderedJson::array({"demo-dep-a", 5, "demo-dep-b", nullptr, OrderedJson::object()})}}));
  // The dependencies are marked as automatically installed afterwards, the package is not.
  EXPECT_THAT(sudo.Calls(),
              ElementsAre("apt-get update", Dpkg("apt-get install -y", "demo-app demo-dep-a demo-dep-b"),
                          "apt-mark auto demo-dep-a demo-dep-b"));
  client::LogReport report = OnlyLog();
  EXPECT_THAT(report.Action, IsEmpty());
  // The output of apt-mark is joined to that of the installation before the two lists. The first
  // list includes the package, the second holds its dependencies alone.
  EXPECT_EQ(
      report.Stdout,
      "Setting up demo-app\ndemo-dep-a set to automatically installed.\n\nPackages installed: [demo-app "
      "demo-dep-a demo-dep-b]\nDependencies included: [demo-dep-a demo-dep-b]");
  EXPECT_TRUE(logs.Contains(
      "Installing package with dependencies: demo-app (dependencies: [demo-dep-a demo-dep-b])"));
  EXPECT_TRUE(logs.Contains("✓ Installation with dependencies completed successfully in 0 seconds"));
}

TEST_F(InstallCommandsTest, FailedConfirmationsCarryTheHandlersAction) {
  sudo.On("apt-get update", "");
  // The two command lines differ just in libx, so each run below meets its own answer.
  sudo.On(Dpkg("apt-get install -y", "app libx"), "E: broken\n", 100);
  sudo.On(Dpkg("apt-get install -y", "app"), "E: broken\n", 100);
  EXPECT_THAT(
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "app"}, {"dependencies", OrderedJson::array({"libx"})}}),
      ErrorIs("installation failed: exit status 100"));
  EXPECT_THAT(Run(handleConfirmDependencies,
                  {{"package_type", "apt"}, {"package_name", "app"}, {"dependencies", OrderedJson::array()}}),
              ErrorIs("installation failed: exit status 100"));
  auto sent = server.Requests(Endpoint::Logs);
  ASSERT_EQ(sent.size(), 2u);
  // When the installation fails, the action depends on whether dependencies were given: with libx
  // it is "install_with_dependencies", with an empty array "upgrade". The successful confirmation
  // in the test before reports an empty action.
  EXPECT_EQ(sent[0].json["action"], "install_with_dependencies");
  EXPECT_EQ(sent[1].json["action"], "upgrade");
  EXPECT_EQ(sent[1].json["result"], "failed");
  EXPECT_TRUE(logs.Contains("Installing package: app (no dependencies)"));
}

// A confirmed package is installed whether it is there or not; "install_updates" only upgrades,
// and a name that is not installed is a failure, not a success that installed nothing.
TEST_F(InstallCommandsTest, ConfirmationInstallsAndAnUpdateOfAMissingPackageFails) {
  sudo.On("apt-get update", "");
  sudo.On(Dpkg("apt-get install -y", "demo-doc"), "Setting up demo-doc (1.0) ...\n");
  const std::string skipped = "Skipping demo-doc, it is not installed and only upgrades are requested.\n";
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "demo-doc"), skipped);
  ASSERT_TRUE(
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "demo-doc"}, {"dependencies", OrderedJson::array()}}));
  EXPECT_THAT(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-doc"}}),
      ErrorIs("installation failed: package demo-doc is not installed, and only upgrades are requested"));
  // A single apt-get update appears, and it belongs to the confirmation. The two installs differ
  // by --only-upgrade, which is what makes the missing package a failure in the second.
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get install -y", "demo-doc"),
                                        Dpkg("apt-get install --only-upgrade -y", "demo-doc")));
  auto sent = server.Requests(Endpoint::Logs);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["result"], "success");
  EXPECT_EQ(sent[0].json["stdout"], "Setting up demo-doc (1.0) ...\n\nPackages installed: [demo-doc]");
  EXPECT_EQ(sent[1].json["action"], "update");
  EXPECT_EQ(sent[1].json["result"], "failed");
  // The failed report carries the output unchanged, with no line claiming that the package was
  // installed.
  EXPECT_EQ(sent[1].json["stdout"], skipped);
}

TEST_F(InstallCommandsTest, DockerImagesGoThroughTheSameHandlers) {
  // The inspection succeeds, so the dry run finds the image present and must not pull it. The
  // installation pulls it all the same.
  sudo.On("docker image inspect registry.local/app:1", "[]\n");
  sudo.On("docker pull registry.local/app:1", "Status: Image is up to date\n");
  ASSERT_TRUE(
      Run(handleDryRunUpdate, {{"package_type", "docker_image"}, {"package_name", "registry.local/app:1"}}));
  ASSERT_TRUE(Run(handleInstallUpdates,
                  {{"package_type", "docker_image"}, {"package_name", "registry.local/app:1"}}));
  EXPECT_THAT(sudo.Calls(),
              ElementsAre("docker image inspect registry.local/app:1", "docker pull registry.local/app:1"));
  // An image has no packages to add, yet its dry run also sends a dependency report with an empty
  // list.
  EXPECT_EQ(server.Requests(Endpoint::Dependencies)[0].json["dependencies"], OrderedJson::array());
  auto sent = server.Requests(Endpoint::Logs);
  ASSERT_EQ(sent.size(), 2u);
  // The text for the dry run is written by the agent, and the "[]" printed by the inspection does
  // not appear. The pull, in contrast, is reported with the output as it came and without a list
  // of packages.
  EXPECT_EQ(sent[0].json["stdout"], "Docker image registry.local/app:1 is already available locally");
  EXPECT_EQ(sent[1].json["action"], "pull");
  EXPECT_EQ(sent[1].json["stdout"], "Status: Image is up to date\n");
}

}  // namespace
}  // namespace norvane::agent
