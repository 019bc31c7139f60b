#include "agent/command.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/config.h"
#include "delivery/circuit_breaker.h"

namespace norvane::agent {
namespace {

int ClampInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::shared_ptr<delivery::CircuitBreaker> MakeBreaker(const char* name,
                                                      const config::SubsystemConfig& section,
                                                      const std::shared_ptr<common::TimeSource>& time) {
  const config::CircuitBreakerConfig& s = section.CircuitBreaker;
  delivery::CircuitBreaker::Config settings{ClampInt(s.FailureThreshold), s.FailureWindow, s.OpenDuration,
                                            ClampInt(s.HalfOpenAttempts)};
  return std::make_shared<delivery::CircuitBreaker>(name, settings, time);
}

}  // namespace

delivery::CircuitBreaker* Breakers::find(std::string_view name) const {
  for (const auto* cb : {&aptCB, &dnfCB, &dockerCB, &windowsCB, &wingetCB}) {
    if (*cb != nullptr && (*cb)->Name() == name) return cb->get();
  }
  return nullptr;
}

Breakers makeBreakers(const config::SubsystemsConfig& subsystems,
                      const std::shared_ptr<common::TimeSource>& time) {
  Breakers b;
  b.aptCB = MakeBreaker("APT", subsystems.APT, time);
  b.dnfCB = MakeBreaker("DNF", subsystems.DNF, time);
  b.dockerCB = MakeBreaker("Docker", subsystems.Docker, time);
  b.windowsCB = MakeBreaker("Windows Update", subsystems.Windows, time);
  b.wingetCB = MakeBreaker("Winget", subsystems.Winget, time);
  return b;
}

std::string textParam(const client::AnyMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

std::vector<std::string> textListParam(const client::AnyMap& params, const std::string& key) {
  std::vector<std::string> out;
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t wholeNumberParam(const client::AnyMap& params, const std::string& key, int64_t fallback,
                         int64_t limit) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_number()) return fallback;
  const double v = std::trunc(it->second.get<double>());
  if (v > static_cast<double>(limit)) return limit;
  if (v < -static_cast<double>(limit)) return -limit;
  return static_cast<int64_t>(v);
}

}  // namespace norvane::agent
