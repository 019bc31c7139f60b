// The /proc/meminfo reader: any bytes give used memory no larger than the total and a
// percentage between 0 and 100.
#include "fuzz_util.h"
#include "host/system_info.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto m = norvane::host::parseMemInfo(norvane::fuzz::AsText(data, size));
  Require(m.Used <= m.Total, "used memory is at most the total");
  Require(m.UsedPercent >= 0 && m.UsedPercent <= 100, "percentage within 0..100");
  Require(m.Total != 0 || m.UsedPercent == 0, "no percentage without a total");
  return 0;
}
