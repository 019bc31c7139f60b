// A Docker image scan of 200 containers over 50 distinct images against a local fake engine and
// a local fake registry: the first scan (empty manifest cache: one HEAD per image) and a second
// scan within 5 minutes (every digest from the cache: no registry request at all). The counters
// give the registry requests and the items of one scan.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "scanner/docker.h"
#include "support/container_peers.h"

namespace {

using norvane::scanner::DockerScanner;
using norvane::scanner::DockerScannerOptions;
using norvane::scanner::NewDockerScanner;
using norvane::testing::FakeEngine;
using norvane::testing::FakeRegistry;

// Measures image scans with a cold and a warm manifest cache, against fake peers that both
// benchmarks share. Containers are spread over the images by remainder, so each image serves 200 /
// 50 = 4 containers; image 0 is used by containers 0, 50, 100 and 150. The cold benchmark makes a
// scanner for each iteration, while the warm one keeps a single scanner and scans once before
// timing. Since the registry's request log is shared too, each benchmark clears it before the
// scans it counts.
constexpr int kContainers = 200;
constexpr int kImages = 50;

// Repeats one character to the 64 hex digits of a SHA-256 digest, so c should be a hex digit.
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

// The engine and registry members are built before the constructor body runs, which is why the
// body can already use the registry's address in image names.
struct Peers {
  FakeEngine engine;
  FakeRegistry registry;

  Peers() {
    norvane::common::OrderedJson list = norvane::common::OrderedJson::array();
    for (int i = 0; i < kContainers; i++) {
      std::string image = Image(i % kImages);
      list.push_back({{"Id", fmt::format("{:064x}", i + 1)},
                      {"Names", {fmt::format("/app-{}", i)}},
                      {"Image", image},
                      {"State", i % 7 == 0 ? "exited" : "running"}});
    }
    engine.SetContainers(norvane::common::DumpJson(list));
    for (int n = 0; n < kImages; n++) {
      std::string repo = fmt::format("bench/app{}", n);
      norvane::common::OrderedJson inspect = {
          {"Id", Digest('1')},
          {"Created", "2024-01-01T00:00:00Z"},
          {"RepoTags", {Image(n)}},
          {"RepoDigests", {registry.Address() + "/" + repo + "@" + Digest('a')}}};
      // The key must be the same string the container list uses. The local digest is all 'a':
      // image 0 matches the registry, image 1 finds 'b' there and differs.
      engine.SetImage(Image(n), norvane::common::DumpJson(inspect));
      // Every other tag has moved on.
      registry.SetManifest(repo, "1.0", {.digest = Digest(n % 2 == 0 ? 'a' : 'b')});
    }
  }
  std::string Image(int n) const { return registry.Address() + fmt::format("/bench/app{}:1.0", n); }

  std::shared_ptr<DockerScanner> Scanner() {
    DockerScannerOptions o;
    norvane::scanner::EngineConfig e;
    e.host = engine.Host();
    o.engine = e;
    // The fake registry is reached over plain HTTP.
    o.registry.scheme = "http";
    return *NewDockerScanner(o);
  }
};

// Created once and never deleted, so the peers outlive both benchmarks.
Peers& SharedPeers() {
  static Peers* peers = new Peers();
  return *peers;
}

void BM_FirstScan(benchmark::State& state) {
  Peers& p = SharedPeers();
  size_t requests = 0, items = 0, scans = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scanner = p.Scanner();  // a new scanner: an empty cache
    // Without this, the count read after the scan would include requests of earlier iterations,
    // and the sum would grow too large.
    p.registry.ClearRequests();
    state.ResumeTiming();
    auto result = scanner->Scan();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    if (!result) state.SkipWithError(result.error().message().c_str());
    requests += p.registry.ManifestRequests();
    items += result ? result->size() : 0;
    scans++;
    state.ResumeTiming();
  }
  // An average per scan: 150 requests over 3 scans give 50.
  state.counters["registry_requests"] = static_cast<double>(requests) / static_cast<double>(scans);
  state.counters["items"] = static_cast<double>(items) / static_cast<double>(scans);
  state.counters["containers"] = kContainers;
  state.counters["images"] = kImages;
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);

void BM_SecondScanWithinFiveMinutes(benchmark::State& state) {
  Peers& p = SharedPeers();
  auto scanner = p.Scanner();
  if (auto warm = scanner->Scan(); !warm) state.SkipWithError(warm.error().message().c_str());
  // Drops the requests of the warming scan, leaving those of the timed loop.
  p.registry.ClearRequests();
  size_t items = 0, scans = 0;
  for (auto _ : state) {
    auto result = scanner->Scan();
    benchmark::DoNotOptimize(result);
    items += result ? result->size() : 0;
    scans++;
  }
  // The log is not cleared inside the loop, so this total already spans all the timed scans and is
  // divided once.
  state.counters["registry_requests"] =
      static_cast<double>(p.registry.ManifestRequests()) / static_cast<double>(scans);
  state.counters["items"] = static_cast<double>(items) / static_cast<double>(scans);
}
BENCHMARK(BM_SecondScanWithinFiveMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
