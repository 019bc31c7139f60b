/*
 * Gives the agent its surroundings through accessors that use a field when it is set and the real
 * implementation otherwise. The fields are read at each call, so one changed later takes effect
 * from the next call on.
 */
#include "agent/env.h"

#include <random>

#include "client/client.h"
#include "common/paths.h"
#include "host/metrics.h"
#include "host/system_info.h"

namespace norvane::agent {

const std::string& AgentEnv::ConfigPath() const {
  // Static because a reference is returned: a local default would be gone when the caller reads
  // it.
  static const std::string kDefault = common::kConfigFile;
  return configPath.empty() ? kDefault : configPath;
}

const std::string& AgentEnv::StatePath() const {
  static const std::string kDefault = common::kStateDir;
  return statePath.empty() ? kDefault : statePath;
}

const std::string& AgentEnv::LockDir() const {
  static const std::string kDefault = common::kLockDir;
  return lockDir.empty() ? kDefault : lockDir;
}

common::TimeSource& AgentEnv::Time() const { return time ? *time : *common::RealTime(); }

common::Clock AgentEnv::WallClock() const { return common::WallClock(time); }

common::SteadyClock AgentEnv::MonotonicClock() const { return common::SteadyClockOf(time); }

int AgentEnv::Jitter() const {
  if (jitter) return jitter();
  // One generator per thread, seeded at that thread's first use, so concurrent calls share no
  // generator state. Both bounds below are inclusive.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 29)(gen);
}

double AgentEnv::Random() const {
  if (random) return random();
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Result<host::LightweightMetrics> AgentEnv::Metrics() const {
  return metrics ? metrics() : host::GetLightweightMetrics();
}

Result<host::SystemInfo> AgentEnv::DescribeHost(const std::string& version) const {
  // The real description gets this environment's clock, so a replaced `time` reaches it too.
  return systemInfo ? systemInfo(version) : host::GetSystemInfo(version, {}, WallClock());
}

host::RebootState AgentEnv::RebootPending() const {
  return rebootState ? rebootState() : host::checkRebootRequired();
}

std::shared_ptr<client::Client> AgentEnv::NewClient(const std::string& baseURL,
                                                    const std::string& token) const {
  // The factory wins over `connection`, which is then unused.
  if (newClient) return newClient(baseURL, token);
  if (connection) return client::NewClient(baseURL, token, client::kDefaultRequestTimeout, *connection);
  return client::NewClient(baseURL, token);
}

}  // namespace norvane::agent
