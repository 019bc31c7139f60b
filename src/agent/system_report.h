// The hourly system information report.
#pragma once

#include "agent/env.h"
#include "common/error.h"

namespace norvane::config {
struct Config;
}
namespace norvane::client {
class Client;
}

namespace norvane::agent {

// One report of the host's description (reads only cfg.AgentID), described and stamped through env.
Status reportSystemInfo(client::Client& apiClient, const config::Config& cfg,
                        const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
