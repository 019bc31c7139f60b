#include "installer/dnf.h"

#include <gtest/gtest.h>

#include <memory>

#include "installer/executor.h"
#include "installer/outcome_helpers.h"
#include "installer/sudo_stand_in.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::Fixture;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pins when a word is shortened to a package name. Cutting too eagerly would damage names that
// contain dashes, digits or dots themselves.
TEST(DnfName, FirstColumnWholeOnlyArchitectureSuffixedWordsAreCut) {
  struct Case {
    const char* why;
    const char* line;
    const char* want;
  };
  // The first column is taken, and only a known architecture at its end starts any cutting.
  // "libfoo-1.2.3-1.fc39.x86_64" loses ".x86_64", then release and version, the last two parts
  // between dashes, and leaves libfoo. "demo-tool.noarch" has one dash, too few for a version and
  // release, so demo-tool stays whole. "xorg-x11-server-Xorg" has three dashes but no architecture
  // and is not touched. ".noarch" stays as it is, since cutting would leave no name.
  const Case kCases[] = {
      {"a table line gives its first column", " libbar   x86_64   2.0-1.fc39   updates   50 k", "libbar"},
      {"dashes and digits stay in a table name", "java-17-openjdk-headless  x86_64  1:17.0.9  updates  40 M",
       "java-17-openjdk-headless"},
      {"a name ending in a word after digits", "xorg-x11-server-Xorg", "xorg-x11-server-Xorg"},
      {"a plain dashed name", "glibc-common", "glibc-common"},
      {"a short dashed name", "xz-libs", "xz-libs"},
      {"a dot in the name", "python3.11-demo noarch 1.1-1 local 5 k", "python3.11-demo"},
      {"name.arch", "libfoo.x86_64", "libfoo"},
      {"name-version-release.arch", "libfoo-1.2.3-1.fc39.x86_64", "libfoo"},
      {"a dashed name-version-release.noarch", "demo-tool-1.0-1.noarch", "demo-tool"},
      {"an epoch in the version", "foo-bar-1:2.0-3.el9.aarch64", "foo-bar"},
      {"name.arch with one dash keeps the name", "demo-tool.noarch", "demo-tool"},
      {"the other architectures", "a-1-2.i686 b", "a"},
      {"a size column's dot is no architecture", " libz  x86_64  1.2.13-1  updates  1.5 M", "libz"},
      {"an architecture word alone", ".noarch", ".noarch"},
      {"white space only", "   ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extractPackageNameFromDNFLine(c.line), c.want);
  }
}

// Runs the parser over captured dry runs. Only packages under the dependency headings count; the
// requested package and plain upgrades are in other sections of the same table and must not come
// out.
TEST(DnfDependencies, RealDryRunsGiveTheDependencySectionsOnly) {
  struct Case {
    const char* why;
    const char* fixture;
    const char* requested;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"two dependencies, the requested package under Installing",
       "dnf-dryrun-with-deps",
       "demo-app",
       {"demo-dep-a", "demo-dep-b"}},
      {"no dependency section", "dnf-dryrun-no-deps", "demo-nodeps", {}},
      {"no match", "dnf-dryrun-nonexistent", "no-such-package", {}},
      {"already installed", "dnf-dryrun-installed-upgradable", "demo-tool", {}},
      {"an upgrade is no dependency; weak dependencies are; the next heading gives no name",
       "dnf-dryrun-upgrade-and-weak-deps",
       "demo-bundle",
       {"demo-dep-a", "demo-dep-c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(
        parseDependenciesFromDNFOutput(Fixture(std::string("install/") + c.fixture + ".stdout"), c.requested),
        c.want);
  }
}

// Handwritten output for section ends, wrapped rows and the numbered list that may follow the
// transaction summary.
TEST(DnfDependencies, SectionsWrappedNamesAndTheSummaryList) {
  struct Case {
    const char* why;
    std::string output;
    const char* requested;
    std::vector<std::string> want;
  };
  // A long name pushes the other columns onto a line of their own, so that line starts with
  // "x86_64" and would give the architecture as a package if it were read like the rest. In the
  // summary an entry is a number followed by a name: "   1 libfoo  1.0-1" counts, "Install  2
  // Packages" and "Total size: 5.5 k" do not. Where both sources are present, libfoo is kept once,
  // app is left out as the requested name, and "libnew.x86_64" is shortened to libnew.
  const Case kCases[] = {
      {"a dependency line followed by a blank line",
       "Installing dependencies:\n libbar   x86_64   2.0-1.fc39   updates   50 k\n\n",
       "app",
       {"libbar"}},
      {"a wrapped long name: the continuation line gives nothing",
       "Installing:\n app  x86_64  1.0-1  updates  1 k\nInstalling dependencies:\n"
       " java-17-openjdk-headless-with-a-name-long-enough-to-wrap\n"
       "                          x86_64  1:17.0.9.0.9-3.fc39  updates  40 M\n"
       " xorg-x11-server-Xorg      x86_64  21.1.9-1.fc39        updates  1.5 M\n"
       "Transaction Summary\n",
       "app",
       {"java-17-openjdk-headless-with-a-name-long-enough-to-wrap", "xorg-x11-server-Xorg"}},
      {"a section ends at Transaction Summary: without a blank line",
       "Installing dependencies:\n liba  noarch  1-1  r  1 k\nTransaction Summary:\n",
       "app",
       {"liba"}},
      {"a section running to the end of the output",
       "Installing weak dependencies:\n libw  noarch  1-1  r  1 k",
       "app",
       {"libw"}},
      {"an indented heading is not a heading",
       " Installing dependencies:\n liba  noarch  1-1  r  1 k\n",
       "app",
       {}},
      {"the summary list gives the names of its entry lines only",
       "Transaction Summary:\nInstall  2 Packages\n   1 libfoo  1.0-1  updates\n   2 libbar-devel  2.0  "
       "updates\n"
       "Total download size: 3 M\nIs this ok [y/N]: Operation aborted.\n",
       "app",
       {"libfoo", "libbar-devel"}},
      {"the summary's requested name is left out and repeats are dropped",
       "Installing dependencies:\n libfoo  x86_64  1-1  r  1 k\n\nTransaction Summary:\nInstall 3 Packages\n"
       "  1 app 1.0\n  2 libfoo 1.0\n  3 libnew.x86_64 2.0\n",
       "app",
       {"libfoo", "libnew"}},
      {"a summary line without the entry form gives nothing",
       "Transaction Summary:\nInstall  1 Package\n\nTotal size: 5.5 k\n",
       "app",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseDependenciesFromDNFOutput(c.output, c.requested), c.want);
  }
}

class DnfInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { tools.IsolatePath(); }

  StandIns tools;
  SudoStandIn sudo{tools};
  DNFInstaller dnf{std::make_shared<const SecureCommandExecutor>()};
};

// The two recorded commands show that neither operation runs "dnf makecache" first. An update
// reports the action "upgrade", after dnf's own command, and an installation leaves Action empty.
TEST_F(DnfInstallerTest, UpdateAndInstallRunWithoutRefresh) {
  sudo.On("dnf upgrade -y curl", "Complete!\n");
  sudo.On("dnf install -y curl jq", "Complete!\n");
  InstallOutcome out = Quiet([&] { return dnf.UpdatePackage("curl"); });
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result->Action, "upgrade");
  EXPECT_THAT(out.result->PackagesInstalled, ElementsAre("curl"));
  out = Quiet([&] { return dnf.InstallMultiple({"curl", "jq"}); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(out.result->Action, IsEmpty());
  EXPECT_THAT(out.result->PackagesInstalled, ElementsAre("curl", "jq"));
  EXPECT_THAT(sudo.Calls(), ElementsAre("dnf upgrade -y curl", "dnf install -y curl jq"));
}

// The error in status stays short, while ErrorMessage adds which operation failed. The two
// prefixes differ: "DNF upgrade failed" for an update and "DNF install failed" for an
// installation.
TEST_F(DnfInstallerTest, FailuresCarryTheirMessages) {
  sudo.On("dnf upgrade -y curl", "Error: no match\n", 1);
  sudo.On("dnf install -y a", "Error: Unable to find a match: a\n", 1);
  InstallOutcome out = Quiet([&] { return dnf.UpdatePackage("curl"); });
  EXPECT_EQ(out.result->ErrorMessage, "DNF upgrade failed: exit status 1");
  EXPECT_EQ(out.status.error().message(), "exit status 1");
  out = Quiet([&] { return dnf.InstallMultiple({"a"}); });
  EXPECT_EQ(out.result->ErrorMessage, "DNF install failed: exit status 1");
  EXPECT_EQ(out.result->ExitCode, 1);
  out = Quiet([&] { return dnf.InstallMultiple({}); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("no packages specified"));
  EXPECT_EQ(out.result->ErrorMessage, "No packages specified for installation");
  // Three operations but two commands: the empty list was turned down before dnf was started.
  EXPECT_EQ(sudo.Calls().size(), 2u);
}

// dnf upgrades installed packages only; the error names the package it did not find installed
// (captured from the real dnf, standard error interleaved).
TEST_F(DnfInstallerTest, UpdateOfAPackageThatIsNotInstalledNamesIt) {
  sudo.On("dnf upgrade -y demo-new", Fixture("install/dnf-upgrade-not-installed.stdout"), 1);
  sudo.On("dnf upgrade -y demo-nope", Fixture("install/dnf-upgrade-unknown.stdout"), 1);
  // Reuses the output that talks about demo-new for the package demo. The name has to match as a
  // whole; a mere prefix match would wrongly report demo as not installed, where just "exit status
  // 1" is expected.
  sudo.On("dnf upgrade -y demo", Fixture("install/dnf-upgrade-not-installed.stdout"), 1);
  struct Case {
    const char* why;
    const char* name;
    std::string error;
  };
  const Case kCases[] = {
      {"offered but not installed", "demo-new", "package demo-new is not installed: exit status 1"},
      {"known to no repository either", "demo-nope", "package demo-nope is not installed: exit status 1"},
      {"the lines name another package", "demo", "exit status 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    InstallOutcome out = Quiet([&] { return dnf.UpdatePackage(c.name); });
    EXPECT_THAT(out.status, norvane::testing::ErrorIs(c.error));
    EXPECT_EQ(out.result->ErrorMessage, "DNF upgrade failed: " + c.error);
    // The exit status can still be read from the error after the sentence about the package was
    // put in front of it.
    EXPECT_EQ(getExitCode(out.status.error()), 1);
    EXPECT_EQ(out.result->ExitCode, 1);
    EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("Error: No packages marked for upgrade."));
  }
}

// A full upgrade does not go on with old metadata: when makecache fails, "dnf upgrade" is not run.
// The outcome carries makecache's output and its own two texts, "dnf refresh failed" in status and
// "Failed to refresh DNF cache" in ErrorMessage.
TEST_F(DnfInstallerTest, FailedMakecacheStopsAnUpgrade) {
  sudo.On("dnf makecache", "Error: Failed to download metadata for repo\n", 1);
  InstallOutcome out = Quiet([&] { return dnf.Upgrade(); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "dnf refresh failed: exit status 1");
  EXPECT_EQ(out.result->ErrorMessage, "Failed to refresh DNF cache: exit status 1");
  EXPECT_EQ(out.result->Stdout, "Error: Failed to download metadata for repo\n");
  EXPECT_THAT(sudo.Calls(), ElementsAre("dnf makecache"));
}

// After a working refresh only the upgrade's output is reported; what makecache printed is left
// out of Stdout.
TEST_F(DnfInstallerTest, UpgradeAfterMakecache) {
  sudo.On("dnf makecache", Fixture("install/dnf-makecache.stdout"));
  sudo.On("dnf upgrade -y", "Complete!\n");
  InstallOutcome out = Quiet([&] { return dnf.Upgrade(); });
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result->Action, "upgrade");
  EXPECT_EQ(out.result->Stdout, "Complete!\n");
  EXPECT_THAT(sudo.Calls(), ElementsAre("dnf makecache", "dnf upgrade -y"));
}

// A dry run treats a failed makecache differently from an upgrade: it logs a warning and goes on.
// --assumeno answers no to the transaction, so dnf exits with 1 here although it could resolve the
// packages, and the dependencies found in the text turn that into a success.
TEST_F(DnfInstallerTest, DryRunGoesOnAfterAFailedMakecacheAndReadsTheDeclinedTransaction) {
  // Has to exist before the first dry run, or the warning would be logged before anything captures
  // it.
  LogCapture logs;
  sudo.On("dnf makecache", "Error: cache\n", 1);
  sudo.On("dnf install --assumeno --downloadonly demo-app",
          Fixture("install/dnf-dryrun-with-deps.stdout") + Fixture("install/dnf-dryrun-with-deps.stderr"), 1);
  sudo.On("dnf install --assumeno --downloadonly demo-nodeps",
          Fixture("install/dnf-dryrun-no-deps.stdout") + Fixture("install/dnf-dryrun-no-deps.stderr"), 1);

  InstallOutcome out = Quiet([&] { return dnf.DryRun("demo-app"); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  // The status of the declined transaction stays visible in ExitCode even though the dry run
  // counts as a success.
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_EQ(out.result->Action, "dry_run");
  EXPECT_THAT(out.result->Dependencies, ElementsAre("demo-dep-a", "demo-dep-b"));
  EXPECT_TRUE(logs.Contains("Warning: DNF makecache failed (continuing with dry run): exit status 1"));

  // With no dependency in the output, nothing outweighs the exit status of 1, and the dry run is
  // reported as failed.
  out = Quiet([&] { return dnf.DryRun("demo-nodeps"); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 1");
  EXPECT_EQ(out.result->ErrorMessage, "DNF dry run failed: exit status 1");
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_THAT(out.result->Dependencies, IsEmpty());

  // The failed refresh is tried again for the second dry run: its result is not kept between
  // operations.
  EXPECT_THAT(sudo.Calls(),
              ElementsAre("dnf makecache", "dnf install --assumeno --downloadonly demo-app", "dnf makecache",
                          "dnf install --assumeno --downloadonly demo-nodeps"));
}

}  // namespace
}  // namespace norvane::installer
