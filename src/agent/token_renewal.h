// Renewal of an expired access token with the long-lived refresh token, for the check-in loop.
// Runs on the loop's thread; changes cfg.Token (and saves the configuration) on success only.
#pragma once

#include <memory>

#include "agent/env.h"
#include "common/error.h"

namespace norvane::config {
struct Config;
}
namespace norvane::client {
class Client;
}

namespace norvane::agent {

// Given the error of a failed check-in:
// - no error, or not a 401 answer (the status code the client attached to its error, else the
//   text "401 Unauthorized"): returns apiClient itself, does nothing;
// - otherwise asks the server for a new access token with cfg.RefreshToken on a fresh client
//   (empty access token), stores the token in cfg, saves cfg to env.configPath (a failed save is
//   a warning) and returns the new client;
// - renewal needed but impossible: "refresh token missing - please re-register agent" or
//   "refresh token renewal failed: <cause> - please re-register agent".
Result<std::shared_ptr<client::Client>> renewTokenIfNeeded(const std::shared_ptr<client::Client>& apiClient,
                                                           config::Config& cfg, const Error* err,
                                                           const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
