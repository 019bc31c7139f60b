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

}  // namespace norvane::agent
