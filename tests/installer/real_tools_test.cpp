// Dry runs of the real apt-get and dnf through the executor, each against a private package world
// (local repositories, private state). The stand-in sudo runs the real tool only for a command
// that carries --dry-run or --assumeno; the index refreshes get a captured output instead.
#include <gtest/gtest.h>

#include <memory>

#include "common/text.h"
#include "installer/apt.h"
#include "installer/dnf.h"
#include "installer/executor.h"
#include "installer/outcome_helpers.h"
#include "installer/sudo_stand_in.h"
#include "support/apt_repo.h"
#include "support/dnf_repo.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::AptRepo;
using norvane::testing::DnfRepo;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each successful dry run is checked twice: against a fixed list, and against the Inst lines of
// the same output as AptSimulatedInstalls reads them.
TEST(RealApt, DryRunDependenciesAreWhatTheSimulationInstalls) {
  if (auto missing = AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  auto aptGet = common::LookPath("apt-get");
  ASSERT_TRUE(aptGet);
  AptRepo repo;
  repo.AddDemoSet();
  ASSERT_THAT(repo.Build(), IsOk());

  StandIns tools;  // in front of the real tools: the executor finds the real apt-get
  // With true here, scripts that exit with 99 would be added for the tools and could be found in
  // place of the real ones.
  SudoStandIn sudo(tools, /*standInTools=*/false);
  sudo.On("apt-get update", "Reading package lists...\n");
  sudo.RealDryRun("apt-get install --dry-run --yes *", {{"APT_CONFIG", repo.ConfigFile()}});
  APTInstaller apt(std::make_shared<const SecureCommandExecutor>());

  struct Case {
    const char* why;
    const char* name;
    std::vector<std::string> want;
  };
  // An empty list is right for the upgrade and the removal: the requested package's own Inst line
  // is not a dependency, and neither is a package that goes away.
  const Case kCases[] = {
      {"dependencies, a recommended and a suggested package",
       "demo-app",
       {"demo-dep-a", "demo-dep-b", "demo-extra"}},
      {"nothing beyond the package", "demo-doc", {}},
      {"an upgrade", "demo-tool", {}},
      {"a package that removes another", "demo-conflict", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    InstallOutcome out = Quiet([&] { return apt.DryRun(c.name); });
    ASSERT_TRUE(out.status) << out.status.error().message() << "\n" << out.result->Stdout;
    EXPECT_EQ(out.result->ExitCode, 0);
    EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("Inst " + std::string(c.name)));
    EXPECT_EQ(out.result->Dependencies, c.want);
    EXPECT_EQ(out.result->Dependencies, AptSimulatedInstalls(out.result->Stdout, c.name));
  }

  InstallOutcome out = Quiet([&] { return apt.DryRun("demo-nonexistent"); });
  ASSERT_FALSE(out.status);
  // A failed dry run still fills in the result, so the exit status and apt's words stay readable
  // next to the failed status.
  EXPECT_EQ(out.result->ExitCode, 100);
  EXPECT_EQ(out.result->ErrorMessage, "APT dry run failed: exit status 100");
  EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("Unable to locate package demo-nonexistent"));

  // The real tool was reached through the stand-in sudo, by its absolute path.
  auto calls = sudo.RawCalls();
  // Four cases and the unknown package make five dry runs, each sending an update and then an
  // install: 5 * 2 = 10.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0], "DEBIAN_FRONTEND=noninteractive " + *aptGet + " update");
  EXPECT_EQ(calls[1], "DEBIAN_FRONTEND=noninteractive " + *aptGet + " install --dry-run --yes demo-app");
}

TEST(RealDnf, DryRunDependenciesAreTheTransactionsDependencyEntries) {
  if (auto missing = DnfRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  DnfRepo repo;
  repo.AddDemoSet();
  ASSERT_THAT(repo.Build(), IsOk());
  DnfRepo::Activation on = repo.Activate();  // the private dnf first on PATH

  StandIns tools;
  SudoStandIn sudo(tools, /*standInTools=*/false);
  sudo.On("dnf makecache", Fixture("install/dnf-makecache.stdout"));
  sudo.RealDryRun("dnf install --assumeno --downloadonly *", {});
  DNFInstaller dnf(std::make_shared<const SecureCommandExecutor>());

  struct Case {
    const char* why;
    const char* name;
    std::vector<std::string> want;
  };
  // A weak dependency counts like a required one, while the package upgraded in the same
  // transaction stays out of the list.
  const Case kCases[] = {
      {"two dependencies, one from another repository", "demo-app", {"demo-dep-a", "demo-dep-b"}},
      {"a dependency and a weak one beside an upgrade", "demo-bundle", {"demo-dep-a", "demo-dep-c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    InstallOutcome out = Quiet([&] { return dnf.DryRun(c.name); });
    // The status is a success although dnf exits nonzero, so DryRun cannot judge by the exit code
    // alone.
    ASSERT_TRUE(out.status) << out.status.error().message() << "\n" << out.result->Stdout;
    EXPECT_NE(out.result->ExitCode, 0);  // dnf declines the transaction
    EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("Installing dependencies:"));
    EXPECT_EQ(out.result->Dependencies, c.want);
  }

  InstallOutcome out = Quiet([&] { return dnf.DryRun("demo-nodeps"); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.result->ErrorMessage, "DNF dry run failed: " + out.status.error().message());
  EXPECT_THAT(out.result->Dependencies, IsEmpty());
  EXPECT_THAT(out.result->Stdout, ::testing::HasSubstr("demo-nodeps"));

  auto calls = sudo.RawCalls();
  // Three dry runs of two commands each, makecache and then install; the install line has no
  // DEBIAN_FRONTEND word before it, unlike apt's.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1], repo.BinDir() + "/dnf install --assumeno --downloadonly demo-app");
}

}  // namespace
}  // namespace norvane::installer
