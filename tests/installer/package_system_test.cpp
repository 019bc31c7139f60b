/*
 * Checks the name check and the readers of apt's text on fixed input, so no package tool runs
 * here. Package names go through CheckPackageName together with their package type. Captured apt
 * output from fixtures is turned into lists by ParseAptPlan and PhasedCandidates, and ReadRefresh
 * turns the output and status of an index refresh into a note that says whether the refresh counts
 * and, if not, why.
 */
#include "installer/package_system.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::Fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The refused names are in the executor's table (executor_test.cpp); these must pass.
TEST(PackageNames, TheToolsOwnFormsPass) {
  struct Case {
    const char* why;
    const char* type;
    const char* name;
  };
  const Case kCases[] = {
      {"plain", "apt", "curl"},
      {"pluses and dots inside", "apt", "libsigc++-2.0-0v5"},
      {"an architecture", "apt", "libc6:i386"},
      {"a version with an epoch and a tilde", "apt", "vim=2:9.0.1378-2~bpo11+1"},
      {"a release", "apt", "linux-image-amd64/bookworm-backports"},
      {"an architecture and a release", "apt", "libc6:amd64/stable"},
      {"rpm names with pluses", "dnf", "libstdc++"},
      {"a full rpm name", "dnf", "kernel-core-0:6.5.6-300.fc39.x86_64"},
      {"an image is not held to a package grammar", "docker_image", "registry.local/app:1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The message after << is evaluated only when the check fails, so error() is read only on a
    // result that holds one.
    EXPECT_TRUE(CheckPackageName(c.name, c.type)) << CheckPackageName(c.name, c.type).error().message();
  }
}

TEST(AptPlan, ListsFromRealOutput) {
  AptPlan upgrade = ParseAptPlan(Fixture("apt/upgrade-with-new-pkgs.held-phased-kept.stdout"));
  EXPECT_THAT(upgrade.newlyInstalled, ElementsAre("demo-newdep"));
  EXPECT_THAT(upgrade.upgraded, ElementsAre("demo-kept"));
  // ElementsAre compares order as well as content, so the parser must put held, phased and
  // conflicting packages in one list, in this order.
  EXPECT_THAT(upgrade.keptBack, ElementsAre("demo-conflict", "demo-held", "demo-phased", "demo-tool"));
  EXPECT_THAT(upgrade.removed, IsEmpty());

  // apt's error line comes on standard error, which the executor interleaves.
  AptPlan refused = ParseAptPlan(Fixture("apt/install-no-remove.conflict.stderr") +
                                 Fixture("apt/install-no-remove.conflict.stdout"));
  EXPECT_THAT(refused.removed, ElementsAre("demo-tool"));
  EXPECT_THAT(refused.upgraded, ElementsAre("demo-conflict"));

  EXPECT_EQ(PhasedCandidates(Fixture("apt/policy.phased.stdout")),
            (std::map<std::string, std::string>{{"demo-phased", "10"}}));
}

TEST(Refresh, NotesCarryAptsWordsBounded) {
  EXPECT_TRUE(ReadRefresh("Hit:1 file:/repo u InRelease\nReading package lists...\n", Ok()).refreshed);
  RefreshNote warned = ReadRefresh("W: GPG error: http://x u InRelease: EXPKEYSIG 1234\n", Ok());
  EXPECT_FALSE(warned.refreshed) << "a warning alone means a source was not refreshed";
  EXPECT_EQ(
      warned.Line(),
      "Package index not refreshed (W: GPG error: http://x u InRelease: EXPKEYSIG 1234); the index on disk "
      "was used");
  // With no output to quote, the reason falls back to the status's own message.
  RefreshNote failed = ReadRefresh("", Fail("exit status 100"));
  EXPECT_EQ(failed.why, "exit status 100");
  std::string flood;
  for (int i = 0; i < 100; i++)
    flood += "E: Failed to fetch http://mirror.invalid/é/" + std::to_string(i) + "\n";
  RefreshNote bounded = ReadRefresh(flood, Fail("exit status 100"));
  // size() counts bytes and includes the closing dots, so the quoted text itself has to stop at
  // least three bytes short of kNoteLimit.
  EXPECT_LE(bounded.why.size(), kNoteLimit);
  EXPECT_TRUE(bounded.why.ends_with("...")) << bounded.why;
}

}  // namespace
}  // namespace norvane::installer
