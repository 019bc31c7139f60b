#include "agent/reboot.h"

#include <cstdint>

#include "agent/reporting.h"
#include "common/format.h"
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

// The longest message handed to shutdown, which writes it to every terminal of the host.
constexpr size_t kRebootMessageLimit = 256;

// The server's text made fit for every terminal: control characters (C0, DEL and the C1 range
// U+0080..U+009F, which some terminals obey as escapes) are dropped, white space among them
// becoming one space, and the text is cut at a character boundary to kRebootMessageLimit bytes.
std::string RebootMessage(const client::AnyMap& params) {
  const std::string raw = textParam(params, "message");
  std::string message;
  for (size_t i = 0; i < raw.size(); i++) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!message.empty() && message.back() != ' ') message.push_back(' ');
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(raw[i + 1]) <= 0x9f) {
      i++;  // a C1 control in UTF-8
    } else {
      message.push_back(static_cast<char>(c));
    }
  }
  if (message.size() > kRebootMessageLimit) {
    size_t cut = kRebootMessageLimit;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xc0) == 0x80) cut--;
    message.resize(cut);
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  while (!message.empty() && message.front() == ' ') message.erase(0, 1);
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
  // shutdown only schedules the restart and returns at once; one that hangs (a busy or broken
  // service manager) is killed at the limit, so that the loop goes on.
  options.timeout = ctx.env.shutdownTimeout;
  options.stuck_key = "shutdown";
  common::ProcessResult run =
      common::RunProcess({"shutdown", "-r", fmt::format("+{}", delay), "--", message}, options);
  if (run.timed_out) {
    run.status =
        Fail(fmt::format("shutdown did not return within {} ({})",
                         common::FormatDuration(ctx.env.shutdownTimeout), run.status.error().message()));
  }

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
