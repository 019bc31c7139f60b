// The DNF installer: applies updates on Fedora and Red Hat family hosts with dnf, always through
// the secure executor (allow-list, audit line, sudo). Keeps no state; called from the check-in
// loop's thread, one command at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "common/timefmt.h"
#include "installer/installer.h"

namespace norvane::installer {

class SecureCommandExecutor;

class DNFInstaller : public Installer {
 public:
  // `clock` measures DurationSeconds (tests pass their own).
  explicit DNFInstaller(std::shared_ptr<const SecureCommandExecutor> executor,
                        common::Clock clock = common::SystemClock());

  // "makecache" (a failure only logs a warning), then "install --assumeno --downloadonly NAME".
  // dnf declines the transaction with a non-zero status; a run that names dependencies is still
  // a success (with that status).
  InstallOutcome DryRun(const std::string& packageName) override;
  // "dnf".
  std::string GetPackageType() const override;
  // The same as InstallMultiple({name}): "install -y NAME" installs or updates it.
  InstallOutcome Install(const std::string& packageName) override;
  // "install -y NAMES..."; no refresh; Action stays empty.
  InstallOutcome InstallMultiple(const std::vector<std::string>& packageNames) override;
  bool IsAvailable() override;  // dnf on PATH
  // "upgrade -y NAME"; no refresh; Action "upgrade". dnf fails for a name that is not installed;
  // the error then reads "package NAME is not installed: exit status 1" (the run error kept).
  InstallOutcome UpdatePackage(const std::string& packageName) override;
  // "makecache" (a failure ends the upgrade), then "upgrade -y"; Action "upgrade".
  InstallOutcome Upgrade() override;

 private:
  std::shared_ptr<const SecureCommandExecutor> executor;
  common::Clock clock_;
};

// The dependencies a dry run's transaction table names: the entries of "Installing
// dependencies:" and "Installing weak dependencies:" (both are installed with the package), then
// the names of the entry lines of a "Transaction Summary:" list when there is one; without
// repeats and without the requested package. An entry line begins with one space and gives its
// first column; a deeper-indented line continues a wrapped entry and gives nothing; a section
// ends at a blank line or a line in the first column.
std::vector<std::string> parseDependenciesFromDNFOutput(std::string_view output,
                                                        std::string_view packageName);

// The package name of a table line: its first word, taken whole (names such as
// java-17-openjdk-headless keep their dashes). Only a word ending in an architecture suffix
// (".x86_64", ".noarch", ".i386", ".i686", ".aarch64", ".arm64", ".ppc64le", ".s390x") is a full
// name-version-release.arch: the suffix goes, then the last two "-" fields when there are two.
std::string extractPackageNameFromDNFLine(std::string_view line);

}  // namespace norvane::installer
