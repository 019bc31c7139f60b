/*
 * Chooses and builds the installer for a package type, and supplies the default install step after
 * a dry run. The factory hands the runner to a maker function: APT and DNF get it inside a shared
 * const executor, Docker directly with a system clock, while the Windows Update and winget
 * installers are built without it.
 */
#include "installer/installer.h"

#include <fmt/format.h>

#include "common/process.h"
#include "installer/apt.h"
#include "installer/dnf.h"
#include "installer/docker.h"
#include "installer/executor.h"
#include "installer/windows.h"

namespace norvane::installer {

std::unique_ptr<APTInstaller> NewAPTInstaller(CommandRunner runner) {
  return std::make_unique<APTInstaller>(std::make_shared<const SecureCommandExecutor>(std::move(runner)));
}

std::unique_ptr<DNFInstaller> NewDNFInstaller(CommandRunner runner) {
  return std::make_unique<DNFInstaller>(std::make_shared<const SecureCommandExecutor>(std::move(runner)));
}

Result<std::unique_ptr<DockerInstaller>> NewDockerInstaller(CommandRunner runner) {
  if (auto found = common::LookPath("docker"); !found) return Fail(found.error());
  return std::make_unique<DockerInstaller>(common::SystemClock(), std::move(runner));
}

// Both calls are virtual, so the derived installer does the work. Names are not deduplicated: "a"
// with {"b", "a"} becomes {"a", "b", "a"}.
InstallOutcome Installer::InstallConfirmed(const std::string& packageName,
                                           const std::vector<std::string>& dependencies) {
  if (dependencies.empty()) return Install(packageName);
  std::vector<std::string> names = {packageName};
  names.insert(names.end(), dependencies.begin(), dependencies.end());
  return InstallMultiple(names);
}

Result<std::unique_ptr<Installer>> InstallerFactory(const std::string& packageType, CommandRunner runner) {
  // Moving the runner in several branches is sound because each such branch returns, so at most
  // one move happens per call.
  if (packageType == "apt") return std::unique_ptr<Installer>(NewAPTInstaller(std::move(runner)));
  if (packageType == "dnf") return std::unique_ptr<Installer>(NewDNFInstaller(std::move(runner)));
  if (packageType == "docker_image") {
    auto docker = NewDockerInstaller(std::move(runner));
    // The error must leave here, since the dereference below needs a held installer.
    if (!docker) return Fail(docker.error());
    return std::unique_ptr<Installer>(std::move(*docker));
  }
  if (packageType == "windows_update")
    return std::unique_ptr<Installer>(std::make_unique<WindowsUpdateInstaller>());
  if (packageType == "winget") return std::unique_ptr<Installer>(std::make_unique<WingetInstaller>());
  return Fail(fmt::format("unsupported package type: {}", packageType));
}

}  // namespace norvane::installer
