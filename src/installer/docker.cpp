/*
 * Pulls container images and checks whether they can be found, by running the docker command line
 * under sudo and recording its output and status. Every docker call passes through RunDocker,
 * which picks the injected runner or a plain child process. Single pulls all end in Update, while
 * the pull of several images has its own loop so that it can collect failures instead of stopping
 * at the first. The trial run only inspects: first the local store, then the registry.
 */
#include "installer/docker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "common/process.h"
#include "installer/executor.h"
#include "installer/result_util.h"

namespace norvane::installer {
namespace {

// "sudo docker ARGS": no shell, empty standard input, both output streams in one buffer; through
// the runner when there is one (a pull changes no package: it may be ended at the runner's limit).
common::ProcessResult RunDocker(const CommandRunner& runner, std::vector<std::string> args) {
  // `args` is a copy, so the caller's list is untouched: {"pull", "nginx"} becomes {"sudo",
  // "docker", "pull", "nginx"}.
  args.insert(args.begin(), {"sudo", "docker"});
  common::ProcessOptions options;
  options.capture = common::Capture::Combined;
  return runner ? runner(args, options, false) : common::RunProcess(args, options);
}

template <class... Args>
void Progress(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  // Without the flush, "Pulling..." could sit in the buffer until a long pull is over when
  // standard output is not a terminal.
  std::fflush(stdout);
}

}  // namespace

DockerInstaller::DockerInstaller(common::Clock clock, CommandRunner runner)
    : clock_(std::move(clock)), runner_(std::move(runner)) {}

std::string DockerInstaller::GetPackageType() const { return "docker_image"; }

bool DockerInstaller::IsAvailable() { return common::LookPath("docker").has_value(); }

InstallOutcome DockerInstaller::Update(const std::string& imageName) {
  const common::Time start = clock_();
  Progress("Pulling Docker image: {}...\n", imageName);
  common::ProcessResult pull = RunDocker(runner_, {"pull", imageName});
  InstallResult result;
  // Copied rather than moved, because the error message below quotes the same output again.
  result.Stdout = pull.output;
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.Action = "pull";
  if (!pull.status) {
    const Error& err = pull.status.error();
    result.ErrorMessage =
        fmt::format("Failed to pull Docker image: {}\nStdout: {}", err.message(), pull.output);
    // The child's own exit status when the error carries one, otherwise 1, for example when the
    // process could not be started.
    result.ExitCode = getExitCode(err);
    return {std::move(result), Wrap("docker pull failed: ", err)};
  }
  Progress("Successfully pulled image: {}\n", imageName);
  result.Success = true;
  return {std::move(result), Ok()};
}

InstallOutcome DockerInstaller::UpdatePackage(const std::string& imageName) { return Update(imageName); }

InstallOutcome DockerInstaller::Install(const std::string& imageName) { return Update(imageName); }

InstallOutcome DockerInstaller::InstallMultiple(const std::vector<std::string>& imageNames) {
  if (imageNames.empty()) {
    InstallResult result;
    result.ErrorMessage = "No images specified for installation";
    return {std::move(result), Fail("no images specified")};
  }
  const common::Time start = clock_();
  // Output of all pulls in request order, joined without a separator, including that of failed
  // ones.
  std::string combined;
  std::vector<std::string> failures;
  for (const auto& image : imageNames) {
    Progress("Pulling Docker image: {}...\n", image);
    common::ProcessResult pull = RunDocker(runner_, {"pull", image});
    combined += pull.output;
    if (!pull.status) {
      // Recorded without leaving the loop. With images a, b and c where b fails, all three pulls
      // run and `failures` holds one entry.
      failures.push_back(fmt::format("Failed to pull {}: {}", image, pull.status.error().message()));
    } else {
      Progress("Successfully pulled image: {}\n", image);
    }
  }
  InstallResult result;
  result.Stdout = std::move(combined);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.Action = "pull_multiple";
  if (!failures.empty()) {
    result.ErrorMessage = fmt::format("Docker pull errors: {}", fmt::join(failures, "; "));
    // Pulls may fail with different statuses and the record holds one number, so it is a fixed 1;
    // the reasons are in ErrorMessage.
    result.ExitCode = 1;
    return {std::move(result), Fail("docker pull failed for some images")};
  }
  result.Success = true;
  // Filled only when every pull succeeded. After a partial failure it stays empty, although some
  // images were pulled.
  result.ContainersUpdated = imageNames;
  return {std::move(result), Ok()};
}

InstallOutcome DockerInstaller::Upgrade() {
  InstallResult result;
  result.ErrorMessage = "Docker upgrade not implemented - use specific image updates";
  result.ExitCode = 1;
  result.Action = "upgrade";
  return {std::move(result), Fail("docker upgrade not implemented")};
}

InstallOutcome DockerInstaller::DryRun(const std::string& imageName) {
  const common::Time start = clock_();
  InstallResult result;
  result.IsDryRun = true;
  result.Action = "dry_run";
  common::ProcessResult local = RunDocker(runner_, {"image", "inspect", imageName});
  // A local copy settles the question and the registry is not asked, so this success says nothing
  // about a newer image there.
  if (local.status) {
    result.Success = true;
    result.Stdout = fmt::format("Docker image {} is already available locally", imageName);
    // Stdout carries the readable sentence, so docker's own output goes into Stderr, even though
    // nothing failed.
    result.Stderr = std::move(local.output);
    result.DurationSeconds = detail::WholeSeconds(start, clock_());
    return {std::move(result), Ok()};
  }
  // Reached whenever the local inspection fails, for whatever reason, not just because the image
  // is absent.
  common::ProcessResult remote = RunDocker(runner_, {"manifest", "inspect", imageName});
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  if (remote.status) {
    result.Success = true;
    result.Stdout = fmt::format("Docker image {} is available for download", imageName);
    result.Stderr = std::move(remote.output);
    return {std::move(result), Ok()};
  }
  result.ErrorMessage = fmt::format("Docker image {} not found locally or in remote registry", imageName);
  // When both lookups fail, the two fields keep the outputs apart: the local one in Stdout, the
  // registry's in Stderr. The exit code below is the registry's.
  result.Stdout = std::move(local.output);
  result.Stderr = std::move(remote.output);
  result.ExitCode = getExitCode(remote.status.error());
  return {std::move(result), Fail("docker image not found")};
}

}  // namespace norvane::installer
