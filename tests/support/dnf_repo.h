// DnfRepo: a private dnf world for tests that run the real dnf and rpm.
//
// It builds tiny payload-free RPMs with rpmbuild, serves them from local repositories made with
// createrepo_c, and keeps its own rpm database, dnf configuration, repository files, cache,
// persistent state and logs, all below a temporary folder. dnf has no variable like APT_CONFIG,
// so the object writes two thin wrappers, BinDir()/dnf and BinDir()/rpm, that run the real
// programs with that configuration (dnf --config=..., and HOME pointing at a folder whose
// .rpmmacros sets %_dbpath: Debian's rpm otherwise keeps a per-user database). Put BinDir() first
// on PATH (Activate) and code that runs "dnf" and "rpm" by name uses the private world; the
// machine's /etc/yum.repos.d, /etc/dnf, /var/lib/rpm and /var/cache/dnf are never read or
// changed. Nothing is installed: the packages only enter the private rpm database (--justdb).
//
// Use:
//   if (auto missing = DnfRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
//   DnfRepo repo;
//   repo.AddDemoSet();                       // or AddAvailable/AddInstalled of your own
//   ASSERT_THAT(repo.Build(), IsOk());       // packages, repositories, rpm database, makecache
//   DnfRepo::Activation on = repo.Activate(); // BinDir() first on PATH until `on` goes
//   auto r = common::RunProcess({"dnf", "check-update"}, common::PackageToolOptions());
//
// The demo set (AddDemoSet), as in tests/fixtures/dnf: repository "local-base" (enabled) with
// the installed versions and demo-dep-a 1.0, demo-dep-c 1.0, demo-nodeps 1.0, demo-app 1.0
// (Requires demo-dep-a, demo-dep-b), demo-bundle 1.0 (Requires demo-dep-a, libdemo >= 2.0;
// Recommends demo-dep-c); repository "updates" (enabled) with demo-tool 2.0-1,
// libdemo 2.0-1 (x86_64), python3.11-demo 1.1-1, openssl-demo-libs 3.0.13-2.el9_4 (x86_64),
// kernel-demo-core 6.1.90-1 (x86_64), demo-epoch 1:1.5-1,
// demo-extremely-long-package-name-for-column-wrap-tests 2.0.0.20240101gitabcdef1-1.el9 and
// demo-dep-b 0.9-1. Installed: demo-release 9 (gives dnf its $releasever), demo-tool 1.0,
// libdemo 1.0, python3.11-demo 1.0, openssl-demo-libs 3.0.11-1.el9, kernel-demo-core 6.1.0,
// demo-epoch 1:1.0 and the long name 1.0. `dnf check-update` then lists those seven updates.
//
// Needs dnf, rpm, rpmbuild (in Debian's rpm) and createrepo_c with modifyrepo_c (createrepo-c); run as root
// (dnf refuses some work otherwise). Each object is independent. Not for use from several threads.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "support/test_util.h"

namespace norvane::testing {

struct RpmPackage {
  std::string name;
  std::string version;
  std::string release = "1";
  std::string arch = "noarch";  // "noarch", or the build machine's ("x86_64")
  int epoch = 0;
  std::vector<std::string> spec;  // further spec header lines: "Requires: a", "Obsoletes: b < 2.0"
};

// An advisory of a repository's updateinfo metadata, for the packages it names.
struct RpmAdvisory {
  std::string id;                    // "TEST-2026:0001"
  std::string type;                  // "security", "bugfix", "enhancement"
  std::string severity;              // "Critical", "Important", "Moderate", "Low", "None"; empty: none given
  std::vector<std::string> cves;     // each becomes a reference of type "cve"
  std::vector<RpmPackage> packages;  // the updated packages it covers
};

class DnfRepo {
 public:
  DnfRepo();
  ~DnfRepo();
  DnfRepo(const DnfRepo&) = delete;
  DnfRepo& operator=(const DnfRepo&) = delete;

  // The tools that are not on PATH, as one text; empty when all are there.
  static std::string MissingTools();

  // A package offered by the repository `repo` (its id and name); `enabled` applies to the
  // repository as a whole (the last word given for it wins).
  void AddAvailable(const std::string& repo, const RpmPackage& pkg, bool enabled = true);
  // A package recorded in the private rpm database, in the order given.
  void AddInstalled(const RpmPackage& pkg);
  void AddDemoSet();
  // An advisory in the updateinfo metadata of `repo` (added with modifyrepo_c at Build).
  void AddAdvisory(const std::string& repo, const RpmAdvisory& advisory);

  // Builds the RPMs, the repositories, the rpm database, the configuration and the wrappers,
  // then runs `dnf makecache`. Call once.
  Status Build();

  // The folder of the dnf and rpm wrappers.
  std::string BinDir() const { return dir_.File("bin"); }
  const std::string& root() const { return dir_.path(); }

  // Puts BinDir() first on PATH while alive; restores PATH after.
  using Activation = ScopedEnv;
  [[nodiscard]] Activation Activate() const;

 private:
  struct Offer {
    std::string repo;
    RpmPackage pkg;
  };
  Result<std::string> BuildRpm(const RpmPackage& pkg);

  TempDir dir_;
  std::vector<Offer> available_;
  std::vector<std::pair<std::string, bool>> repos_;  // id, enabled; in order of first mention
  std::vector<RpmPackage> installed_;
  std::vector<std::pair<std::string, RpmAdvisory>> advisories_;  // repository id, advisory
};

}  // namespace norvane::testing
