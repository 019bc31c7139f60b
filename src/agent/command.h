// What the handlers of the server's commands work with: the command context (the API client, the
// configuration, the acknowledgment tracker and the agent's environment), the loop's scanners and
// circuit breakers, and the readers of a command's parameters. Everything here is used on the
// check-in loop's thread; the scanners and breakers are shared so that a scan that overruns its
// time limit can keep what it touches alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/env.h"
#include "client/wire.h"
#include "common/timefmt.h"

namespace norvane::config {
struct Config;
struct SubsystemsConfig;
}  // namespace norvane::config
namespace norvane::client {
class Client;
}
namespace norvane::delivery {
class Tracker;
class CircuitBreaker;
class Outbox;
}  // namespace norvane::delivery
namespace norvane::scanner {
class Scanner;
}

namespace norvane::agent {

struct CommandContext {
  client::Client& apiClient;
  config::Config& cfg;
  delivery::Tracker& ackTracker;
  const AgentEnv& env;
  // Where reports that could not be delivered wait for a later cycle; null: none are kept.
  delivery::Outbox* outbox = nullptr;
};

// ---- parameter readers

// A text parameter; absent or of another type reads as empty text.
std::string textParam(const client::AnyMap& params, const std::string& key);
// The text elements of a list parameter, in order (empty texts kept, other elements skipped);
// absent or not a list reads as no elements.
std::vector<std::string> textListParam(const client::AnyMap& params, const std::string& key);
// A number parameter cut towards zero and held to -limit..limit; `fallback` when absent or not
// a number. (Converting an out-of-range double is undefined, hence the limit.)
int64_t wholeNumberParam(const client::AnyMap& params, const std::string& key, int64_t fallback,
                         int64_t limit);

}  // namespace norvane::agent
