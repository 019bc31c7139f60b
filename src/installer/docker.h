// The Docker installer: pulls container images ("docker_image"). It runs "sudo docker ..." itself,
// not through the secure executor (no audit line, no allow-list), and writes its own progress
// lines to standard output. Pulling refreshes the local image store only; running containers are
// left alone. Keeps no state; called from the check-in loop's thread, one command at a time.
#pragma once

#include <string>
#include <vector>

#include "common/time_source.h"
#include "common/timefmt.h"
#include "installer/installer.h"

namespace norvane::installer {

class DockerInstaller : public Installer {
 public:
  // `clock` measures DurationSeconds (tests pass their own).
  // `runner` runs each docker command (empty: common::RunProcess, no time limit).
  explicit DockerInstaller(common::Clock clock = common::SystemClock(), CommandRunner runner = {});

  // "image inspect" (local); when absent, "manifest inspect" (the registry). Dependencies is
  // always empty: an image has none.
  InstallOutcome DryRun(const std::string& imageName) override;
  // "docker_image".
  std::string GetPackageType() const override;
  // The same pull as Update: for an image, installing and updating are one thing.
  InstallOutcome Install(const std::string& imageName) override;
  // Pulls each image in turn; a failure does not stop the others. Action "pull_multiple".
  InstallOutcome InstallMultiple(const std::vector<std::string>& imageNames) override;
  bool IsAvailable() override;  // docker on PATH
  // Hands the work to Update.
  InstallOutcome UpdatePackage(const std::string& imageName) override;
  // Not offered for images: always fails, runs nothing.
  InstallOutcome Upgrade() override;

  // One pull. Action "pull"; ContainersUpdated stays empty.
  InstallOutcome Update(const std::string& imageName);

 private:
  common::Clock clock_;
  CommandRunner runner_;
};

}  // namespace norvane::installer
