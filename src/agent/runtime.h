// The agent's check-in loop and the seams through which it is tested.
//
// AgentRuntime owns, for its life, the API client (replaced after a token renewal), the scanners,
// the five circuit breakers, the acknowledgment tracker and the task that cleans the tracker up
// every hour, and the outbox of reports kept for delivery (loaded at start, sent again after
// every successful check-in, before the new commands run). One thread (the loop's) calls RunCycle and touches
// the configuration, the client, the scanners and the breakers; the clean-up task shares only the tracker,
// which guards itself. runAgent takes the host's loop lock, builds one with its env and runs cycles for ever;
// tests build one with a private environment (configuration path, state folder, time source, jitter...) and
// run single cycles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/command.h"
#include "agent/env.h"
#include "common/error.h"
#include "common/http.h"
#include "common/timefmt.h"

// (command.h declares the configuration, client, tracker, breaker and scanner types.)
namespace norvane::client {
struct Command;
struct SystemMetrics;
}  // namespace norvane::client
namespace norvane::host {
struct LightweightMetrics;
}

namespace norvane::agent {

// The check-in's metrics record from the light metrics of the host, with the agent's version and
// no metadata yet.
client::SystemMetrics checkInMetrics(const host::LightweightMetrics& light);

// The scanners of this build. The Docker scanner is the host's (scanner::HostDockerScanner);
// when it cannot be made (no engine configuration, say) it is null and the failure is not
// reported. `proxy` is the configured proxy for the registry lookups; absent: the environment's.
Scanners makeScanners(const std::optional<common::HttpProxy>& proxy = std::nullopt);

// The runtime's surroundings and its own parts. Its waits (the jitter, the pause, the clean-up
// task's period) all go through env's time source.
struct RuntimeOptions {
  AgentEnv env;
  // The scanners; empty: makeScanners().
  std::function<Scanners()> scanners;
  // How often the clean-up task runs (on env's steady clock); zero: no clean-up task.
  std::chrono::milliseconds cleanupEvery = std::chrono::hours(1);
};

// The pause after a cycle, in seconds: 5 while rapid polling is on and its end is ahead; when the
// end has passed, rapid polling is switched off and the configuration saved (a failed save is a
// warning) and CheckInInterval is returned, as it is otherwise.
int64_t getCurrentPollingInterval(config::Config& cfg, const AgentEnv& env = AgentEnv{});

class AgentRuntime {
 public:
  // Start-up: the banner lines, the client, the scanners, the five breakers from cfg.Subsystems,
  // the tracker with its load, and the clean-up task. cfg must outlive the runtime.
  AgentRuntime(config::Config& cfg, RuntimeOptions options = {});
  // Stops the clean-up task.
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // One cycle: the random wait, the system information report when due, the check-in (with one
  // renewal and retry on "401 Unauthorized"), the acknowledgments, the commands in order, and the
  // pause. Never throws and never fails: every failure is logged.
  void RunCycle();
  [[noreturn]] void RunForever();

  // For tests and for the loop's own use.
  client::Client& apiClient() { return *apiClient_; }
  delivery::Tracker& tracker() { return *ackTracker_; }
  delivery::Outbox& outbox() { return *outbox_; }
  // The breaker of that name ("APT", "DNF", "Docker", "Windows Update", "Winget"); null for another.
  delivery::CircuitBreaker* breaker(const std::string& name) { return breakers_.find(name); }
  // On the steady clock; empty until the first successful report.
  std::optional<common::SteadyTime> lastSystemInfoUpdate() const { return lastSystemInfoUpdate_; }

 private:
  void runCycle();
  void dispatch(const client::Command& command);
  void pause();
  void cleanupLoop(common::SteadyTime first);

  config::Config& cfg_;
  RuntimeOptions options_;
  std::shared_ptr<client::Client> apiClient_;
  Scanners scanners_;
  Breakers breakers_;
  std::shared_ptr<delivery::Tracker> ackTracker_;
  std::unique_ptr<delivery::Outbox> outbox_;
  std::optional<common::SteadyTime> lastSystemInfoUpdate_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleanupTask_;
};

// Runs the check-in loop for ever with env's paths (the fixed ones by default). Takes the one-loop-per-host
// lock in env's state folder first (another loop holding it ends the process with exit status 1: "another
// agent is already running (pid N)"), removes the temporary files an interrupted save left beside the
// configuration file and the tracker's file, then runs the loop; every save goes to env.ConfigPath().
[[noreturn]] void runAgent(config::Config& cfg, const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
