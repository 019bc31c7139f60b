// The agent on a real package system: the install command handlers and the APT scanner with the
// machine's real apt-get, apt, apt-mark, apt-cache and dpkg, against private repositories and a
// private dpkg root (support/apt_repo.h), where dpkg installs for real. The stand-in sudo runs
// apt-get and dpkg pointed at that root only; nothing of the machine is read or changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/install_commands.h"
#include "client/client.h"
#include "common/process.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "installer/sudo_stand_in.h"
#include "scanner/apt.h"
#include "support/apt_repo.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using common::OrderedJson;
using norvane::testing::AptRepo;
using norvane::testing::DebPackage;
using norvane::testing::DpkgRoot;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::IsOk;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::HasSubstr;
using ::testing::Not;

using Handler = CommandHandler;

// Installed in the root: demo-tool, demo-held (held), demo-kept, demo-phased and demo-conflict,
// all 1.0. Offered: demo-held 2.0; demo-kept 2.0, which needs the new demo-newdep; demo-phased
// 2.0 to 10 % of hosts; demo-conflict 2.0, which conflicts with demo-tool; demo-doc and
// demo-extra 1.0; demo-slow 1.0, whose preinst marks its start and sleeps 3 s.
class RealPackageSystem : public ::testing::Test, public norvane::testing::RegisteredAgent {
 protected:
  void SetUp() override {
    if (auto missing = AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs into a private root as root only";
    const std::string base = "demo-base", updates = "demo-updates";
    for (const char* name : {"demo-tool", "demo-held", "demo-kept", "demo-phased", "demo-conflict"}) {
      installed_.push_back({name, "1.0"});
      repo_.AddAvailable(base, installed_.back());
    }
    repo_.AddAvailable(updates, {"demo-held", "2.0"});
    repo_.AddAvailable(updates, {"demo-kept", "2.0", "all", {"Depends: demo-newdep"}});
    repo_.AddAvailable(updates, {"demo-newdep", "1.0"});
    repo_.AddAvailable(updates, {"demo-phased", "2.0", "all", {"Phased-Update-Percentage: 10"}});
    repo_.AddAvailable(updates, {"demo-conflict", "2.0", "all", {"Conflicts: demo-tool"}});
    repo_.AddAvailable(updates, {"demo-doc", "1.0"});
    repo_.AddAvailable(updates, extra_);
    repo_.AddAvailable(updates, slow_);
    ASSERT_THAT(repo_.Build(), IsOk());
    root_ = std::make_unique<DpkgRoot>(repo_);
    ASSERT_EQ(root_->Problem(), "");
    for (const auto& p : installed_) ASSERT_THAT(root_->Install(repo_, p), IsOk());
    ASSERT_THAT(root_->Hold("demo-held"), IsOk());
    ASSERT_FALSE(common::RunProcess({"dpkg-query", "-W", "demo-tool"}, common::PackageToolOptions()).status)
        << "the machine itself must not know the demo packages";

    sudo_.RealApt("apt-get *", {{"APT_CONFIG", root_->ConfigFile()}}, /*simulate=*/false);
    sudo_.RealDpkg("dpkg --configure -a *", root_->path());
  }

  Status Run(Handler handler, const client::AnyMap& params) {
    return norvane::testing::CapturingStdout([&] {
      return handler({*api, cfg, tracker, env}, testing::Cmd("cmd-1", params));
    });
  }

  std::vector<client::LogReport> Reports() const {
    std::vector<client::LogReport> out;
    for (const auto& r : server.Requests(Endpoint::Logs))
      out.push_back(r.As<client::LogReport>().value_or(client::LogReport{}));
    return out;
  }

  AptRepo repo_;
  std::vector<DebPackage> installed_;
  const DebPackage extra_ = {"demo-extra", "1.0"};
  const DebPackage slow_ = {
      "demo-slow", "1.0", "all",
      {},          {},    {{"preinst", "#!/bin/sh\necho started > /tmp/slow-started\nsleep 3\n"}}};
  std::unique_ptr<DpkgRoot> root_;
  StandIns tools_;  // in front of the real tools
  SudoStandIn sudo_{tools_, /*standInTools=*/false};
  delivery::Tracker tracker{dir.path()};
  AgentEnv env;
  norvane::testing::ScopedEnv frontend_{"DEBIAN_FRONTEND", nullptr};
  // apt-mark, apt-cache and dpkg --audit read the root's state (the agent runs them without sudo).
  std::unique_ptr<norvane::testing::ScopedEnv> aptConfig_, adminDir_;
  void Activate() {
    aptConfig_ = std::make_unique<norvane::testing::ScopedEnv>("APT_CONFIG", root_->ConfigFile().c_str());
    adminDir_ = std::make_unique<norvane::testing::ScopedEnv>("DPKG_ADMINDIR", root_->AdminDir().c_str());
  }
};

TEST_F(RealPackageSystem, HeldPhasedAndKeptBackUpgradesRemovalsAndSuffixes) {
  Activate();
  // The scan lists what apt lists, held and phased updates marked.
  scanner::APTScanner apt;
  auto scanned = apt.ScanWithNotes();
  ASSERT_THAT(scanned, IsOk());
  std::map<std::string, model::AnyMap> meta;
  for (const auto& item : scanned->items) meta[item.PackageName] = item.Metadata;
  ASSERT_EQ(meta.size(), 4u) << ::testing::PrintToString(meta);
  EXPECT_EQ(meta["demo-held"]["held"], "true");
  EXPECT_EQ(meta["demo-phased"]["phased_update_percentage"], "10");
  EXPECT_EQ(meta["demo-kept"].count("held"), 0u);
  EXPECT_EQ(meta["demo-conflict"].count("phased_update_percentage"), 0u);
  EXPECT_TRUE(scanned->notes.empty()) << ::testing::PrintToString(scanned->notes);

  // Upgrading everything installs the new dependency, removes nothing, and names what it left.
  ASSERT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}}), IsOk());
  std::vector<client::LogReport> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Result, "success");
  EXPECT_THAT(reports[0].Stdout,
              HasSubstr("\nPackages newly installed: [demo-newdep]\nPackages upgraded: [demo-kept]\n"
                        "Packages kept back: [demo-conflict demo-held demo-phased]"))
      << reports[0].Stdout;
  EXPECT_EQ(root_->State("demo-kept"), "2.0 ii ");
  EXPECT_EQ(root_->State("demo-newdep"), "1.0 ii ");
  EXPECT_EQ(root_->State("demo-held"), "1.0 hi ");
  EXPECT_EQ(root_->State("demo-tool"), "1.0 ii ");

  // An update whose new version would remove an installed package: the dry run names it, the
  // installation refuses and says which, and nothing is removed.
  ASSERT_THAT(Run(handleDryRunUpdate, {{"package_type", "apt"}, {"package_name", "demo-conflict"}}), IsOk());
  auto deps = server.Requests(Endpoint::Dependencies).at(0).As<client::DependencyReport>();
  ASSERT_THAT(deps, IsOk());
  ASSERT_TRUE(deps->DryRunResult.has_value());
  EXPECT_THAT(deps->DryRunResult->Stdout, HasSubstr("\nPackages to remove: [demo-tool]"));
  EXPECT_THAT(Reports().at(1).Stdout, HasSubstr("\nPackages to remove: [demo-tool]"));
  EXPECT_THAT(Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-conflict"}}),
              ErrorIs("installation failed: nothing was changed: apt would remove packages nobody named: "
                      "[demo-tool]: exit status 100"));
  EXPECT_EQ(Reports().at(2).Result, "failed");
  EXPECT_THAT(Reports().at(2).Stdout, HasSubstr("E: Packages need to be removed but remove is disabled."));
  EXPECT_EQ(root_->State("demo-tool"), "1.0 ii ");
  EXPECT_EQ(root_->State("demo-conflict"), "1.0 ii ");

  // apt's order to remove a package is no name: refused before anything runs.
  const size_t sent = server.Requests().size();
  EXPECT_THAT(
      Run(handleInstallUpdates, {{"package_type", "apt"}, {"package_name", "demo-tool-"}}),
      ErrorIs("refused package name \"demo-tool-\": a trailing \"-\" or \"+\" is an order to remove or "
              "install, not a name"));
  EXPECT_EQ(server.Requests().size(), sent);
  EXPECT_EQ(root_->State("demo-tool"), "1.0 ii ");
}

// dpkg's lock, held by a real apt-get whose package's preinst runs: the agent's installation
// waits for it and goes in once it is released; then an interrupted dpkg is repaired first.
TEST_F(RealPackageSystem, AnInstallationWaitsForDpkgsLockAndRepairsAnInterruptedDpkg) {
  Activate();
  common::ProcessResult holder;
  std::thread other([&] {
    holder = common::RunProcess({"apt-get", "install", "-y", "demo-slow"}, root_->ToolOptions());
  });
  const bool started = norvane::testing::Eventually(
      [&] { return std::filesystem::exists(root_->path() + "/tmp/slow-started"); }, std::chrono::seconds(30));
  if (!started) {
    other.join();
    FAIL() << "the other apt-get never ran the preinst: " << holder.output;
  }
  const auto before = std::chrono::steady_clock::now();
  Status installed =
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "demo-doc"}, {"dependencies", OrderedJson::array()}});
  const auto waited = std::chrono::steady_clock::now() - before;
  other.join();
  ASSERT_TRUE(holder.status) << holder.output;
  ASSERT_THAT(installed, IsOk());
  std::vector<client::LogReport> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Result, "success") << reports[0].Stdout;
  EXPECT_EQ(root_->State("demo-doc"), "1.0 ii ");
  EXPECT_EQ(root_->State("demo-slow"), "1.0 ii ");
  std::printf("[ FIGURE ] the installation waited %.1f s for dpkg's lock held by another apt-get\n",
              std::chrono::duration<double>(waited).count());

  // A run cut off after unpacking: dpkg --audit names the package; the next installation
  // repairs it first and says so.
  ASSERT_THAT(root_->UnpackOnly(repo_, extra_), IsOk());
  ASSERT_EQ(root_->State("demo-extra"), "1.0 iU ");
  ASSERT_THAT(
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "demo-newdep"}, {"dependencies", OrderedJson::array()}}),
      IsOk());
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[1].Stdout, ::testing::StartsWith("Package system repaired (dpkg --configure -a):\n"));
  EXPECT_THAT(reports[1].Stdout, HasSubstr("Setting up demo-extra (1.0)"));
  EXPECT_EQ(reports[1].Result, "success");
  EXPECT_EQ(root_->State("demo-extra"), "1.0 ii ");
  EXPECT_EQ(root_->State("demo-newdep"), "1.0 ii ");
}

// A mirror that answers too late and a source that is not signed: the scan reports the listing
// from the index on disk, with one line saying why the index was not refreshed; the lists lock
// is free again afterwards.
TEST_F(RealPackageSystem, ASlowMirrorAndAnUnsignedSourceDoNotHideTheUpdates) {
  Activate();
  server.SetHandler(Endpoint::Other, [](const norvane::testing::RecordedRequest&) {
    return norvane::testing::Answer{.status = 404, .delay = std::chrono::seconds(8)};
  });
  const std::string sources = repo_.root() + "/etc/sources.list.d/";
  { std::ofstream(sources + "slow.list") << "deb [trusted=yes] " << server.URL() << "/slow slow main\n"; }
  scanner::APTScanner apt(std::chrono::seconds(2));
  auto scanned = apt.ScanWithNotes();
  ASSERT_THAT(scanned, IsOk());
  EXPECT_EQ(scanned->items.size(), 4u);
  ASSERT_EQ(scanned->notes.size(), 1u);
  EXPECT_THAT(scanned->notes[0], ::testing::StartsWith("Package index not refreshed (stopped after 2s"));
  EXPECT_THAT(scanned->notes[0], ::testing::EndsWith("); the index on disk was used"));
  std::filesystem::remove(sources + "slow.list");

  // An unsigned copy of a suite: apt refuses it and says so; the scan goes on.
  std::filesystem::copy(repo_.root() + "/repo/demo-updates", repo_.root() + "/repo/unsigned",
                        std::filesystem::copy_options::recursive);
  {
    std::ofstream(sources + "unsigned.list")
        << "deb file:" << repo_.root() << "/repo/unsigned demo-updates main\n";
  }
  scanned = apt.ScanWithNotes();
  ASSERT_THAT(scanned, IsOk());
  EXPECT_EQ(scanned->items.size(), 4u);
  ASSERT_EQ(scanned->notes.size(), 1u);
  EXPECT_THAT(scanned->notes[0], HasSubstr("is not signed"));
  EXPECT_LE(scanned->notes[0].size(), 600u);

  // Nothing was left holding the lists lock: an installation's refresh goes through.
  ASSERT_THAT(
      Run(handleConfirmDependencies,
          {{"package_type", "apt"}, {"package_name", "demo-doc"}, {"dependencies", OrderedJson::array()}}),
      IsOk());
  EXPECT_THAT(Reports().at(0).Stdout, HasSubstr("Package index not refreshed (")) << "the unsigned source";
  EXPECT_THAT(Reports().at(0).Stdout, Not(HasSubstr("Could not get lock")));
  EXPECT_EQ(root_->State("demo-doc"), "1.0 ii ");
}

}  // namespace
}  // namespace norvane::agent
