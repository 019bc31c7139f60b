/*
 * Runs dnf for package installs, upgrades and trial runs, and turns its exit status and printed
 * text into InstallOutcome records. Each operation reads the clock first, so a preceding
 * "makecache" counts towards the duration, then hands its arguments to detail::RunStep with the
 * shared executor. A failed run goes to detail::Failed, while a good one gets its Success, Action
 * and package fields here. Only the trial run reads package names out of dnf's table: two
 * scanners, one for sections and one for the summary list, share extractPackageNameFromDNFLine,
 * and their finds are merged into one list.
 */
#include "installer/dnf.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "installer/executor.h"
#include "installer/result_util.h"

namespace norvane::installer {
namespace {

constexpr const char* kDnf = "dnf";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// dnf prints "Installing:", "Upgrading:", "Installing dependencies:", "Installing weak
// dependencies:" back to back with no blank line between them, so each section is read line by
// line up to the next line in the first column.
void AppendSectionNames(std::string_view output, std::vector<std::string>& out) {
  bool inSection = false;
  for (std::string_view line : common::SplitLines(output)) {
    std::string_view trimmed = common::TrimSpace(line);
    if (inSection) {
      if (trimmed.empty()) {
        inSection = false;
        continue;
      }
      // Indexing is in range: a line whose trimmed text is not empty has at least one character.
      if (IsBlank(line[0])) {
        // One space and then the name: an entry. Deeper: the columns of a wrapped long name.
        if (line.size() > 1 && !IsBlank(line[1])) {
          std::string name = extractPackageNameFromDNFLine(line);
          if (!name.empty()) out.push_back(std::move(name));
        }
        continue;
      }
      // There is no "continue" here on purpose: when "Installing weak dependencies:" directly
      // follows the last entry of "Installing dependencies:", the same line has to close one
      // section and open the next.
      inSection = false;  // a heading or a rule line: read it as such below
    }
    // The heading must start in the first column, and the empty check protects line[0], since
    // blank lines outside a section get this far.
    if (!line.empty() && !IsBlank(line[0]) &&
        (trimmed == "Installing dependencies:" || trimmed == "Installing weak dependencies:")) {
      inSection = true;
    }
  }
}

// A "Transaction Summary:" list whose lines have the form "  COUNT NAME VERSION ...": only the
// NAME of each such line is taken, up to the first line of another form.
void AppendSummaryNames(std::string_view output, std::string_view packageName,
                        std::vector<std::string>& out) {
  // The trailing "\s*\n" also swallows blank lines after the count, but stops at a line break, so
  // the first entry keeps the indentation kEntry demands.
  static const re2::RE2 kHead(R"(Transaction Summary:\s*\n\s*Install\s+(\d+) Packages?\s*\n)");
  // For "  2 libfoo 1.2-3" the captured column is "libfoo"; the version class matches "1.2" and
  // ".*" takes the rest.
  static const re2::RE2 kEntry(R"(\s+\d+\s+([a-zA-Z0-9+._-]+)\s+[a-zA-Z0-9:.]+.*)");
  re2::StringPiece text(output.data(), output.size());
  re2::StringPiece whole;
  if (!kHead.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1)) return;
  // `whole` points into `output`, so the pointer difference is the heading's offset. For
  // "Transaction Summary:\nInstall 2 Packages\n" at offset 0, the match is 40 characters long and
  // the entries are read from 40.
  size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
  for (std::string_view line : common::SplitLines(output.substr(end))) {
    if (common::TrimSpace(line).empty()) continue;
    std::string column;
    // A line such as "Total download size: 3 M" has no leading space and count, so it ends the
    // list.
    if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kEntry, &column)) break;
    std::string name = extractPackageNameFromDNFLine(column);
    if (!name.empty() && name != packageName) out.push_back(std::move(name));
  }
}

}  // namespace

// Example: "python3-libs-3.11.4-1.fc38.x86_64" loses ".x86_64", then the release "1.fc38" and the
// version "3.11.4", which leaves "python3-libs". A word without a listed suffix, such as
// "openssl-libs", comes back unchanged, and a blank line gives an empty string, which the callers
// drop.
std::string extractPackageNameFromDNFLine(std::string_view line) {
  static constexpr std::string_view kArches[] = {".x86_64",  ".noarch", ".i386",    ".i686",
                                                 ".aarch64", ".arm64",  ".ppc64le", ".s390x"};
  auto words = common::Fields(line);
  if (words.empty()) return "";
  std::string_view word = words[0];
  for (std::string_view arch : kArches) {
    // A word that is nothing but a suffix is left whole, so the name never becomes empty here.
    if (word.size() <= arch.size() || !common::HasSuffix(word, arch)) continue;
    word.remove_suffix(arch.size());
    size_t release = word.rfind('-');
    // The check for release > 0 keeps release - 1 from wrapping round to the largest size_t, which
    // would make the second search cover the whole word again.
    if (release != std::string_view::npos && release > 0) {
      size_t version = word.rfind('-', release - 1);
      if (version != std::string_view::npos && version > 0) word = word.substr(0, version);
    }
    break;
  }
  return std::string(word);
}

std::vector<std::string> parseDependenciesFromDNFOutput(std::string_view output,
                                                        std::string_view packageName) {
  std::vector<std::string> candidates;
  AppendSectionNames(output, candidates);
  // Summary names come after the section names, so a name found by both scanners is a repeat that
  // the merge below has to drop.
  AppendSummaryNames(output, packageName, candidates);
  std::vector<std::string> deps;
  detail::AppendUnique(deps, candidates, packageName);
  return deps;
}

// In the initializer the outer `executor` is the member and the inner one the parameter. The
// pointer must not be null: every operation that runs dnf dereferences it without a check.
DNFInstaller::DNFInstaller(std::shared_ptr<const SecureCommandExecutor> executor, common::Clock clock)
    : executor(std::move(executor)), clock_(std::move(clock)) {}

std::string DNFInstaller::GetPackageType() const { return "dnf"; }

bool DNFInstaller::IsAvailable() { return common::LookPath(kDnf).has_value(); }

InstallOutcome DNFInstaller::UpdatePackage(const std::string& packageName) {
  const common::Time start = clock_();
  detail::Step run = detail::RunStep(*executor, kDnf, {"upgrade", "-y", packageName}, start, clock_);
  // `result` refers into `run`, so edits made through it travel with `run` into detail::Failed; it
  // must not be read after that move.
  InstallResult& result = run.result;
  // dnf upgrades installed packages only; for any other name it prints one of these lines and
  // fails ("Error: No packages marked for upgrade."). The error says which name it was.
  if (!run.status &&
      (result.Stdout.find(fmt::format("Package {} available, but not installed.", packageName)) !=
           std::string::npos ||
       result.Stdout.find(fmt::format("No match for argument: {}\n", packageName)) != std::string::npos)) {
    run.status = Wrap(fmt::format("package {} is not installed: ", packageName), run.status.error());
  }
  if (!run.status) return detail::Failed(std::move(run), "DNF upgrade failed");
  result.Success = true;
  result.PackagesInstalled = {packageName};
  result.Action = "upgrade";
  return {std::move(result), Ok()};
}

InstallOutcome DNFInstaller::InstallMultiple(const std::vector<std::string>& packageNames) {
  // Returns before the clock is read or dnf is run, so this record has no duration and no output.
  if (packageNames.empty()) {
    InstallResult result;
    result.ErrorMessage = "No packages specified for installation";
    return {std::move(result), Fail("no packages specified")};
  }
  const common::Time start = clock_();
  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), packageNames.begin(), packageNames.end());
  detail::Step run = detail::RunStep(*executor, kDnf, args, start, clock_);
  if (!run.status) return detail::Failed(std::move(run), "DNF install failed");
  InstallResult& result = run.result;
  result.Success = true;
  result.PackagesInstalled = packageNames;
  return {std::move(result), Ok()};
}

InstallOutcome DNFInstaller::Install(const std::string& packageName) {
  return InstallMultiple({packageName});
}

InstallOutcome DNFInstaller::Upgrade() {
  const common::Time start = clock_();
  InstallOutcome refresh = executor->ExecuteCommand(kDnf, {"makecache"});
  if (!refresh.status) {
    // The executor always gives a record; an empty one stands in should that ever change.
    InstallResult result = std::move(refresh.result).value_or(InstallResult{});
    // The executor does not fill in a duration, and this path skips RunStep, so it is set here.
    // The executor's own message is replaced below, but the output of "makecache" stays in the
    // record.
    result.DurationSeconds = detail::WholeSeconds(start, clock_());
    result.ErrorMessage = fmt::format("Failed to refresh DNF cache: {}", refresh.status.error().message());
    return {std::move(result), Wrap("dnf refresh failed: ", refresh.status.error())};
  }
  detail::Step run = detail::RunStep(*executor, kDnf, {"upgrade", "-y"}, start, clock_);
  if (!run.status) return detail::Failed(std::move(run), "DNF upgrade failed");
  InstallResult& result = run.result;
  result.Success = true;
  result.Action = "upgrade";
  return {std::move(result), Ok()};
}

InstallOutcome DNFInstaller::DryRun(const std::string& packageName) {
  const common::Time start = clock_();
  InstallOutcome refresh = executor->ExecuteCommand(kDnf, {"makecache"});
  if (!refresh.status) {
    log::Linef("Warning: DNF makecache failed (continuing with dry run): {}",
               refresh.status.error().message());
  }
  // "--assumeno" and "--downloadonly" also matter to the executor: they let an install through
  // without "-y", and ChangesPackages then reports that no package is changed.
  detail::Step run = detail::RunStep(*executor, kDnf,
                                     {"install", "--assumeno", "--downloadonly", packageName}, start, clock_);
  InstallResult& result = run.result;
  // Set before the outcome is known, so a failed trial run is marked as one too.
  result.IsDryRun = true;
  result.Action = "dry_run";
  std::vector<std::string> deps = parseDependenciesFromDNFOutput(result.Stdout, packageName);
  // The exit status alone cannot decide, because "--assumeno" makes dnf end with an error after a
  // resolved transaction. Parsed names count as proof that it was resolved; a failing run that
  // names none is reported as failed.
  if (run.status || !deps.empty()) {
    result.Success = true;
    result.Dependencies = std::move(deps);
    return {std::move(result), Ok()};
  }
  return detail::Failed(std::move(run), "DNF dry run failed");
}

}  // namespace norvane::installer
