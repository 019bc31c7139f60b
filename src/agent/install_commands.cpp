#include "agent/install_commands.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "agent/reporting.h"
#include "client/client.h"
#include "common/format.h"
#include "common/log.h"
#include "config/config.h"
#include "installer/installer.h"
#include "installer/package_system.h"

namespace norvane::agent {
namespace {

using installer::InstallOutcome;
using installer::InstallResult;

// The installer for the package type, once the common checks have passed.
Result<std::unique_ptr<installer::Installer>> availableInstaller(const std::string& packageType) {
  auto made = installer::InstallerFactory(packageType);
  if (!made)
    return Wrap(fmt::format("failed to create installer for package type {}: ", packageType), made.error());
  if (!(*made)->IsAvailable())
    return Fail(fmt::format("{} installer is not available on this system", packageType));
  return made;
}

// Names go to the package tool as arguments of their own. For apt and dnf each must be one
// package in the tool's own name grammar (installer/package_system.h): no option, no file or
// address, no pattern or glob, and for apt no trailing "-" or "+" (apt's orders to remove or
// install); "name=version" and "name/release" stay allowed. For the other types a name must not
// begin with "-" (docker's "--all-tags") or hold a control character (it could forge a line of
// the audit log).
Status checkNames(const std::vector<std::string>& names, const std::string& packageType) {
  for (const auto& name : names) {
    if (auto ok = installer::CheckPackageName(name, packageType); !ok) return ok;
  }
  return Ok();
}

// The result of an operation; Windows Update and winget give none with their error.
InstallResult resultOf(const InstallOutcome& outcome) { return outcome.result.value_or(InstallResult{}); }

client::LogReport logReport(const std::string& commandID, std::string action, std::string result,
                            const InstallResult& r) {
  client::LogReport report;
  report.CommandID = commandID;
  report.Action = std::move(action);
  report.Result = std::move(result);
  report.Stdout = r.Stdout;
  report.Stderr = r.Stderr;
  report.ExitCode = static_cast<int>(r.ExitCode);
  report.DurationSeconds = static_cast<int>(r.DurationSeconds);
  return report;
}

// The report and closing log lines of an installation. `confirmed` is set for a confirmation
// (the dependency list, possibly empty).
Status reportInstallation(const CommandContext& ctx, const std::string& commandID, const std::string& action,
                          const InstallOutcome& outcome,
                          const std::optional<std::vector<std::string>>& confirmed) {
  const InstallResult r = resultOf(outcome);
  if (!outcome.status) {
    if (auto sent = reportLogWithAck(ctx, logReport(commandID, action, "failed", r)); !sent) {
      log::Linef("Failed to report installation failure: {}\n", sent.error().message());
    }
    return Wrap("installation failed: ", outcome.status.error());
  }

  client::LogReport report = logReport(commandID, r.Action, "success", r);
  if (!r.PackagesInstalled.empty())
    report.Stdout += "\nPackages installed: " + common::FormatList(r.PackagesInstalled);
  if (confirmed && !confirmed->empty())
    report.Stdout += "\nDependencies included: " + common::FormatList(*confirmed);
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("Failed to report installation success: {}\n", sent.error().message());
  }

  const char* what = confirmed ? "Installation with dependencies" : "Installation";
  if (r.Success) {
    log::Linef("✓ {} completed successfully in {} seconds\n", what, r.DurationSeconds);
    if (!r.PackagesInstalled.empty())
      log::Linef("  Packages installed: {}\n", common::FormatList(r.PackagesInstalled));
  } else {
    log::Linef("✗ {} failed after {} seconds\n", what, r.DurationSeconds);
    log::Linef("  Error: {}\n", r.ErrorMessage);
  }
  return Ok();
}

}  // namespace

Status handleInstallUpdates(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  const client::AnyMap& params = command.Params;
  log::Line("Installing updates...");
  const std::string packageType = textParam(params, "package_type");
  const std::string packageName = textParam(params, "package_name");
  if (packageType.empty()) return Fail("package_type parameter is required");
  auto inst = availableInstaller(packageType);
  if (!inst) return Fail(inst.error());
  installer::Installer& installer = **inst;

  InstallOutcome outcome;
  std::string action;
  if (!packageName.empty()) {
    if (auto ok = checkNames({packageName}, packageType); !ok) return ok;
    log::Linef("Updating package: {} (type: {})", packageName, packageType);
    outcome = installer.UpdatePackage(packageName);
    action = "update";
  } else {
    // Every text parameter but the type names a package, whatever its key ("update_id" too).
    std::vector<std::string> names;
    if (params.size() >= 2) {
      for (const auto& [key, value] : params) {
        if (key == "package_type" || !value.is_string()) continue;
        std::string name = value.get<std::string>();
        if (!name.empty()) names.push_back(std::move(name));
      }
    }
    if (!names.empty()) {
      if (auto ok = checkNames(names, packageType); !ok) return ok;
      log::Linef("Installing multiple packages: {} (type: {})", common::FormatList(names), packageType);
      outcome = installer.InstallMultiple(names);
      action = "install_multiple";
    } else {
      log::Linef("Upgrading all packages (type: {})", packageType);
      outcome = installer.Upgrade();
      action = "upgrade";
    }
  }
  return reportInstallation(ctx, commandID, action, outcome, std::nullopt);
}

Status handleDryRunUpdate(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  const client::AnyMap& params = command.Params;
  log::Line("Performing dry run update...");
  const std::string packageType = textParam(params, "package_type");
  const std::string packageName = textParam(params, "package_name");
  if (packageType.empty() || packageName.empty())
    return Fail("package_type and package_name parameters are required");
  auto inst = availableInstaller(packageType);
  if (!inst) return Fail(inst.error());
  if (auto ok = checkNames({packageName}, packageType); !ok) return ok;

  log::Linef("Dry running package: {} (type: {})", packageName, packageType);
  InstallOutcome outcome = (*inst)->DryRun(packageName);
  if (!outcome.status) {
    client::LogReport report;
    report.CommandID = commandID;
    report.Action = "dry_run";
    report.Result = "failed";
    report.Stderr = fmt::format("Dry run error: {}", outcome.status.error().message());
    report.ExitCode = 1;
    if (auto sent = reportLogWithAck(ctx, report); !sent) {
      log::Linef("Failed to report dry run failure: {}\n", sent.error().message());
    }
    return Wrap("dry run failed: ", outcome.status.error());
  }

  const InstallResult r = resultOf(outcome);
  client::DependencyReport deps;
  deps.PackageName = packageName;
  deps.PackageType = packageType;
  deps.Dependencies = r.Dependencies;
  deps.UpdateID = textParam(params, "update_id");
  deps.DryRunResult = r;
  deps.DryRunResult->IsDryRun = true;
  const Delivery depsSent =
      deliverReport(ctx, delivery::ReportType::Dependencies, commandID, client::ToJson(deps),
                    [&] { return ctx.apiClient.ReportDependencies(ctx.cfg.AgentID, deps); });
  if (!depsSent.status) {
    log::Linef("Failed to report dependencies: {}\n", depsSent.status.error().message());
    // A refused report ends the command here; a kept one reaches the server before the result,
    // which says that it was kept.
    if (!depsSent.kept) return Wrap("failed to report dependencies: ", depsSent.status.error());
  }

  client::LogReport report = logReport(commandID, "dry_run", "success", r);
  if (!r.Dependencies.empty()) report.Stdout += "\nDependencies found: " + common::FormatList(r.Dependencies);
  if (!depsSent.status) report.Stdout += "\n" + deliveryNote("dependency report", depsSent);
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("Failed to report dry run success: {}\n", sent.error().message());
  }

  if (r.Success) {
    log::Linef("✓ Dry run completed successfully in {} seconds\n", r.DurationSeconds);
    if (!r.Dependencies.empty()) {
      log::Linef("  Dependencies found: {}\n", common::FormatList(r.Dependencies));
    } else {
      log::Line("  No additional dependencies found\n");
    }
  } else {
    log::Linef("✗ Dry run failed after {} seconds\n", r.DurationSeconds);
    log::Linef("  Error: {}\n", r.ErrorMessage);
  }
  if (!depsSent.status) return Wrap("failed to report dependencies: ", depsSent.status.error());
  return Ok();
}

Status handleConfirmDependencies(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  const client::AnyMap& params = command.Params;
  log::Line("Installing update with confirmed dependencies...");
  const std::string packageType = textParam(params, "package_type");
  const std::string packageName = textParam(params, "package_name");
  const std::vector<std::string> dependencies = textListParam(params, "dependencies");
  if (packageType.empty() || packageName.empty())
    return Fail("package_type and package_name parameters are required");
  auto inst = availableInstaller(packageType);
  if (!inst) return Fail(inst.error());

  std::vector<std::string> names = {packageName};
  names.insert(names.end(), dependencies.begin(), dependencies.end());
  if (auto ok = checkNames(names, packageType); !ok) return ok;

  // What was confirmed is installed: a package that is not there yet too (an "update" would
  // only upgrade an installed one and pass over any other).
  std::string action;
  if (!dependencies.empty()) {
    log::Linef("Installing package with dependencies: {} (dependencies: {})", packageName,
               common::FormatList(dependencies));
    action = "install_with_dependencies";
  } else {
    log::Linef("Installing package: {} (no dependencies)", packageName);
    action = "upgrade";
  }
  InstallOutcome outcome = (*inst)->InstallConfirmed(packageName, dependencies);
  return reportInstallation(ctx, commandID, action, outcome, dependencies);
}

}  // namespace norvane::agent
