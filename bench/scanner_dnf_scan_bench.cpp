// The DNF scan of 1,000 listed updates with a stand-in rpm that costs 10 ms a call: one
// package-database query per listed package (as the scan used to do) against one rpm call for
// all listed names (what DNFScanner does). The stand-in dnf prints the listing at once, and for
// updateinfo 100 advisories of 10 packages each. The counters give the dnf and rpm processes of
// one scan.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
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

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string UpdateInfo() {
  std::string out = "DNF version: 4.14.0\ncachedir: /var/cache/dnf\n";
  const std::string rule(79, '=');
  for (int a = 0; a < kUpdates / 10; a++) {
    out +=
        fmt::format("{0}\n  BENCH-{1} title\n{0}\n  Update ID: BENCH-{1}\n       Type: security\n", rule, a);
    out += fmt::format("       CVEs: CVE-2026-{}\n Description: text\n   Severity: Important\n", 1000 + a);
    for (int i = 0; i < 10; i++) {
      out += fmt::format("{}demo-package-{}-1.{}-1.x86_64.rpm\n", i == 0 ? "      Files: " : "           : ",
                         a * 10 + i, a * 10 + i);
    }
    out += "\n";
  }
  return out;
}

// A stand-in rpm: 10 ms of start-up, then one answer a name in the format it was given.
void AddTools(StandIns& tools) {
  WriteText(tools.dir() + "/listing.txt", Listing());
  WriteText(tools.dir() + "/updateinfo.txt", UpdateInfo());
  tools.AddScript("dnf", "case \"$*\" in\n  check-update) /bin/cat '" + tools.dir() +
                             "/listing.txt'; exit 100 ;;\n  *updateinfo*) /bin/cat '" + tools.dir() +
                             "/updateinfo.txt' ;;\nesac\n");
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
  state.counters["rpm_calls"] =
      static_cast<double>(tools.Calls("rpm").size()) / static_cast<double>(state.iterations());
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
  state.counters["dnf_calls"] =
      static_cast<double>(tools.Calls("dnf").size()) / static_cast<double>(state.iterations());
  state.counters["rpm_calls"] =
      static_cast<double>(tools.Calls("rpm").size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DNFScan_OneQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
