#include "installer/apt.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "installer/executor.h"
#include "installer/result_util.h"

namespace norvane::installer {
namespace {

constexpr const char* kAptGet = "apt-get";
constexpr const char* kAptMark = "apt-mark";

// dpkg keeps a configuration file the administrator changed and takes the package's default
// answer for every other question, so an installation never stops at a prompt (there is no
// terminal to answer it: it would fail half-way through the transaction).
const std::vector<std::string> kDpkgAnswers = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                                               "Dpkg::Options::=--force-confold"};

std::vector<std::string> Command(std::initializer_list<std::string> head,
                                 const std::vector<std::string>& names = {}) {
  std::vector<std::string> args(head);
  args.insert(args.end(), kDpkgAnswers.begin(), kDpkgAnswers.end());
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// apt-get's "install --only-upgrade" passes over a package that is not installed with this line
// and still exits 0 (LC_ALL=C keeps the words in English).
bool SkippedAsNotInstalled(std::string_view output) {
  for (std::string_view line : common::SplitLines(output)) {
    line = common::TrimSpace(line);
    if (common::HasPrefix(line, "Skipping ") &&
        common::HasSuffix(line, ", it is not installed and only upgrades are requested.")) {
      return true;
    }
  }
  return false;
}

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
      if (word.find("recommended") != std::string_view::npos ||
          word.find("suggested") != std::string_view::npos ||
          word.find("following") != std::string_view::npos) {
        continue;
      }
      out.emplace_back(word);
    }
  }
}

}  // namespace

std::vector<std::string> parseDependenciesFromAPTOutput(std::string_view output,
                                                        std::string_view packageName) {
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
  // The executor always gives a record; an empty one stands in should that ever change.
  InstallResult result = std::move(refresh.result).value_or(InstallResult{});
  result.DurationSeconds = detail::WholeSeconds(start, clock_());
  result.ErrorMessage = fmt::format("Failed to update APT cache: {}", refresh.status.error().message());
  if (dryRun) result.IsDryRun = true;
  return InstallOutcome{std::move(result), Wrap("apt-get update failed: ", refresh.status.error())};
}

InstallOutcome APTInstaller::UpdatePackage(const std::string& packageName) {
  const common::Time start = clock_();
  detail::Step run = detail::RunStep(
      *executor, kAptGet, Command({"install", "--only-upgrade", "-y"}, {packageName}), start, clock_);
  if (run.status && SkippedAsNotInstalled(run.result.Stdout)) {
    run.status =
        Fail(fmt::format("package {} is not installed, and only upgrades are requested", packageName));
  }
  if (!run.status) return detail::Failed(std::move(run), "APT update failed");
  InstallResult& result = run.result;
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
  detail::Step run =
      detail::RunStep(*executor, kAptGet, Command({"install", "-y"}, packageNames), start, clock_);
  if (!run.status) return detail::Failed(std::move(run), "APT install failed");
  InstallResult& result = run.result;
  result.Success = true;
  result.PackagesInstalled = packageNames;
  return {std::move(result), Ok()};
}

InstallOutcome APTInstaller::Install(const std::string& packageName) {
  return InstallMultiple({packageName});
}

InstallOutcome APTInstaller::InstallConfirmed(const std::string& packageName,
                                              const std::vector<std::string>& dependencies) {
  if (dependencies.empty()) return Install(packageName);
  // Naming a dependency on apt-get's command line records it as wanted by the user, so it would
  // stay behind when the package goes. After the installation the dependencies are marked as
  // automatically installed, except those the user had installed by hand before: those stay
  // as they were. When that cannot be told, nothing is marked (the safe side: kept packages).
  std::vector<std::string> query = {kAptMark, "showmanual"};
  query.insert(query.end(), dependencies.begin(), dependencies.end());
  common::ProcessResult manual =
      common::RunProcess(query, common::PackageToolOptions(common::Capture::Stdout));
  std::vector<std::string> names = {packageName};
  names.insert(names.end(), dependencies.begin(), dependencies.end());
  InstallOutcome out = InstallMultiple(names);
  if (!out.status) return out;
  if (!manual.status) {
    log::Linef("Warning: dependencies left marked as manually installed (apt-mark showmanual failed: {})",
               manual.status.error().message());
    return out;
  }
  std::vector<std::string> byHand;
  for (std::string_view line : common::SplitLines(manual.output))
    byHand.emplace_back(common::TrimSpace(line));
  std::vector<std::string> automatic = {"auto"};
  for (const auto& dep : dependencies) {
    if (std::find(byHand.begin(), byHand.end(), dep) == byHand.end() &&
        std::find(automatic.begin(), automatic.end(), dep) == automatic.end()) {
      automatic.push_back(dep);
    }
  }
  if (automatic.size() == 1) return out;
  InstallOutcome mark = executor->ExecuteCommand(kAptMark, automatic);
  if (!out.result) out.result.emplace();
  InstallResult& result = *out.result;
  if (mark.result && !mark.result->Stdout.empty()) {
    if (!result.Stdout.empty() && !common::HasSuffix(result.Stdout, "\n")) result.Stdout += "\n";
    result.Stdout += mark.result->Stdout;
  }
  if (!mark.status) {
    log::Linef("Warning: failed to mark dependencies as automatically installed: {}",
               mark.status.error().message());
  }
  return out;
}

InstallOutcome APTInstaller::Upgrade() {
  const common::Time start = clock_();
  if (auto failed = refreshIndex(start, false)) return std::move(*failed);
  detail::Step run = detail::RunStep(*executor, kAptGet, Command({"upgrade", "-y"}), start, clock_);
  if (!run.status) return detail::Failed(std::move(run), "APT upgrade failed");
  InstallResult& result = run.result;
  result.Success = true;
  result.Action = "upgrade";
  return {std::move(result), Ok()};
}

InstallOutcome APTInstaller::DryRun(const std::string& packageName) {
  const common::Time start = clock_();
  if (auto failed = refreshIndex(start, true)) return std::move(*failed);
  detail::Step run =
      detail::RunStep(*executor, kAptGet, {"install", "--dry-run", "--yes", packageName}, start, clock_);
  InstallResult& result = run.result;
  result.IsDryRun = true;
  result.Action = "dry_run";
  std::vector<std::string> deps = parseDependenciesFromAPTOutput(result.Stdout, packageName);
  if (run.status || !deps.empty()) {
    result.Success = true;
    result.Dependencies = std::move(deps);
    return {std::move(result), Ok()};
  }
  return detail::Failed(std::move(run), "APT dry run failed");
}

}  // namespace norvane::installer
