// The contract every installer follows (APT, DNF, container images, Windows Update, winget), the
// result record its operations return, and the factory that picks the installer for a package
// type. Installers keep no state between calls and know nothing of the server or the loop; the
// install command handlers turn their results into reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "model/install_result.h"

namespace norvane::installer {

// The outcome of one installer operation (model/install_result.h). The caller owns it.
using model::InstallResult;

// What an operation hands back: the result record and the error. APT, DNF and Docker operations
// always give a record, also with an error, so the caller can report the output and exit code of
// a failure; Windows Update and winget operations give none with their error.
struct InstallOutcome {
  std::optional<InstallResult> result;
  Status status;
};

// Every operation blocks until the package tool ends, or until the runner it was made with (the
// agent's: CommandRunner below) stops waiting; without one no time limit applies. Names are passed to
// the tool as they are, one argument each: callers refuse names that begin with "-".
class Installer {
 public:
  virtual ~Installer() = default;
  // What installing or updating the package would bring in, without changing anything; fills
  // Dependencies and sets IsDryRun.
  virtual InstallOutcome DryRun(const std::string& packageName) = 0;
  // The package type served: "apt", "dnf", "docker_image", "windows_update" or "winget".
  virtual std::string GetPackageType() const = 0;
  // Installs one named package.
  virtual InstallOutcome Install(const std::string& packageName) = 0;
  // Installs or updates the listed packages in one operation.
  virtual InstallOutcome InstallMultiple(const std::vector<std::string>& packageNames) = 0;
  // Whether the tool is on PATH. Runs nothing.
  virtual bool IsAvailable() = 0;
  // Brings one package (or image) to its newest available version.
  virtual InstallOutcome UpdatePackage(const std::string& packageName) = 0;
  // Upgrades everything the tool manages.
  virtual InstallOutcome Upgrade() = 0;
  // Installs a package the user confirmed after a dry run, with the dependencies confirmed
  // with it: the package is installed when missing and upgraded when present, never only
  // upgraded. This default is Install(name) without dependencies and InstallMultiple with the
  // name first and the dependencies after it otherwise; APT also marks the dependencies it
  // brought in as automatically installed.
  virtual InstallOutcome InstallConfirmed(const std::string& packageName,
                                          const std::vector<std::string>& dependencies);
};

// Runs a validated command line of the executor (sudo first); `changesPackages` tells whether it
// runs dpkg or rpm to change packages (installer/executor.h, ChangesPackages). The agent gives
// one that keeps package changes alive beyond its own life and bounds every run by its install
// time limit. Empty: common::RunProcess, no time limit.
using CommandRunner = std::function<common::ProcessResult(
    const std::vector<std::string>& argv, const common::ProcessOptions& options, bool changesPackages)>;

class APTInstaller;
class DNFInstaller;
class DockerInstaller;

// A new installer for "apt", "dnf", "docker_image", "windows_update" or "winget" (exact, case
// matters), made anew on every call. Errors: "unsupported package type: %s" for anything else;
// for "docker_image" without docker on PATH, the lookup error unchanged. Availability is not
// asked here.
// The APT, DNF and Docker installers run their commands through `runner`.
Result<std::unique_ptr<Installer>> InstallerFactory(const std::string& packageType,
                                                    CommandRunner runner = {});

// Each with a new executor of its own, running its commands through `runner`.
std::unique_ptr<APTInstaller> NewAPTInstaller(CommandRunner runner = {});
std::unique_ptr<DNFInstaller> NewDNFInstaller(CommandRunner runner = {});
// Fails with the lookup error when docker is not on PATH.
Result<std::unique_ptr<DockerInstaller>> NewDockerInstaller(CommandRunner runner = {});

}  // namespace norvane::installer
