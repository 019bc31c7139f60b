// Cost of sending 1,000 kept reports again after an outage: the flushes to disk (fsync and
// fdatasync calls, counted by wrapping them in this program) and the CPU time of the resending
// thread per report (the fake server on 127.0.0.1 runs on threads of its own and is not counted).
//
// BM_ResendKeptReports/0 is the resend as the loop runs it (one round, one flush of the folder);
// BM_ResendKeptReports/1 is the former shape for comparison: the same round with the folder
// flushed after each removal.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/command.h"
#include "agent/reporting.h"
#include "client/client.h"
#include "common/log.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/outbox.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace {

std::atomic<long> g_flushes{0};

template <class Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every flush of the program goes through these (they take the place of the C library's).
extern "C" int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  g_flushes++;
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  g_flushes++;
  return real(fd);
}

namespace {

using namespace norvane;
namespace nt = norvane::testing;

double ThreadCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ResendKeptReports(benchmark::State& state) {
  norvane::log::SetSinkForTesting([](const std::string&) {});
  constexpr size_t kReports = 1000;
  const bool flushEach = state.range(0) == 1;
  long flushes = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nt::TempDir dir;
    nt::FakeServer server;
    config::Config cfg = nt::RegisteredConfig(server.URL());
    auto api = client::NewClient(server.URL(), cfg.Token);
    agent::AgentEnv env;
    env.statePath = dir.File("state");
    delivery::Tracker tracker(env.statePath);
    delivery::Outbox outbox(env.statePath);
    for (size_t i = 0; i < kReports; i++) {
      client::LogReport r;
      r.CommandID = fmt::format("cmd-{}", i);
      r.Action = "install_updates";
      r.Result = "success";
      r.Stdout = std::string(200, 'x');
      (void)outbox.Put(delivery::ReportType::Log, r.CommandID, env.Now(), client::ToJson(r));
    }
    const agent::CommandContext ctx{*api, cfg, tracker, env, &outbox};
    state.ResumeTiming();
    const long f0 = g_flushes.load();
    const double c0 = ThreadCpuSeconds();
    if (!flushEach) {
      auto round = agent::resendKeptReports(ctx);
      if (round.delivered != kReports) return state.SkipWithError("not every report was delivered");
    } else {
      for (const auto& kept : outbox.List()) {
        auto body = outbox.Read(kept.Sequence);
        client::LogReport report;
        if (!body || !client::FromJson(*body, report) || !api->ReportLog(cfg.AgentID, report)) {
          return state.SkipWithError("a send failed");
        }
        (void)outbox.Remove(kept.Sequence);
        outbox.Flush();
      }
    }
    cpu = ThreadCpuSeconds() - c0;
    flushes = g_flushes.load() - f0;
  }
  state.counters["flushes"] = static_cast<double>(flushes);
  state.counters["cpu_us_per_report"] = cpu * 1e6 / kReports;
}

BENCHMARK(BM_ResendKeptReports)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
