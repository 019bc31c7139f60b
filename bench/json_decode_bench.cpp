// Cost of reading JSON answers with the agent's readers.
//
// Decode time: a check-in answer whose top-level object holds N unknown keys, a command whose
// "params" object holds N keys, and a "commands" array of N commands, for N from 1,000 to
// 100,000 (each must grow linearly with N).
//
// Peak memory: BM_PeakCommandsAnswer/N/NOTE serves a check-in answer of N commands, each with a
// note of NOTE characters (NOTE 0: an object of N keys no record reads, and no command), from a
// loopback socket and has the client fetch and decode it, in a forked child; "peak_over_body" is the child's
// peak resident size, less what it held before the request, divided by the body's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/wire.h"
#include "common/http.h"
#include "common/json.h"

namespace {

using norvane::client::CommandsResponse;
using norvane::client::Decode;

std::string ObjectOfKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; i++) s += fmt::format("\"key{}\":{},", i, i);
  s += "\"commands\":[]}";
  return s;
}

std::string ParamsOfKeys(size_t n) {
  std::string s = R"({"commands":[{"id":"c1","type":"scan_updates","params":{)";
  for (size_t i = 0; i < n; i++) s += fmt::format("{}\"p{}\":\"v{}\"", i == 0 ? "" : ",", i, i);
  s += "}}]}";
  return s;
}

// One command as a server writes it: an install order naming a package, with a note of
// `note` characters.
std::string CommandText(size_t i, size_t note) {
  return fmt::format(
      R"({{"id":"6f1c2b7e-0000-4000-8000-{:012d}","type":"install_updates","params":{{"package_type":"apt",)"
      R"("package_name":"libexample{}","note":"{}"}}}})",
      i, i, std::string(note, 'x'));
}

std::string CommandsOf(size_t n, size_t note = 200) {
  std::string s = R"({"commands":[)";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) s += ',';
    s += CommandText(i, note);
  }
  s += "]}";
  return s;
}

void RunDecode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = Decode<CommandsResponse>(body);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ObjectOfKeys(benchmark::State& state) { RunDecode(state, ObjectOfKeys(state.range(0))); }
void BM_ParamsOfKeys(benchmark::State& state) { RunDecode(state, ParamsOfKeys(state.range(0))); }
void BM_ArrayOfCommands(benchmark::State& state) { RunDecode(state, CommandsOf(state.range(0))); }

BENCHMARK(BM_ObjectOfKeys)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParamsOfKeys)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayOfCommands)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

// Resident and peak resident size of this process, in kB.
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

// In a child: serves `n` commands once on a loopback socket, fetches them with the agent's HTTP
// client and decodes them; writes "peak_kb body_bytes" to `out`.
void MeasureChild(size_t n, size_t note) {
  // NOTE 0: an answer of N members no record reads (and no command), which are read past.
  std::string body = note == 0 ? ObjectOfKeys(n) : CommandsOf(n, note);
  const size_t want = note == 0 ? 0 : n;
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    _exit(2);
  }
  std::thread server([&] {
    int c = accept(ls, nullptr, nullptr);
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) break;
      req.append(buf, static_cast<size_t>(r));
    }
    for (const std::string* part : {&head, &body}) {
      for (size_t off = 0; off < part->size();) {
        ssize_t w = write(c, part->data() + off, part->size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
    close(c);
  });
  norvane::client::Client client(fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)), "token",
                                 std::chrono::seconds(60));
  // Everything the client needs is in place; what grows from here is the answer and its records.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = Resident().first;
  auto decoded = client.GetCommands(norvane::common::UUID{}, std::nullopt);
  const size_t commands = decoded ? decoded->Commands.size() : 0;
  const long peak = Resident().second;
  server.join();
  std::string line = fmt::format("{} {} {}\n", peak - before, body.size(), commands);
  (void)!write(1, line.data(), line.size());
  _exit(decoded && commands == want ? 0 : 1);
}

void BM_PeakCommandsAnswer(benchmark::State& state) {
  double ratio = 0, body_mb = 0;
  for (auto _ : state) {
    // A fresh process, so that no memory the benchmarks before left free is reused unseen.
    const std::string cmd =
        fmt::format("NORVANE_PEAK_CHILD='{} {}' /proc/{}/exe", state.range(0), state.range(1), getpid());
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return state.SkipWithError("popen");
    char buf[128] = {0};
    size_t r = fread(buf, 1, sizeof buf - 1, p);
    int status = pclose(p);
    long peak_kb = 0;
    size_t body = 0, got = 0;
    if (r == 0 || std::sscanf(buf, "%ld %zu %zu", &peak_kb, &body, &got) != 3 || status != 0) {
      return state.SkipWithError("the child did not fetch and decode the answer");
    }
    ratio = static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(body);
    body_mb = static_cast<double>(body) / (1024.0 * 1024.0);
  }
  state.counters["body_MiB"] = body_mb;
  state.counters["peak_over_body"] = ratio;
}

// About 60 MB each: 180,000 small commands (notes of 200 characters), and 1,200 commands with
// notes of 50,000 characters.
BENCHMARK(BM_PeakCommandsAnswer)
    ->Args({180000, 200})
    ->Args({1200, 50000})
    ->Args({100000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = getenv("NORVANE_PEAK_CHILD")) {
    size_t n = 0, note = 0;
    if (std::sscanf(child, "%zu %zu", &n, &note) != 2) return 2;
    MeasureChild(n, note);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
