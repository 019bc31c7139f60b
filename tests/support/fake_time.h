// A TimeSource that tests move by hand. Both clocks start where the test says and move together
// with Advance (AdvanceTo: to a wall instant); SetNow moves the wall clock alone (an instant in
// the past, say). Sleep records its span and returns at once, moving no clock: a test that runs
// one cycle at a time moves time itself, between the cycles (SleepUnless likewise). AwaitWithDeadline returns
// as soon as its condition holds, or once the steady clock has been moved to its deadline: it looks again
// every millisecond of real time, so a test never waits out the span itself. Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/time_source.h"

namespace norvane::testing {

class FakeTime final : public common::TimeSource {
 public:
  explicit FakeTime(common::Time now = common::Time(std::chrono::hours(24 * 365 * 56)))
      : wall_(now), steady_(std::chrono::hours(1)) {}

  common::Time Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  common::SteadyTime SteadyNow() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  bool AwaitWithDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         common::SteadyTime deadline, const std::function<bool()>& done) override {
    while (!done()) {
      if (SteadyNow() >= deadline) return done();
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  // Recorded with the sleeps and returns at once, as Sleep does.
  bool SleepUnless(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::nanoseconds d,
                   const std::function<bool()>& done) override {
    Sleep(d);
    return done();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<common::Time::duration>(d);
    steady_ += d;
  }
  // Moves both clocks by the same span, so that the wall clock reads t (back as well as forward).
  void AdvanceTo(common::Time t) {
    std::lock_guard lock(mu_);
    const std::chrono::nanoseconds d = t - wall_;
    wall_ = t;
    steady_ += d;
  }
  void SetNow(common::Time t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // Every span Sleep was called with, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void ClearSleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

 private:
  std::mutex mu_;
  common::Time wall_;
  common::SteadyTime steady_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace norvane::testing
