// Instants and their RFC 3339 texts. An instant is a system_clock time point with nanoseconds.
//
// The zero instant (written 0001-01-01T00:00:00Z, the value of "never" in files and on the wire)
// lies outside what a nanosecond time point can hold, so it is represented by the default
// time point, Time{}; the formatters write it as 0001-01-01T00:00:00Z and the parser reads that
// text back as Time{}. Arithmetic on it behaves like a long-past instant (now - Time{} is decades),
// which is what every "is it old enough" rule wants.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norvane::common {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

// Full precision: 2026-12-21T08:17:17.123456789+01:00, trailing fractional zeros dropped, no
// dot when the fraction is zero, "Z" when the offset is zero. Local zone unless utc is set.
std::string FormatRFC3339Nano(Time t, bool utc = false);
// Whole seconds: 2026-12-21T08:17:17+01:00.
std::string FormatRFC3339(Time t, bool utc = false);

// Reads 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm); a fraction of up to nine digits is
// accepted in every form. "0001-01-01T00:00:00Z" (any zero-offset form of it) gives kZeroTime.
// Instants outside 1678..2261 (what the time point can hold) are an error.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace norvane::common
