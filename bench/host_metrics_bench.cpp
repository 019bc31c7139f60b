// Cost of one check-in (the light metrics and the GET to the server) three ways, side by side in
// one run:
//   BM_CheckIn/previous   the old readers: `cat /proc/meminfo`, `df`, one `lsblk` per listed disk,
//                         `uptime -p`, each a child process, parsed by the same parsers;
//   BM_CheckIn/now        GetLightweightMetrics as the loop calls it: everything read in the
//                         process, the disk figures on a helper thread with a time limit;
//   BM_CheckIn/floor      a bare reading: /proc/self/mountinfo and statvfs on this thread, without
//                         the listing's selection, rounding or time limit.
// Each row adds the same check-in request to a fake server on 127.0.0.1 (its own thread, not
// counted). Counters per check-in: children (processes started), cpu_ms (this thread plus its
// children), own_ms (this thread alone) and children_ms; process_ms adds every other thread
// (the disk reader's helper), which in BM_CheckIn includes the fake server's. The wall time is also shown; it
// includes waiting for the children and the server. BM_LightMetrics/* are the same readings without the
// request, BM_GetSystemInfo the hourly description. Report the machine's load (`uptime`) with the figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/check_in_metrics.h"
#include "client/client.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/uuid.h"
#include "host/disks.h"
#include "host/host_util.h"
#include "host/metrics.h"
#include "host/system_info.h"
#include "support/fake_server.h"

namespace {

using namespace norvane;

double Ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// CPU of this thread, of the reaped children, and of the whole process (every thread: the disk
// reader's helpers, and in BM_CheckIn the fake server's too), in milliseconds.
struct Cpu {
  double own = 0, children = 0, process = 0;
  static Cpu Now() {
    rusage self{}, kids{}, all{};
    ::getrusage(RUSAGE_THREAD, &self);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    ::getrusage(RUSAGE_SELF, &all);
    return {Ms(self.ru_utime) + Ms(self.ru_stime), Ms(kids.ru_utime) + Ms(kids.ru_stime),
            Ms(all.ru_utime) + Ms(all.ru_stime)};
  }
};

// The readings as they were: every figure from a child process.
host::LightweightMetrics PreviousWay(uint64_t& children) {
  auto run = [&](const std::vector<std::string>& argv) {
    common::ProcessResult r = common::RunProcess(argv, common::PackageToolOptions());
    children++;
    return r.status ? r.output : std::string();
  };
  host::MemoryInfo memory = host::parseMemInfo(run({"cat", "/proc/meminfo"}));
  std::vector<host::DiskInfo> disks =
      host::parseDiskListing(run({"df", "-h", "--output=target,size,used,avail,pcent,source"}));
  host::markDisks(disks, [&](const std::string& device) {
    std::string base = host::baseDevice(device);
    std::string out = run({"lsblk", "-d", "-o", "rota,NAME", base});
    std::string type = host::rotationalType(out, base.substr(base.rfind('/') + 1));
    return type.empty() ? std::string("Unknown") : type;
  });
  std::string uptime(common::TrimSpace(run({"uptime", "-p"})));
  return host::buildLightweightMetrics(memory, disks, uptime);
}

// The floor: the same facts with no child at all. statvfs of a dead network mount would hang this
// thread, which is why the agent keeps df as a child; this row only shows what the figures cost.
host::LightweightMetrics Floor() {
  host::MemoryInfo memory = host::parseMemInfo(common::ReadFile("/proc/meminfo").value_or(""));
  std::vector<host::DiskInfo> disks;
  for (std::string_view line : common::SplitLines(common::ReadFile("/proc/self/mountinfo").value_or(""))) {
    std::vector<std::string_view> w = common::Fields(line);
    size_t dash = 0;
    while (dash < w.size() && w[dash] != "-") dash++;
    if (w.size() < 5 || dash + 2 >= w.size() || !common::HasPrefix(w[dash + 2], "/dev/")) continue;
    std::string mount(w[4]);
    struct statvfs st {};
    if (::statvfs(mount.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    host::DiskInfo d;
    d.Mountpoint = mount;
    d.Filesystem = d.Device = std::string(w[dash + 2]);
    d.Total = st.f_blocks * st.f_frsize;
    d.Available = st.f_bavail * st.f_frsize;
    d.Used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    d.UsedPercent = d.Used + d.Available == 0
                        ? 0
                        : 100.0 * static_cast<double>(d.Used) / static_cast<double>(d.Used + d.Available);
    disks.push_back(std::move(d));
  }
  host::markDisks(disks, [](const std::string& device) { return host::detectDiskType(device); });
  host::HostPaths paths;
  std::string uptime = host::getUptime(paths).value_or("Unknown");
  return host::buildLightweightMetrics(memory, disks, uptime);
}

enum Way { kPrevious, kNow, kFloor };
const char* const kWayNames[] = {"previous", "now", "floor"};

host::LightweightMetrics Read(Way way, uint64_t& children) {
  switch (way) {
    case kPrevious:
      return PreviousWay(children);
    case kNow: {
      uint64_t before = host::CommandsStarted();
      host::LightweightMetrics m = host::GetLightweightMetrics().value();
      children += host::CommandsStarted() - before;
      return m;
    }
    case kFloor:
      return Floor();
  }
  return {};
}

void Report(benchmark::State& state, const Cpu& start, uint64_t children) {
  const Cpu end = Cpu::Now();
  const double n = static_cast<double>(state.iterations());
  state.counters["children"] = static_cast<double>(children) / n;
  state.counters["own_ms"] = (end.own - start.own) / n;
  state.counters["children_ms"] = (end.children - start.children) / n;
  state.counters["cpu_ms"] = (end.own - start.own + end.children - start.children) / n;
  // With the helper threads, plus the children: the whole cost where no fake server runs.
  state.counters["process_ms"] = (end.process - start.process + end.children - start.children) / n;
}

void BM_CheckIn(benchmark::State& state) {
  const Way way = static_cast<Way>(state.range(0));
  state.SetLabel(kWayNames[way]);
  testing::FakeServer server;
  std::unique_ptr<client::Client> api = client::NewClient(server.URL(), "access-token");
  const common::UUID id = *common::UUID::Parse("8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f");
  uint64_t children = 0;
  (void)api->GetCommands(
      id, agent::CheckInMetrics(Read(way, children)));  // the connection is made once, as in the loop
  children = 0;
  const Cpu start = Cpu::Now();
  for (auto _ : state) {
    auto answer = api->GetCommands(id, agent::CheckInMetrics(Read(way, children)));
    benchmark::DoNotOptimize(answer);
  }
  Report(state, start, children);
}
BENCHMARK(BM_CheckIn)->Arg(kPrevious)->Arg(kNow)->Arg(kFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LightMetrics(benchmark::State& state) {
  const Way way = static_cast<Way>(state.range(0));
  state.SetLabel(kWayNames[way]);
  uint64_t children = 0;
  const Cpu start = Cpu::Now();
  for (auto _ : state) {
    auto m = Read(way, children);
    benchmark::DoNotOptimize(m);
  }
  Report(state, start, children);
}
BENCHMARK(BM_LightMetrics)
    ->Arg(kPrevious)
    ->Arg(kNow)
    ->Arg(kFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GetSystemInfo(benchmark::State& state) {
  uint64_t before = host::CommandsStarted();
  const Cpu start = Cpu::Now();
  for (auto _ : state) {
    auto info = host::GetSystemInfo("0.1.19");
    benchmark::DoNotOptimize(info);
  }
  Report(state, start, host::CommandsStarted() - before);
}
BENCHMARK(BM_GetSystemInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOnly(benchmark::State& state) {
  std::string meminfo = common::ReadFile("/proc/meminfo").value_or("");
  std::string df = common::RunProcess({"df", "-h", "--output=target,size,used,avail,pcent,fstype,source"},
                                      common::PackageToolOptions())
                       .output;
  for (auto _ : state) {
    auto mem = host::parseMemInfo(meminfo);
    auto disks = host::parseDiskListing(df);
    benchmark::DoNotOptimize(mem);
    benchmark::DoNotOptimize(disks);
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
