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
#include "agent/reporting.h"
#include "client/wire.h"
#include "common/error.h"
#include "common/http.h"
#include "common/timefmt.h"
#include "family/families.h"

// (command.h declares the configuration, client, tracker, breaker and scanner types.)
namespace norvane::client {
struct CommandsResponse;
struct SystemMetrics;
}  // namespace norvane::client

namespace norvane::agent {

// The runtime's surroundings and its own parts. Its waits (the jitter, the pause, the clean-up
// task's period) all go through env's time source.
struct RuntimeOptions {
  AgentEnv env;
  // The scanners by family name; empty: family::HostScanners with the connection's proxy.
  std::function<family::ScannersByName()> scanners;
  // How often the clean-up task runs (on env's steady clock); zero: no clean-up task.
  std::chrono::milliseconds cleanupEvery = std::chrono::hours(1);
};

// The end of rapid polling on the steady clock. The stored end (cfg.RapidPollingUntil, a wall
// instant) is turned into a steady deadline once, when it is first seen and whenever it changes,
// so that a step of the wall clock neither stretches nor cuts the period.
class RapidPollingDeadline {
 public:
  // The time left while rapid polling is on (cfg.RapidPollingEnabled) and its deadline is ahead;
  // empty otherwise.
  std::optional<std::chrono::nanoseconds> Left(const config::Config& cfg, const AgentEnv& env);

 private:
  bool taken_ = false;
  common::Time from_{};
  common::SteadyTime deadline_{};
};

// The pause after a cycle, in seconds: 5 while rapid polling is on and its end is ahead; when the
// end has passed, rapid polling is switched off and the configuration saved (a failed save is a
// warning) and CheckInInterval is returned, as it is otherwise. `rapid` measures the period on the
// steady clock (null: the end is taken from the wall clock now).
int64_t getCurrentPollingInterval(config::Config& cfg, const AgentEnv& env = AgentEnv{},
                                  RapidPollingDeadline* rapid = nullptr);

// How long the loop waits after a cycle. After a successful check-in: the polling interval with a
// spread of +-25% (uniform, so the mean stays the interval and a fleet started together drifts
// apart). After `failures` consecutive failed cycles (check-in or renewal): full jitter, uniform
// in 0..min(limit, interval * 2^failures), limit being 4 times the interval (while rapid polling:
// the normal interval). A Retry-After the server gave (at most one hour) is waited at least.
// `random` is uniform in [0, 1).
std::chrono::milliseconds PauseAfterCycle(int64_t pollingSeconds, int64_t normalSeconds, bool rapid,
                                          int failures, std::optional<std::chrono::seconds> retryAfter,
                                          double random);

// The longest Retry-After honoured.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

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
  // Runs cycles until RequestStop.
  void RunForever();
  // Ends the loop at its next safe point: a pause ends at once, and no new cycle or command
  // starts. Safe from any thread (the stop signal's).
  void RequestStop();
  bool StopRequested() const;

  // For tests and for the loop's own use.
  client::Client& apiClient() { return *apiClient_; }
  delivery::Tracker& tracker() { return *ackTracker_; }
  delivery::Outbox& outbox() { return *outbox_; }
  InstallJobs& installs() { return *installs_; }
  // The breaker of that name ("APT", "DNF", "Docker", "Windows Update", "Winget"); null for another.
  delivery::CircuitBreaker* breaker(const std::string& name) {
    const family::ScannerFamily* f = family::Find(families_, name);
    return f != nullptr ? f->breaker.get() : nullptr;
  }
  // On the steady clock; empty until the first successful report.
  std::optional<common::SteadyTime> lastSystemInfoUpdate() const { return lastSystemInfoUpdate_; }
  // Consecutive failed cycles (check-in or renewal); 0 after a success.
  int failedCycles() const { return failedCycles_; }

 private:
  // The steps of a cycle, in order.
  void runCycle();
  void ReportSystemInfoWhenDue();
  // What this check-in carries: the light metrics (none when they cannot be read), the
  // rapid-polling state and the pending acknowledgments.
  std::optional<client::SystemMetrics> CurrentMetrics();
  bool checkIn(client::CommandsResponse& answer, const std::optional<client::SystemMetrics>& metrics);
  // The answer's bookkeeping: the check-in record, the acknowledged results, the summary line.
  void RecordAnswer(const client::CommandsResponse& answer);
  // The kept reports first, then the answer's commands one by one until a stop.
  void RunCommands(const client::CommandsResponse& answer);
  void resendKept();
  CommandContext Context();
  void pause();
  void noteRetryAfter(const Error& error, std::optional<common::SteadyTime>& until);
  // Waits the span unless a stop comes first; true when stopped. While an install runs, looks
  // for its end every few seconds and reports it.
  bool waitFor(std::chrono::nanoseconds span);
  bool sleepUnlessStopped(std::chrono::nanoseconds span);
  void cleanupLoop(common::SteadyTime first);

  config::Config& cfg_;
  RuntimeOptions options_;
  std::shared_ptr<client::Client> apiClient_;
  family::ScannerFamilies families_;
  std::shared_ptr<delivery::Tracker> ackTracker_;
  std::unique_ptr<delivery::Outbox> outbox_;
  std::unique_ptr<InstallJobs> installs_;
  std::optional<common::SteadyTime> lastSystemInfoUpdate_;
  bool systemInfoDue_ = false;  // sent at the next cycle, not at the hour
  RapidPollingDeadline rapid_;
  bool firstCycle_ = true;
  int failedCycles_ = 0;
  // Retry-After of the server: the next check-in, and the next resend of kept reports, not before.
  std::optional<common::SteadyTime> checkInNotBefore_, resendNotBefore_;
  ResendPace resendPace_;

  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleanupTask_;
};

// Runs the check-in loop with env's paths (the fixed ones by default). Takes the one-loop-per-host
// lock in env's state folder first (another loop holding it ends the process with exit status 1: "another
// agent is already running (pid N)"), removes the temporary files an interrupted save left beside the
// configuration file and the tracker's file, then runs the loop; every save goes to env.ConfigPath().
// SIGTERM and SIGINT stop the loop at its next safe point (requests in flight are cancelled, the
// children of a scan are ended with their process group, an install is left running): one log
// line, then the process exits with status 0, after at most about 2 seconds.
[[noreturn]] void runAgent(config::Config& cfg, const AgentEnv& env = AgentEnv{});

}  // namespace norvane::agent
