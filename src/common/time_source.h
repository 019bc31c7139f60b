// TimeSource is the clocks and the waits of a part that tests drive by hand: the wall clock (for
// instants that are stored or sent), the steady clock (for spans and deadlines), a sleep, and a
// wait on a condition with a steady deadline. RealTime() is the system's; a test passes a fake
// whose time it moves, and every wait made through it sees the move. Lower layers take a plain
// Clock; WallClock() makes one from a source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/timefmt.h"

namespace norvane::common {

using SteadyTime = std::chrono::steady_clock::time_point;
// A steady clock function, for the classes that measure spans (as Clock is for instants).
using SteadyClock = std::function<SteadyTime()>;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Time Now() = 0;
  virtual SteadyTime SteadyNow() = 0;
  // Returns after d has passed on this source's steady clock (at once when d <= 0).
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Waits on cv, with lock held on entry and on return, until done() holds or this source's
  // steady clock reaches deadline; returns done(). Whoever makes done() true notifies cv.
  virtual bool AwaitWithDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 SteadyTime deadline, const std::function<bool()>& done) = 0;
  // A sleep of d that done() cuts short (whoever makes it true notifies cv); returns done(). The
  // system's waits on the steady deadline; a fake may return at once, as its Sleep does.
  virtual bool SleepUnless(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::nanoseconds d, const std::function<bool()>& done) {
    return AwaitWithDeadline(lock, cv, SteadyNow() + d, done);
  }
};

// The system's clocks; one shared object, safe from any thread.
std::shared_ptr<TimeSource> RealTime();

// The system's wall clock, read directly: the default of the lower layers' clock arguments.
Time SystemNow();
Clock SystemClock();

// The wall clock of a source as a Clock (it keeps the source alive); null: the system clock.
Clock WallClock(std::shared_ptr<TimeSource> source);
// The steady clock of a source likewise; null: std::chrono::steady_clock.
SteadyClock SteadyClockOf(std::shared_ptr<TimeSource> source);

}  // namespace norvane::common
