// Value texts as the agent's messages print them: durations as 1m30s, lists as [a b], maps as
// map[k:v], floating-point numbers in their shortest form. These are the "%v" texts of the
// agent's messages and must match them to the letter.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace norvane::common {

// 0s, 500ms, 1.5µs, 45s, 1m30s, 2m0s, 1h0m0s, 26h3m0.5s, -1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// [a b c]; an empty list is [].
std::string FormatList(const std::vector<std::string>& items);

// map[k1:v1 k2:v2], keys in byte order.
std::string FormatStringMap(const std::map<std::string, std::string>& m);

// Shortest round-trip digits; exponent form (1e+06, 1.5e-07) when the exponent is below -4 or
// at least 6; NaN, +Inf, -Inf.
std::string FormatFloat(double v);

inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace norvane::common
