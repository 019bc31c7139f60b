// The one place that knows the state of a Debian-family host's package system and how to read
// what apt and dpkg say about it. The APT installer, its dry run and the APT scanner consult it;
// none of them reads apt's headings, lock messages or dpkg's journal on its own.
//
// It knows:
//   - the name grammar of the package tools: which arguments name a package (and nothing else);
//   - the locks: how long an installation waits for dpkg's and apt's locks (apt's own
//     "-o DPkg::Lock::Timeout=N"), and how a failure past that wait names the holder;
//   - the index refresh: "apt-get update" may fail, time out or only warn, and the operation then
//     goes on with the index on disk, carrying one bounded note with apt's words;
//   - an interrupted dpkg (a non-empty journal, or half-installed packages in "dpkg --audit") and
//     its repair, "dpkg --configure -a" with the non-interactive answers, through the executor;
//   - what apt would install, upgrade, keep back or remove, from its own headings.
//
// Functions are pure unless they say they run a program. PackageSystem holds only its paths and
// the executor; any thread may use it (calls that run programs block until they end).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "installer/installer.h"

namespace norvane::installer {

class SecureCommandExecutor;

// ---- names

// Whether `name` is one package in the grammar of the tool of `packageType`:
//   apt: NAME[:ARCH][=VERSION | /RELEASE], NAME of lower-case letters, digits, "+", "-", "."
//        starting with a letter or digit; the whole argument must not end with "-" or "+" (apt
//        reads those as "remove"/"install" orders).
//   dnf: letters, digits and "._+-" starting with a letter, digit or "_", with "~", "^" and one
//        ":" (an epoch) allowed after the first character.
// Patterns ("?", "~" first), globs ("*", "[", "?"), files, addresses, options and every other
// character are refused. For every other package type (container images...) only a leading "-"
// (an option) and control characters (a forged audit line) are refused. Error:
// `refused package name "NAME": REASON` (control characters shown as \xNN).
Status CheckPackageName(std::string_view name, std::string_view packageType);

// ---- locks

// How long an installation, upgrade, repair or dry run waits for dpkg's lock: apt's
// "-o DPkg::Lock::Timeout=N" with this N, the only value the sudo rule allows.
inline constexpr int kInstallLockWaitSeconds = 600;
// "DPkg::Lock::Timeout=600", the value that follows "-o".
std::string LockTimeoutOption(int seconds = kInstallLockWaitSeconds);
// Whether `value` (what follows "-o") is "DPkg::Lock::Timeout=N" with N one to five digits.
bool IsLockTimeoutOption(std::string_view value);

// apt's words when it gave up waiting for a lock ("Could not get lock /var/lib/dpkg/lock-frontend.
// It is held by process 1234 (unattended-upgr)"), or nothing when the output shows no such failure.
std::optional<std::string> LockFailure(std::string_view output);

// ---- what apt says it does

// The package lists under apt's headings (the words of the indented lines after each heading,
// in order): the same headings whether apt simulates or acts.
struct AptPlan {
  std::vector<std::string> newlyInstalled;  // "The following NEW packages will be installed:"
  std::vector<std::string> upgraded;        // "The following packages will be upgraded:"
  std::vector<std::string> removed;         // "The following packages will be REMOVED:"
  // "The following packages have been kept back:" and "The following upgrades have been
  // deferred due to phasing:", in that order.
  std::vector<std::string> keptBack;
};
AptPlan ParseAptPlan(std::string_view output);

// The packages `apt-cache policy NAMES` shows with a phased candidate ("(phased N%)" on the
// candidate's line of the version table), and N.
std::map<std::string, std::string> PhasedCandidates(std::string_view policy);

// The stdout lines an operation adds for apt's plan: "Packages to remove: [a b]" and the like.
std::string PlanLine(std::string_view label, const std::vector<std::string>& names);

// ---- index refresh

// Whether "apt-get update" refreshed the index, and when not (it failed, was stopped at its time
// limit, or warned that a source could not be fetched or is not signed) why, in apt's words:
// the "E:", "W:" and "Err:" lines joined by "; ", at most kNoteLimit bytes.
struct RefreshNote {
  bool refreshed = true;
  std::string why;  // empty when refreshed
  // "Package index not refreshed (WHY); the index on disk was used" or empty.
  std::string Line() const;
};
inline constexpr size_t kNoteLimit = 512;
RefreshNote ReadRefresh(std::string_view output, const Status& status);

// apt's error and warning lines of an output, bounded to `limit` bytes (cut at a character
// boundary, "..." added): what a failure text keeps of apt's stderr.
std::string AptMessages(std::string_view output, size_t limit = kNoteLimit);

// ---- dpkg's state

// What is known of dpkg's own state: interrupted (its journal holds entries, or "dpkg --audit"
// names packages left half-way) and why, in dpkg's words. While another process holds dpkg's or
// apt's lock (its pid in busyHolder), its journal is work in progress: not interrupted.
struct DpkgState {
  bool interrupted = false;
  std::string reason;
  int busyHolder = 0;
};

class PackageSystem {
 public:
  // `adminDir` is dpkg's database folder (/var/lib/dpkg on a host). dpkg --audit runs without
  // sudo (it only reads) and sees the same folder through DPKG_ADMINDIR when it is not the
  // default.
  explicit PackageSystem(std::shared_ptr<const SecureCommandExecutor> executor,
                         std::string adminDir = kDpkgAdminDir);

  static constexpr const char* kDpkgAdminDir = "/var/lib/dpkg";

  // Asks who holds the locks, reads the journal folder and runs "dpkg --audit". A journal that
  // cannot be read and an audit that cannot run count as "not interrupted" (the operation
  // itself then says more).
  DpkgState Inspect() const;

  // When dpkg was interrupted: runs "dpkg --configure -a --force-confdef --force-confold"
  // through the executor (with the non-interactive setting) and inspects again. Nothing when
  // dpkg was fine. Otherwise the repair's result (its output in Stdout) and a status: Ok when
  // the package system is whole again, else "the package system needs repair: REASON: CAUSE".
  std::optional<InstallOutcome> RepairIfNeeded() const;

  // "apt-get update" through the executor, and what it says of the index.
  RefreshNote RefreshThroughExecutor() const;

  // "apt-get update" run directly (the scan's refresh: no elevation), stopped after `limit`;
  // a lists lock held by another apt is waited for, again within `limit`.
  static RefreshNote RefreshDirectly(std::chrono::milliseconds limit);

  const std::string& adminDir() const { return adminDir_; }

 private:
  std::shared_ptr<const SecureCommandExecutor> executor_;
  std::string adminDir_;
};

}  // namespace norvane::installer
