// Pieces shared by the host readers (disks, system information, light metrics): the one way they
// start a host program, and the number conversions their parsers need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace norvane::host {

// Runs a host program the way every reader here does: looked up on PATH, no shell, standard
// output captured, no time limit. A program that cannot be started or exits with a status other
// than 0 has a failed `status`; its output is then not to be used.
common::ProcessResult runCommand(const std::vector<std::string>& argv);

// How many child processes the readers of this module have started in this process so far
// (programs that could not be found or started are not counted). For the benchmark, which
// reports how many processes one light-metrics reading costs.
uint64_t CommandsStarted();

// A decimal floating-point text read the way the platform reads one: optional sign, digits with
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
