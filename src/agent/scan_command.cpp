#include "agent/scan_command.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/reporting.h"
#include "client/client.h"
#include "client/wire.h"
#include "common/format.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/process.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "delivery/circuit_breaker.h"
#include "family/families.h"
#include "scanner/scanner.h"

namespace norvane::agent {
namespace {

using Items = std::vector<client::UpdateReportItem>;
using ScanResult = Result<scanner::Scanner::Output>;

// The one-slot channel between a scan task and the loop. Shared by both: whichever of them
// lives longer frees it, so a task that overran its deadline can still put its result here.
struct ScanSlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<ScanResult> result;
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Runs one family's scan behind its breaker and under its time limit. The scan runs on a task of
// its own that holds the scanner and the breaker (by shared_ptr) and the slot; on the deadline
// the task is left to run to its end, its result put into the slot and dropped with it. No
// exception leaves the task: one becomes the scan's error.
ScanResult subsystemScan(const std::string& name, const std::shared_ptr<delivery::CircuitBreaker>& cb,
                         std::chrono::nanoseconds timeout, const std::shared_ptr<scanner::Scanner>& scanner,
                         const AgentEnv& env) {
  scanner::Scanner::Output items;
  auto run = [&]() -> Status {
    // A limit beyond any real wait (the file may hold any integer of nanoseconds) means no
    // deadline; adding it to the clock would overflow.
    constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);
    const bool bounded = timeout < kNoDeadline;
    const auto deadline = env.SteadyNow() + (bounded ? timeout : std::chrono::nanoseconds(0));
    auto slot = std::make_shared<ScanSlot>();
    try {
      std::thread([slot, scanner, cb]() {
        // A stop of the agent ends the scan's children with their process groups.
        common::StoppableChildren stoppable;
        ScanResult r = scanner::Scanner::Output{};
        try {
          r = scanner->ScanWithNotes();
        } catch (const std::exception& e) {
          r = Fail(fmt::format("scan failed unexpectedly: {}", e.what()));
        } catch (...) {
          r = Fail("scan failed unexpectedly");
        }
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->ready.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      return Fail(fmt::format("failed to start the {} scan: {}", name, e.what()));
    }

    std::unique_lock lock(slot->mu);
    auto done = [&] { return slot->result.has_value(); };
    if (!bounded) {
      slot->ready.wait(lock, done);
    } else if (!env.AwaitWithDeadline(lock, slot->ready, deadline, done)) {
      // A timeout of zero or less has already expired: the wait gives up at once.
      return Fail(fmt::format("{} scan timeout after {}", name, common::FormatDuration(timeout)));
    }
    ScanResult r = std::move(*slot->result);
    if (!r) return Fail(r.error());
    items = std::move(*r);
    return Ok();
  };
  // The loop always hands a breaker; without one the scan still runs, only unguarded.
  Status outcome = cb != nullptr ? cb->Call(run) : run();
  if (!outcome) return Fail(outcome.error());
  return items;
}

}  // namespace

Status handleScanUpdates(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  static const family::ScannerFamilies kNoFamilies;
  const family::ScannerFamilies& families = ctx.families != nullptr ? *ctx.families : kNoFamilies;
  client::Client& apiClient = ctx.apiClient;
  const config::Config& cfg = ctx.cfg;
  log::Line("Scanning for updates...");

  std::vector<std::string> scanResults;
  std::vector<std::string> scanErrors;
  Items allUpdates;

  for (const family::ScannerFamily& f : families) {
    const config::SubsystemConfig& settings = f.Settings(cfg.Subsystems);
    // Availability is asked first, as the tool may be present while the family is switched off.
    // An absent scanner (no Docker scanner could be made) counts as not available.
    const bool available = f.scanner != nullptr && f.scanner->IsAvailable();
    if (available && settings.Enabled) {
      log::Linef("  - Scanning {}...", f.title);
      ScanResult r = subsystemScan(f.name, f.breaker, settings.Timeout, f.scanner, ctx.env);
      // What the family has to say besides its items: one line each in the scan log.
      if (r) {
        for (const auto& note : r->notes) {
          std::string line = fmt::format("{}: {}", f.name, note);
          log::Linef("    {}\n", line);
          scanResults.push_back(std::move(line));
        }
      }
      if (!r) {
        std::string line = fmt::format("{} scan failed: {}", f.name, r.error().message());
        log::Linef("    {}\n", line);
        scanErrors.push_back(std::move(line));
      } else {
        std::string line = fmt::format("Found {} {} updates", r->items.size(), f.found);
        log::Linef("    {}\n", line);
        scanResults.push_back(std::move(line));
        // Taken whole when it is the first family's: no second array of 40,000 records.
        if (allUpdates.empty()) {
          allUpdates = std::move(r->items);
        } else {
          allUpdates.reserve(allUpdates.size() + r->items.size());
          for (auto& item : r->items) allUpdates.push_back(std::move(item));
        }
      }
    } else if (settings.Enabled) {
      scanResults.push_back(fmt::format("{} scanner not available", f.name));
    } else {
      scanResults.push_back(fmt::format("{} scanner disabled", f.name));
    }
  }

  // A failed family does not fail the command while another found updates.
  const bool success = !allUpdates.empty() || scanErrors.empty();

  std::string scanLog;
  if (!scanResults.empty()) scanLog = "Scan Results:\n" + Join(scanResults, "\n");
  if (!scanErrors.empty()) {
    if (!scanLog.empty()) scanLog += "\n";
    scanLog += "Scan Errors:\n" + Join(scanErrors, "\n");
  }
  if (!allUpdates.empty()) {
    if (!scanLog.empty()) scanLog += "\n";
    scanLog += fmt::format("Total Updates Found: {}", allUpdates.size());
  }

  // The updates go first, so that the command's result can tell whether they reached the server
  // (and, when both wait in the outbox, they are delivered in that order).
  const size_t count = allUpdates.size();
  std::optional<Delivery> updatesSent;
  if (!allUpdates.empty()) {
    // One text serves the outbox and the send, made an update at a time; the records go as soon
    // as it is made. A scan of 40,000 updates then peaks at a few times its report, not at a JSON
    // tree of it (or two).
    std::string body;
    {
      client::UpdateReport updates;
      updates.CommandID = commandID;
      updates.Timestamp = ctx.env.Now();
      updates.Updates = std::move(allUpdates);
      body = client::UpdateReportText(updates);
    }
    common::ReleaseFreedMemory();
    updatesSent =
        deliverReportText(ctx, delivery::ReportType::Updates, commandID, body,
                          // The send comes after the report was kept: the text can go with it.
                          [&] { return apiClient.ReportUpdatesText(cfg.AgentID, std::move(body)); });
    if (!updatesSent->status) scanLog += "\n" + deliveryNote("update report", *updatesSent);
  }

  client::LogReport report;
  report.CommandID = commandID;
  report.Action = "scan_updates";
  report.Result = success ? "success" : "failure";
  report.Stdout = scanLog;
  report.Stderr = Join(scanErrors, "\n");
  report.ExitCode = success ? 0 : 1;
  report.DurationSeconds = 0;
  if (Status sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("Failed to report scan log: {}\n", sent.error().message());
  }

  if (updatesSent) {
    if (!updatesSent->status) return Wrap("failed to report updates: ", updatesSent->status.error());
    log::Linef("✓ Reported {} updates to server\n", count);
  } else {
    log::Line("✓ No updates found");
    if (!scanErrors.empty()) return Fail("all scanners failed: " + Join(scanErrors, "; "));
  }
  return Ok();
}

}  // namespace norvane::agent
