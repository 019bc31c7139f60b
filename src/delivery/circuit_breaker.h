// CircuitBreaker guards a call that may keep failing (one scanner family's scan): it counts the
// failures inside a sliding window, refuses calls for a while once there are too many, then lets
// calls through on trial and closes again after enough successes in a row.
//
// Ownership and threads: the check-in loop makes one breaker per scanner family for the life of
// the process and shares it (std::shared_ptr) with the scan command. Every operation is safe
// from any thread. The breaker's lock is held only around the steps before and after the call;
// the wrapped function runs without it, so several calls may be in flight at once.
//
// Errors: Call returns either the breaker's refusal ("circuit breaker [NAME] is OPEN (will retry
// at hh:mm:ss)", "unknown circuit breaker state") or exactly what the wrapped function returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "common/time_source.h"
#include "common/timefmt.h"

namespace norvane::delivery {

// The breaker's state; an integer with three meaningful values.
enum State : int {
  StateClosed = 0,    // calls pass; failures are counted
  StateOpen = 1,      // calls are refused until the open period has passed
  StateHalfOpen = 2,  // trial: calls pass; one failure trips again, enough successes close
};

// "CLOSED", "OPEN", "HALF_OPEN"; "UNKNOWN" for any other value.
std::string StateText(State s);

class CircuitBreaker {
 public:
  // The breaker's settings, fixed at creation.
  struct Config {
    int FailureThreshold = 0;                   // failures inside the window that trip the breaker
    std::chrono::nanoseconds FailureWindow{0};  // how far back failures count
    std::chrono::nanoseconds OpenDuration{0};   // how long it stays open before a trial call
    int HalfOpenAttempts = 0;                   // successes in a row on trial that close it
  };

  // A snapshot of the breaker, for inspection.
  struct Stats {
    std::string Name;
    delivery::State State = StateClosed;
    size_t Failures = 0;         // failures inside the window as of the last step
    int ConsecutiveSuccess = 0;  // trial successes so far
    common::Time OpenedAt{};     // when it last tripped (wall clock); the zero instant when never
  };

  // A closed breaker with no failures. The window and the open period are measured on the steady
  // clock of `time`, so a wall clock stepped back or forward neither holds the breaker open nor
  // releases it early; the wall clock only names the time of day in the refusal. Null: the
  // system's clocks.
  CircuitBreaker(std::string name, Config config, std::shared_ptr<common::TimeSource> time = nullptr);

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs fn through the breaker: a refusal is returned without running fn and changes nothing;
  // otherwise fn runs (without the lock) and its result is recorded and returned unchanged.
  Status Call(const std::function<Status()>& fn);

  const std::string& Name() const { return name_; }
  const Config& Settings() const { return config_; }
  delivery::State State() const;
  Stats GetStats() const;
  // Back to closed, with no failures and no trial successes.
  void Reset();

 private:
  Status beforeCall();
  void afterCall(const Status& result);
  // The three below expect the lock to be held exclusively.
  void recordFailure(common::SteadyTime now);
  bool shouldOpen(common::SteadyTime now);
  void cleanupOldFailures(common::SteadyTime now);
  void trip(common::SteadyTime now);

  const std::string name_;
  const Config config_;
  const std::shared_ptr<common::TimeSource> time_;

  mutable std::shared_mutex mu_;
  delivery::State state_ = StateClosed;
  std::deque<common::SteadyTime> failures_;  // oldest first
  int consecutiveSuccess_ = 0;
  common::SteadyTime openedAt_{};
  common::Time openedAtWall_{};  // the same moment on the wall clock, for Stats
};

}  // namespace norvane::delivery
