// The DNF scan of 1,000 listed updates with a stand-in rpm that costs 10 ms a call: one
// package-database query per listed package (as the scan used to do) against one rpm call for
// all listed names (what DNFScanner does). The stand-in dnf prints the listing at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "scanner/dnf.h"
#include "support/test_util.h"

namespace {

using norvane::scanner::DNFScanner;
using norvane::testing::StandIns;

constexpr int kUpdates = 1000;

std::string Listing() {
  std::string out = "Last metadata expiration check: 0:00:01 ago on Mon Dec 21 07:54:06 2026.\n\n";
  for (int i = 0; i < kUpdates; i++) out += fmt::format("demo-package-{}.x86_64  1.{}-1  updates\n", i, i);
  return out;
}

// A stand-in rpm: 10 ms of start-up, then one answer a name in the format it was given.
void AddTools(StandIns& tools) {
  tools.Add("dnf", Listing(), 100);
  tools.AddScript("rpm", R"(/bin/sleep 0.01
fmt="$3"; shift 4
for n in "$@"; do
  case "$fmt" in
    *NAME*) echo "$n 1.0" ;;
    *) echo "1.0" ;;
  esac
done
)");
}

// The scan as it was: the listing, then one rpm call a listed package.
void BM_DNFScan_QueryPerPackage(benchmark::State& state) {
  StandIns tools;
  AddTools(tools);
  const std::string listing = Listing();
  for (auto _ : state) {
    auto items = DNFScanner::parseDNFListing(listing);
    for (auto& item : items) item.CurrentVersion = DNFScanner::getInstalledVersion(item.PackageName);
    benchmark::DoNotOptimize(items);
  }
  state.counters["rpm_calls"] = static_cast<double>(tools.Calls("rpm").size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DNFScan_QueryPerPackage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// DNFScanner::Scan: dnf check-update, then one rpm call for all names.
void BM_DNFScan_OneQuery(benchmark::State& state) {
  StandIns tools;
  AddTools(tools);
  DNFScanner scanner;
  size_t found = 0;
  for (auto _ : state) {
    auto items = scanner.Scan();
    if (!items) {
      state.SkipWithError(items.error().message().c_str());
      return;
    }
    found = items->size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(found);
  state.counters["rpm_calls"] = static_cast<double>(tools.Calls("rpm").size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DNFScan_OneQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
