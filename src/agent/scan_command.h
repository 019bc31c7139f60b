// The server's "scan_updates" command.
#pragma once

#include <memory>
#include <string>

#include "agent/env.h"
#include "common/error.h"

namespace norvane::config {
struct Config;
}
namespace norvane::client {
class Client;
}
namespace norvane::delivery {
class Tracker;
class CircuitBreaker;
}  // namespace norvane::delivery
namespace norvane::scanner {
class Scanner;
}

namespace norvane::agent {

// Scanners and breakers are shared: a scan that overruns its time limit keeps running on its
// own task and must keep what it touches alive. dockerScanner may be null. The time limits are
// waited for, and the report stamped, through env.
Status handleScanUpdates(client::Client& apiClient, config::Config& cfg, delivery::Tracker& ackTracker,
                         std::shared_ptr<scanner::Scanner> aptScanner, std::shared_ptr<scanner::Scanner> dnfScanner,
                         std::shared_ptr<scanner::Scanner> dockerScanner,
                         std::shared_ptr<scanner::Scanner> windowsUpdateScanner,
                         std::shared_ptr<scanner::Scanner> wingetScanner, std::shared_ptr<delivery::CircuitBreaker> aptCB,
                         std::shared_ptr<delivery::CircuitBreaker> dnfCB,
                         std::shared_ptr<delivery::CircuitBreaker> dockerCB,
                         std::shared_ptr<delivery::CircuitBreaker> windowsCB,
                         std::shared_ptr<delivery::CircuitBreaker> wingetCB, const std::string& commandID,
                         const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
