// The APT installer: applies updates on Debian-family hosts with apt-get, always through the
// secure executor (allow-list, audit line, sudo). Keeps no state; called from the check-in loop's
// thread, one command at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "common/timefmt.h"
#include "installer/installer.h"

namespace norvane::installer {

class SecureCommandExecutor;

class APTInstaller : public Installer {
 public:
  // `clock` measures DurationSeconds (tests pass their own).
  explicit APTInstaller(std::shared_ptr<const SecureCommandExecutor> executor,
                        common::Clock clock = common::SystemClock());

  // "update", then "install --dry-run --yes NAME"; a run that fails but names additional
  // packages still counts as a success (with the tool's exit status).
  InstallOutcome DryRun(const std::string& packageName) override;
  // "apt".
  std::string GetPackageType() const override;
  // Installs a package whether or not it is there yet: the same as InstallMultiple({name})
  // ("update", then "install -y NAME"), since UpdatePackage only upgrades installed packages.
  InstallOutcome Install(const std::string& packageName) override;
  // "update", then "install -y -o Dpkg::Options::=--force-confdef -o
  // Dpkg::Options::=--force-confold NAMES..." (every command that runs dpkg carries the two
  // answers, so dpkg keeps a changed configuration file and asks nothing); Action stays empty.
  InstallOutcome InstallMultiple(const std::vector<std::string>& packageNames) override;
  bool IsAvailable() override;  // apt-get on PATH
  // The package and its dependencies as InstallMultiple does, then "apt-mark auto" for the
  // dependencies that were not manually installed before ("apt-mark showmanual", run without
  // sudo, tells); the package itself stays manual. A failed marking leaves the installation a
  // success (logged; apt-mark's output is appended to Stdout).
  InstallOutcome InstallConfirmed(const std::string& packageName,
                                  const std::vector<std::string>& dependencies) override;
  // "install --only-upgrade -y NAME", no index refresh first; Action "update". apt-get passes
  // over a package that is not installed and exits 0: that is a failure here, "package NAME is
  // not installed, and only upgrades are requested", with apt's own line in Stdout.
  InstallOutcome UpdatePackage(const std::string& packageName) override;
  // "update", then "upgrade -y" with the two dpkg answers; Action "upgrade".
  InstallOutcome Upgrade() override;

 private:
  // The index refresh; an outcome only when it failed (the operation then ends with it).
  std::optional<InstallOutcome> refreshIndex(common::Time start, bool dryRun);

  std::shared_ptr<const SecureCommandExecutor> executor;
  common::Clock clock_;
};

// The additional packages a dry run's output names: the indented lists under "The following
// additional packages will be installed:" and then "The following NEW packages will be
// installed:", without repeats and without the requested package. A list ends at the first line
// that is blank or does not begin with white space. Lines with "will be installed" or "packages"
// and words with "recommended", "suggested" or "following" are skipped (case-sensitive).
std::vector<std::string> parseDependenciesFromAPTOutput(std::string_view output,
                                                        std::string_view packageName);

}  // namespace norvane::installer
