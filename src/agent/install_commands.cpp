#include "agent/install_commands.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "agent/install_jobs.h"
#include "agent/reporting.h"
#include "client/client.h"
#include "common/format.h"
#include "common/log.h"
#include "config/config.h"
#include "delivery/outbox.h"
#include "host/system_info.h"
#include "installer/installer.h"
#include "installer/package_system.h"

namespace norvane::agent {
namespace {

using installer::InstallOutcome;
using installer::InstallResult;

// The executor's runner for the command's package tool runs: each bounded by install_timeout,
// the runs that change packages kept alive beyond the agent and recorded (agent/install_jobs.h).
installer::CommandRunner RunnerFor(const CommandContext& ctx, const std::string& commandID,
                                   const std::string& action) {
  if (ctx.installs == nullptr) return {};
  InstallJobs* jobs = ctx.installs;
  const std::chrono::nanoseconds limit = ctx.cfg.InstallTimeout > std::chrono::nanoseconds::zero()
                                             ? ctx.cfg.InstallTimeout
                                             : std::chrono::nanoseconds(std::chrono::hours(1));
  return [jobs, commandID, action, limit](const std::vector<std::string>& argv,
                                          const common::ProcessOptions& options, bool changesPackages) {
    return jobs->Run(commandID, action, argv, options, changesPackages, limit);
  };
}

// The failure of an install ordered while another one still runs: reported at once, nothing run.
Status RefuseWhileBusy(const CommandContext& ctx, const std::string& commandID, const std::string& action) {
  if (ctx.installs == nullptr) return Ok();
  auto busy = ctx.installs->Busy();
  if (!busy) return Ok();
  const std::string text =
      fmt::format("another installation is still running (process {}, command {}); this one was not started",
                  busy->second, busy->first);
  client::LogReport report;
  report.CommandID = commandID;
  report.Action = action;
  report.Result = "failed";
  report.Stderr = text;
  report.ExitCode = 1;
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("Failed to report installation failure: {}\n", sent.error().message());
  }
  return Fail(text);
}

// The installer for the package type, once the common checks have passed.
Result<std::unique_ptr<installer::Installer>> availableInstaller(const std::string& packageType,
                                                                 installer::CommandRunner runner = {}) {
  auto made = installer::InstallerFactory(packageType, std::move(runner));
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
// After an installation: "\nReboot required: <reason>" when the host now waits for a reboot
// (also after a failure: packages may have gone in before it), and the loop sends the host's
// description at its next cycle so that the server sees the reboot state at once.
std::string rebootLine(const CommandContext& ctx) {
  host::RebootState reboot = ctx.env.RebootPending();
  if (!reboot.Required) return "";
  if (ctx.systemInfoDue != nullptr) *ctx.systemInfoDue = true;
  return "\nReboot required: " + reboot.Reason;
}

Status reportInstallation(const CommandContext& ctx, const std::string& commandID, const std::string& action,
                          const InstallOutcome& outcome,
                          const std::optional<std::vector<std::string>>& confirmed) {
  const InstallResult r = resultOf(outcome);
  // From here the report below carries the outcome of the runs that ended, and the record of
  // each is forgotten (the report's own delivery keeps it from now on); a run still going stays
  // recorded and is reported again when it ends.
  if (ctx.installs != nullptr) ctx.installs->Settle(commandID);
  const std::string reboot = rebootLine(ctx);
  if (!outcome.status) {
    client::LogReport report = logReport(commandID, action, "failed", r);
    report.Stdout += reboot;
    if (const auto* running = outcome.status.error().find<StillRunning>()) {
      report.Stderr = StillRunningText(ctx.cfg.InstallTimeout, running->pid);
    }
    if (auto sent = reportLogWithAck(ctx, report); !sent) {
      log::Linef("Failed to report installation failure: {}\n", sent.error().message());
    }
    return Wrap("installation failed: ", outcome.status.error());
  }

  client::LogReport report = logReport(commandID, r.Action, "success", r);
  if (!r.PackagesInstalled.empty())
    report.Stdout += "\nPackages installed: " + common::FormatList(r.PackagesInstalled);
  if (confirmed && !confirmed->empty())
    report.Stdout += "\nDependencies included: " + common::FormatList(*confirmed);
  report.Stdout += reboot;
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
  // Every text parameter but the type names a package, whatever its key ("update_id" too).
  std::vector<std::string> names;
  if (packageName.empty() && params.size() >= 2) {
    for (const auto& [key, value] : params) {
      if (key == "package_type" || !value.is_string()) continue;
      std::string name = value.get<std::string>();
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  const std::string action = !packageName.empty() ? "update"
                             : !names.empty()     ? "install_multiple"
                                                  : "upgrade";
  auto inst = availableInstaller(packageType, RunnerFor(ctx, commandID, action));
  if (!inst) return Fail(inst.error());
  installer::Installer& installer = **inst;
  if (auto free = RefuseWhileBusy(ctx, commandID, action); !free) return free;

  InstallOutcome outcome;
  if (!packageName.empty()) {
    if (auto ok = checkNames({packageName}, packageType); !ok) return ok;
    log::Linef("Updating package: {} (type: {})", packageName, packageType);
    outcome = installer.UpdatePackage(packageName);
  } else {
    if (!names.empty()) {
      if (auto ok = checkNames(names, packageType); !ok) return ok;
      log::Linef("Installing multiple packages: {} (type: {})", common::FormatList(names), packageType);
      outcome = installer.InstallMultiple(names);
    } else {
      log::Linef("Upgrading all packages (type: {})", packageType);
      outcome = installer.Upgrade();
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
  const std::string action = dependencies.empty() ? "upgrade" : "install_with_dependencies";
  auto inst = availableInstaller(packageType, RunnerFor(ctx, commandID, action));
  if (!inst) return Fail(inst.error());
  if (auto free = RefuseWhileBusy(ctx, commandID, action); !free) return free;

  std::vector<std::string> names = {packageName};
  names.insert(names.end(), dependencies.begin(), dependencies.end());
  if (auto ok = checkNames(names, packageType); !ok) return ok;

  // What was confirmed is installed: a package that is not there yet too (an "update" would
  // only upgrade an installed one and pass over any other).
  if (!dependencies.empty()) {
    log::Linef("Installing package with dependencies: {} (dependencies: {})", packageName,
               common::FormatList(dependencies));
  } else {
    log::Linef("Installing package: {} (no dependencies)", packageName);
  }
  InstallOutcome outcome = (*inst)->InstallConfirmed(packageName, dependencies);
  return reportInstallation(ctx, commandID, action, outcome, dependencies);
}

void reportFinishedInstalls(const CommandContext& ctx) {
  if (ctx.installs == nullptr) return;
  for (FinishedInstall& done : ctx.installs->Finished()) {
    log::Linef("Installation for command {} ended ({}); reporting its outcome", done.Record.CommandID,
               done.Report.Result);
    Status sent = reportLogWithAck(ctx, done.Report);
    const bool kept = !sent && ctx.outbox != nullptr && ctx.outbox->Holds(done.Record.CommandID);
    if (!sent && !kept) {
      // Kept on disk as it is: the next cycle tries again.
      log::Linef("Failed to report installation outcome: {}\n", sent.error().message());
      continue;
    }
    ctx.installs->Forget(done.Name);
  }
}

}  // namespace norvane::agent
