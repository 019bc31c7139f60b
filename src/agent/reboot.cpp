#include "agent/reboot.h"

#include <cstdint>

#include "agent/reporting.h"
#include "common/log.h"
#include "common/process.h"

namespace norvane::agent {
namespace {

constexpr const char* kDefaultRebootMessage = "System reboot requested by Norvane";

// Whole minutes of a JSON number, cut towards zero, held to figures shutdown could take.
int64_t DelayMinutes(const client::AnyMap& params) {
  constexpr int64_t kLimit = 1'000'000'000'000'000;
  return wholeNumberParam(params, "delay_minutes", 1, kLimit);
}

std::string RebootMessage(const client::AnyMap& params) {
  std::string message = textParam(params, "message");
  return message.empty() ? kDefaultRebootMessage : message;
}

}  // namespace

Status handleReboot(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  const client::AnyMap& params = command.Params;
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
    (void)reportLogWithAck(ctx, report);
    return Fail(err);
  }

  log::Line("[Reboot] System reboot scheduled successfully");
  log::Linef("[Reboot] The system will reboot in {} minute(s)", delay);
  client::LogReport report;
  report.CommandID = commandID;
  report.Action = "reboot";
  report.Result = "success";
  report.Stdout =
      fmt::format("System reboot scheduled for {} minute(s) from now. Message: {}", delay, message);
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("[Reboot] Failed to report reboot command result: {}", sent.error().message());
  }
  return Ok();
}

}  // namespace norvane::agent
