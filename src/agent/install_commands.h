// The server's "install_updates", "dry_run_update" and "confirm_dependencies" commands.
#pragma once

#include <string>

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

Status handleInstallUpdates(client::Client& apiClient, config::Config& cfg, delivery::Tracker& ackTracker,
                            const std::string& commandID, const client::AnyMap& params);
Status handleDryRunUpdate(client::Client& apiClient, config::Config& cfg, delivery::Tracker& ackTracker,
                          const std::string& commandID, const client::AnyMap& params);
Status handleConfirmDependencies(client::Client& apiClient, config::Config& cfg, delivery::Tracker& ackTracker,
                                 const std::string& commandID, const client::AnyMap& params);

}  // namespace norvane::agent
