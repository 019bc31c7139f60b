// AptRepo: a private apt world for tests that run the real apt tools.
//
// It builds tiny payload-free .deb packages with dpkg-deb, serves them from local file://
// repositories (one per suite, indexes made with apt-ftparchive), keeps its own dpkg status
// file of "installed" packages and its own apt state, lists and cache, all below a temporary
// folder. The apt tools see it through the APT_CONFIG variable, whose file points every
// Dir::State, Dir::Cache, Dir::Etc and Dir::Log setting into that folder and reads none of the
// machine's apt configuration, so the machine's apt and dpkg state is never read or changed.
// Nothing is installed anywhere: apt only believes what the private status file says (a test
// that lets dpkg install for real gives apt and dpkg a private root of its own; see
// tests/agent/install_real_tools_test.cpp).
//
// Use:
//   if (auto missing = AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
//   AptRepo repo;
//   repo.AddDemoSet();                           // or AddAvailable/AddInstalled of your own
//   ASSERT_THAT(repo.Build(), IsOk());           // packages, indexes, config, `apt-get update`
//   // a) run a tool yourself:
//   auto r = common::RunProcess({"apt", "list", "--upgradable"}, repo.ToolOptions());
//   // b) or let code that starts apt by itself (the scanners, the installers) see the repo:
//   AptRepo::Activation on = repo.Activate();    // APT_CONFIG set in this process until `on` goes
//
// The demo set (AddDemoSet): installed demo-tool 1.0, libdemo1 1.0 (amd64), demo-sec 1:1.2.3-1
// (amd64) and demo-kept 1.0; suite "demo-security" has libdemo1 1.1 and demo-sec
// 1:1.2.3-1+deb12u1; suite "demo-updates" has demo-tool 2.0, libdemo1 1.1, demo-kept 2.0
// (Depends demo-newdep), demo-newdep 1.0, demo-app 1.0 (Depends demo-dep-a, demo-dep-b (>= 1.0);
// Recommends demo-extra; Suggests demo-doc), demo-dep-a, demo-dep-b, demo-doc, demo-extra 1.0
// and demo-conflict 1.0 (Conflicts demo-tool). `apt list --upgradable` then lists exactly
// demo-kept, demo-sec, demo-tool and libdemo1.
//
// Needs dpkg-deb (dpkg), apt-ftparchive (apt-utils), apt and apt-get; works as root or not.
// Each object is independent: tests may run in parallel. Not for use from several threads.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "support/test_util.h"

namespace norvane::testing {

struct DebPackage {
  std::string name;
  std::string version;  // may carry an epoch ("1:1.2.3-1")
  std::string arch = "all";
  std::vector<std::string> control;  // further control lines: "Depends: a, b (>= 1.0)"
  // Files the package installs: absolute path ("/etc/demo/demo.conf") and content. A file below
  // /etc is a configuration file of the package (DEBIAN/conffiles).
  std::vector<std::pair<std::string, std::string>> files;
  // Maintainer scripts: name ("preinst", "postinst"...) and content (with its "#!/bin/sh").
  std::vector<std::pair<std::string, std::string>> scripts = {};
};

class AptRepo {
 public:
  AptRepo();
  ~AptRepo();
  AptRepo(const AptRepo&) = delete;
  AptRepo& operator=(const AptRepo&) = delete;

  // The tools the repository needs that are not on PATH, as one text; empty when all are there.
  static std::string MissingTools();

  // A package offered by `suite` (a repository of its own, named after the suite; its label
  // is the suite with capitals: "Demo-Updates").
  void AddAvailable(const std::string& suite, const DebPackage& pkg);
  // A package recorded as installed in the private dpkg status file.
  void AddInstalled(const DebPackage& pkg);
  // The demo set described above.
  void AddDemoSet();

  // Builds the .debs, the repositories, the sources list, the configuration and the status
  // file, then runs `apt-get update` under it. Call again after adding more.
  Status Build();

  // The .deb that Build made of the package.
  std::string DebFile(const DebPackage& pkg) const;
  // The file for APT_CONFIG.
  std::string ConfigFile() const { return dir_.File("apt.conf"); }
  // The root folder (the repositories are below root()/repo/<suite>).
  const std::string& root() const { return dir_.path(); }
  // The package-tool options (LC_ALL=C, no LANGUAGE) with APT_CONFIG pointing here.
  common::ProcessOptions ToolOptions(common::Capture capture = common::Capture::Stdout) const;

  // Sets APT_CONFIG in this process's environment while alive; restores the old value after.
  using Activation = ScopedEnv;
  [[nodiscard]] Activation Activate() const { return Activation("APT_CONFIG", ConfigFile()); }

 private:
  struct Offer {
    std::string suite;
    DebPackage pkg;
  };
  Result<std::string> BuildDeb(const DebPackage& pkg);

  TempDir dir_;
  std::vector<Offer> available_;
  std::vector<DebPackage> installed_;
};

// DpkgRoot: a private root where the real dpkg installs for real, for the packages of an AptRepo
// (payload-free; their maintainer scripts run chrooted into the root, which holds a shell, sleep
// and the C library for them). apt sees the repository's world through ConfigFile(), with its
// status file and dpkg itself pointed into the root, so apt's and dpkg's locks are the root's
// (var/lib/dpkg/lock-frontend, lock). Nothing of the machine is read or changed.
class DpkgRoot {
 public:
  explicit DpkgRoot(const AptRepo& repo);
  // What was missing to build it (empty when ready): the checks ran before anything else.
  const std::string& Problem() const { return problem_; }
  // dpkg -i of the repository's .deb of `pkg` into the root.
  Status Install(const AptRepo& repo, const DebPackage& pkg) const;
  // dpkg --unpack alone: the package is left unpacked, not configured (as after a cut-off run).
  Status UnpackOnly(const AptRepo& repo, const DebPackage& pkg) const;
  // The selection state ("hold") of a package, through dpkg --set-selections.
  Status Hold(const std::string& name) const;
  // "VERSION STATUS" of a package as dpkg-query shows it ("2.0 ii "), or empty when unknown.
  std::string State(const std::string& name) const;
  // apt's configuration for this root (APT_CONFIG), the root and dpkg's database folder.
  std::string ConfigFile() const { return dir_.File("apt.conf"); }
  const std::string& path() const { return dir_.path(); }
  std::string AdminDir() const { return dir_.File("var/lib/dpkg"); }
  // The tool options with APT_CONFIG here.
  common::ProcessOptions ToolOptions(common::Capture capture = common::Capture::Combined) const;

 private:
  Status Dpkg(const std::vector<std::string>& args) const;
  TempDir dir_;
  std::string problem_;
};

}  // namespace norvane::testing
