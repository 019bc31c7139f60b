// The server's "scan_updates" command.
#pragma once

#include <string>

#include "agent/command.h"
#include "common/error.h"

namespace norvane::agent {

// Every family that is enabled and whose scanner is available is scanned, in the list's order,
// behind its breaker and under its time limit, which is waited for (and the report stamped)
// through ctx.env; the others are named in the scan log as disabled or not available. A scan
// that overruns its time limit keeps running on its own task and keeps the scanner and breaker it
// holds alive. The families are ctx.families (none: nothing is scanned); a family's scanner may
// be null (not available).
Status handleScanUpdates(const CommandContext& ctx, const client::Command& command);

}  // namespace norvane::agent
