// Peak memory of the server's scan command on a host with many upgradable APT packages.
//
// BM_PeakAptScan/N/WAY runs, in a fresh process, a scan of N upgradable packages (a stand-in `apt`
// prints the listing) whose update report goes into the outbox and to a fake server on 127.0.0.1
// (in the benchmark's own process). "peak_over_body" is the process's peak resident size during the command,
// less what it held before, over the update report's body as the server received it. WAY 0 is the command as
// the loop runs it (handleScanUpdates: the report's text made one update at a time, kept and
// sent as that one text); WAY 1 is the former shape, measured for comparison: the same scan, then
// the report built as one JSON tree for the outbox and once more for the send.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/command.h"
#include "agent/reporting.h"
#include "agent/scan_command.h"
#include "client/client.h"
#include "common/log.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/outbox.h"
#include "family/families.h"
#include "scanner/apt.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace {

using namespace norvane;
namespace nt = norvane::testing;

std::pair<long, long> Resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

int MeasureChild(size_t n, int way, const std::string& url) {
  norvane::log::SetSinkForTesting([](const std::string&) {});
  nt::TempDir dir;
  {
    std::ofstream listing(dir.File("listing"));
    listing << "Listing...\n";
    for (size_t i = 0; i < n; i++) {
      listing << fmt::format("libpackage{:05}/stable{} 2.{}.7-1+deb12u{} amd64 [upgradable from: 2.{}.7-1]\n",
                             i, i % 3 == 0 ? "-security" : "", i % 97, i % 9 + 1, i % 97);
    }
  }
  nt::StandIns tools;
  tools.IsolatePath();
  tools.Add("apt-get", "");
  tools.AddScript("apt", "exec /bin/cat " + dir.File("listing") + "\n");

  config::Config cfg = nt::RegisteredConfig(url);
  cfg.Subsystems.APT.Timeout = std::chrono::minutes(10);
  auto api = client::NewClient(url, cfg.Token);
  agent::AgentEnv env;
  env.statePath = dir.File("state");
  delivery::Tracker tracker(env.statePath);
  delivery::Outbox outbox(env.statePath);
  const auto apt = std::make_shared<scanner::APTScanner>();
  const family::ScannerFamilies families = family::MakeScannerFamilies({{"APT", apt}}, cfg.Subsystems);
  const agent::CommandContext ctx{*api, cfg, tracker, env, &outbox, &families};

  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = Resident().first;
  if (way == 0) {
    if (!agent::handleScanUpdates(ctx, client::Command{.ID = "scan-1"})) return 1;
  } else {
    auto items = apt->Scan();
    if (!items) return 1;
    client::UpdateReport updates;
    updates.CommandID = "scan-1";
    updates.Timestamp = env.Now();
    updates.Updates = std::move(*items);
    (void)agent::deliverReport(ctx, delivery::ReportType::Updates, "scan-1", client::ToJson(updates),
                               [&] { return api->ReportUpdates(cfg.AgentID, updates); });
  }
  const long peak = Resident().second;
  std::printf("%ld\n", peak - before);
  std::fflush(stdout);
  return 0;
}

void BM_PeakAptScan(benchmark::State& state) {
  double ratio = 0, body_mb = 0, peak_mb = 0;
  for (auto _ : state) {
    // The server runs here, out of the measured process (it keeps and parses what it receives).
    nt::FakeServer server;
    const std::string cmd = fmt::format("NORVANE_SCAN_PEAK_CHILD='{} {} {}' /proc/{}/exe", state.range(0),
                                        state.range(1), server.URL(), getpid());
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return state.SkipWithError("popen");
    char buf[128] = {0};
    size_t r = fread(buf, 1, sizeof buf - 1, p);
    int status = pclose(p);
    long peak_kb = 0;
    auto sent = server.Requests(nt::Endpoint::Updates);
    if (r == 0 || std::sscanf(buf, "%ld", &peak_kb) != 1 || status != 0 || sent.empty()) {
      return state.SkipWithError("the child did not scan and report");
    }
    const size_t body = sent[0].body.size();
    ratio = static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(body);
    body_mb = static_cast<double>(body) / (1024.0 * 1024.0);
    peak_mb = static_cast<double>(peak_kb) / 1024.0;
  }
  state.counters["body_MiB"] = body_mb;
  state.counters["peak_MiB"] = peak_mb;
  state.counters["peak_over_body"] = ratio;
}

BENCHMARK(BM_PeakAptScan)->Args({40000, 0})->Args({40000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv("NORVANE_SCAN_PEAK_CHILD")) {
    size_t n = 0;
    int way = 0;
    char url[256] = {0};
    if (std::sscanf(child, "%zu %d %255s", &n, &way, url) != 3) return 2;
    return MeasureChild(n, way, url);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
