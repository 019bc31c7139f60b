// The server's "enable_heartbeat" and "disable_heartbeat" commands: rapid polling (a 5-second
// pause between check-ins) switched on for a number of minutes, or off. Both store the new state
// in the configuration file, report their result, and send one immediate check-in carrying the
// new state; that check-in's answer is not used (its commands are not run, its acknowledgments
// not recorded). Run on the check-in loop's thread; the loop sees the change when it computes the
// pause after the current cycle.
#pragma once

#include <string>

#include "agent/command.h"
#include "client/wire.h"
#include "common/error.h"

namespace norvane::agent {

// "duration_minutes": a number, cut towards zero; 10 when absent or not a number. Durations so
// large that the end instant could not be stored are held to 100 years either way.
// Always returns no error: each failing step is logged and the rest run.
Status handleEnableHeartbeat(const CommandContext& ctx, const client::Command& command);
Status handleDisableHeartbeat(const CommandContext& ctx, const client::Command& command);

}  // namespace norvane::agent
