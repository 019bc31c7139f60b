#include "host/host_util.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace norvane::host {
namespace {

std::atomic<uint64_t> commands_started{0};

// A child that exited (with whatever status) or was killed was started; a lookup or spawn failure
// leaves a status without an exit detail.
bool Started(const common::ProcessResult& r) {
  return r.status.has_value() || r.status.error().find<common::ExitStatus>() != nullptr;
}

}  // namespace

common::ProcessResult runCommand(const std::vector<std::string>& argv) {
  common::ProcessResult r = common::RunProcess(argv);
  if (Started(r)) commands_started.fetch_add(1, std::memory_order_relaxed);
  return r;
}

uint64_t CommandsStarted() { return commands_started.load(std::memory_order_relaxed); }

Result<double> parseFloat(std::string_view text) {
  auto invalid = [&]() { return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)); };
  std::string_view s = text;
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return invalid();
  }
  if (s.empty()) return invalid();
  // from_chars also reads "nan(chars)", which the platform refuses.
  if (s.find('(') != std::string_view::npos) return invalid();
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (end != s.data() + s.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // Too large (an error) or too small (zero or a subnormal); strtod tells which. The syntax has
    // been checked above, and the agent never changes the C locale's decimal point.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text));
    return v;
  }
  if (ec != std::errc()) return invalid();
  return value;
}

Result<uint64_t> parseUint(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  }
  return value;
}

uint64_t clampToUint64(double value) {
  if (!(value > 0)) return 0;              // negative, zero and NaN
  if (value >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace norvane::host
