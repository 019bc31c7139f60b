/*
 * Supplies the built-in scanner settings and converts the whole set to and from JSON. Writing and
 * reading both work section by section through one helper each, so the six sections share a single
 * layout. The key strings are spelled out separately on the two sides and must stay equal, or a
 * saved value would not be found again on reading.
 */
#include "config/subsystems.h"

namespace norvane::config {

using namespace std::chrono_literals;
using common::OrderedJson;

// Compares with a value-initialised object, so a disabled breaker that still has a threshold of 3
// is not zero.
bool CircuitBreakerConfig::IsZero() const { return *this == CircuitBreakerConfig{}; }
bool SubsystemConfig::IsZero() const { return *this == SubsystemConfig{}; }
bool SubsystemsConfig::IsZero() const { return *this == SubsystemsConfig{}; }

SubsystemsConfig GetDefaultSubsystemsConfig() {
  // Copied by value into five sections, so changing one section's breaker later leaves the others
  // alone.
  const CircuitBreakerConfig shared{.Enabled = true,
                                    .FailureThreshold = 3,
                                    .FailureWindow = 10min,
                                    .OpenDuration = 30min,
                                    .HalfOpenAttempts = 2};
  const CircuitBreakerConfig windows{.Enabled = true,
                                     .FailureThreshold = 2,
                                     .FailureWindow = 15min,
                                     .OpenDuration = 60min,
                                     .HalfOpenAttempts = 3};
  SubsystemsConfig s;
  s.APT = {.Enabled = true, .Timeout = 30s, .CircuitBreaker = shared};
  s.DNF = {.Enabled = true, .Timeout = 45s, .CircuitBreaker = shared};
  s.Docker = {.Enabled = true, .Timeout = 60s, .CircuitBreaker = shared};
  s.Windows = {.Enabled = true, .Timeout = 10min, .CircuitBreaker = windows};
  s.Winget = {.Enabled = true, .Timeout = 2min, .CircuitBreaker = shared};
  s.Storage = {.Enabled = true, .Timeout = 10s, .CircuitBreaker = shared};
  return s;
}

namespace {

// Keys keep the order of assignment, so reordering these lines reorders the saved file. Durations
// become integer nanoseconds: a 45 s timeout is written as 45000000000.
OrderedJson SubsystemToJson(const SubsystemConfig& s) {
  OrderedJson cb = OrderedJson::object();
  cb["enabled"] = s.CircuitBreaker.Enabled;
  cb["failure_threshold"] = s.CircuitBreaker.FailureThreshold;
  cb["failure_window"] = common::DurationJson(s.CircuitBreaker.FailureWindow);
  cb["open_duration"] = common::DurationJson(s.CircuitBreaker.OpenDuration);
  cb["half_open_attempts"] = s.CircuitBreaker.HalfOpenAttempts;
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["timeout"] = common::DurationJson(s.Timeout);
  j["circuit_breaker"] = std::move(cb);
  return j;
}

// Fills `out` in place and does not reset it first.
void ReadSubsystem(common::JsonFields& f, SubsystemConfig& out) {
  f.Read("enabled", out.Enabled);
  f.Read("timeout", out.Timeout);
  // The callback holds `out` by reference, so it is valid only while this call runs.
  f.Object("circuit_breaker", "CircuitBreakerConfig", [&](common::JsonFields& cb) {
    cb.Read("enabled", out.CircuitBreaker.Enabled);
    cb.Read("failure_threshold", out.CircuitBreaker.FailureThreshold);
    cb.Read("failure_window", out.CircuitBreaker.FailureWindow);
    cb.Read("open_duration", out.CircuitBreaker.OpenDuration);
    cb.Read("half_open_attempts", out.CircuitBreaker.HalfOpenAttempts);
  });
}

}  // namespace

OrderedJson SubsystemsToJson(const SubsystemsConfig& s) {
  OrderedJson j = OrderedJson::object();
  j["apt"] = SubsystemToJson(s.APT);
  j["dnf"] = SubsystemToJson(s.DNF);
  j["docker"] = SubsystemToJson(s.Docker);
  j["windows"] = SubsystemToJson(s.Windows);
  j["winget"] = SubsystemToJson(s.Winget);
  j["storage"] = SubsystemToJson(s.Storage);
  return j;
}

void ReadSubsystems(common::JsonFields& f, SubsystemsConfig& out) {
  // The pointers lead into the caller's `out`, so each section is filled directly, with no copy
  // back afterwards.
  const std::pair<const char*, SubsystemConfig*> sections[] = {
      {"apt", &out.APT},         {"dnf", &out.DNF},       {"docker", &out.Docker},
      {"windows", &out.Windows}, {"winget", &out.Winget}, {"storage", &out.Storage},
  };
  for (const auto& [key, section] : sections) {
    f.Object(key, "SubsystemConfig", [&](common::JsonFields& s) { ReadSubsystem(s, *section); });
  }
}

}  // namespace norvane::config
