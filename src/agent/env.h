// AgentEnv is everything the agent layer takes from its surroundings: the clocks and waits, the
// random wait before a cycle, the configuration and state paths, the API client factory, the
// host's light metrics and its description. The default of every part (an empty field) is the
// real one; tests set the parts they drive (a fake TimeSource moves time for every clock, sleep
// and deadline wait that goes through the object). Lower layers take a plain clock argument,
// fed from WallClock(). An AgentEnv is a value: copies share the same time source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/time_source.h"
#include "common/timefmt.h"

namespace norvane::client {
class Client;
}
namespace norvane::common {
struct ConnectionSettings;
}
namespace norvane::host {
struct LightweightMetrics;
struct SystemInfo;
struct RebootState;
}  // namespace norvane::host

namespace norvane::agent {

struct AgentEnv {
  std::string configPath;  // the file loaded, where every save goes; empty: common::kConfigFile
  std::string statePath;   // empty: common::kStateDir (the tracker's "pending_acks.json")
  std::string lockDir;     // the loop's lock folder; empty: common::kLockDir
  // Every clock, sleep and deadline wait of the agent layer; null: common::RealTime().
  std::shared_ptr<common::TimeSource> time;
  // The random wait before the first cycle, whole seconds 0..29; empty: uniform random.
  std::function<int()> jitter;
  // A number drawn uniformly from [0, 1), for the spread of the pauses and the back-off; empty:
  // uniform random.
  std::function<double()> random;
  // The light metrics of the host; empty: host::GetLightweightMetrics().
  std::function<Result<host::LightweightMetrics>()> metrics;
  // The host's description for an agent version; empty: host::GetSystemInfo.
  std::function<Result<host::SystemInfo>(const std::string& version)> systemInfo;
  // Whether the host waits for a reboot, and why; empty: host::checkRebootRequired().
  std::function<host::RebootState()> rebootState;
  // A client for a base address and access token; empty: client::NewClient (30 s per request).
  std::function<std::shared_ptr<client::Client>(const std::string& baseURL, const std::string& token)>
      newClient;
  // The proxy and TLS settings of the default clients; null: the environment's proxies and the
  // system trust store.
  std::shared_ptr<const common::ConnectionSettings> connection;
  // How long `shutdown` (the reboot command) may take to schedule the restart before it is killed.
  std::chrono::milliseconds shutdownTimeout{std::chrono::seconds(30)};

  const std::string& ConfigPath() const;
  const std::string& StatePath() const;
  const std::string& LockDir() const;

  common::TimeSource& Time() const;
  common::Time Now() const { return Time().Now(); }
  common::SteadyTime SteadyNow() const { return Time().SteadyNow(); }
  void Sleep(std::chrono::nanoseconds d) const { Time().Sleep(d); }
  bool AwaitWithDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         common::SteadyTime deadline, const std::function<bool()>& done) const {
    return Time().AwaitWithDeadline(lock, cv, deadline, done);
  }
  // The wall clock for the lower layers' clock arguments (breakers, tracker, installers).
  common::Clock WallClock() const;
  // The steady clock likewise, for lower layers that measure spans.
  common::SteadyClock MonotonicClock() const;

  int Jitter() const;
  double Random() const;
  Result<host::LightweightMetrics> Metrics() const;
  Result<host::SystemInfo> DescribeHost(const std::string& version) const;
  host::RebootState RebootPending() const;
  std::shared_ptr<client::Client> NewClient(const std::string& baseURL, const std::string& token) const;
};

}  // namespace norvane::agent
