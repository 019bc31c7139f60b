/*
 * Drives the circuit breaker through its three states on a fake clock. A closed breaker runs the
 * function given to Call and remembers failures inside a sliding window; enough of them open it,
 * and it then refuses calls without running them until the open duration has passed. The next call
 * runs as a trial in the half-open state, where enough successes close the breaker and one failure
 * opens it again. Advance and AdvanceTo move time on, while SetNow shifts the wall clock alone, to
 * show that spans follow the steady clock.
 */
#include "delivery/circuit_breaker.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>

#include "support/fake_time.h"
#include "support/test_util.h"

namespace norvane::delivery {
namespace {

using namespace std::chrono_literals;
using norvane::testing::ErrorIs;
using norvane::testing::FakeTime;
using norvane::testing::IsOk;

// By default 3 failures within 10 minutes open the breaker, it stays open for 30 minutes, and 2
// trial successes close it.
CircuitBreaker::Config Settings(int threshold = 3, std::chrono::nanoseconds window = 10min,
                                std::chrono::nanoseconds open = 30min, int halfOpen = 2) {
  return {threshold, window, open, halfOpen};
}

Status Failing() { return Fail("scan broke"); }
Status Passing() { return Ok(); }

// Formats in local time, as the refusal message does, so the expected text fits whatever zone the
// test runs in.
std::string TimeOfDay(common::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(CircuitBreaker, TripsAtThresholdAndRefusesWithoutRunning) {
  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("APT", Settings(), clock);
  EXPECT_EQ(cb.State(), StateClosed);
  const common::Time start = clock->Now();
  for (int i = 0; i < 3; i++) {
    // The failures fall at 0, 1 and 2 minutes, so the third trips the breaker at start + 2 min.
    if (i > 0) clock->Advance(1min);
    EXPECT_THAT(cb.Call(Failing), ErrorIs("scan broke"));
    EXPECT_EQ(cb.State(), i < 2 ? StateClosed : StateOpen) << "after failure " << i + 1;
  }
  const common::Time trippedAt = start + 2min;
  EXPECT_EQ(cb.GetStats().OpenedAt, trippedAt);

  clock->Advance(3min);  // 5 minutes after the first failure
  int runs = 0;
  auto refused = cb.Call([&] {
    runs++;
    return Ok();
  });
  EXPECT_THAT(refused, ErrorIs(fmt::format("circuit breaker [APT] is OPEN (will retry at {})",
                                           TimeOfDay(trippedAt + 30min))));
  EXPECT_EQ(runs, 0);
  // A refusal is no failure and does not move the open period.
  EXPECT_EQ(cb.GetStats().OpenedAt, trippedAt);
  EXPECT_EQ(cb.GetStats().Failures, 3u);
}

TEST(CircuitBreaker, CountsOnlyFailuresInsideTheWindow) {
  struct Case {
    const char* why;
    std::vector<std::chrono::minutes> failuresAt;
    State want;
  };
  // When the third failure comes, the first is 2, 12, 10 and 9 minutes old in turn. The 10-minute
  // edge itself is outside the window, so the middle two cases count only 2 failures and stay
  // closed.
  const Case kCases[] = {
      {"three within the window trip", {0min, 1min, 2min}, StateOpen},
      {"the first has left the window by the third", {0min, 6min, 12min}, StateClosed},
      {"a failure exactly one window old no longer counts", {0min, 5min, 10min}, StateClosed},
      {"one second inside the window still counts", {0min, 5min, 9min}, StateOpen},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto clock = std::make_shared<FakeTime>();
    const common::Time start = clock->Now();
    CircuitBreaker cb("DNF", Settings(), clock);
    for (auto at : c.failuresAt) {
      clock->AdvanceTo(start + at);
      (void)cb.Call(Failing);
    }
    EXPECT_EQ(cb.State(), c.want);
  }

  // A success in the closed state also drops failures that left the window.
  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("DNF", Settings(), clock);
  (void)cb.Call(Failing);
  (void)cb.Call(Failing);
  clock->Advance(10min);
  EXPECT_THAT(cb.Call(Passing), IsOk());
  EXPECT_EQ(cb.GetStats().Failures, 0u);
}

TEST(CircuitBreaker, LowThresholdTripsAtFirstFailure) {
  // 0 behaves like 1 here: the first failure opens the breaker.
  for (int threshold : {0, 1}) {
    SCOPED_TRACE(threshold);
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("Docker", Settings(threshold), clock);
    (void)cb.Call(Failing);
    EXPECT_EQ(cb.State(), StateOpen);
  }
}

// Trips a fresh breaker with the given half-open attempts and returns the instant it tripped.
common::Time Trip(CircuitBreaker& cb, FakeTime& clock) {
  // Three failures at one instant meet the default threshold, and since the clock stands still,
  // Now() is the moment of the trip. A breaker with a higher threshold would still be closed here.
  for (int i = 0; i < 3; i++) (void)cb.Call(Failing);
  EXPECT_EQ(cb.State(), StateOpen);
  return clock.Now();
}

TEST(CircuitBreaker, OpenPeriodEndsExactlyAtOpenDuration) {
  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("APT", Settings(), clock);
  const common::Time trippedAt = Trip(cb, *clock);
  clock->AdvanceTo(trippedAt + 30min - 1s);
  EXPECT_THAT(cb.Call(Passing), ::testing::Not(IsOk()));
  EXPECT_EQ(cb.State(), StateOpen);
  clock->AdvanceTo(trippedAt + 30min);
  int runs = 0;
  // The function asks the breaker for its state while Call is still running, so Call must not hold
  // its lock around the function.
  EXPECT_THAT(cb.Call([&] {
    runs++;
    // The trial state is entered before the function runs.
    EXPECT_EQ(cb.State(), StateHalfOpen);
    return Ok();
  }),
              IsOk());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cb.State(), StateHalfOpen);
}

TEST(CircuitBreaker, HalfOpenClosesAfterEnoughSuccessesAndRetripsOnFailure) {
  {
    SCOPED_TRACE("success, success closes with no failures left");
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("APT", Settings(), clock);
    Trip(cb, *clock);
    clock->Advance(30min);
    EXPECT_THAT(cb.Call(Passing), IsOk());
    EXPECT_EQ(cb.State(), StateHalfOpen);
    // The second success in a row reaches the 2 required, and closing clears both counters.
    EXPECT_THAT(cb.Call(Passing), IsOk());
    EXPECT_EQ(cb.State(), StateClosed);
    EXPECT_EQ(cb.GetStats().Failures, 0u);
    EXPECT_EQ(cb.GetStats().ConsecutiveSuccess, 0);
    // Closed again: it takes the full threshold to trip once more.
    (void)cb.Call(Failing);
    (void)cb.Call(Failing);
    EXPECT_EQ(cb.State(), StateClosed);
  }
  {
    SCOPED_TRACE("success, failure trips again with a new open instant");
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("APT", Settings(), clock);
    Trip(cb, *clock);
    clock->Advance(30min);
    EXPECT_THAT(cb.Call(Passing), IsOk());
    clock->Advance(1min);
    // In the trial state a single failure is enough; the threshold of 3 is not applied.
    EXPECT_THAT(cb.Call(Failing), ErrorIs("scan broke"));
    EXPECT_EQ(cb.State(), StateOpen);
    EXPECT_EQ(cb.GetStats().OpenedAt, clock->Now());
    EXPECT_EQ(cb.GetStats().ConsecutiveSuccess, 0);
    // The new open period counts from the re-trip.
    clock->Advance(29min);
    // This is 29 minutes after the re-trip but 60 after the first trip, so only a period counted
    // from the re-trip still refuses.
    EXPECT_THAT(cb.Call(Passing), ::testing::Not(IsOk()));
  }
  for (int attempts : {0, 1}) {
    SCOPED_TRACE(fmt::format("half-open attempts {}: the first trial success closes", attempts));
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("Winget", Settings(3, 10min, 30min, attempts), clock);
    Trip(cb, *clock);
    clock->Advance(30min);
    EXPECT_THAT(cb.Call(Passing), IsOk());
    EXPECT_EQ(cb.State(), StateClosed);
  }
}

// A call let in while the breaker was closed may end after others have opened it. Its failure
// moves OpenedAt to the moment it ends; its success leaves the breaker open.
TEST(CircuitBreaker, FailureOfACallBegunBeforeTheTripRestartsTheOpenPeriod) {
  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("Docker", Settings(), clock);
  common::Time trippedInside{};
  auto result = cb.Call([&] {
    // While this call runs (without the lock), other calls trip the breaker.
    Trip(cb, *clock);
    trippedInside = clock->Now();
    // The open period would have ended 30 minutes after the trip; a failure 5 minutes into it puts
    // the end off to 35.
    clock->Advance(5min);
    return Fail("late failure");
  });
  EXPECT_THAT(result, ErrorIs("late failure"));
  EXPECT_EQ(cb.State(), StateOpen);
  EXPECT_EQ(cb.GetStats().OpenedAt, trippedInside + 5min);

  // A late success while open changes nothing.
  CircuitBreaker cb2("Docker", Settings(), clock);
  EXPECT_THAT(cb2.Call([&] {
    Trip(cb2, *clock);
    return Ok();
  }),
              IsOk());
  EXPECT_EQ(cb2.State(), StateOpen);
}

TEST(CircuitBreaker, WallClockStepsChangeNoSpan) {
  // NTP at boot or a resumed VM moves the wall clock by hours; the window and the open period
  // are measured on the steady clock and do not notice.
  for (auto step : {-5h, 5h}) {
    SCOPED_TRACE(step.count());
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("APT", Settings(), clock);
    Trip(cb, *clock);
    clock->SetNow(clock->Now() + step);
    clock->Advance(29min);
    // One of the 30 steady minutes is left, so the message adds 1 min to the shifted wall clock,
    // not 30 min to the wall time of the trip.
    EXPECT_THAT(cb.Call(Passing), ErrorIs(fmt::format("circuit breaker [APT] is OPEN (will retry at {})",
                                                      TimeOfDay(clock->Now() + 1min))))
        << "the retry time is told on the wall clock as it now stands";
    clock->Advance(1min);
    EXPECT_THAT(cb.Call(Passing), IsOk())
        << "the open period ends 30 minutes after the trip, on the steady clock";
    EXPECT_EQ(cb.State(), StateHalfOpen);
  }
  {
    SCOPED_TRACE("failures still count inside the window after a step back");
    auto clock = std::make_shared<FakeTime>();
    CircuitBreaker cb("DNF", Settings(), clock);
    (void)cb.Call(Failing);
    (void)cb.Call(Failing);
    // By the wall clock the first two failures are now 3 hours old; by the steady clock they have
    // not aged, so the third trips the breaker.
    clock->SetNow(clock->Now() + 3h);  // a wall clock that jumped past the window
    (void)cb.Call(Failing);
    EXPECT_EQ(cb.State(), StateOpen);
  }
}

TEST(CircuitBreaker, SpansBeyondTheClocksRangeSaturate) {
  // Settings come from the configuration file unchecked; an open duration of the largest span
  // ("never retry") or a negative window must not overflow the instants computed from them.
  auto clock = std::make_shared<FakeTime>();
  // From this instant, adding the largest span, about 292 years, passes Time::max(). The retry
  // time must then stop at Time::max() instead of wrapping into the past.
  clock->AdvanceTo(common::Time(std::chrono::seconds(1790000000)));
  CircuitBreaker forever("APT", Settings(3, 10min, std::chrono::nanoseconds::max()), clock);
  Trip(forever, *clock);
  clock->Advance(24h * 365);
  EXPECT_THAT(forever.Call(Passing), ErrorIs(fmt::format("circuit breaker [APT] is OPEN (will retry at {})",
                                                         TimeOfDay(common::Time::max()))));

  // The smallest span cannot be negated within its own type, so it strains the arithmetic more
  // than -1 ns does. With a threshold of 1, a single kept failure would open the breaker.
  for (std::chrono::nanoseconds window : {std::chrono::nanoseconds(-1), std::chrono::nanoseconds::min()}) {
    SCOPED_TRACE(window.count());
    // A negative window keeps no failure, so the breaker never trips.
    CircuitBreaker cb("DNF", Settings(1, window), clock);
    (void)cb.Call(Failing);
    EXPECT_EQ(cb.State(), StateClosed);
    EXPECT_EQ(cb.GetStats().Failures, 0u);
  }
}

TEST(CircuitBreaker, PassesTheFunctionsErrorThroughUnchanged) {
  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("APT", Settings(), clock);
  // A breaker that rebuilt the error from its text would pass the message check but lose the
  // cause, so both are checked.
  auto result = cb.Call([] { return Wrap("scan failed: ", Error("exit status 100")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "scan failed: exit status 100");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "exit status 100");
  EXPECT_THAT(cb.Call(Passing), IsOk());
}

TEST(CircuitBreaker, StateTextAndReset) {
  EXPECT_EQ(StateText(StateClosed), "CLOSED");
  EXPECT_EQ(StateText(StateOpen), "OPEN");
  EXPECT_EQ(StateText(StateHalfOpen), "HALF_OPEN");
  EXPECT_EQ(StateText(static_cast<State>(7)), "UNKNOWN");

  auto clock = std::make_shared<FakeTime>();
  CircuitBreaker cb("APT", Settings(), clock);
  Trip(cb, *clock);
  // Reset closes an open breaker at once: the clock has not moved since the trip, yet the call
  // below runs.
  cb.Reset();
  EXPECT_EQ(cb.State(), StateClosed);
  EXPECT_EQ(cb.GetStats().Failures, 0u);
  EXPECT_THAT(cb.Call(Passing), IsOk());
}

}  // namespace
}  // namespace norvane::delivery
