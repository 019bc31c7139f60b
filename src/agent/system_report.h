// The hourly system information report.
#pragma once

#include "common/error.h"

namespace norvane::config {
struct Config;
}
namespace norvane::client {
class Client;
}

namespace norvane::agent {

// One report of the host's description (reads only cfg.AgentID).
Status reportSystemInfo(client::Client& apiClient, const config::Config& cfg);

}  // namespace norvane::agent
