// Cost of the light metrics that every check-in gathers (every 5 seconds under rapid polling):
// wall time of one GetLightweightMetrics call on this machine and the number of child processes
// it starts ("children" per call). GetSystemInfo, the hourly reading, is shown for comparison,
// and "ParseOnly" is the share of the time spent parsing the same texts once they are in hand.
#include <benchmark/benchmark.h>

#include "common/files.h"
#include "common/process.h"
#include "common/version.h"
#include "host/disks.h"
#include "host/host_util.h"
#include "host/metrics.h"
#include "host/system_info.h"

namespace {

using namespace norvane;

void BM_GetLightweightMetrics(benchmark::State& state) {
  uint64_t before = host::CommandsStarted();
  for (auto _ : state) {
    auto m = host::GetLightweightMetrics();
    benchmark::DoNotOptimize(m);
  }
  state.counters["children"] =
      benchmark::Counter(static_cast<double>(host::CommandsStarted() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetLightweightMetrics)->Unit(benchmark::kMillisecond);

void BM_GetSystemInfo(benchmark::State& state) {
  uint64_t before = host::CommandsStarted();
  for (auto _ : state) {
    auto info = host::GetSystemInfo(kAgentVersion);
    benchmark::DoNotOptimize(info);
  }
  state.counters["children"] =
      benchmark::Counter(static_cast<double>(host::CommandsStarted() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetSystemInfo)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  std::string meminfo = common::ReadFile("/proc/meminfo").value_or("");
  std::string df = common::RunProcess({"df", "-h", "--output=target,size,used,avail,pcent,source"}).output;
  for (auto _ : state) {
    auto mem = host::parseMemInfo(meminfo);
    auto disks = host::parseDiskListing(df);
    benchmark::DoNotOptimize(mem);
    benchmark::DoNotOptimize(disks);
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
