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
// - renewal needed but impossible: "refresh token missing - please re-register agent", or, when
//   the server refused the refresh token (401 or 403 from the renewal), "refresh token renewal
//   failed: <cause> - please re-register agent";
// - renewal failed for a reason that passes (a 5xx answer, another status, no answer at all):
//   "refresh token renewal failed: <cause> - renewal will be tried again", and no word of
//   re-registering. The cause keeps the answer's status (and its Retry-After).
Result<std::shared_ptr<client::Client>> renewTokenIfNeeded(const std::shared_ptr<client::Client>& apiClient,
                                                           config::Config& cfg, const Error* err,
                                                           const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
