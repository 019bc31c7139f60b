// The /proc/cpuinfo reader: any bytes give non-negative counts, threads equal to cores.
#include "fuzz_util.h"
#include "host/system_info.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto c = norvane::host::parseCPUInfo(norvane::fuzz::AsText(data, size));
  Require(c.Cores >= 0 && c.Threads == c.Cores, "threads are the count of processor entries");
  return 0;
}
