// The server's "install_updates", "dry_run_update" and "confirm_dependencies" commands.
#pragma once

#include <string>

#include "agent/command.h"
#include "client/wire.h"
#include "common/error.h"

namespace norvane::agent {

Status handleInstallUpdates(const CommandContext& ctx, const std::string& commandID,
                            const client::AnyMap& params);
Status handleDryRunUpdate(const CommandContext& ctx, const std::string& commandID,
                          const client::AnyMap& params);
Status handleConfirmDependencies(const CommandContext& ctx, const std::string& commandID,
                                 const client::AnyMap& params);

}  // namespace norvane::agent
