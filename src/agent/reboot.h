// The server's "reboot" command: schedules a restart of the host through the system's
// `shutdown` program and reports the outcome. The agent itself keeps running; the operating
// system ends it when the restart comes. Runs on the check-in loop's thread.
#pragma once

#include <string>

#include "agent/command.h"
#include "client/wire.h"
#include "common/error.h"

namespace norvane::agent {

// Parameters: "delay_minutes" (a number, cut towards zero; 1 when absent or not a number) and
// "message" (text; "System reboot requested by Norvane" when absent, not text or empty).
// Runs `shutdown -r +N -- MESSAGE` found on PATH, directly and without raising its rights; the
// "--" keeps a message that begins with a dash from being read as an option. Returns the
// command's error (a failure report is sent first) or no error once the restart is scheduled.
Status handleReboot(const CommandContext& ctx, const client::Command& command);

}  // namespace norvane::agent
