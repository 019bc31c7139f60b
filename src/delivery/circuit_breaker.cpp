#include "delivery/circuit_breaker.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>

namespace norvane::delivery {
namespace {

// hh:mm:ss of the local day; the refusal names only the time of day at which trials resume.
std::string LocalTimeOfDay(common::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// t + d and t - d, held to the range of the time point. The spans come from the configuration
// unchecked, so an open duration of the largest span or a window of the most negative one must
// not overflow. Both clocks count nanoseconds.
template <class TimePoint>
TimePoint AddSaturated(TimePoint t, std::chrono::nanoseconds d) {
  using Rep = typename TimePoint::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), static_cast<Rep>(d.count()), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(typename TimePoint::duration(sum));
}

template <class TimePoint>
TimePoint SubSaturated(TimePoint t, std::chrono::nanoseconds d) {
  using Rep = typename TimePoint::rep;
  Rep diff = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), static_cast<Rep>(d.count()), &diff)) {
    return d.count() > 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(typename TimePoint::duration(diff));
}

std::chrono::nanoseconds SubSaturated(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  std::chrono::nanoseconds::rep diff = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &diff)) {
    return b.count() > 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(diff);
}

}  // namespace

std::string StateText(State s) {
  switch (s) {
    case StateClosed:
      return "CLOSED";
    case StateOpen:
      return "OPEN";
    case StateHalfOpen:
      return "HALF_OPEN";
  }
  return "UNKNOWN";
}

CircuitBreaker::CircuitBreaker(std::string name, Config config, std::shared_ptr<common::TimeSource> time)
    : name_(std::move(name)), config_(config), time_(time ? std::move(time) : common::RealTime()) {}

Status CircuitBreaker::Call(const std::function<Status()>& fn) {
  if (auto allowed = beforeCall(); !allowed) return allowed;
  Status result = fn ? fn() : Status{};
  afterCall(result);
  return result;
}

Status CircuitBreaker::beforeCall() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case StateClosed:
    case StateHalfOpen:
      return Ok();
    case StateOpen: {
      const std::chrono::nanoseconds elapsed = time_->SteadyNow() - openedAt_;
      if (elapsed < config_.OpenDuration) {
        // The end is told on the wall clock of now: the rest of the period from this moment.
        const common::Time end = AddSaturated(time_->Now(), SubSaturated(config_.OpenDuration, elapsed));
        return Fail(
            fmt::format("circuit breaker [{}] is OPEN (will retry at {})", name_, LocalTimeOfDay(end)));
      }
      state_ = StateHalfOpen;
      consecutiveSuccess_ = 0;
      return Ok();
    }
  }
  return Fail("unknown circuit breaker state");
}

void CircuitBreaker::afterCall(const Status& result) {
  std::unique_lock lock(mu_);
  const common::SteadyTime now = time_->SteadyNow();
  if (!result) {
    recordFailure(now);
    if (state_ == StateHalfOpen) {
      trip(now);
      return;
    }
    // Also when already open (a call that began before the breaker tripped): the breaker stays
    // open and its open period starts again from this failure.
    if (shouldOpen(now)) trip(now);
    return;
  }
  switch (state_) {
    case StateClosed:
      cleanupOldFailures(now);
      break;
    case StateHalfOpen:
      consecutiveSuccess_++;
      if (consecutiveSuccess_ >= config_.HalfOpenAttempts) {
        state_ = StateClosed;
        failures_.clear();
        consecutiveSuccess_ = 0;
      }
      break;
    case StateOpen:
      break;
  }
}

void CircuitBreaker::recordFailure(common::SteadyTime now) {
  failures_.push_back(now);
  cleanupOldFailures(now);
}

bool CircuitBreaker::shouldOpen(common::SteadyTime now) {
  cleanupOldFailures(now);
  return static_cast<int64_t>(failures_.size()) >= static_cast<int64_t>(config_.FailureThreshold);
}

void CircuitBreaker::cleanupOldFailures(common::SteadyTime now) {
  // Only failures strictly later than now - window stay; one exactly a window old is dropped.
  const common::SteadyTime cutoff = SubSaturated(now, config_.FailureWindow);
  std::erase_if(failures_, [&](common::SteadyTime t) { return t <= cutoff; });
}

void CircuitBreaker::trip(common::SteadyTime now) {
  state_ = StateOpen;
  openedAt_ = now;
  openedAtWall_ = time_->Now();
  consecutiveSuccess_ = 0;
}

State CircuitBreaker::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

CircuitBreaker::Stats CircuitBreaker::GetStats() const {
  std::shared_lock lock(mu_);
  Stats s;
  s.Name = name_;
  s.State = state_;
  s.Failures = failures_.size();
  s.ConsecutiveSuccess = consecutiveSuccess_;
  s.OpenedAt = openedAtWall_;
  return s;
}

void CircuitBreaker::Reset() {
  std::unique_lock lock(mu_);
  state_ = StateClosed;
  failures_.clear();
  consecutiveSuccess_ = 0;
  openedAt_ = common::SteadyTime{};
  openedAtWall_ = common::Time{};
}

}  // namespace norvane::delivery
