#include "agent/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_time.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;

// Every clock the agent layer hands out follows the one time source, so moving a fake moves them
// all; without one they are the system's.
TEST(AgentEnv, ClocksFollowTheTimeSource) {
  auto time = std::make_shared<testing::FakeTime>(common::Time(std::chrono::seconds(1790000000)));
  AgentEnv env;
  env.time = time;
  const common::Clock wall = env.WallClock();
  const common::SteadyClock steady = env.MonotonicClock();
  const common::SteadyTime before = steady();
  time->Advance(90min);
  EXPECT_EQ(env.Now(), common::Time(std::chrono::seconds(1790000000)) + 90min);
  EXPECT_EQ(wall(), env.Now());
  EXPECT_EQ(steady() - before, 90min);
  EXPECT_EQ(env.SteadyNow(), steady());

  AgentEnv real;
  const auto t0 = std::chrono::system_clock::now();
  EXPECT_GE(real.WallClock()(), t0);
  EXPECT_GE(real.Now(), t0);
  const auto s0 = std::chrono::steady_clock::now();
  EXPECT_GE(real.MonotonicClock()(), s0);
}

// A deadline wait through a fake ends when another thread moves the time past the deadline (no
// real wait for the span itself), or as soon as its condition holds.
TEST(AgentEnv, DeadlineWaitsEndWhenTimeIsMovedOrTheConditionHolds) {
  auto time = std::make_shared<testing::FakeTime>();
  AgentEnv env;
  env.time = time;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  const common::SteadyTime deadline = env.SteadyNow() + 1h;
  std::thread mover([&] { time->Advance(1h); });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(env.AwaitWithDeadline(lock, cv, deadline, [&] { return done; }));
  }
  mover.join();

  std::thread finisher([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(env.AwaitWithDeadline(lock, cv, env.SteadyNow() + 24h, [&] { return done; }));
  }
  finisher.join();

  // The real source: a condition that already holds returns at once, a passed deadline too.
  AgentEnv real;
  std::unique_lock lock(mu);
  EXPECT_TRUE(real.AwaitWithDeadline(lock, cv, real.SteadyNow() + 24h, [&] { return done; }));
  EXPECT_FALSE(real.AwaitWithDeadline(lock, cv, real.SteadyNow() - 1s, [] { return false; }));
}

}  // namespace
}  // namespace norvane::agent
