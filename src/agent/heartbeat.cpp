/*
 * Switches rapid polling on or off in the shared configuration at the server's order. Both
 * handlers keep one order: change cfg in memory, save it, send the log report, then let
 * immediateCheckIn pass the new state to the server. Because the in-memory change comes first, it
 * holds for this process even when a later step fails.
 */
#include "agent/heartbeat.h"

#include <fmt/format.h>

#include <cstdint>

#include "agent/check_in_metrics.h"
#include "agent/reporting.h"
#include "client/client.h"
#include "common/log.h"
#include "config/config.h"
#include "host/metrics.h"

namespace norvane::agent {
namespace {

// The end instant is saved in the configuration file, whose reader takes instants up to the
// year 2261; a century keeps every end instant storable.
constexpr int64_t kMaxHeartbeatMinutes = int64_t{100} * 36525 * 24 * 60 / 100;

int64_t DurationMinutes(const client::AnyMap& params) {
  // The bound works out at 36525 days of 1440 minutes each, or 52,596,000 minutes.
  return wholeNumberParam(params, "duration_minutes", 10, kMaxHeartbeatMinutes);
}

// One check-in with the new rapid-polling state; the answer is dropped on purpose.
void immediateCheckIn(client::Client& apiClient, const config::Config& cfg, const AgentEnv& env, bool enabled,
                      const std::string& until) {
  log::Line("[Heartbeat] Sending immediate check-in to update status");
  auto light = env.Metrics();
  // Without metrics there is no message to carry the state, so no request goes out; the handlers
  // are not told, and still return Ok.
  if (!light) {
    log::Linef("[Heartbeat] Failed to get system metrics for immediate check-in: {}",
               light.error().message());
    return;
  }
  client::SystemMetrics metrics = CheckInMetrics(*light);
  // Set on the finished check-in metrics, so the state travels as two metadata entries beside the
  // usual figures.
  metrics.Metadata["rapid_polling_enabled"] = enabled;
  metrics.Metadata["rapid_polling_until"] = until;
  if (auto answer =
          apiClient.GetCommands(cfg.AgentID, std::optional<client::SystemMetrics>(std::move(metrics)));
      !answer) {
    log::Linef("[Heartbeat] Failed to send immediate check-in: {}", answer.error().message());
  } else {
    log::Line("[Heartbeat] Immediate check-in sent successfully");
  }
}

}  // namespace

Status handleEnableHeartbeat(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  const client::AnyMap& params = command.Params;
  config::Config& cfg = ctx.cfg;
  const AgentEnv& env = ctx.env;
  const int64_t minutes = DurationMinutes(params);
  // Computed once, so that the log line, the saved configuration and the check-in all name the
  // same end instant: with the default of 10 minutes, an order handled at 12:00 gives 12:10.
  const common::Time until = env.Now() + std::chrono::minutes(minutes);
  const std::string untilText = common::FormatRFC3339(until);
  log::Linef("[Heartbeat] Enabling rapid polling for {} minutes (expires: {})", minutes, untilText);

  cfg.RapidPollingEnabled = true;
  cfg.RapidPollingUntil = until;
  // A failed save costs only persistence: cfg already holds the new state, and the report below
  // still says "success".
  if (auto saved = cfg.Save(env.ConfigPath()); !saved) {
    log::Linef("[Heartbeat] Warning: Failed to save config: {}", saved.error().message());
  }

  client::LogReport report;
  report.CommandID = commandID;
  report.Action = "enable_heartbeat";
  report.Result = "success";
  report.Stdout = fmt::format("Heartbeat enabled for {} minutes", minutes);
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("[Heartbeat] Failed to report heartbeat enable: {}", sent.error().message());
  }

  immediateCheckIn(ctx.apiClient, cfg, env, true, untilText);
  log::Line("[Heartbeat] Rapid polling enabled successfully");
  return Ok();
}

Status handleDisableHeartbeat(const CommandContext& ctx, const client::Command& command) {
  const std::string& commandID = command.ID;
  config::Config& cfg = ctx.cfg;
  const AgentEnv& env = ctx.env;
  log::Line("[Heartbeat] Disabling rapid polling");
  cfg.RapidPollingEnabled = false;
  // Cleared together with the flag, so that no old end instant is saved beside a disabled state.
  cfg.RapidPollingUntil = common::kZeroTime;
  if (auto saved = cfg.Save(env.ConfigPath()); !saved) {
    log::Linef("[Heartbeat] Warning: Failed to save config: {}", saved.error().message());
  }

  client::LogReport report;
  report.CommandID = commandID;
  report.Action = "disable_heartbeat";
  report.Result = "success";
  report.Stdout = "Heartbeat disabled";
  if (auto sent = reportLogWithAck(ctx, report); !sent) {
    log::Linef("[Heartbeat] Failed to report heartbeat disable: {}", sent.error().message());
  }

  // The empty text says that there is no end instant; formatting the zero time would send a date
  // instead.
  immediateCheckIn(ctx.apiClient, cfg, env, false, "");
  log::Line("[Heartbeat] Rapid polling disabled successfully");
  return Ok();
}

}  // namespace norvane::agent
