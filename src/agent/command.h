// The server's commands: what every handler works with (the command context: the API client, the
// configuration, the acknowledgment tracker, the agent's environment, the outbox and the loop's
// scanner families), the one shape of a handler, the dispatch table that maps each command type
// to its handler, and the readers of a command's parameters. Everything here is used on the
// check-in loop's thread; the families' scanners and breakers are shared so that a scan that
// overruns its time limit can keep what it touches alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/env.h"
#include "client/wire.h"
#include "common/error.h"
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
namespace norvane::family {
struct ScannerFamily;
using ScannerFamilies = std::vector<ScannerFamily>;
}  // namespace norvane::family

namespace norvane::agent {

class InstallJobs;

struct CommandContext {
  client::Client& apiClient;
  config::Config& cfg;
  delivery::Tracker& ackTracker;
  const AgentEnv& env;
  // Where reports that could not be delivered wait for a later cycle; null: none are kept.
  delivery::Outbox* outbox = nullptr;
  // The loop's scanner families; null: none (a scan command scans nothing).
  const family::ScannerFamilies* families = nullptr;
  // The installs started and not yet reported (agent/install_jobs.h); null: package tools run
  // inline without a time limit and nothing is recorded.
  InstallJobs* installs = nullptr;
  // Set by a handler after which the server should hear the host's description at the next
  // cycle rather than at the hour (an installation that left a reboot pending); null: no loop.
  bool* systemInfoDue = nullptr;
};

// The shape of every handler: the command's error is logged by the dispatch with the message of
// its type's entry.
using CommandHandler = Status (*)(const CommandContext& ctx, const client::Command& command);

// Runs the command through the dispatch table: its type's handler, whose failure is logged with
// that type's message ("Error scanning updates: %v\n", ...); a handler that throws counts as one
// that failed. A type without an entry is logged as "Unknown command type: %s\n". Never throws.
void DispatchCommand(const CommandContext& ctx, const client::Command& command);

// The text of the exception being handled, for a `catch (...)`: what() of a std::exception,
// else (or outside a handler) "unknown exception".
std::string CurrentExceptionText();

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
