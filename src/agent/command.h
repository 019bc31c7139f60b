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

// The scanner of each family, shared with the scan tasks (a scan that overruns its limit runs on
// with what it holds). dockerScanner may be null (no Docker scanner could be made).
struct Scanners {
  std::shared_ptr<scanner::Scanner> aptScanner, dnfScanner, dockerScanner, windowsUpdateScanner,
      wingetScanner;
};

// The circuit breaker of each family, shared like the scanners.
struct Breakers {
  std::shared_ptr<delivery::CircuitBreaker> aptCB, dnfCB, dockerCB, windowsCB, wingetCB;

  // The breaker named "APT", "DNF", "Docker", "Windows Update" or "Winget"; null for any other
  // name (or one not made).
  delivery::CircuitBreaker* find(std::string_view name) const;
};

// The five breakers from the subsystems' settings, measuring their spans on time's steady clock
// (null: the system's). The settings' own "enabled" flag is not consulted: every breaker is always
// in force. Counts beyond an int are held to its range.
Breakers makeBreakers(const config::SubsystemsConfig& subsystems,
                      const std::shared_ptr<common::TimeSource>& time);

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
