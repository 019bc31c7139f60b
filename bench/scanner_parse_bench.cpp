// Parsing speed of the package listings: `apt list --upgradable` and `dnf check-update` of
// 10,000 and 100,000 lines. Linear cost and at least a million APT lines a second are the goal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "scanner/apt.h"
#include "scanner/dnf.h"

namespace {

using norvane::scanner::APTScanner;
using norvane::scanner::DNFScanner;

// Lines shaped like the real listings, with a warning and a blank line now and then.
std::string AptListing(int lines) {
  std::string out = "Listing...\n";
  for (int i = 0; i < lines; i++) {
    if (i % 100 == 99) {
      out += "N: There is 1 additional version. Please use the '-a' switch to see it\n";
      continue;
    }
    out += fmt::format(
        "libexample{}/bookworm-updates,bookworm-security 2.{}.1-1+deb12u{} amd64 [upgradable from: "
        "2.{}.0-1]\n",
        i, i % 97, i % 7, i % 97);
  }
  return out;
}

std::string DnfListing(int lines) {
  std::string out = "Last metadata expiration check: 0:00:01 ago on Mon Dec 21 07:54:06 2026.\n\n";
  for (int i = 0; i < lines; i++) {
    if (i % 100 == 99) {  // an entry dnf wrapped onto two lines
      out += fmt::format("an-extremely-long-package-name-that-fills-the-whole-name-column-{}.x86_64\n", i);
      out += "                                                       1.0-1.el9            updates\n";
      i++;
      continue;
    }
    out += fmt::format(
        "python3-example{}.x86_64                         3.{}.2-1.el9_4               appstream\n", i,
        i % 50);
  }
  return out;
}

void BM_ParseAPTOutput(benchmark::State& state) {
  const std::string listing = AptListing(static_cast<int>(state.range(0)));
  size_t items = 0;
  for (auto _ : state) {
    auto parsed = APTScanner::parseAPTOutput(listing);
    items = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // lines a second
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listing.size()));
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ParseAPTOutput)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The listing alone: parseDNFOutput adds one rpm call for all names (see scanner_dnf_scan_bench).
void BM_ParseDNFListing(benchmark::State& state) {
  const std::string listing = DnfListing(static_cast<int>(state.range(0)));
  size_t items = 0;
  for (auto _ : state) {
    auto parsed = DNFScanner::parseDNFListing(listing);
    items = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listing.size()));
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ParseDNFListing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
