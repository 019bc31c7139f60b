/*
 * Routes one server command to its handler through a fixed table and turns a failure into a log
 * line, so the caller gets neither a status nor an exception. The parameter readers at the end
 * give a default for a missing or wrongly typed value instead of an error, so a handler that must
 * tell these cases apart has to look at the map itself.
 */
#include "agent/command.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "agent/heartbeat.h"
#include "agent/install_commands.h"
#include "agent/reboot.h"
#include "agent/scan_command.h"
#include "common/log.h"

namespace norvane::agent {
namespace {

// One command type of the server: its handler and the message a handler's error is logged with
// (checked against its argument when compiled).
struct CommandEntry {
  std::string_view type;
  CommandHandler handle;
  fmt::format_string<const std::string&> failure;
};

Status CollectSpecs(const CommandContext&, const client::Command&) {
  log::Line("Spec collection not yet implemented");
  return Ok();
}

// A new command type needs a handler and a row here; types are compared exactly, and the first
// match wins.
const CommandEntry kCommandTable[] = {
    {"scan_updates", handleScanUpdates, "Error scanning updates: {}\n"},
    {"dry_run_update", handleDryRunUpdate, "Error dry running update: {}\n"},
    {"install_updates", handleInstallUpdates, "Error installing updates: {}\n"},
    {"confirm_dependencies", handleConfirmDependencies, "Error confirming dependencies: {}\n"},
    {"enable_heartbeat", handleEnableHeartbeat, "[Heartbeat] Error enabling heartbeat: {}\n"},
    {"disable_heartbeat", handleDisableHeartbeat, "[Heartbeat] Error disabling heartbeat: {}\n"},
    {"reboot", handleReboot, "[Reboot] Error processing reboot command: {}\n"},
    // Never fails.
    {"collect_specs", CollectSpecs, "{}"},
};

}  // namespace

std::string CurrentExceptionText() {
  // Null when no exception is being handled, and rethrow_exception must not be given a null
  // pointer.
  const std::exception_ptr current = std::current_exception();
  if (!current) return "unknown exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& ex) {
    // The text is copied into the returned string before the exception can be destroyed.
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void DispatchCommand(const CommandContext& ctx, const client::Command& command) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& e : kCommandTable) {
    if (e.type == command.Type) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    log::Linef("Unknown command type: {}\n", command.Type);
    return;
  }
  Status result;
  try {
    result = entry->handle(ctx, command);
  } catch (...) {
    // A handler that throws is treated like one that failed; the next command still runs.
    result = Fail(CurrentExceptionText());
  }
  if (!result) log::Line(fmt::format(entry->failure, result.error().message()));
}

std::string textParam(const client::AnyMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

std::vector<std::string> textListParam(const client::AnyMap& params, const std::string& key) {
  std::vector<std::string> out;
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t wholeNumberParam(const client::AnyMap& params, const std::string& key, int64_t fallback,
                         int64_t limit) {
  auto it = params.find(key);
  // The text "5" is not a number here and gives the fallback, which is returned as passed, not
  // held to the limit.
  if (it == params.end() || !it->second.is_number()) return fallback;
  // With a limit of 100, 3.9 gives 3, -3.9 gives -3, 250 gives 100 and -250 gives -100. The bounds
  // are tested on the double, because the cast is defined only for values that fit.
  const double v = std::trunc(it->second.get<double>());
  if (v > static_cast<double>(limit)) return limit;
  if (v < -static_cast<double>(limit)) return -limit;
  return static_cast<int64_t>(v);
}

}  // namespace norvane::agent
