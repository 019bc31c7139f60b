#include "installer/apt.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "common/text.h"
#include "installer/executor.h"
#include "installer/outcome_helpers.h"
#include "installer/package_system.h"
#include "installer/sudo_stand_in.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::Fixture;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// An apt-get command that runs dpkg, with what it always carries: no removals, the wait for
// dpkg's lock and the two answers.
std::string Dpkg(const std::string& head, const std::string& names = "") {
  // The names come last and bring their own leading space, so a command without names, such as the
  // upgrade, ends right after the last option. Dpkg("apt-get install -y", "curl jq") gives
  // "apt-get install -y --no-remove", then the three -o settings, then " curl jq". The result is
  // compared with recorded calls character by character, so a stray space at the end would break
  // the match.
  return head +
         " --no-remove -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
         "Dpkg::Options::=--force-confold" +
         (names.empty() ? "" : " " + names);
}

// Runs the parser over captured apt output and checks its answer twice: against a list written by
// hand, and against what AptSimulatedInstalls makes of the same text.
TEST(AptDependencies, RealDryRunsGiveExactlyThePackagesTheSimulationInstalls) {
  struct Case {
    const char* why;
    const char* fixture;
    const char* requested;
    std::vector<std::string> want;
  };
  // The requested package must be missing from each wanted list, because apt lists it among the
  // new packages beside its dependencies. An upgrade, a removal and an unknown package all have to
  // give an empty list and not an error.
  const Case kCases[] = {
      {"additional, suggested and recommended packages, no blank line between the sections",
       "apt-demo-app",
       "demo-app",
       {"demo-dep-a", "demo-dep-b", "demo-extra"}},
      {"a recommended package that is not installed is not taken",
       "apt-demo-app.no-recommends",
       "demo-app",
       {"demo-dep-a", "demo-dep-b"}},
      {"only the package itself is new", "apt-demo-doc.no-extra-deps", "demo-doc", {}},
      {"an upgrade has neither heading", "apt-demo-tool.upgrade", "demo-tool", {}},
      {"a removed package is no dependency", "apt-demo-conflict.removes", "demo-conflict", {}},
      {"an unknown package", "apt-nonexistent", "demo-nonexistent", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string output = Fixture(std::string("install/") + c.fixture + ".stdout");
    auto deps = parseDependenciesFromAPTOutput(output, c.requested);
    EXPECT_EQ(deps, c.want);
    // A second check that does not depend on the handwritten list: when a fixture is captured
    // again and want is adapted wrongly, the two readings of the output still have to agree with
    // each other.
    EXPECT_EQ(deps, AptSimulatedInstalls(output, c.requested));
  }
}

// Covers the shapes of apt output for which handwritten text is easier to steer than a capture:
// where a list stops, how a wrapped list goes on, and which words in it are dropped.
TEST(AptDependencies, ListsEndAtTheFirstLineThatIsNotIndented) {
  struct Case {
    const char* why;
    std::string output;
    const char* requested;
    std::vector<std::string> want;
  };
  // Indentation decides what belongs to a list. In the summary case "  app libz" is indented and
  // read, while "0 upgraded, 2 newly installed" starts in the first column and ends the list, so
  // neither its words nor those of the Inst lines turn into packages. In the filter case
  // "recommended-tool" and "unfollowing" are dropped because they contain "recommended" and
  // "following", whereas "Suggested" with its capital stays. In the repeat case libb is in both
  // lists and keeps its place from the first, giving liba, libb, libc.
  const Case kCases[] = {
      {"a list ended by a blank line",
       "The following additional packages will be installed:\n  libfoo1 libbar2\n\nmore text\n",
       "x",
       {"libfoo1", "libbar2"}},
      {"a list running to the end of the output",
       "The following additional packages will be installed:\n  libfoo1",
       "x",
       {"libfoo1"}},
      {"the summary and simulation lines right after a list are not taken",
       "The following NEW packages will be installed:\n  app libz\n0 upgraded, 2 newly installed, 0 to "
       "remove and 3 "
       "not upgraded.\nInst libz (1.0 Debian:12 [amd64])\nInst app (1.0 Debian:12 [amd64])\n",
       "app",
       {"libz"}},
      {"a list wrapped at 78 columns continues on the next indented line",
       "The following NEW packages will be installed:\n  aaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbb "
       "cccccccccccccccc\n  ddd\n"
       "Suggested packages:\n  eee\n",
       "zzz",
       {"aaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbb", "cccccccccccccccc", "ddd"}},
      {"additional packages first, repeats once at their first place, the requested name never",
       "The following additional packages will be installed:\n  liba libb\nThe following NEW packages will "
       "be "
       "installed:\n  app libb libc\n",
       "app",
       {"liba", "libb", "libc"}},
      {"word filters are case-sensitive substring tests",
       "The following additional packages will be installed:\n  recommended-tool Suggested unfollowing "
       "good\n",
       "x",
       {"Suggested", "good"}},
      {"an indented line naming packages is skipped",
       "The following additional packages will be installed:\n  (these packages are needed)\n  libq\n",
       "x",
       {"libq"}},
      {"carriage returns before the line feeds",
       "The following NEW packages will be installed:\r\n  liba libb\r\n",
       "x",
       {"liba", "libb"}},
      {"a heading at the very end", "The following NEW packages will be installed:", "x", {}},
      {"no heading at all", "Reading package lists...\n  indented words\n", "x", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The order counts as well as the content: comparing vectors fails when the right packages
    // come out in another sequence.
    EXPECT_EQ(parseDependenciesFromAPTOutput(c.output, c.requested), c.want);
  }
}

class AptInstallerTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed and before the test body, so the path is already
  // isolated when an operation looks for its tools.
  void SetUp() override { tools.IsolatePath(); }

  // Each call of the clock is 2.9 seconds after the one before.
  common::Clock SteppingClock() {
    // The counter lives inside the lambda, which is why it is mutable, and it is raised after use:
    // the first reading is the base time, the second base + 2.9 s, the third base + 5.8 s. Each
    // call of SteppingClock starts a new count at 0. The base of 60 years of 365 days only keeps
    // the readings away from the zero time; the tests look at differences alone.
    return [n = 0]() mutable { return common::Time{} + std::chrono::hours(24 * 365 * 60) + 2900ms * n++; };
  }

  // Passes the operation's outcome through and puts what it printed on standard output into audit,
  // so the audit lines stay out of the test log and can still be checked.
  InstallOutcome Quiet(const std::function<InstallOutcome()>& op) {
    return norvane::testing::CapturingStdout(op, &audit);
  }

  StandIns tools;
  SudoStandIn sudo{tools};
  std::string audit;
  APTInstaller apt{std::make_shared<const SecureCommandExecutor>(), SteppingClock()};
};

// Pins the outcome of a successful update. The duration of 2 also shows that start and end are
// neighbouring clock readings: one more reading in between would make 5.8 s and give 5.
TEST_F(AptInstallerTest, UpdatePackageUpgradesOnlyWithoutRefresh) {
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "curl"), "curl is already the newest version\n");
  InstallOutcome out = Quiet([&] { return apt.UpdatePackage("curl"); });
  ASSERT_TRUE(out.status);
  // The single recorded call is the proof that no "apt-get update" went before it, unlike in the
  // install and upgrade operations.
  EXPECT_THAT(sudo.Calls(), ElementsAre(Dpkg("apt-get install --only-upgrade -y", "curl")));
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(out.result->Action, "update");
  // The list repeats the name that was asked for. Here apt says curl is already the newest
  // version, and curl is listed all the same.
  EXPECT_THAT(out.result->PackagesInstalled, ElementsAre("curl"));
  EXPECT_EQ(out.result->Stdout, "curl is already the newest version\n");
  EXPECT_EQ(out.result->DurationSeconds, 2);  // 2.9 s, fraction cut off
  EXPECT_FALSE(out.result->IsDryRun);
  // The audit line shows the command with its leading "sudo ", which the strings in Calls do not
  // have.
  EXPECT_THAT(audit, ::testing::HasSubstr("[AUDIT] Executing command: sudo "));
}

// Runs three operations that end with exit status 100 and checks that they report it alike: a
// short error in status, the same error behind a prefix naming the operation in ErrorMessage, and
// apt's own text in Stdout.
TEST_F(AptInstallerTest, FailedCommandsKeepTheToolsOutputAndError) {
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "curl"), "E: broken\n", 100);
  // The refresh succeeds here, so the failures of install and upgrade come from the main command
  // and no note about the index joins the output.
  sudo.On("apt-get update", "Hit:1 file:/repo\n");
  sudo.On(Dpkg("apt-get install -y", "curl jq"), "E: Unable to locate package jq\n", 100);
  sudo.On(Dpkg("apt-get upgrade -y --with-new-pkgs"), "E: dpkg was interrupted\n", 100);

  struct Case {
    const char* why;
    std::function<InstallOutcome()> op;
    std::string message;
  };
  const Case kCases[] = {
      {"update", [&] { return apt.UpdatePackage("curl"); }, "APT update failed: exit status 100"},
      {"install",
       [&] {
         return apt.InstallMultiple({"curl", "jq"});
       },
       "APT install failed: exit status 100"},
      {"upgrade", [&] { return apt.Upgrade(); }, "APT upgrade failed: exit status 100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    InstallOutcome out = Quiet(c.op);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), "exit status 100");
    EXPECT_FALSE(out.result->Success);
    EXPECT_EQ(out.result->ErrorMessage, c.message);
    EXPECT_EQ(out.result->ExitCode, 100);
    // Stdout begins with the failing command's text. The "Hit:1" line of the refresh that ran
    // before install and upgrade must not stand in front of it.
    EXPECT_THAT(out.result->Stdout, ::testing::StartsWith("E: "));
    // Action and PackagesInstalled are filled in on success only; after a failure both stay empty,
    // so a caller cannot take the requested names for installed ones.
    EXPECT_THAT(out.result->Action, IsEmpty());
    EXPECT_THAT(out.result->PackagesInstalled, IsEmpty());
  }
  EXPECT_THAT(sudo.Calls(), ElementsAre(Dpkg("apt-get install --only-upgrade -y", "curl"), "apt-get update",
                                        Dpkg("apt-get install -y", "curl jq"), "apt-get update",
                                        Dpkg("apt-get upgrade -y --with-new-pkgs")));
}

TEST_F(AptInstallerTest, InstallMultipleAndUpgradeRefreshFirst) {
  sudo.On("apt-get update", "Reading package lists...\n");
  sudo.On(Dpkg("apt-get install -y", "curl"), "Setting up curl\n");
  sudo.On(Dpkg("apt-get upgrade -y --with-new-pkgs"), "0 upgraded\n");

  InstallOutcome out = Quiet([&] { return apt.InstallMultiple({"curl"}); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  // An installation leaves Action empty even when it succeeds, while update and upgrade name
  // theirs.
  EXPECT_THAT(out.result->Action, IsEmpty());
  EXPECT_THAT(out.result->PackagesInstalled, ElementsAre("curl"));
  EXPECT_EQ(out.result->Stdout, "Setting up curl\n");

  out = Quiet([&] { return apt.Upgrade(); });
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result->Action, "upgrade");
  EXPECT_THAT(out.result->PackagesInstalled, IsEmpty());
  // An upgrade adds its lists after apt's text, and the upgraded and kept back lists appear even
  // when empty, as "[]". The line for newly installed packages is left out when there are none,
  // and no line feed follows the last list.
  EXPECT_EQ(out.result->Stdout, "0 upgraded\nPackages upgraded: []\nPackages kept back: []");

  // The refresh is not remembered between operations: the second one on the same installer runs
  // "apt-get update" again.
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get install -y", "curl"),
                                        "apt-get update", Dpkg("apt-get upgrade -y --with-new-pkgs")));
}

// A source that cannot be refreshed blocks nothing: the operation goes on with the index on
// disk, and its output says which source failed, in apt's words.
TEST_F(AptInstallerTest, FailedRefreshIsNotedAndTheOperationGoesOn) {
  // Exit status 100 makes the refresh count as failed. Of these lines the ones starting with
  // "Err:" and "W:" go into the note; the "Hit:" line and the indented reason below "Err:2" do
  // not.
  sudo.On("apt-get update",
          "Hit:1 file:/repo u InRelease\nErr:2 http://127.0.0.1:9/gone u InRelease\n  Connection refused\n"
          "W: Failed to fetch http://127.0.0.1:9/gone/dists/u/InRelease  Connection refused\n"
          "W: Some index files failed to download. They have been ignored, or old ones used instead.\n",
          100);
  sudo.On(Dpkg("apt-get install -y", "a b"), "Setting up a\n");
  sudo.On("apt-get install --dry-run --yes demo-app", "Inst demo-app (1.0 u [all])\n");
  // The picked lines are joined with "; " in their order, followed by the exit status of the
  // refresh. Spacing inside a line is kept, as the two spaces before "Connection refused" show.
  const std::string note =
      "Package index not refreshed (Err:2 http://127.0.0.1:9/gone u InRelease; W: Failed to fetch "
      "http://127.0.0.1:9/gone/dists/u/InRelease  Connection refused; W: Some index files failed to "
      "download. They have been ignored, or old ones used instead.; exit status 100); the index on disk "
      "was used";
  // The installation runs first and the dry run second, which is the order the list of calls after
  // the loop relies on.
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "install");
    InstallOutcome out = Quiet([&] {
      return dryRun ? apt.DryRun("demo-app") : apt.InstallMultiple({"a", "b"});
    });
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_TRUE(out.result->Success);
    // The note stands on its own line at the very end of the output, after what the main command
    // printed.
    EXPECT_THAT(out.result->Stdout, ::testing::EndsWith("\n" + note));
    EXPECT_EQ(out.result->IsDryRun, dryRun);
  }
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get update", Dpkg("apt-get install -y", "a b"), "apt-get update",
                                        "apt-get install --dry-run --yes demo-app"));
}

// What apt says when it refuses or waits in vain becomes the failure's own words.
TEST_F(AptInstallerTest, FailuresNameTheLockHolderAndTheRefusedRemovals) {
  sudo.On("apt-get update", "");
  // Holds both apt's waiting line and its final errors. The expected failure names the lock and
  // its holder once, without the "E: " in front, and ends with the exit status.
  sudo.On(
      Dpkg("apt-get install --only-upgrade -y", "demo-tool"),
      "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
      "(unattended-upgr)...\n"
      "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)\n"
      "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using "
      "it?\n",
      100);
  // With --no-remove apt-get gives up when a removal would be needed. The names in the message
  // have to come from the REMOVED list alone: demo-tool and libdemo1, not demo-conflict, which is
  // under the NEW heading.
  sudo.On(Dpkg("apt-get install -y", "demo-conflict"),
          "The following packages will be REMOVED:\n  demo-tool libdemo1\nThe following NEW packages will be "
          "installed:\n  demo-conflict\n0 upgraded, 1 newly installed, 2 to remove and 0 not upgraded.\n"
          "E: Packages need to be removed but remove is disabled.\n",
          100);
  InstallOutcome out = Quiet([&] { return apt.UpdatePackage("demo-tool"); });
  EXPECT_THAT(out.status,
              norvane::testing::ErrorIs(
                  "the package system is busy: Could not get lock /var/lib/dpkg/lock-frontend. It "
                  "is held by process 4242 (unattended-upgr): exit status 100"));
  EXPECT_EQ(out.result->ExitCode, 100);
  out = Quiet([&] { return apt.InstallMultiple({"demo-conflict"}); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("nothing was changed: apt would remove packages nobody "
                                                    "named: [demo-tool libdemo1]: exit status 100"));
  // ErrorMessage is derived from the error in status, so the explanation about the removals
  // reaches both.
  EXPECT_EQ(out.result->ErrorMessage, "APT install failed: " + out.status.error().message());
  // Rewording the failure must wrap the original error and not replace it; otherwise callers could
  // no longer find the exit status by its type.
  ASSERT_NE(out.status.error().find<common::ExitStatus>(), nullptr) << "the exit status stays attached";
}

// Upgrades report apt's own lists; an installation names what came with the named packages; a
// dry run names what the installation would remove.
TEST_F(AptInstallerTest, OutputsCarryAptsLists) {
  sudo.On("apt-get update", "");
  // Puts four headings directly after one another, without blank lines, so each heading has to end
  // the list before it. Packages held back and packages deferred due to phasing are reported
  // together as kept back: demo-held, then demo-phased.
  sudo.On(Dpkg("apt-get upgrade -y --with-new-pkgs"),
          "Calculating upgrade...\nThe following NEW packages will be installed:\n  linux-image-6.1.0-19\n"
          "The following packages have been kept back:\n  demo-held\nThe following upgrades have been "
          "deferred due to phasing:\n  demo-phased\nThe following packages will be upgraded:\n  demo-tool "
          "linux-image-amd64\n2 upgraded, 1 newly installed, 0 to remove and 2 not upgraded.\n");
  // The requested names carry a version and an architecture, while apt lists bare names. Both
  // additions have to be cut off before comparing: "demo-app=1.0" matches demo-app and
  // "libc6:amd64" matches libc6, which leaves demo-dep-a and libc-bin as the packages that came
  // along. demo-dep-a is under two headings and is reported once.
  sudo.On(
      Dpkg("apt-get install -y", "demo-app=1.0 libc6:amd64"),
      "The following additional packages will be installed:\n  demo-dep-a\nThe following NEW packages will "
      "be installed:\n  demo-app demo-dep-a\nThe following packages will be upgraded:\n  libc6 libc-bin\n");
  sudo.On("apt-get install --dry-run --yes demo-conflict",
          Fixture("install/apt-demo-conflict.removes.stdout"));

  InstallOutcome out = Quiet([&] { return apt.Upgrade(); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(out.result->Stdout, ::testing::EndsWith("not upgraded.\n"
                                                      "Packages newly installed: [linux-image-6.1.0-19]\n"
                                                      "Packages upgraded: [demo-tool linux-image-amd64]\n"
                                                      "Packages kept back: [demo-held demo-phased]"));
  out = Quiet([&] { return apt.InstallMultiple({"demo-app=1.0", "libc6:amd64"}); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(out.result->Stdout, ::testing::EndsWith("\nPackages also installed: [demo-dep-a]\n"
                                                      "Packages also upgraded: [libc-bin]"));
  out = Quiet([&] { return apt.DryRun("demo-conflict"); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(out.result->Stdout, ::testing::EndsWith("\nPackages to remove: [demo-tool]"));
}

// An interrupted dpkg is repaired before the operation, and said so; when the repair does not
// make it whole, the operation (a dry run too) fails with the reason and runs nothing else.
TEST_F(AptInstallerTest, InterruptedDpkgIsRepairedFirst) {
  // A temporary directory plays dpkg's administrative directory. One file under updates is one
  // unfinished journal entry, the sign of an interrupted run.
  norvane::testing::TempDir admin;
  admin.Write("updates/0001", "demo-new install\n");
  auto executor = std::make_shared<const SecureCommandExecutor>();
  // A separate installer is needed because the package system is handed over at construction and
  // has to look into the temporary directory.
  APTInstaller repairing(executor, SteppingClock(),
                         std::make_shared<const PackageSystem>(executor, admin.path()));
  tools.AddScript("dpkg", "exit 0\n");  // dpkg --audit: nothing half-installed
  const std::string repair = "dpkg --configure -a --force-confdef --force-confold";
  // The repair prints something, exits with 1 and leaves the journal file where it is, so the
  // state is still broken afterwards.
  sudo.On(repair, "Setting up demo-new (1.0) ...\n", 1);
  // These two commands are registered although the first dry run must not get to them; the list of
  // calls, holding the repair alone, shows that it stopped before the refresh.
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-app", "Inst demo-app (1.0 u [all])\n");
  InstallOutcome out = Quiet([&] { return repairing.DryRun("demo-app"); });
  const std::string why =
      "dpkg was interrupted: 1 unfinished journal entries in " + admin.path() + "/updates";
  EXPECT_THAT(out.status,
              norvane::testing::ErrorIs("the package system needs repair: " + why + ": exit status 1"));
  EXPECT_TRUE(out.result->IsDryRun);
  // The repair's own output is kept as Stdout, so a user can see how far dpkg got.
  EXPECT_EQ(out.result->Stdout, "Setting up demo-new (1.0) ...\n");
  EXPECT_THAT(sudo.Calls(), ElementsAre(repair));

  // dpkg finished: the journal is empty again.
  sudo.On(repair, "", 0);
  // The journal file still exists when the second dry run starts, so a repair is due again. This
  // script answers for sudo from here on: it deletes the file, as a finished dpkg would, and
  // prints the same line whatever the command. It calls rm by its full path because the search
  // path is isolated.
  tools.AddScript("sudo",
                  "/bin/rm -f '" + admin.File("updates/0001") + "'\necho 'Setting up demo-new (1.0) ...'\n");
  out = Quiet([&] { return repairing.DryRun("demo-app"); });
  ASSERT_TRUE(out.status) << out.status.error().message();
  // After a successful repair the operation goes on, and the repair's output comes first under its
  // own heading, ahead of the dry run's text.
  EXPECT_THAT(out.result->Stdout, ::testing::StartsWith("Package system repaired (dpkg --configure -a):\n"
                                                        "Setting up demo-new (1.0) ...\n"));
}

// An empty list is turned down before anything runs, the refresh included. Without that check the
// command would be an install with no names. The two texts differ on purpose of place: status has
// the short error, ErrorMessage a full sentence without the usual "APT install failed" prefix.
TEST_F(AptInstallerTest, EmptyListRunsNothing) {
  InstallOutcome out = Quiet([&] { return apt.InstallMultiple({}); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("no packages specified"));
  EXPECT_EQ(out.result->ErrorMessage, "No packages specified for installation");
  EXPECT_FALSE(out.result->Success);
  EXPECT_THAT(sudo.Calls(), IsEmpty());
}

// Shows how a dry run with a non-zero exit is judged: if dependencies could be read from the
// output it counts as a success, and if none could it is a failure. broken-app gives libneeded and
// succeeds; demo-nonexistent gives nothing and fails, both with exit status 100.
TEST_F(AptInstallerTest, DryRunReportsDependenciesAlsoWhenTheToolFails) {
  sudo.On("apt-get update", "");
  sudo.On("apt-get install --dry-run --yes demo-app", Fixture("install/apt-demo-app.stdout"));
  sudo.On("apt-get install --dry-run --yes broken-app",
          "The following additional packages will be installed:\n  libneeded\nE: Unmet dependencies.\n", 100);
  sudo.On("apt-get install --dry-run --yes demo-nonexistent",
          Fixture("install/apt-nonexistent.stdout") + Fixture("install/apt-nonexistent.stderr"), 100);

  InstallOutcome out = Quiet([&] { return apt.DryRun("demo-app"); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_EQ(out.result->Action, "dry_run");
  EXPECT_THAT(out.result->Dependencies, ElementsAre("demo-dep-a", "demo-dep-b", "demo-extra"));
  // The output is passed on unchanged: when the refresh worked and nothing would be removed, no
  // line is added.
  EXPECT_EQ(out.result->Stdout, Fixture("install/apt-demo-app.stdout"));

  out = Quiet([&] { return apt.DryRun("broken-app"); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  // Success does not hide the exit status; the caller still sees 100 beside the dependencies.
  EXPECT_EQ(out.result->ExitCode, 100);
  EXPECT_THAT(out.result->Dependencies, ElementsAre("libneeded"));

  out = Quiet([&] { return apt.DryRun("demo-nonexistent"); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 100");
  EXPECT_EQ(out.result->ErrorMessage, "APT dry run failed: exit status 100");
  EXPECT_EQ(out.result->ExitCode, 100);
  // A failed dry run is still marked as one, with IsDryRun and Action set, whereas a failed
  // install or update leaves Action empty.
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_EQ(out.result->Action, "dry_run");
  EXPECT_THAT(out.result->Dependencies, IsEmpty());
  EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("E: Unable to locate package demo-nonexistent"));

  // Three dry runs with two commands each: a refresh, then the simulation.
  EXPECT_EQ(sudo.Calls().size(), 6u);
}

// apt-get passes over a package that is not installed and exits 0: that is no success.
TEST_F(AptInstallerTest, UpdateOfAPackageThatIsNotInstalledFails) {
  // A skip with exit status 0, so only the text tells that nothing was done.
  const std::string skipped =
      "Reading package lists...\nBuilding dependency tree...\nSkipping demo-doc, it is not installed and "
      "only "
      "upgrades are requested.\n0 upgraded, 0 newly installed, 0 to remove and 2 not upgraded.\n";
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "demo-doc"), skipped);
  sudo.On(Dpkg("apt-get install --only-upgrade -y", "demo-tool"),
          "Skipping demo-doc, it is not installed and only upgrades are requested\nSetting up demo-tool "
          "(2.0) ...\n");
  InstallOutcome out = Quiet([&] { return apt.UpdatePackage("demo-doc"); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs(
                              "package demo-doc is not installed, and only upgrades are requested"));
  EXPECT_FALSE(out.result->Success);
  // No "exit status" follows the reason here, since apt-get itself ended with 0.
  EXPECT_EQ(out.result->ErrorMessage,
            "APT update failed: package demo-doc is not installed, and only upgrades are requested");
  EXPECT_EQ(out.result->Stdout, skipped);
  EXPECT_EQ(out.result->ExitCode, 0);  // what apt-get said
  EXPECT_THAT(out.result->PackagesInstalled, IsEmpty());

  out = Quiet([&] { return apt.UpdatePackage("demo-tool"); });
  EXPECT_TRUE(out.status) << "a line that only resembles apt's (no final dot) is no refusal";
}

// Packages named on an apt-get install command line count as installed by hand, so the confirmed
// dependencies have to be marked automatic afterwards, or autoremove would never take them away.
// Those the user had chosen before must keep their manual mark.
TEST_F(AptInstallerTest, ConfirmedDependenciesAreMarkedAutomaticUnlessInstalledByHand) {
  // The read-only query runs without sudo: demo-dep-b was installed by hand before.
  tools.AddScript("apt-mark", "echo \"apt-mark $*\" >> " + tools.dir() +
                                  "/queries\n"
                                  "case \"$1\" in showmanual) echo demo-dep-b; exit 0;; esac\nexit 99\n");
  sudo.On("apt-get update", "");
  // The repeated demo-dep-a goes to the installation as given. Only the marking drops repeats, and
  // demo-dep-b too, because showmanual names it: from a, b, a just "apt-mark auto demo-dep-a" is
  // left.
  sudo.On(Dpkg("apt-get install -y", "demo-app demo-dep-a demo-dep-b demo-dep-a"), "Setting up demo-app\n");
  // The marking fails with 100, which must not turn the finished installation into a failure. What
  // it printed, the error text included, is added to Stdout after the installation's output.
  sudo.On("apt-mark auto demo-dep-a", "demo-dep-a set to automatically installed.\n", 100, "E: lock\n");
  InstallOutcome out = Quiet([&] {
    return apt.InstallConfirmed("demo-app", {"demo-dep-a", "demo-dep-b", "demo-dep-a"});
  });
  ASSERT_TRUE(out.status) << "a failed marking leaves the installation done";
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(out.result->Stdout, "Setting up demo-app\ndemo-dep-a set to automatically installed.\nE: lock\n");
  EXPECT_THAT(out.result->PackagesInstalled,
              ElementsAre("demo-app", "demo-dep-a", "demo-dep-b", "demo-dep-a"));
  EXPECT_THAT(
      sudo.Calls(),
      ElementsAre("apt-get update", Dpkg("apt-get install -y", "demo-app demo-dep-a demo-dep-b demo-dep-a"),
                  "apt-mark auto demo-dep-a"));
  // The query log proves that apt-mark was run directly for showmanual, once, with the
  // dependencies and without the requested package.
  EXPECT_EQ(norvane::testing::ReadFileOrDie(tools.dir() + "/queries"),
            "apt-mark showmanual demo-dep-a demo-dep-b demo-dep-a\n");

  // Without dependencies the package is installed (not only upgraded) and nothing is marked; a
  // failed installation marks nothing either.
  sudo.On(Dpkg("apt-get install -y", "demo-doc"), "Setting up demo-doc\n");
  sudo.On(Dpkg("apt-get install -y", "broken libx"), "E: broken\n", 100);
  out = Quiet([&] { return apt.InstallConfirmed("demo-doc", {}); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(out.result->PackagesInstalled, ElementsAre("demo-doc"));
  out = Quiet([&] { return apt.InstallConfirmed("broken", {"libx"}); });
  EXPECT_EQ(out.result->ErrorMessage, "APT install failed: exit status 100");
  // Three commands for the first installation (refresh, install, mark) and two for each of the
  // others, 3 + 2 + 2 = 7. The last one being the failed install shows that no marking followed.
  EXPECT_EQ(sudo.Calls().size(), 7u);
  EXPECT_EQ(sudo.Calls().back(), Dpkg("apt-get install -y", "broken libx"));
}

TEST_F(AptInstallerTest, AvailabilityFollowsThePath) {
  EXPECT_TRUE(apt.IsAvailable());
  ::unlink((tools.dir() + "/bin/apt-get").c_str());
  EXPECT_FALSE(apt.IsAvailable());
  InstallOutcome out = Quiet([&] { return apt.UpdatePackage("curl"); });
  EXPECT_EQ(out.result->ErrorMessage,
            "APT update failed: command not found: exec: \"apt-get\": executable file not found in $PATH");
  EXPECT_EQ(out.result->ExitCode, 0);
  EXPECT_THAT(sudo.Calls(), IsEmpty());
}

}  // namespace
}  // namespace norvane::installer
