#include "console/local_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "common/text.h"
#include "config/config.h"
#include "console/check_in_record.h"
#include "console/local_run.h"
#include "delivery/outbox.h"

namespace norvane::console {
namespace {

using model::UpdateReportItem;

template <class... Args>
void Print(const Output& out, fmt::format_string<Args...> format, Args&&... args) {
  out.Write(fmt::format(format, std::forward<Args>(args)...));
}

// One family of the local scan: skipped without a line when its tool or engine is missing; a
// failure is printed and does not stop the others.
void ScanFamily(const Output& out, const family::ScannerFamily& f, std::vector<UpdateReportItem>& all) {
  if (f.scanner == nullptr || !f.scanner->IsAvailable()) return;
  Print(out, "  - Scanning {}...\n", f.title);
  auto updates = f.scanner->Scan();
  if (!updates) {
    Print(out, "    ⚠️  {} scan failed: {}\n", f.name, common::EscapeControl(updates.error().message()));
    return;
  }
  Print(out, "    ✓ Found {} {} updates\n", updates->size(), f.found);
  all.insert(all.end(), std::make_move_iterator(updates->begin()), std::make_move_iterator(updates->end()));
}

// A file that exists but cannot be opened for reading for lack of rights. Any other outcome
// (missing, readable, another error) is left to the reader.
Status NeedReadable(const std::string& path, std::string_view command = "the status") {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return Ok();
  }
  if (errno != EACCES && errno != EPERM) return Ok();
  return Fail(fmt::format("no permission to read {} ({} needs read access: run it as root or with sudo)",
                          path, command));
}

// Within three check-in intervals of now, either way (a clock set back is not a dead loop).
bool CheckedInRecently(common::Time last, common::Time now, int64_t intervalSeconds) {
  if (common::IsZero(last) || intervalSeconds <= 0) return false;
  using std::chrono::nanoseconds;
  int64_t age;
  if (__builtin_sub_overflow(std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count(),
                             std::chrono::duration_cast<nanoseconds>(last.time_since_epoch()).count(),
                             &age)) {
    return false;
  }
  const int64_t window = std::min<int64_t>(intervalSeconds, 1'000'000'000) * 3 * 1'000'000'000;
  return age <= window && age >= -window;
}

}  // namespace

LocalRun HostRun(const common::Clock& clock) {
  // A reader that goes away (`-scan | head`) must not kill the command before it saved the
  // cache: the write then fails with EPIPE and Output stops writing to that stream. Children
  // get the default action back (the process runner resets SIGPIPE).
  std::signal(SIGPIPE, SIG_IGN);
  LocalRun run;
  run.out.colour = ColourWanted(stdout);
  run.err.colour = ColourWanted(stderr);
  run.out.clock = clock;
  run.err.clock = clock;
  return run;
}

Status runScanCommand(const config::Config& cfg, const std::string& exportFormat, const LocalRun& run) {
  // A format the export cannot write fails before the scan, which can take minutes.
  if (!exportFormat.empty()) {
    if (auto known = CheckExportFormat(exportFormat); !known) return known;
  }
  // An export keeps standard output for its data alone: progress and warnings go to `err`.
  const Output& out = exportFormat.empty() ? run.out : run.err;
  const family::ScannerFamilies families = run.families ? run.families() : family::ScannerFamilies{};
  for (const family::ScannerFamily& f : families) {
    if (f.scanner != nullptr) f.scanner->SetWarningSink([out](std::string_view line) { out.Write(line); });
  }

  Print(out, "🔍 Scanning for updates...\n");
  std::vector<UpdateReportItem> all;
  for (const family::ScannerFamily& f : families) ScanFamily(out, f, all);

  LocalCache cache;
  if (auto loaded = Load(run.cachePath); loaded) {
    cache = std::move(*loaded);
  } else {
    // The unreadable file is replaced by this scan's record below.
    Print(out, "⚠️  Warning: Failed to load cache: {}\n", common::EscapeControl(loaded.error().message()));
  }
  cache.UpdateScanResults(all, [&] { return run.out.Now(); });
  if (cfg.IsRegistered()) cache.SetAgentInfo(cfg.AgentID, cfg.ServerURL);
  if (auto saved = cache.Save(run.cachePath); !saved) {
    Print(out, "⚠️  Warning: Failed to save cache: {}\n", common::EscapeControl(saved.error().message()));
  }
  Print(out, "\n");
  return PrintScanResults(all, exportFormat, run.out);
}

Status runStatusCommand(const config::Config& cfg, const LocalRun& run) {
  // Without the rights to read these files the status would show an all-zero identity and
  // "Never" as if they were empty: the operator is told which file needs which right instead.
  for (const std::string& path : {run.configPath, run.cachePath, LastCheckInPath(run.stateDir)}) {
    if (auto s = NeedReadable(path); !s) return s;
  }
  auto loaded = Load(run.cachePath);
  if (!loaded) return Wrap("failed to load cache: ", loaded.error());
  const LocalCache& cache = *loaded;
  auto recorded = ReadLastCheckIn(run.stateDir);
  if (!recorded) return std::unexpected(recorded.error());

  const std::string agentID = (!cache.AgentID.IsZero() ? cache.AgentID : cfg.AgentID).String();
  const std::string& server = !cache.ServerURL.empty() ? cache.ServerURL : cfg.ServerURL;
  const common::Time lastCheckIn = !common::IsZero(*recorded) ? *recorded : cache.LastCheckIn;
  // Only a recent check-in shows that the loop runs: a registration, or a status word stored by
  // a local scan, says nothing about it.
  const common::Time now = run.out.Now();
  const std::string status = CheckedInRecently(lastCheckIn, now, cfg.CheckInInterval) ? "online" : "offline";
  PrintAgentStatus(agentID, server, lastCheckIn, cache.UpdateCount, cache.LastScanTime, status, run.out);
  if (size_t kept = delivery::CountKeptReports(run.stateDir)) {
    Print(run.out, "Reports waiting for delivery: {}\n\n", kept);
  }
  return Ok();
}

Status runListUpdatesCommand(const config::Config&, const std::string& exportFormat, const LocalRun& run) {
  if (!exportFormat.empty()) {
    if (auto known = CheckExportFormat(exportFormat); !known) return known;
  }
  // An unreadable cache would read as "no cached scan results": the operator is told why instead.
  if (auto s = NeedReadable(run.cachePath, "the list of updates"); !s) return s;
  auto loaded = Load(run.cachePath);
  if (!loaded) return Wrap("failed to load cache: ", loaded.error());
  const LocalCache& cache = *loaded;
  const Output& out = run.out;
  const Output& note = exportFormat.empty() ? run.out : run.err;

  if (cache.Updates.empty()) {
    // Nothing is exported then; the hints are not data, so an export leaves standard output empty.
    Print(note, "📋 No cached scan results found.\n");
    Print(note, "💡 Run '--scan' first to discover available updates.\n");
    return Ok();
  }
  const common::Clock clock = [&] { return out.Now(); };
  if (cache.IsExpired(std::chrono::hours(24), clock)) {
    Print(note, "⚠️  Scan results are {} old. Run '--scan' for latest results.\n\n",
          formatTimeSince(cache.LastScanTime, clock()));
  }
  return PrintDetailedUpdates(cache.Updates, exportFormat, out);
}

Status handleScanCommand(config::Config& cfg, const std::string& exportFormat, const common::Clock& clock) {
  LocalRun run = HostRun(clock);
  // The registry lookups take the configured proxy as the loop's do.
  run.families = [&cfg] {
    return family::MakeScannerFamilies(family::HostScanners(config::ConnectionSettingsFrom(cfg).proxy),
                                       cfg.Subsystems);
  };
  return runScanCommand(cfg, exportFormat, run);
}

Status handleStatusCommand(config::Config& cfg, const std::string& configPath, const common::Clock& clock) {
  LocalRun run = HostRun(clock);
  run.configPath = configPath;
  return runStatusCommand(cfg, run);
}

Status handleListUpdatesCommand(config::Config& cfg, const std::string& exportFormat,
                                const common::Clock& clock) {
  return runListUpdatesCommand(cfg, exportFormat, HostRun(clock));
}

}  // namespace norvane::console
