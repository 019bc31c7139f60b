// The one way every command handler reports its result: the command's identifier is recorded in
// the acknowledgment tracker (and the tracker saved) before the report is sent, so it travels as a
// pending acknowledgment in every later check-in until the server confirms it has the result.
//
// Runs on the check-in loop's thread. The report itself is not kept: a report that failed to send
// is not sent again; only its identifier (with one more failure counted) stays pending.
#pragma once

#include "client/wire.h"
#include "common/error.h"

namespace norvane::config {
struct Config;
}
namespace norvane::client {
class Client;
}
namespace norvane::delivery {
class Tracker;
}

namespace norvane::agent {

using client::LogReport;

// Adds logReport.CommandID to the tracker, saves it (a failed save is logged as a warning and
// does not stop the send), sends the report for cfg.AgentID and, when sending failed, counts one
// failed send for the identifier and returns the sending error unchanged.
Status reportLogWithAck(client::Client& apiClient, const config::Config& cfg, delivery::Tracker& ackTracker,
                        const client::LogReport& logReport);

}  // namespace norvane::agent
