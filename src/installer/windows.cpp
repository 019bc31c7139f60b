/*
 * Answers install, upgrade and dry-run requests for two package sources that cannot work here,
 * without running a program. Operations on named packages hand the names and a dry-run flag to one
 * private method per class, which ignores both and returns an error with no result.
 * WingetInstaller::InstallMultiple differs: it calls that method once per name and gathers the
 * errors into one result.
 */
#include "installer/windows.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "installer/result_util.h"

namespace norvane::installer {

InstallOutcome WindowsUpdateInstaller::installUpdates(const std::vector<std::string>&, bool) {
  return {std::nullopt, Fail("Windows Update installer is only available on Windows")};
}

std::string WindowsUpdateInstaller::GetPackageType() const { return "windows_update"; }
bool WindowsUpdateInstaller::IsAvailable() { return false; }
InstallOutcome WindowsUpdateInstaller::DryRun(const std::string& packageName) {
  return installUpdates({packageName}, true);
}
InstallOutcome WindowsUpdateInstaller::Install(const std::string& packageName) {
  return installUpdates({packageName}, false);
}
InstallOutcome WindowsUpdateInstaller::InstallMultiple(const std::vector<std::string>& packageNames) {
  return installUpdates(packageNames, false);
}
InstallOutcome WindowsUpdateInstaller::UpdatePackage(const std::string& packageName) {
  return installUpdates({packageName}, false);
}
// The empty list stands for "everything"; it is not refused here as
// WingetInstaller::InstallMultiple refuses one.
InstallOutcome WindowsUpdateInstaller::Upgrade() { return installUpdates({}, false); }

InstallOutcome WingetInstaller::installPackage(const std::string&, bool) {
  return {std::nullopt, Fail("winget is not available on this system")};
}

std::string WingetInstaller::GetPackageType() const { return "winget"; }
bool WingetInstaller::IsAvailable() { return false; }
InstallOutcome WingetInstaller::DryRun(const std::string& packageName) {
  return installPackage(packageName, true);
}
InstallOutcome WingetInstaller::Install(const std::string& packageName) {
  return installPackage(packageName, false);
}
InstallOutcome WingetInstaller::UpdatePackage(const std::string& packageName) {
  return installPackage(packageName, false);
}
InstallOutcome WingetInstaller::Upgrade() {
  return {std::nullopt, Fail("winget is not available on this system")};
}

InstallOutcome WingetInstaller::InstallMultiple(const std::vector<std::string>& packageNames) {
  InstallResult result;
  // Returns before the clock is read, so DurationSeconds stays 0 and Action empty; this is the one
  // path here that gives both a result and an error.
  if (packageNames.empty()) {
    result.ErrorMessage = "No packages specified for installation";
    return {std::move(result), Fail("no packages specified")};
  }
  const common::Time start = clock_();
  // Starts true and is only ever lowered in the loop, so one failed name marks the whole batch as
  // failed whatever follows it.
  result.Success = true;
  result.Action = "install_multiple";
  std::vector<std::string> outputs;
  std::string errors;
  for (const auto& name : packageNames) {
    InstallOutcome one = installPackage(name, false);
    if (!one.status) {
      result.Success = false;
      errors += fmt::format("Failed to install {}: {}\n", name, one.status.error().message());
      // A failed name does not stop the batch: for "a" and "b", both are tried and Stderr gets two
      // lines, in that order.
      continue;
    }
    if (!one.result) continue;
    if (one.result->Success) {
      result.PackagesInstalled.push_back(name);
      if (!one.result->Stdout.empty()) outputs.push_back(fmt::format("{}: {}", name, one.result->Stdout));
    } else {
      result.Success = false;
      if (!one.result->Stderr.empty()) errors += fmt::format("{}: {}\n", name, one.result->Stderr);
    }
  }
  result.Stdout = fmt::format("{}", fmt::join(outputs, "\n"));
  result.Stderr = std::move(errors);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.ExitCode = result.Success ? 0 : 1;
  // The status is Ok even when every name failed, so callers must look at Success or ExitCode.
  return {std::move(result), Ok()};
}

}  // namespace norvane::installer
