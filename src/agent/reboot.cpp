#include "agent/reboot.h"

#include <cmath>
#include <cstdint>

#include "agent/reporting.h"
#include "common/log.h"
#include "common/process.h"

namespace norvane::agent {
namespace {

constexpr const char* kDefaultRebootMessage = "System reboot requested by Norvane";

// Whole minutes of a JSON number, cut towards zero. Figures beyond what shutdown could take are
// clamped rather than converted (converting an out-of-range double is undefined).
int64_t DelayMinutes(const client::AnyMap& params) {
  auto it = params.find("delay_minutes");
  if (it == params.end() || !it->second.is_number()) return 1;
  const double v = std::trunc(it->second.get<double>());
  constexpr double kLimit = 1e15;
  if (v > kLimit) return static_cast<int64_t>(kLimit);
  if (v < -kLimit) return static_cast<int64_t>(-kLimit);
  return static_cast<int64_t>(v);
}

std::string RebootMessage(const client::AnyMap& params) {
  auto it = params.find("message");
  if (it == params.end() || !it->second.is_string()) return kDefaultRebootMessage;
  std::string message = it->second.get<std::string>();
  return message.empty() ? kDefaultRebootMessage : message;
}

}  // namespace

Status handleReboot(client::Client& apiClient, config::Config& cfg, delivery::Tracker& ackTracker,
                    const std::string& commandID, const client::AnyMap& params) {
  log::Line("[Reboot] Processing reboot request...");
  const int64_t delay = DelayMinutes(params);
  const std::string message = RebootMessage(params);
  log::Linef("[Reboot] Scheduling system reboot in {} minute(s): {}", delay, message);

  common::ProcessOptions options;
  options.capture = common::Capture::Combined;
  common::ProcessResult run =
      common::RunProcess({"shutdown", "-r", fmt::format("+{}", delay), "--", message}, options);

  if (!run.status) {
    const Error& err = run.status.error();
    log::Linef("[Reboot] Failed to schedule reboot: {}", err.message());
    log::Linef("[Reboot] Output: {}", run.output);
    client::LogReport report;
    report.CommandID = commandID;
    report.Action = "reboot";
    report.Result = "failed";
    report.Stdout = run.output;
    report.Stderr = err.message();
    report.ExitCode = 1;
    (void)reportLogWithAck(apiClient, cfg, ackTracker, report);
    return Fail(err);
  }

  log::Line("[Reboot] System reboot scheduled successfully");
  log::Linef("[Reboot] The system will reboot in {} minute(s)", delay);
  client::LogReport report;
  report.CommandID = commandID;
  report.Action = "reboot";
  report.Result = "success";
  report.Stdout = fmt::format("System reboot scheduled for {} minute(s) from now. Message: {}", delay, message);
  if (auto sent = reportLogWithAck(apiClient, cfg, ackTracker, report); !sent) {
    log::Linef("[Reboot] Failed to report reboot command result: {}", sent.error().message());
  }
  return Ok();
}

}  // namespace norvane::agent
