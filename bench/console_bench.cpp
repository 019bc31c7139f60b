// Printing and exporting a large cached scan (10,000 updates, as a big fleet image can list):
// the scan summary, the detailed listing, the JSON and CSV exports, each written to /dev/null
// through a real stream, and the cache file's save and load that list-updates starts with.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/local_cache.h"
#include "console/terminal.h"
#include "support/test_util.h"

namespace {

using norvane::model::UpdateReportItem;
namespace console = norvane::console;

// Times console output and cache persistence over one fixed list of made-up updates. The list is
// built on first use and handed to the benchmarks by const reference, so they work on identical
// data. The print and export benchmarks send it to a shared null stream, while the cache
// benchmarks copy it into a cache and use a file in a temporary directory. Each benchmark ends by
// turning its iteration count into an item count.
std::vector<UpdateReportItem> MakeUpdates(int n) {
  std::vector<UpdateReportItem> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    UpdateReportItem u;
    // The last digit of i picks the type: 0 to 6 give apt, 7 and 8 dnf, 9 docker_image, so 10,000
    // updates split 7,000, 2,000 and 1,000. The type must be set first, because the name and
    // versions below depend on it.
    const int kind = i % 10;
    u.PackageType = kind < 7 ? "apt" : kind < 9 ? "dnf" : "docker_image";
    u.PackageName = u.PackageType == "docker_image"
                        ? "registry.example/team/service-" + std::to_string(i) + ":1.4"
                        : "libpackage" + std::to_string(i);
    u.CurrentVersion =
        u.PackageType == "docker_image" ? "sha256:0a1b2c3d4e5f60718293a4b5c6d7e8f9" : "1.2.3-1";
    u.AvailableVersion =
        u.PackageType == "docker_image" ? "sha256:ffeeddccbbaa99887766554433221100" : "1.2.3-1+deb12u1";
    u.Severity = i % 3 == 0 ? "important" : "moderate";
    // The comma, angle brackets and ampersand are characters that CSV or markup-aware writers have
    // to treat specially.
    u.PackageDescription = "Security update fixing a heap overflow in the parser, see the advisory <DSA-" +
                           std::to_string(i) + "> & notes";
    // A quarter of the items carry two CVEs; the others keep the default CVEList.
    if (i % 4 == 0)
      u.CVEList = std::vector<std::string>{"CVE-2024-" + std::to_string(1000 + i), "CVE-2024-0001"};
    u.RepositorySource = "bookworm-security,bookworm-updates";
    u.SizeBytes = 1024LL * (i + 1);
    u.Metadata["architecture"] = "amd64";
    u.Metadata["index"] = static_cast<double>(i);
    out.push_back(std::move(u));
  }
  return out;
}

const std::vector<UpdateReportItem>& Updates() {
  static const std::vector<UpdateReportItem> updates = MakeUpdates(10000);
  return updates;
}

console::Output DevNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  console::Output out;
  out.file = f;
  return out;
}

// Must run after the timing loop, when the iteration count is final: 20 iterations over 10,000
// updates report 200,000 items.
void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Updates().size()));
}

void BM_PrintScanResults(benchmark::State& state) {
  const console::Output out = DevNull();
  for (auto _ : state) benchmark::DoNotOptimize(console::PrintScanResults(Updates(), "", out));
  Finish(state);
}
BENCHMARK(BM_PrintScanResults)->Unit(benchmark::kMillisecond);

void BM_PrintDetailedUpdates(benchmark::State& state) {
  const console::Output out = DevNull();
  for (auto _ : state) benchmark::DoNotOptimize(console::PrintDetailedUpdates(Updates(), "", out));
  Finish(state);
}
BENCHMARK(BM_PrintDetailedUpdates)->Unit(benchmark::kMillisecond);

void BM_ExportJSON(benchmark::State& state) {
  const console::Output out = DevNull();
  for (auto _ : state) benchmark::DoNotOptimize(console::exportResults(Updates(), "json", out));
  Finish(state);
}
BENCHMARK(BM_ExportJSON)->Unit(benchmark::kMillisecond);

void BM_ExportCSV(benchmark::State& state) {
  const console::Output out = DevNull();
  for (auto _ : state) benchmark::DoNotOptimize(console::exportResults(Updates(), "csv", out));
  Finish(state);
}
BENCHMARK(BM_ExportCSV)->Unit(benchmark::kMillisecond);

void BM_CacheSave(benchmark::State& state) {
  norvane::testing::TempDir dir;
  console::LocalCache cache;
  // Filled before the loop, so the timing covers Save alone.
  cache.UpdateScanResults(Updates());
  for (auto _ : state) benchmark::DoNotOptimize(cache.Save(dir.File("last_scan.json")));
  Finish(state);
}
BENCHMARK(BM_CacheSave)->Unit(benchmark::kMillisecond);

void BM_CacheLoad(benchmark::State& state) {
  norvane::testing::TempDir dir;
  console::LocalCache cache;
  cache.UpdateScanResults(Updates());
  // The loop needs this file. An error set before the loop keeps its body from running.
  if (!cache.Save(dir.File("last_scan.json"))) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = console::Load(dir.File("last_scan.json"));
    // The order matters: loaded is dereferenced only once it is known to hold a value. Comparing
    // sizes turns an incomplete load into an error instead of a fast result.
    if (!loaded || loaded->Updates.size() != Updates().size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  Finish(state);
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond);

}  // namespace
