// Per-subsystem scanner settings of the agent configuration: whether a scanner family runs, how
// long one scan may take, and the settings of the circuit breaker that guards it.
//
// Plain values, owned by the Config that holds them; no locking (see config.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/json.h"

namespace norvane::config {

// Settings of one circuit breaker. Integers are 64-bit, as the configuration file's integers are.
struct CircuitBreakerConfig {
  bool Enabled = false;                       // "enabled": carried and saved, consulted by nothing
  int64_t FailureThreshold = 0;               // "failure_threshold"
  std::chrono::nanoseconds FailureWindow{0};  // "failure_window", integer nanoseconds in the file
  std::chrono::nanoseconds OpenDuration{0};   // "open_duration"
  int64_t HalfOpenAttempts = 0;               // "half_open_attempts"

  bool IsZero() const;
  friend bool operator==(const CircuitBreakerConfig&, const CircuitBreakerConfig&) = default;
};

// Settings of one scanner family.
struct SubsystemConfig {
  bool Enabled = false;                 // "enabled"
  std::chrono::nanoseconds Timeout{0};  // "timeout": the longest one scan may take
  CircuitBreakerConfig CircuitBreaker;  // "circuit_breaker"

  bool IsZero() const;
  friend bool operator==(const SubsystemConfig&, const SubsystemConfig&) = default;
};

// The six sections, in the order they are written.
struct SubsystemsConfig {
  SubsystemConfig APT;      // "apt"
  SubsystemConfig DNF;      // "dnf"
  SubsystemConfig Docker;   // "docker"
  SubsystemConfig Windows;  // "windows"
  SubsystemConfig Winget;   // "winget"
  SubsystemConfig Storage;  // "storage": carried and saved, consulted by nothing

  // True when every field of every section is zero (such a section never replaces another in a merge).
  bool IsZero() const;
  friend bool operator==(const SubsystemsConfig&, const SubsystemsConfig&) = default;
};

// The built-in settings: every section and every breaker enabled; apt 30 s, dnf 45 s, docker 60 s,
// windows 10 min, winget 2 min, storage 10 s; breakers 3 failures in 10 min, open 30 min, 2 half-open
// attempts, except windows: 2 failures in 15 min, open 60 min, 3 attempts.
SubsystemsConfig GetDefaultSubsystemsConfig();

// The JSON form (every key always written) and its reading; wrong types are recorded in `fields`.
common::OrderedJson SubsystemsToJson(const SubsystemsConfig& s);
void ReadSubsystems(common::JsonFields& fields, SubsystemsConfig& out);

}  // namespace norvane::config
