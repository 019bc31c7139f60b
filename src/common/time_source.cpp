/*
 * Backs the time interface with the system's clocks, sleeps and condition waits, and turns a
 * source into a plain clock function, with the system's clock standing in for a null source.
 */
#include "common/time_source.h"

#include <thread>

namespace norvane::common {
namespace {

class SystemTime final : public TimeSource {
 public:
  Time Now() override { return SystemNow(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  }
  bool AwaitWithDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                         const std::function<bool()>& done) override {
    // The predicate is tested before blocking and after each wake-up, so a spurious wake-up does
    // not end the wait, and a deadline already past still returns what done() says.
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

Time SystemNow() { return std::chrono::system_clock::now(); }

Clock SystemClock() { return &SystemNow; }

std::shared_ptr<TimeSource> RealTime() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::shared_ptr<TimeSource> kReal = std::make_shared<SystemTime>();
  return kReal;
}

Clock WallClock(std::shared_ptr<TimeSource> source) {
  if (!source) return SystemClock();
  return [source = std::move(source)] { return source->Now(); };
}

SteadyClock SteadyClockOf(std::shared_ptr<TimeSource> source) {
  if (!source) return [] { return std::chrono::steady_clock::now(); };
  return [source = std::move(source)] { return source->SteadyNow(); };
}

}  // namespace norvane::common
