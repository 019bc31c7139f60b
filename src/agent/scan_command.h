// The server's "scan_updates" command.
#pragma once

#include <string>

#include "agent/command.h"
#include "common/error.h"

namespace norvane::agent {

// The families APT, DNF and Docker are scanned, each behind its breaker and under its time limit,
// which is waited for (and the report stamped) through ctx.env; the Windows Update and winget
// families are only named in the scan log. A scan that overruns its time limit keeps running on
// its own task and keeps the scanner and breaker it holds alive. scanners.dockerScanner may be null.
Status handleScanUpdates(const CommandContext& ctx, const Scanners& scanners, const Breakers& breakers,
                         const std::string& commandID);

}  // namespace norvane::agent
