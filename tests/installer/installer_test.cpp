#include "installer/installer.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "installer/apt.h"
#include "installer/dnf.h"
#include "installer/docker.h"
#include "installer/windows.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::ErrorIs;
using norvane::testing::StandIns;
using ::testing::IsEmpty;

TEST(InstallerFactory, PackageTypesAreExact) {
  StandIns tools;
  tools.IsolatePath();
  tools.Add("docker", "");
  struct Case {
    const char* type;
    const char* want;  // the installer's package type, or the error
    bool ok;
  };
  const Case kCases[] = {
      {"apt", "apt", true},
      {"dnf", "dnf", true},
      {"docker_image", "docker_image", true},
      {"windows_update", "windows_update", true},
      {"winget", "winget", true},
      {"APT", "unsupported package type: APT", false},
      {"docker", "unsupported package type: docker", false},
      {"", "unsupported package type: ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    auto made = InstallerFactory(c.type);
    if (c.ok) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ((*made)->GetPackageType(), c.want);
    } else {
      EXPECT_THAT(made, ErrorIs(c.want));
    }
  }
  auto first = InstallerFactory("apt");
  auto second = InstallerFactory("apt");
  EXPECT_NE(first->get(), second->get());
  EXPECT_THAT(tools.Calls("docker"), IsEmpty());  // looked up, never run
}

TEST(InstallerFactory, DockerNeedsDockerOnThePath) {
  StandIns tools;
  tools.IsolatePath();
  EXPECT_THAT(InstallerFactory("docker_image"),
              ErrorIs("exec: \"docker\": executable file not found in $PATH"));
  EXPECT_THAT(NewDockerInstaller(), ErrorIs("exec: \"docker\": executable file not found in $PATH"));
}

TEST(WindowsInstallers, UnavailableAndFailingWithoutResults) {
  WindowsUpdateInstaller wu;
  WingetInstaller winget;
  EXPECT_FALSE(wu.IsAvailable());
  EXPECT_FALSE(winget.IsAvailable());
  for (InstallOutcome out :
       {wu.DryRun("x"), wu.UpdatePackage("x"), wu.Install("x"), wu.InstallMultiple({"x"}), wu.Upgrade()}) {
    EXPECT_FALSE(out.result.has_value());
    EXPECT_THAT(out.status, ErrorIs("Windows Update installer is only available on Windows"));
  }
  for (InstallOutcome out :
       {winget.DryRun("x"), winget.UpdatePackage("x"), winget.Install("x"), winget.Upgrade()}) {
    EXPECT_FALSE(out.result.has_value());
    EXPECT_THAT(out.status, ErrorIs("winget is not available on this system"));
  }

  InstallOutcome many = winget.InstallMultiple({"a", "b"});
  ASSERT_TRUE(many.status);
  EXPECT_FALSE(many.result->Success);
  EXPECT_EQ(many.result->ExitCode, 1);
  EXPECT_EQ(many.result->Action, "install_multiple");
  EXPECT_THAT(many.result->PackagesInstalled, IsEmpty());
  EXPECT_THAT(many.result->Stdout, IsEmpty());
  EXPECT_EQ(many.result->Stderr,
            "Failed to install a: winget is not available on this system\n"
            "Failed to install b: winget is not available on this system\n");

  InstallOutcome none = winget.InstallMultiple({});
  EXPECT_THAT(none.status, ErrorIs("no packages specified"));
  EXPECT_EQ(none.result->ErrorMessage, "No packages specified for installation");
}

}  // namespace
}  // namespace norvane::installer
