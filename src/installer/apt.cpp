#include "installer/apt.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/text.h"
#include "installer/executor.h"
#include "installer/result_util.h"

namespace norvane::installer {
namespace {

constexpr const char* kAptGet = "apt-get";

bool StartsWithBlank(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The words of the indented list under the first occurrence of `heading`. apt prints its
// sections back to back with no blank line between them, so a list is the run of indented lines
// after the heading: it ends at a blank line, at a line that starts in the first column (the
// next heading, the summary line, the simulation's Inst/Conf lines) or at the end.
void AppendBlockWords(std::string_view output, std::string_view heading, std::vector<std::string>& out) {
  size_t at = output.find(heading);
  if (at == std::string_view::npos) return;
  size_t eol = output.find('\n', at);
  if (eol == std::string_view::npos) return;
  for (std::string_view line : common::SplitLines(output.substr(eol + 1))) {
    std::string_view trimmed = common::TrimSpace(line);
    if (trimmed.empty() || !StartsWithBlank(line)) break;
    if (trimmed.find("will be installed") != std::string_view::npos ||
        trimmed.find("packages") != std::string_view::npos) {
      continue;
    }
    for (std::string_view word : common::Fields(trimmed)) {
      if (word.find("recommended") != std::string_view::npos || word.find("suggested") != std::string_view::npos ||
          word.find("following") != std::string_view::npos) {
        continue;
      }
      out.emplace_back(word);
    }
  }
}

}  // namespace

std::vector<std::string> parseDependenciesFromAPTOutput(std::string_view output, std::string_view packageName) {
  std::vector<std::string> candidates;
  AppendBlockWords(output, "The following additional packages will be installed:", candidates);
  AppendBlockWords(output, "The following NEW packages will be installed:", candidates);
  std::vector<std::string> deps;
  detail::AppendUnique(deps, candidates, packageName);
  return deps;
}

APTInstaller::APTInstaller(std::shared_ptr<const SecureCommandExecutor> executor, common::Clock clock)
    : executor(std::move(executor)), clock_(std::move(clock)) {}

std::string APTInstaller::GetPackageType() const { return "apt"; }

bool APTInstaller::IsAvailable() { return common::LookPath(kAptGet).has_value(); }

std::optional<InstallOutcome> APTInstaller::refreshIndex(common::Time start, bool dryRun) {
  InstallOutcome refresh = executor->ExecuteCommand(kAptGet, {"update"});
  if (refresh.status) return std::nullopt;
  InstallResult result = std::move(*refresh.result);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.ErrorMessage = fmt::format("Failed to update APT cache: {}", refresh.status.error().message());
  if (dryRun) result.IsDryRun = true;
  return InstallOutcome{std::move(result), Wrap("apt-get update failed: ", refresh.status.error())};
}

InstallOutcome APTInstaller::UpdatePackage(const std::string& packageName) {
  const common::Time start = clock_();
  InstallOutcome run = executor->ExecuteCommand(kAptGet, {"install", "--only-upgrade", "-y", packageName});
  InstallResult result;
  detail::CopyOutput(*run.result, result);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  if (!run.status) {
    result.ErrorMessage = fmt::format("APT update failed: {}", run.status.error().message());
    return {std::move(result), std::move(run.status)};
  }
  result.Success = true;
  result.PackagesInstalled = {packageName};
  result.Action = "update";
  return {std::move(result), Ok()};
}

InstallOutcome APTInstaller::InstallMultiple(const std::vector<std::string>& packageNames) {
  if (packageNames.empty()) {
    InstallResult result;
    result.ErrorMessage = "No packages specified for installation";
    return {std::move(result), Fail("no packages specified")};
  }
  const common::Time start = clock_();
  if (auto failed = refreshIndex(start, false)) return std::move(*failed);
  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), packageNames.begin(), packageNames.end());
  InstallOutcome run = executor->ExecuteCommand(kAptGet, args);
  InstallResult result;
  detail::CopyOutput(*run.result, result);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  if (!run.status) {
    result.ErrorMessage = fmt::format("APT install failed: {}", run.status.error().message());
    return {std::move(result), std::move(run.status)};
  }
  result.Success = true;
  result.PackagesInstalled = packageNames;
  return {std::move(result), Ok()};
}

InstallOutcome APTInstaller::Install(const std::string& packageName) { return InstallMultiple({packageName}); }

InstallOutcome APTInstaller::Upgrade() {
  const common::Time start = clock_();
  if (auto failed = refreshIndex(start, false)) return std::move(*failed);
  InstallOutcome run = executor->ExecuteCommand(kAptGet, {"upgrade", "-y"});
  InstallResult result;
  detail::CopyOutput(*run.result, result);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  if (!run.status) {
    result.ErrorMessage = fmt::format("APT upgrade failed: {}", run.status.error().message());
    return {std::move(result), std::move(run.status)};
  }
  result.Success = true;
  result.Action = "upgrade";
  return {std::move(result), Ok()};
}

InstallOutcome APTInstaller::DryRun(const std::string& packageName) {
  const common::Time start = clock_();
  if (auto failed = refreshIndex(start, true)) return std::move(*failed);
  InstallOutcome run = executor->ExecuteCommand(kAptGet, {"install", "--dry-run", "--yes", packageName});
  InstallResult result;
  detail::CopyOutput(*run.result, result);
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.IsDryRun = true;
  result.Action = "dry_run";
  std::vector<std::string> deps = parseDependenciesFromAPTOutput(run.result->Stdout, packageName);
  if (run.status || !deps.empty()) {
    result.Success = true;
    result.Dependencies = std::move(deps);
    return {std::move(result), Ok()};
  }
  result.ErrorMessage = fmt::format("APT dry run failed: {}", run.status.error().message());
  return {std::move(result), std::move(run.status)};
}

}  // namespace norvane::installer
