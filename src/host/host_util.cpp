#include "host/host_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/format.h"
#include "common/log.h"

namespace norvane::host {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<uint64_t> commands_started{0};

// The end and the whole span of the innermost ProgramBudget of this thread.
thread_local std::optional<SteadyClock::time_point> budget_end;
thread_local std::chrono::milliseconds budget_total{0};

std::string Joined(const std::vector<std::string>& argv) {
  std::string key;
  for (const std::string& a : argv) {
    if (!key.empty()) key += ' ';
    key += a;
  }
  return key;
}

// A child that exited (with whatever status) or was killed was started; a lookup or spawn failure
// leaves a status without an exit detail.
bool Started(const common::ProcessResult& r) {
  return r.status.has_value() || r.abandoned || r.status.error().find<common::ExitStatus>() != nullptr;
}

}  // namespace

ProgramBudget::ProgramBudget(std::chrono::milliseconds total)
    : outer_(budget_end), outer_total_(budget_total) {
  SteadyClock::time_point end = SteadyClock::now() + total;
  if (outer_ && *outer_ < end) return;  // the outer budget ends first and stays in force
  budget_end = end;
  budget_total = total;
}

ProgramBudget::~ProgramBudget() {
  budget_end = outer_;
  budget_total = outer_total_;
}

std::chrono::milliseconds ProgramTimeLeft() {
  if (!budget_end) return kProgramLimit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budget_end - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

common::ProcessResult runCommand(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  std::chrono::milliseconds limit = kProgramLimit;
  if (budget_end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budget_end - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      common::ProcessResult r;
      r.status = Fail(fmt::format("{}: not started, the reading's time for host programs is spent", program));
      log::Linef("Warning: host program {} not run: the reading's time for host programs is spent", program);
      return r;
    }
    limit = std::min(limit, left);
  }
  common::ProcessOptions options;
  options.capture = common::Capture::Stdout;
  options.env.emplace("LC_ALL", std::string("C"));
  options.env.emplace("LANGUAGE", std::nullopt);
  options.timeout = limit;
  // One reader is one command line: a df hung on a dead mount does not stop the lsblk queries.
  options.stuck_key = Joined(argv);
  common::ProcessResult r = common::RunProcess(argv, options);
  if (Started(r)) commands_started.fetch_add(1, std::memory_order_relaxed);
  // The limit named is the reading's whole budget, which is what the operator can relate to.
  const std::string limit_text = common::FormatDuration(budget_end ? budget_total : limit);
  if (r.refused_stuck) {
    log::Linef("Warning: host program {} not run: its previous run is still stuck", program);
  } else if (r.abandoned) {
    log::Linef(
        "Warning: host program {} did not finish within the {} limit; it could not be stopped and is left "
        "behind",
        program, limit_text);
  } else if (r.timed_out) {
    log::Linef("Warning: host program {} did not finish within the {} limit and was stopped", program,
               limit_text);
  }
  return r;
}

uint64_t CommandsStarted() { return commands_started.load(std::memory_order_relaxed); }

Result<double> parseFloat(std::string_view text) {
  auto invalid = [&]() {
    return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
  };
  std::string_view s = text;
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return invalid();
  }
  if (s.empty()) return invalid();
  // from_chars also reads "nan(chars)", which the fixed form refuses.
  if (s.find('(') != std::string_view::npos) return invalid();
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (end != s.data() + s.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // Too large (an error) or too small (zero or a subnormal); strtod tells which. The syntax has
    // been checked above, and the agent never changes the C locale's decimal point.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v))
      return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text));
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
  if (!(value > 0)) return 0;  // negative, zero and NaN
  if (value >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace norvane::host
