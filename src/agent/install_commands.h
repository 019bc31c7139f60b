// The server's "install_updates", "dry_run_update" and "confirm_dependencies" commands.
#pragma once

#include <string>

#include "agent/command.h"
#include "client/wire.h"
#include "common/error.h"

namespace norvane::agent {

Status handleInstallUpdates(const CommandContext& ctx, const client::Command& command);
Status handleDryRunUpdate(const CommandContext& ctx, const client::Command& command);
Status handleConfirmDependencies(const CommandContext& ctx, const client::Command& command);

// Sends the outcome of every install that has ended and is still owed to the server (one that
// was reported as still running, or one an earlier agent process started), as a log report of
// its command through reportLogWithAck; its record is forgotten once the report was delivered or
// kept for delivery. Nothing to do without ctx.installs. Never fails: everything is logged.
void reportFinishedInstalls(const CommandContext& ctx);

}  // namespace norvane::agent
