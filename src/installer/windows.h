// The Windows Update and winget installers. Neither source exists on this platform: both report
// themselves unavailable and fail every operation with a fixed error, so the command handlers can
// refuse such commands in an orderly way. Their failing operations give no result record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/time_source.h"
#include "common/timefmt.h"
#include "installer/installer.h"

namespace norvane::installer {

class WindowsUpdateInstaller : public Installer {
 public:
  InstallOutcome DryRun(const std::string& packageName) override;
  std::string GetPackageType() const override;  // "windows_update"
  InstallOutcome Install(const std::string& packageName) override;
  InstallOutcome InstallMultiple(const std::vector<std::string>& packageNames) override;
  bool IsAvailable() override;  // false
  InstallOutcome UpdatePackage(const std::string& packageName) override;
  InstallOutcome Upgrade() override;

 private:
  // Every operation ends here: "Windows Update installer is only available on Windows".
  InstallOutcome installUpdates(const std::vector<std::string>& packageNames, bool isDryRun);
};

class WingetInstaller : public Installer {
 public:
  // `clock` measures InstallMultiple's DurationSeconds (tests pass their own).
  explicit WingetInstaller(common::Clock clock = common::SystemClock()) : clock_(std::move(clock)) {}

  InstallOutcome DryRun(const std::string& packageName) override;
  std::string GetPackageType() const override;  // "winget"
  InstallOutcome Install(const std::string& packageName) override;
  // The one operation that returns a result without an error also when packages failed:
  // Success false and ExitCode 1 then. Stderr holds one "Failed to install NAME: ERROR" line per
  // package whose installation returned an error and one "NAME: OUTPUT" line per package whose
  // installation returned a failed result, in the order of the names.
  InstallOutcome InstallMultiple(const std::vector<std::string>& packageNames) override;
  bool IsAvailable() override;  // false
  InstallOutcome UpdatePackage(const std::string& packageName) override;
  InstallOutcome Upgrade() override;

 private:
  // "winget is not available on this system".
  InstallOutcome installPackage(const std::string& packageName, bool isDryRun);

  common::Clock clock_;
};

}  // namespace norvane::installer
