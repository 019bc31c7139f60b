#include "installer/docker.h"

#include <gtest/gtest.h>

#include "installer/sudo_stand_in.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DockerInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { tools.IsolatePath(); }

  InstallOutcome Run(const std::function<InstallOutcome()>& op) {
    return norvane::testing::CapturingStdout(op, &printed);
  }

  StandIns tools;
  SudoStandIn sudo{tools};
  DockerInstaller docker;
  std::string printed;
};

TEST_F(DockerInstallerTest, SinglePullWritesProgressAndNoAuditLine) {
  sudo.On("docker pull registry.local/app:1", "1: Pulling from app\nStatus: Downloaded newer image\n");
  InstallOutcome out = Run([&] { return docker.UpdatePackage("registry.local/app:1"); });
  ASSERT_TRUE(out.status);
  EXPECT_EQ(
      printed,
      "Pulling Docker image: registry.local/app:1...\nSuccessfully pulled image: registry.local/app:1\n");
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(out.result->Action, "pull");
  EXPECT_EQ(out.result->Stdout, "1: Pulling from app\nStatus: Downloaded newer image\n");
  EXPECT_THAT(out.result->ContainersUpdated, IsEmpty());
  EXPECT_THAT(out.result->PackagesInstalled, IsEmpty());
  EXPECT_THAT(sudo.Calls(), ElementsAre("docker pull registry.local/app:1"));
}

TEST_F(DockerInstallerTest, FailedPullKeepsTheOutputInTheMessage) {
  sudo.On("docker pull registry.local/gone:1", "Error response from daemon: manifest unknown\n", 1);
  InstallOutcome out = Run([&] { return docker.Update("registry.local/gone:1"); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "docker pull failed: exit status 1");
  EXPECT_EQ(
      out.result->ErrorMessage,
      "Failed to pull Docker image: exit status 1\nStdout: Error response from daemon: manifest unknown\n");
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_EQ(out.result->Action, "pull");
  EXPECT_EQ(printed, "Pulling Docker image: registry.local/gone:1...\n");
}

TEST_F(DockerInstallerTest, TwoPullsOfWhichTheSecondFails) {
  sudo.On("docker pull a:1", "pulled a\n");
  sudo.On("docker pull b:1", "no such image b\n", 1);
  InstallOutcome out = Run([&] { return docker.InstallMultiple({"a:1", "b:1"}); });
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "docker pull failed for some images");
  EXPECT_FALSE(out.result->Success);
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_EQ(out.result->ErrorMessage, "Docker pull errors: Failed to pull b:1: exit status 1");
  EXPECT_EQ(out.result->Stdout, "pulled a\nno such image b\n");
  EXPECT_EQ(out.result->Action, "pull_multiple");
  EXPECT_THAT(out.result->ContainersUpdated, IsEmpty());
  EXPECT_EQ(printed,
            "Pulling Docker image: a:1...\nSuccessfully pulled image: a:1\nPulling Docker image: b:1...\n");
  EXPECT_THAT(sudo.Calls(), ElementsAre("docker pull a:1", "docker pull b:1"));
}

TEST_F(DockerInstallerTest, SeveralPullsSucceedingOrFailing) {
  sudo.On("docker pull ok:*", "ok\n");
  sudo.On("docker pull bad1", "", 1);
  sudo.KillOn("docker pull bad2");
  InstallOutcome out = Run([&] { return docker.InstallMultiple({"bad1", "ok:1", "bad2"}); });
  EXPECT_EQ(out.result->ErrorMessage,
            "Docker pull errors: Failed to pull bad1: exit status 1; Failed to pull bad2: signal: killed");
  EXPECT_EQ(out.result->ExitCode, 1);

  out = Run([&] { return docker.InstallMultiple({"ok:1", "ok:2"}); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(out.result->Stdout, "ok\nok\n");
  EXPECT_THAT(out.result->ContainersUpdated, ElementsAre("ok:1", "ok:2"));

  out = Run([&] { return docker.InstallMultiple({}); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("no images specified"));
  EXPECT_EQ(out.result->ErrorMessage, "No images specified for installation");
  EXPECT_EQ(sudo.Calls().size(), 5u);
}

TEST_F(DockerInstallerTest, UpgradeRunsNothing) {
  InstallOutcome out = Run([&] { return docker.Upgrade(); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("docker upgrade not implemented"));
  EXPECT_EQ(out.result->ErrorMessage, "Docker upgrade not implemented - use specific image updates");
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_EQ(out.result->Action, "upgrade");
  EXPECT_THAT(sudo.Calls(), IsEmpty());
  EXPECT_THAT(printed, IsEmpty());
}

TEST_F(DockerInstallerTest, DryRunFoundLocallyAsksNoRegistry) {
  sudo.On("docker image inspect local:1", "[{\"Id\": \"sha256:abc\"}]\n");
  InstallOutcome out = Run([&] { return docker.DryRun("local:1"); });
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.result->Success);
  EXPECT_EQ(out.result->Stdout, "Docker image local:1 is already available locally");
  EXPECT_EQ(out.result->Stderr, "[{\"Id\": \"sha256:abc\"}]\n");
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_EQ(out.result->Action, "dry_run");
  EXPECT_THAT(out.result->Dependencies, IsEmpty());
  EXPECT_THAT(sudo.Calls(), ElementsAre("docker image inspect local:1"));
}

TEST_F(DockerInstallerTest, DryRunFallsBackToTheRegistry) {
  sudo.On("docker image inspect *", "Error: No such image\n", 1);
  sudo.On("docker manifest inspect remote:1", "{\"schemaVersion\": 2}\n");
  sudo.On("docker manifest inspect nowhere:1", "no such manifest\n", 1);

  InstallOutcome out = Run([&] { return docker.DryRun("remote:1"); });
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result->Stdout, "Docker image remote:1 is available for download");
  EXPECT_EQ(out.result->Stderr, "{\"schemaVersion\": 2}\n");
  EXPECT_EQ(out.result->ExitCode, 0);

  out = Run([&] { return docker.DryRun("nowhere:1"); });
  EXPECT_THAT(out.status, norvane::testing::ErrorIs("docker image not found"));
  EXPECT_EQ(out.result->ErrorMessage, "Docker image nowhere:1 not found locally or in remote registry");
  EXPECT_EQ(out.result->Stdout, "Error: No such image\n");
  EXPECT_EQ(out.result->Stderr, "no such manifest\n");
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_TRUE(out.result->IsDryRun);
  EXPECT_THAT(sudo.Calls(),
              ElementsAre("docker image inspect remote:1", "docker manifest inspect remote:1",
                          "docker image inspect nowhere:1", "docker manifest inspect nowhere:1"));
}

TEST_F(DockerInstallerTest, MissingSudoFailsWithExitCodeOne) {
  ::unlink((tools.dir() + "/bin/sudo").c_str());
  InstallOutcome out = Run([&] { return docker.Update("a:1"); });
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_EQ(out.status.error().message(),
            "docker pull failed: exec: \"sudo\": executable file not found in $PATH");
}

}  // namespace
}  // namespace norvane::installer
