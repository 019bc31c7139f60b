#include "installer/apt.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "installer/executor.h"
#include "installer/package_system.h"
#include "installer/result_util.h"

namespace norvane::installer {
namespace {

constexpr const char* kAptGet = "apt-get";
constexpr const char* kAptMark = "apt-mark";

// Every command that can change packages carries the same fixed arguments after its head:
// "--no-remove" (apt aborts rather than remove a package nobody named: -y would also answer yes
// to removals), the wait for dpkg's lock (apt's own option, so an installation ordered while the
// daily apt timers run waits for them instead of failing at once), and dpkg's answers (keep a
// configuration file the administrator changed, take the package's default for every other
// question, so an installation never stops at a prompt nobody can answer).
std::vector<std::string> Command(std::initializer_list<std::string> head,
                                 const std::vector<std::string>& names = {}) {
  std::vector<std::string> args(head);
  for (const char* fixed : {"--no-remove", "-o"}) args.emplace_back(fixed);
  args.push_back(LockTimeoutOption());
  for (const char* answer :
       {"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"})
    args.emplace_back(answer);
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// The names of `words` that are not in `named`.
std::vector<std::string> Others(const std::vector<std::string>& words,
                                const std::vector<std::string>& named) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    // apt shows a package of another architecture as "name:arch"; a name given with a version
    // or release is the name before it.
    auto same = [&](const std::string& n) {
      std::string_view base = std::string_view(n).substr(0, n.find_first_of(":=/"));
      return w == base || std::string_view(w).substr(0, w.find(':')) == base;
    };
    if (std::none_of(named.begin(), named.end(), same)) out.push_back(w);
  }
  return out;
}

void AppendLine(std::string& text, std::string_view line) {
  if (line.empty()) return;
  if (!text.empty() && !common::HasSuffix(text, "\n")) text += "\n";
  text += line;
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

APTInstaller::APTInstaller(std::shared_ptr<const SecureCommandExecutor> executor, common::Clock clock,
                           std::shared_ptr<const PackageSystem> system)
    : executor(std::move(executor)),
      clock_(std::move(clock)),
      system_(system ? std::move(system) : std::make_shared<const PackageSystem>(this->executor)) {}

std::string APTInstaller::GetPackageType() const { return "apt"; }

bool APTInstaller::IsAvailable() { return common::LookPath(kAptGet).has_value(); }

std::optional<InstallOutcome> APTInstaller::prepare(common::Time start, bool dryRun, bool refresh,
                                                    Notes& notes) {
  if (std::optional<InstallOutcome> repair = system_->RepairIfNeeded()) {
    if (!repair->result) repair->result.emplace();
    InstallResult& r = *repair->result;
    if (!repair->status) {
      r.DurationSeconds = detail::WholeSeconds(start, clock_());
      if (dryRun) {
        r.IsDryRun = true;
        r.Action = "dry_run";
      }
      return repair;
    }
    notes.before = "Package system repaired (dpkg --configure -a):\n" + r.Stdout;
    if (!common::HasSuffix(notes.before, "\n")) notes.before += "\n";
    log::Line("Package system repaired: dpkg --configure -a completed");
  }
  if (refresh) {
    // A source that cannot be refreshed (unsigned, expired key, gone, a lock held by another
    // apt) does not block the operation: it goes on with the index on disk and says so.
    RefreshNote note = system_->RefreshThroughExecutor();
    if (!note.refreshed) {
      log::Line(note.Line());
      notes.after = note.Line();
    }
  }
  return std::nullopt;
}

InstallOutcome APTInstaller::finish(detail::Step run, std::string_view what, const Notes& notes,
                                    const std::vector<std::string>& named) {
  const AptPlan plan = ParseAptPlan(run.result.Stdout);
  auto compose = [&](InstallResult& r, const std::vector<std::string>& lines) {
    std::string out = notes.before + r.Stdout;
    AppendLine(out, notes.after);
    for (const auto& line : lines) AppendLine(out, line);
    r.Stdout = std::move(out);
  };
  if (!run.status) {
    // apt's own words say why: the lock it waited for in vain (and who holds it), or the
    // removals it refused.
    const std::string& output = run.result.Stdout;
    if (auto lock = LockFailure(output)) {
      run.status = Wrap(fmt::format("the package system is busy: {}: ", *lock), run.status.error());
    } else if (output.find("E: Packages need to be removed but remove is disabled.") != std::string::npos) {
      run.status = Wrap(fmt::format("nothing was changed: apt would remove packages nobody named: {}: ",
                                    common::FormatList(plan.removed)),
                        run.status.error());
    }
    compose(run.result, {});
    return detail::Failed(std::move(run), what);
  }
  std::vector<std::string> lines;
  if (named.empty()) {
    // Everything: what apt upgraded and what it left out, in its own lists.
    if (!plan.newlyInstalled.empty())
      lines.push_back(PlanLine("Packages newly installed", plan.newlyInstalled));
    lines.push_back(PlanLine("Packages upgraded", plan.upgraded));
    lines.push_back(PlanLine("Packages kept back", plan.keptBack));
  } else {
    if (auto others = Others(plan.newlyInstalled, named); !others.empty())
      lines.push_back(PlanLine("Packages also installed", others));
    if (auto others = Others(plan.upgraded, named); !others.empty())
      lines.push_back(PlanLine("Packages also upgraded", others));
  }
  compose(run.result, lines);
  run.result.Success = true;
  return {std::move(run.result), Ok()};
}

InstallOutcome APTInstaller::UpdatePackage(const std::string& packageName) {
  const common::Time start = clock_();
  Notes notes;
  if (auto failed = prepare(start, false, false, notes)) return std::move(*failed);
  detail::Step run = detail::RunStep(
      *executor, kAptGet, Command({"install", "--only-upgrade", "-y"}, {packageName}), start, clock_);
  if (run.status && SkippedAsNotInstalled(run.result.Stdout)) {
    run.status =
        Fail(fmt::format("package {} is not installed, and only upgrades are requested", packageName));
  }
  InstallOutcome out = finish(std::move(run), "APT update failed", notes, {packageName});
  if (out.status && out.result) {
    out.result->PackagesInstalled = {packageName};
    out.result->Action = "update";
  }
  return out;
}

InstallOutcome APTInstaller::InstallMultiple(const std::vector<std::string>& packageNames) {
  if (packageNames.empty()) {
    InstallResult result;
    result.ErrorMessage = "No packages specified for installation";
    return {std::move(result), Fail("no packages specified")};
  }
  const common::Time start = clock_();
  Notes notes;
  if (auto failed = prepare(start, false, true, notes)) return std::move(*failed);
  detail::Step run =
      detail::RunStep(*executor, kAptGet, Command({"install", "-y"}, packageNames), start, clock_);
  InstallOutcome out = finish(std::move(run), "APT install failed", notes, packageNames);
  if (out.status && out.result) out.result->PackagesInstalled = packageNames;
  return out;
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
  Notes notes;
  if (auto failed = prepare(start, false, true, notes)) return std::move(*failed);
  // --with-new-pkgs: an upgrade that needs a new package (a kernel's new ABI) goes in too; it
  // still never removes one.
  detail::Step run =
      detail::RunStep(*executor, kAptGet, Command({"upgrade", "-y", "--with-new-pkgs"}), start, clock_);
  InstallOutcome out = finish(std::move(run), "APT upgrade failed", notes, {});
  if (out.status && out.result) out.result->Action = "upgrade";
  return out;
}

InstallOutcome APTInstaller::DryRun(const std::string& packageName) {
  const common::Time start = clock_();
  Notes notes;
  if (auto failed = prepare(start, true, true, notes)) return std::move(*failed);
  detail::Step run =
      detail::RunStep(*executor, kAptGet, {"install", "--dry-run", "--yes", packageName}, start, clock_);
  InstallResult& result = run.result;
  result.IsDryRun = true;
  result.Action = "dry_run";
  std::vector<std::string> deps = parseDependenciesFromAPTOutput(result.Stdout, packageName);
  // The installation would abort rather than remove these (--no-remove), and the confirmation
  // screen must show them: one line of its own in the output.
  const AptPlan plan = ParseAptPlan(result.Stdout);
  std::string out = notes.before + result.Stdout;
  AppendLine(out, notes.after);
  if (!plan.removed.empty()) AppendLine(out, PlanLine("Packages to remove", plan.removed));
  result.Stdout = std::move(out);
  if (run.status || !deps.empty()) {
    result.Success = true;
    result.Dependencies = std::move(deps);
    return {std::move(result), Ok()};
  }
  return detail::Failed(std::move(run), "APT dry run failed");
}

}  // namespace norvane::installer
