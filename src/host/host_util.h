// Pieces shared by the host readers (disks, system information, light metrics): the one way they
// start a host program, and the number conversions their parsers need.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace norvane::host {

// The time a host program may take (the default budget of one reading). Ten seconds is a
// hundred times what a healthy df, ps or hostname needs, and short against the check-in interval.
inline constexpr std::chrono::milliseconds kProgramLimit{10000};

// The time the host programs of one reading (the light metrics, the system information) may take
// together, for the readers running on this thread while the object lives: a program is killed
// when the budget is spent, and one not yet started then is not started, so a reading is delayed
// by at most the budget however many of its programs hang. Budgets nest: an inner one never
// extends an outer one.
class ProgramBudget {
 public:
  explicit ProgramBudget(std::chrono::milliseconds total);
  ~ProgramBudget();
  ProgramBudget(const ProgramBudget&) = delete;
  ProgramBudget& operator=(const ProgramBudget&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
  std::chrono::milliseconds outer_total_;
};

// The host files the readers read, and the time their host programs may take. Tests point them
// elsewhere; the defaults are the real ones.
struct HostPaths {
  std::string OSRelease = "/etc/os-release";
  std::string CPUInfo = "/proc/cpuinfo";
  std::string Proc = "/proc";             // the process count
  std::string MemInfo = "/proc/meminfo";  // read in the process
  std::string Uptime = "/proc/uptime";    // read in the process
  std::string Sys = "/sys";               // the rotational flags of block devices
  // The mount table the disk figures are read from in the process; where it cannot be read, the
  // disk listing program is run instead.
  std::string MountInfo = "/proc/self/mountinfo";
  std::string RebootRequired = "/var/run/reboot-required";
  std::string RebootRequiredPkgs = "/var/run/reboot-required.pkgs";
  // The ProgramBudget of one reading (the light metrics, the system information).
  std::chrono::milliseconds ProgramLimit = kProgramLimit;
};

// What is left of this thread's innermost ProgramBudget (zero when spent), or kProgramLimit when
// none is in force: the time limit of a reader that waits on something other than a program.
std::chrono::milliseconds ProgramTimeLeft();

// Runs a host program the way every reader here does: looked up on PATH, no shell, standard
// output captured, LC_ALL=C and no LANGUAGE (the parsers read the C locale's figures and words),
// and a time limit (the rest of this thread's ProgramBudget, else kProgramLimit). At the limit the
// program is killed, or left behind when even that cannot end it (and then not started again by
// this reader until it has ended); each of these cases logs one warning line naming the program.
// A program that cannot be started, exits with a status other than 0 or is stopped has a failed
// `status`; its output is then not to be used.
common::ProcessResult runCommand(const std::vector<std::string>& argv);

// How many child processes the readers of this module have started in this process so far
// (programs that could not be found or started are not counted). For the benchmark, which
// reports how many processes one light-metrics reading costs.
uint64_t CommandsStarted();

// A decimal floating-point text read in the fixed form: optional sign, digits with
// an optional dot and exponent, or inf/infinity/nan in any case; the whole text must be used.
// A finite value beyond the double range is an error; an underflow reads as 0.
Result<double> parseFloat(std::string_view text);

// An unsigned decimal integer (digits only); beyond 64 bits is an error.
Result<uint64_t> parseUint(std::string_view text);

// A double converted to an unsigned 64-bit count by truncation toward zero. Negative values and
// NaN give 0, values at or beyond 2^64 (and +inf) give the largest count: the plain conversion
// is undefined for those.
uint64_t clampToUint64(double value);

// Bytes in GiB: the count as a double times 2^-30, not rounded.
inline double toGiB(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-30; }

}  // namespace norvane::host
