// Context carries a deadline for the engine and registry calls of one operation. A context with
// no deadline never expires; each request then has only its client's own time limit. Contexts
// are plain values: copy them freely, from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace norvane::scanner {

struct Context {
  using SteadyTime = std::chrono::steady_clock::time_point;
  std::optional<SteadyTime> deadline;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::milliseconds timeout) {
    return Context{std::chrono::steady_clock::now() + timeout};
  }

  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

  // The time limit for one request: the client's own limit, shortened to what is left of the
  // deadline (at least 1 ms, since a zero limit means "none" to the HTTP client). Call only on
  // a context that has not expired.
  std::chrono::milliseconds RequestTimeout(std::chrono::milliseconds own) const {
    if (!deadline) return own;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    return own.count() > 0 ? std::min(own, left) : left;
  }
};

// The error text of a call made with an expired context.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace norvane::scanner
