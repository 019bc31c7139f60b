// How command handlers hand their reports to the server, and how reports that could not be
// delivered are kept and sent again.
//
// Every command result goes through reportLogWithAck: the command's identifier is recorded in the
// acknowledgment tracker (and the tracker saved) before the report is sent, so it travels as a
// pending acknowledgment in every later check-in until the server confirms it has the result.
// A log, update or dependency report that the server did not take for a reason that may pass
// (mayPassLater) stays in the outbox of the command context, where it was put before its first
// send, and resendKeptReports sends the kept reports again after each successful check-in, oldest
// first; a report leaves the outbox only once the server accepted it. A report refused with
// another 4xx answer is not kept.
//
// Runs on the check-in loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/command.h"
#include "client/wire.h"
#include "common/error.h"
#include "common/json.h"
#include "delivery/outbox.h"

namespace norvane::agent {

using client::LogReport;

// Whether a report the server did not take may be taken when sent again: no answer at all (no
// connection, the time limit, TLS), a 5xx answer, 408, 429, and 401 (the loop renews the access
// token at its next check-in). Any other 4xx answer is a refusal that sending again cannot mend.
bool mayPassLater(const Error& sendError);

// What became of a report handed to deliverReport.
struct Delivery {
  Status status;           // Ok: the server accepted it now; else the send's error, or why it was not sent
  bool attempted = false;  // it was sent; false when it waits behind an earlier report of its command
  bool kept = false;       // it waits in the outbox for a later cycle
};

// Puts the report (`body`, its JSON form) into the outbox and sends it through `send`, unless an
// earlier report of the same command waits in the outbox: then it stays behind that one without
// a send, so the server receives a command's reports in the order they were made. A report the
// server accepts or refuses leaves the outbox (a refusal is logged); one that failed for a reason
// that may pass stays for a later cycle. Without an outbox in ctx, nothing is kept.
Delivery deliverReport(const CommandContext& ctx, delivery::ReportType type, const std::string& commandID,
                       const common::OrderedJson& body, const std::function<Status()>& send);

// The same for a report already written as its wire text (`bodyJson`), kept as it is.
Delivery deliverReportText(const CommandContext& ctx, delivery::ReportType type, const std::string& commandID,
                           std::string_view bodyJson, const std::function<Status()>& send);

// The line a log report's output carries about another report of its command that did not reach
// the server: "update report kept for delivery: <error>" or "update report not delivered: <error>"
// (`what` is "update report", "dependency report").
std::string deliveryNote(std::string_view what, const Delivery& delivery);

// Adds logReport.CommandID to the tracker, saves it (a failed save is logged as a warning and
// does not stop the send), sends the report for cfg.AgentID and, when sending failed, counts one
// failed send for the identifier and returns the sending error unchanged. Nothing is kept.
Status reportLogWithAck(client::Client& apiClient, const config::Config& cfg, delivery::Tracker& ackTracker,
                        const client::LogReport& logReport);

// The same through deliverReport: a report that fails for a reason that may pass is kept in
// ctx.outbox. Returns the error of a report not delivered now (kept or not).
Status reportLogWithAck(const CommandContext& ctx, const client::LogReport& logReport);

// What a round of resending did.
struct ResendOutcome {
  size_t delivered = 0;
  size_t left = 0;                 // reports still kept after the round
  std::optional<Error> stoppedBy;  // the failure (that may pass) the round stopped at
};

// After a successful check-in: sends at most maxReports kept reports again, oldest first, and
// stops at the first that fails for a reason that may pass. Each is removed from the outbox once
// the server accepted it, or when the server refused it (logged); the folder is flushed once for
// the round. A failed resend of a log report counts as a failed send for the tracker (saved).
// Never fails: everything is logged.
ResendOutcome resendKeptReports(const CommandContext& ctx, size_t maxReports = SIZE_MAX);

// How many kept reports a cycle resends: a backlog drains over about kDrainCycles cycles, at
// least kMinPerCycle and at most kMaxPerCycle a cycle, so a fleet coming back after an outage
// adds to the server's load only a fraction of its backlog per cycle. The pace taken for a backlog
// holds until the outbox is empty (it never slows while the backlog grows).
class ResendPace {
 public:
  static constexpr size_t kMinPerCycle = 2;
  static constexpr size_t kMaxPerCycle = 50;
  static constexpr size_t kDrainCycles = 10;
  // The reports this cycle may resend with `kept` reports waiting.
  size_t NextRound(size_t kept);

 private:
  size_t pace_ = kMinPerCycle;
};

}  // namespace norvane::agent
