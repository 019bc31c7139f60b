#include "installer/package_system.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/format.h"
#include "common/process.h"
#include "common/text.h"
#include "installer/executor.h"

namespace norvane::installer {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// The name as it can be shown in one line of text: control characters as \xNN.
std::string Shown(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

Status Refused(std::string_view name, std::string_view why) {
  return Fail(fmt::format("refused package name \"{}\": {}", Shown(name), why));
}

// The reason a name is not in apt's grammar, or empty. apt's own package names are lower-case
// letters, digits and "+-." starting with a letter or digit; an architecture, a version (digits,
// letters and ".+~:-") or a release (letters, digits and ".+-_") may follow.
std::string AptGrammar(std::string_view arg) {
  size_t end = arg.find_first_of(":=/");
  std::string_view name = arg.substr(0, end);
  if (name.empty() || !IsLowerAlnum(name[0]))
    return "a package name starts with a lower-case letter or digit";
  for (char c : name) {
    if (!IsLowerAlnum(c) && c != '+' && c != '-' && c != '.')
      return "a package name holds only lower-case letters, digits, \"+\", \"-\" and \".\"";
  }
  std::string_view rest = end == std::string_view::npos ? std::string_view() : arg.substr(end);
  if (!rest.empty() && rest[0] == ':') {
    size_t next = rest.find_first_of("=/");
    std::string_view arch = rest.substr(1, next == std::string_view::npos ? next : next - 1);
    if (arch.empty() ||
        !std::all_of(arch.begin(), arch.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; }))
      return "an architecture holds only lower-case letters, digits and \"-\"";
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  if (!rest.empty()) {
    const bool version = rest[0] == '=';
    std::string_view value = rest.substr(1);
    if (value.empty()) return version ? "an empty version" : "an empty release";
    if (!IsAlnum(value[0])) return "a version or release starts with a letter or digit";
    for (char c : value) {
      const bool ok =
          IsAlnum(c) || c == '.' || c == '+' || c == '-' || (version ? (c == '~' || c == ':') : c == '_');
      if (!ok) {
        return version ? "a version holds only letters, digits and \".+~:-\""
                       : "a release holds only letters, digits and \".+-_\"";
      }
    }
  }
  if (arg.back() == '-' || arg.back() == '+')
    return "a trailing \"-\" or \"+\" is an order to remove or install, not a name";
  return "";
}

// rpm's name characters, with what dnf accepts after a name (version, release, epoch, arch).
std::string DnfGrammar(std::string_view arg) {
  if (!IsAlnum(arg[0]) && arg[0] != '_') return "a package name starts with a letter, digit or \"_\"";
  size_t colons = 0;
  for (char c : arg) {
    if (c == ':') colons++;
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-' && c != '~' && c != '^' && c != ':')
      return "a package name holds only letters, digits and \"._+-~^:\"";
  }
  if (colons > 1) return "a package name holds at most one \":\" (an epoch)";
  return "";
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The words of the indented lines after `heading` (apt prints each list as the lines after its
// heading that begin with a space; the next heading or summary line starts in the first column).
std::vector<std::string> Listed(std::string_view output, std::string_view heading) {
  std::vector<std::string> words;
  size_t at = output.find(heading);
  if (at == std::string_view::npos) return words;
  size_t eol = output.find('\n', at);
  if (eol == std::string_view::npos) return words;
  for (std::string_view line : common::SplitLines(output.substr(eol + 1))) {
    if (line.empty() || !IsSpace(line[0])) break;
    for (std::string_view w : common::Fields(line)) words.emplace_back(w);
  }
  return words;
}

// Cuts `text` to at most `limit` bytes, never inside a UTF-8 sequence, marking the cut.
std::string Bounded(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit > 3 ? limit - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  text.resize(cut);
  return text + "...";
}

// The process that holds a write lock on `path` (dpkg's and apt's locks are such locks), or 0.
pid_t LockHolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) holder = query.l_pid;
  ::close(fd);
  return holder;
}

std::string AdminDirFromEnvironment() {
  const char* dir = std::getenv("DPKG_ADMINDIR");
  return dir != nullptr && *dir != '\0' ? dir : PackageSystem::kDpkgAdminDir;
}

}  // namespace

Status CheckPackageName(std::string_view name, std::string_view packageType) {
  if (!name.empty() && name[0] == '-') return Refused(name, "a package name must not begin with \"-\"");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Refused(name, "a package name must not contain control characters");
  }
  if (packageType != "apt" && packageType != "dnf") return Ok();
  if (name.empty()) return Refused(name, "an empty name");
  if (name.find_first_of("*?[]") != std::string_view::npos)
    return Refused(name, "a pattern or glob is not a name");
  if (name[0] == '~') return Refused(name, "a pattern is not a name");
  if (name[0] == '/' || name[0] == '.' || name.find("://") != std::string_view::npos ||
      name.ends_with(".deb") || name.ends_with(".rpm")) {
    return Refused(name, "a package name must not name a file or an address");
  }
  std::string why = packageType == "apt" ? AptGrammar(name) : DnfGrammar(name);
  if (!why.empty()) return Refused(name, why);
  return Ok();
}

std::string LockTimeoutOption(int seconds) { return fmt::format("DPkg::Lock::Timeout={}", seconds); }

bool IsLockTimeoutOption(std::string_view value) {
  constexpr std::string_view kKey = "DPkg::Lock::Timeout=";
  if (!common::HasPrefix(value, kKey)) return false;
  std::string_view n = value.substr(kKey.size());
  return !n.empty() && n.size() <= 5 &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> LockFailure(std::string_view output) {
  for (std::string_view line : common::SplitLines(output)) {
    if (common::HasPrefix(line, "E: Could not get lock ")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

AptPlan ParseAptPlan(std::string_view output) {
  AptPlan plan;
  plan.newlyInstalled = Listed(output, "The following NEW packages will be installed:");
  plan.upgraded = Listed(output, "The following packages will be upgraded:");
  plan.removed = Listed(output, "The following packages will be REMOVED:");
  plan.keptBack = Listed(output, "The following packages have been kept back:");
  for (auto& w : Listed(output, "The following upgrades have been deferred due to phasing:")) {
    if (std::find(plan.keptBack.begin(), plan.keptBack.end(), w) == plan.keptBack.end())
      plan.keptBack.push_back(std::move(w));
  }
  return plan;
}

std::map<std::string, std::string> PhasedCandidates(std::string_view policy) {
  // pkg:
  //   Installed: 1.0
  //   Candidate: 2.0
  //   Version table:
  //      2.0 500 (phased 10%)
  std::map<std::string, std::string> out;
  std::string name, candidate;
  for (std::string_view line : common::SplitLines(policy)) {
    if (!line.empty() && line[0] != ' ' && common::HasSuffix(line, ":")) {
      name = std::string(line.substr(0, line.size() - 1));
      candidate.clear();
      continue;
    }
    std::string_view t = common::TrimSpace(line);
    if (common::HasPrefix(t, "Candidate: ")) {
      candidate = std::string(t.substr(11));
      continue;
    }
    if (name.empty() || candidate.empty()) continue;
    // The version lines of the table: "[***] VERSION PRIORITY [(phased N%)]".
    if (common::HasPrefix(t, "*** ")) t = t.substr(4);
    auto words = common::Fields(t);
    if (words.size() < 4 || words[0] != candidate || words[2] != "(phased") continue;
    std::string_view pct = words[3];
    if (!common::HasSuffix(pct, "%)")) continue;
    pct = pct.substr(0, pct.size() - 2);
    if (!pct.empty() && std::all_of(pct.begin(), pct.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out[name] = std::string(pct);
  }
  return out;
}

std::string PlanLine(std::string_view label, const std::vector<std::string>& names) {
  return fmt::format("{}: {}", label, common::FormatList(names));
}

std::string AptMessages(std::string_view output, size_t limit) {
  std::string joined;
  for (std::string_view line : common::SplitLines(output)) {
    line = common::TrimSpace(line);
    if (common::HasPrefix(line, "E: ") || common::HasPrefix(line, "W: ") || common::HasPrefix(line, "Err:")) {
      if (!joined.empty()) joined += "; ";
      joined += line;
      if (joined.size() > limit) break;
    }
  }
  return Bounded(std::move(joined), limit);
}

std::string RefreshNote::Line() const {
  if (refreshed) return "";
  return fmt::format("Package index not refreshed ({}); the index on disk was used", why);
}

RefreshNote ReadRefresh(std::string_view output, const Status& status) {
  RefreshNote note;
  std::string words = AptMessages(output);
  if (status && words.empty()) return note;
  note.refreshed = false;
  if (words.empty())
    words = status.error().message();
  else if (!status)
    words = Bounded(words + "; " + status.error().message(), kNoteLimit);
  note.why = std::move(words);
  return note;
}

PackageSystem::PackageSystem(std::shared_ptr<const SecureCommandExecutor> executor, std::string adminDir)
    : executor_(std::move(executor)),
      adminDir_(adminDir == kDpkgAdminDir ? AdminDirFromEnvironment() : std::move(adminDir)) {}

DpkgState PackageSystem::Inspect() const {
  DpkgState state;
  // While another apt or dpkg runs, its journal and its half-installed packages are work in
  // progress, not an interruption: the operation waits for the lock instead.
  for (const char* lock : {"/lock-frontend", "/lock"}) {
    if (pid_t holder = LockHolder(adminDir_ + lock); holder != 0) {
      state.busyHolder = holder;
      return state;
    }
  }
  // dpkg writes each step of a run to its journal and folds the journal into its status file
  // when the run ends; entries left behind mean a run that was cut off.
  std::error_code ec;
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(adminDir_ + "/updates", ec)) {
    std::string name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      entries.push_back(std::move(name));
  }
  if (!entries.empty()) {
    state.interrupted = true;
    state.reason = fmt::format("dpkg was interrupted: {} unfinished journal entries in {}/updates",
                               entries.size(), adminDir_);
    return state;
  }
  common::ProcessOptions options = common::PackageToolOptions(common::Capture::Combined);
  options.env["DPKG_ADMINDIR"] = adminDir_;
  options.timeout = std::chrono::seconds(60);
  common::ProcessResult audit = common::RunProcess({"dpkg", "--audit"}, options);
  std::string_view said = common::TrimSpace(audit.output);
  if (audit.status && !said.empty()) {
    state.interrupted = true;
    // The first line says what is wrong; the package lines follow it.
    std::string packages;
    for (std::string_view line : common::SplitLines(said)) {
      if (line.empty() || !IsSpace(line[0])) continue;
      auto words = common::Fields(line);
      if (words.empty()) continue;
      if (!packages.empty()) packages += ' ';
      packages.append(words[0]);
    }
    state.reason =
        Bounded(fmt::format("dpkg --audit: {} [{}]", common::SplitLines(said).front(), packages), kNoteLimit);
  }
  return state;
}

std::optional<InstallOutcome> PackageSystem::RepairIfNeeded() const {
  const DpkgState before = Inspect();
  if (!before.interrupted) return std::nullopt;
  InstallOutcome run =
      executor_->ExecuteCommand("dpkg", {"--configure", "-a", "--force-confdef", "--force-confold"});
  InstallResult result = std::move(run.result).value_or(InstallResult{});
  const DpkgState after = Inspect();
  if (run.status && !after.interrupted) return InstallOutcome{std::move(result), Ok()};
  Error cause = run.status ? Error("still interrupted after dpkg --configure -a (" + after.reason + ")")
                           : run.status.error();
  std::string what = fmt::format("the package system needs repair: {}: ", before.reason);
  result.ErrorMessage = what + cause.message();
  result.Success = false;
  return InstallOutcome{std::move(result), Wrap(what, cause)};
}

RefreshNote PackageSystem::RefreshThroughExecutor() const {
  InstallOutcome run = executor_->ExecuteCommand("apt-get", {"update"});
  return ReadRefresh(run.result ? run.result->Stdout : std::string(), run.status);
}

RefreshNote PackageSystem::RefreshDirectly(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RefreshNote note;
  // apt-get update does not wait for the lists lock (its lock timeout covers dpkg's lock only):
  // a lock held by another apt is tried again until the limit.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    common::ProcessOptions options = common::PackageToolOptions(common::Capture::Combined);
    options.timeout = left;
    // apt ends its download methods and lets go of its locks on SIGTERM.
    options.kill_signal = SIGTERM;
    common::ProcessResult run = common::RunProcess({"apt-get", "update"}, options);
    note = ReadRefresh(run.output, run.status);
    if (run.timed_out) {
      note.why =
          Bounded(fmt::format("stopped after {}: {}", common::FormatDuration(limit), note.why), kNoteLimit);
      return note;
    }
    if (!LockFailure(run.output)) return note;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(500) >= deadline) return note;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return note;
}

}  // namespace norvane::installer
