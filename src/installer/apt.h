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
class PackageSystem;
namespace detail {
struct Step;
}

class APTInstaller : public Installer {
 public:
  // `clock` measures DurationSeconds (tests pass their own).
  // `system` is the package system consulted before each operation (null: one of the host's,
  // with the same executor).
  explicit APTInstaller(std::shared_ptr<const SecureCommandExecutor> executor,
                        common::Clock clock = common::SystemClock(),
                        std::shared_ptr<const PackageSystem> system = nullptr);

  // Every operation first consults the package system (installer/package_system.h): an
  // interrupted dpkg is repaired ("dpkg --configure -a"; the operation fails with the reason
  // when that does not make it whole, and its output says so when it does), and an index
  // refresh ("update") that fails or warns is noted in the output, not fatal: the operation goes
  // on with the index on disk. Commands that change packages carry "--no-remove", apt's wait for
  // dpkg's lock ("-o DPkg::Lock::Timeout=600") and dpkg's two answers ("-o
  // Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"). A failure names the
  // lock's holder when apt gave up waiting ("the package system is busy: ...") and the packages
  // apt would have removed ("nothing was changed: apt would remove packages nobody named: [a]").

  // "install --dry-run --yes NAME" after the refresh; a run that fails but names additional
  // packages still counts as a success (with the tool's exit status). The packages the
  // installation would remove are added to Stdout as "Packages to remove: [a b]".
  InstallOutcome DryRun(const std::string& packageName) override;
  // "apt".
  std::string GetPackageType() const override;
  // Installs a package whether or not it is there yet: the same as InstallMultiple({name}),
  // since UpdatePackage only upgrades installed packages.
  InstallOutcome Install(const std::string& packageName) override;
  // "install -y NAMES..." after the refresh; Action stays empty. The other packages apt
  // installed or upgraded with them are added to Stdout ("Packages also installed: [..]",
  // "Packages also upgraded: [..]").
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
  // "upgrade -y --with-new-pkgs" after the refresh (an upgrade that needs a new package goes in,
  // none is removed); Action "upgrade". Stdout ends with apt's lists: "Packages newly installed:
  // [..]" (when any), "Packages upgraded: [..]" and "Packages kept back: [..]" (held, phased and
  // any other upgrade apt left out).
  InstallOutcome Upgrade() override;

 private:
  // Before an operation: the repair of an interrupted dpkg (an outcome only when it failed: the
  // operation then ends with it; when it succeeded `notes` says so, with dpkg's output), then
  // the index refresh when `refresh` (its failure only noted).
  struct Notes {
    std::string before;  // the repair, before apt's output
    std::string after;   // the refresh's note, after it
  };
  std::optional<InstallOutcome> prepare(common::Time start, bool dryRun, bool refresh, Notes& notes);
  // The operation's outcome from its main command: the notes before apt's output, the refresh
  // note and apt's lists after it; a failure says when the package system was busy or apt
  // would have removed packages. `named`: the packages the operation was given (none: all).
  InstallOutcome finish(detail::Step run, std::string_view what, const Notes& notes,
                        const std::vector<std::string>& named);

  std::shared_ptr<const SecureCommandExecutor> executor;
  common::Clock clock_;
  std::shared_ptr<const PackageSystem> system_;
};

// The additional packages a dry run's output names: the indented lists under "The following
// additional packages will be installed:" and then "The following NEW packages will be
// installed:", without repeats and without the requested package. A list ends at the first line
// that is blank or does not begin with white space. Lines with "will be installed" or "packages"
// and words with "recommended", "suggested" or "following" are skipped (case-sensitive).
std::vector<std::string> parseDependenciesFromAPTOutput(std::string_view output,
                                                        std::string_view packageName);

}  // namespace norvane::installer
