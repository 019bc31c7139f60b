#include "agent/reporting.h"

#include "client/client.h"
#include "common/log.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"

namespace norvane::agent {

Status reportLogWithAck(client::Client& apiClient, const config::Config& cfg, delivery::Tracker& ackTracker,
                        const client::LogReport& logReport) {
  // Recorded before the send: if the agent stops mid-request, the identifier is still pending
  // after the restart and the server can tell whether it has the result.
  ackTracker.Add(logReport.CommandID);
  if (auto saved = ackTracker.Save(); !saved) {
    log::Linef("Warning: Failed to save acknowledgment for command {}: {}", logReport.CommandID,
               saved.error().message());
  }
  if (auto sent = apiClient.ReportLog(cfg.AgentID, logReport); !sent) {
    ackTracker.IncrementRetry(logReport.CommandID);
    return sent;
  }
  return Ok();
}

}  // namespace norvane::agent
