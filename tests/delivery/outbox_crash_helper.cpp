// Puts reports into an outbox and takes them out again in a loop until it is killed, and checks
// an outbox left by such a kill. Driven by outbox_crash.sh.
//
//   outbox_crash_helper run STATE_DIR FIRST_ID   puts reports c<FIRST_ID>, c<FIRST_ID+1>, ... and
//       delivers the oldest whenever more than a few are kept, for ever. Each step is written to
//       STATE_DIR/journal only after it happened ("put N" once Put returned) or before it
//       happens ("delivered N" before Remove: the server has it from then on). After its first
//       report it makes the file STATE_DIR/progress.
//   outbox_crash_helper check STATE_DIR          loads the outbox as the agent does at start and
//       checks that every report of a "put" line is there, whole, or was delivered; that
//       nothing was set aside; and that at most the one report being put at the kill is there
//       without its line. Prints the next FIRST_ID; exits 1 on a fault.
//   outbox_crash_helper serve DIR                 a stand-in server until killed: writes its URL to
//       DIR/url, takes log reports after 0 to 20 ms, writes "seen ID" to DIR/seen as each
//       arrives and "accepted ID" to DIR/accepted just before its 200 answer; one in four is
//       answered 503 instead.
//   outbox_crash_helper send STATE_DIR FIRST_ID URL   the agent's delivery: sends the reports kept
//       by an earlier run again, then makes results c<FIRST_ID>, ... for ever, each written to
//       STATE_DIR/journal ("made N") before it goes through reportLogWithAck (kept before its first
//       send, removed once accepted), resending what is kept now and then.
//   outbox_crash_helper sendcheck STATE_DIR SERVER_DIR   after a kill: every result made is
//       accepted by the server or kept, except the last one made if the server never saw it (the
//       kill came before its send). Prints "NEXT MADE ACCEPTED DUPLICATES KEPT"; exits 1 on a loss.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/env.h"
#include "agent/reporting.h"
#include "client/client.h"
#include "common/files.h"
#include "common/log.h"
#include "common/time_source.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/outbox.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"

namespace {

using norvane::delivery::Outbox;
using norvane::delivery::ReportType;

// The report of command c<n>: its size varies so writes of several pages are cut too.
norvane::common::OrderedJson BodyOf(uint64_t n) {
  const size_t size = (n * 7919) % 40000;
  std::string filler(size, static_cast<char>('a' + n % 26));
  return norvane::common::OrderedJson{{"command_id", fmt::format("c{}", n)}, {"n", n}, {"stdout", filler}};
}

ReportType TypeOf(uint64_t n) {
  static constexpr ReportType kTypes[] = {ReportType::Dependencies, ReportType::Log, ReportType::Updates};
  return kTypes[n % 3];
}

void Journal(int fd, const std::string& line) {
  // One write: a kill lands before or after it, never inside the line.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

int Run(const std::string& dir, uint64_t first) {
  Outbox outbox(dir);
  if (!outbox.Load()) return 2;
  int journal = ::open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) return 2;
  for (uint64_t n = first;; n++) {
    const std::string id = fmt::format("c{}", n);
    if (!outbox.Put(TypeOf(n), id, norvane::common::SystemNow(), BodyOf(n))) return 2;
    Journal(journal, fmt::format("put {}\n", n));
    if (n == first) {
      // Tells the script that this run is under way, whatever the machine's load.
      int mark = ::open((dir + "/progress").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (mark >= 0) ::close(mark);
    }
    // Deliver now and then, so the outbox grows and shrinks.
    while (outbox.Count() > 3 + n % 5) {
      auto oldest = outbox.Oldest();
      if (!outbox.Read(oldest->Sequence)) return 2;
      Journal(journal, fmt::format("delivered {}\n", oldest->CommandID.substr(1)));
      if (!outbox.Remove(oldest->Sequence)) return 2;
    }
  }
}

int Check(const std::string& dir) {
  std::set<uint64_t> put, delivered;
  uint64_t highest = 0;
  if (auto text = norvane::common::ReadFile(dir + "/journal")) {
    std::istringstream lines(*text);
    std::string word;
    uint64_t n;
    while (lines >> word >> n) {
      (word == "put" ? put : delivered).insert(n);
      highest = std::max(highest, n);
    }
  }
  Outbox outbox(dir);
  if (auto st = outbox.Load(); !st) {
    std::fprintf(stderr, "load failed: %s\n", st.error().message().c_str());
    return 1;
  }
  int faults = 0;
  std::set<uint64_t> kept;
  for (const auto& r : outbox.List()) {
    const uint64_t n = std::stoull(r.CommandID.substr(1));
    kept.insert(n);
    auto body = outbox.Read(r.Sequence);
    if (!body || *body != BodyOf(n) || r.Type != TypeOf(n)) {
      std::fprintf(stderr, "report c%llu is not the one put\n", static_cast<unsigned long long>(n));
      faults++;
    }
    if (!put.contains(n)) {
      // Only the report being put at the kill may be there without its journal line.
      if (n != highest + 1) {
        std::fprintf(stderr, "report c%llu was never put\n", static_cast<unsigned long long>(n));
        faults++;
      }
      highest = std::max(highest, n);
      put.insert(n);
      // Known to be put from now on: later checks hold it to that.
      int journal = ::open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (journal >= 0) {
        Journal(journal, fmt::format("put {}\n", n));
        ::close(journal);
      }
    }
  }
  for (uint64_t n : put) {
    if (!kept.contains(n) && !delivered.contains(n)) {
      std::fprintf(stderr, "report c%llu was lost\n", static_cast<unsigned long long>(n));
      faults++;
    }
  }
  // A run killed in its start-up may not have made the folder yet: then nothing was set aside.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(outbox.Folder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".corrupt") != std::string::npos) {
      std::fprintf(stderr, "%s was set aside\n", it->path().c_str());
      faults++;
    }
  }
  // Reports of a "put" line and then delivered again are normal (at least once); the journal
  // keeps growing, so the next run carries on after the highest number seen.
  std::printf("%llu %zu %zu %zu\n", static_cast<unsigned long long>(highest) + 1, put.size(),
              delivered.size(), kept.size());
  return faults == 0 ? 0 : 1;
}

void AppendLine(const std::string& path, const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(3);
  Journal(fd, line + "\n");
  ::close(fd);
}

std::string CommandOf(const std::string& body) {
  auto j = norvane::common::ParseJson(body);
  if (!j || !j->is_object() || !j->contains("command_id")) return "?";
  return (*j)["command_id"].get<std::string>();
}

int Serve(const std::string& dir) {
  norvane::testing::FakeServer server;
  server.SetHandler(norvane::testing::Endpoint::Logs, [dir](const norvane::testing::RecordedRequest& req) {
    thread_local std::mt19937 gen{std::random_device{}()};
    const std::string id = CommandOf(req.body);
    AppendLine(dir + "/seen", "seen " + id);
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 21));
    if (gen() % 4 == 0) return norvane::testing::Answer{.status = 503, .body = "busy"};
    AppendLine(dir + "/accepted", "accepted " + id);
    return norvane::testing::Answer{.body = "{}"};
  });
  const std::string url = server.URL();
  if (!norvane::common::WriteFileAtomic(dir + "/url", url, 0644)) return 2;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int Send(const std::string& dir, uint64_t first, const std::string& url) {
  norvane::log::SetSinkForTesting([](const std::string&) {});
  norvane::config::Config cfg = norvane::testing::RegisteredConfig(url);
  norvane::agent::AgentEnv env;
  env.statePath = dir;
  auto api = norvane::client::NewClient(url, cfg.Token);
  norvane::delivery::Tracker tracker(dir, norvane::common::SystemClock());
  (void)tracker.Load();
  Outbox outbox(dir);
  (void)outbox.Load();
  const norvane::agent::CommandContext ctx{*api, cfg, tracker, env, &outbox};
  (void)norvane::agent::resendKeptReports(ctx);
  int journal = ::open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) return 2;
  for (uint64_t n = first;; n++) {
    norvane::client::LogReport r;
    r.CommandID = fmt::format("c{}", n);
    r.Action = "scan_updates";
    r.Result = "success";
    r.Stdout = std::string((n * 7919) % 20000, static_cast<char>('a' + n % 26));
    Journal(journal, fmt::format("made {}\n", n));
    if (n == first) {
      int mark = ::open((dir + "/progress").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (mark >= 0) ::close(mark);
    }
    (void)norvane::agent::reportLogWithAck(ctx, r);
    if (n % 4 == 0) (void)norvane::agent::resendKeptReports(ctx, 50);
  }
}

std::map<std::string, int> CountWords(const std::string& path) {
  std::map<std::string, int> out;
  if (auto text = norvane::common::ReadFile(path)) {
    std::istringstream lines(*text);
    std::string word, id;
    while (lines >> word >> id) out[id]++;
  }
  return out;
}

int SendCheck(const std::string& dir, const std::string& serverDir) {
  norvane::log::SetSinkForTesting([](const std::string&) {});
  uint64_t highest = 0;
  std::set<uint64_t> made, never;
  if (auto text = norvane::common::ReadFile(dir + "/journal")) {
    std::istringstream lines(*text);
    std::string word;
    uint64_t n;
    while (lines >> word >> n) {
      (word == "made" ? made : never).insert(n);
      highest = std::max(highest, n);
    }
  }
  for (uint64_t n : never) made.erase(n);
  const auto seen = CountWords(serverDir + "/seen");
  const auto accepted = CountWords(serverDir + "/accepted");
  Outbox outbox(dir);
  if (auto st = outbox.Load(); !st) {
    std::fprintf(stderr, "load failed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::set<std::string> kept;
  for (const auto& r : outbox.List()) kept.insert(r.CommandID);
  int faults = 0;
  size_t duplicates = 0;
  for (uint64_t n : made) {
    const std::string id = fmt::format("c{}", n);
    if (accepted.contains(id) || kept.contains(id)) continue;
    if (n == highest && !seen.contains(id)) {
      // Killed before its first send began (its put may not have been done): not a result made,
      // and the later checks are told so.
      AppendLine(dir + "/journal", fmt::format("never {}", n));
      continue;
    }
    std::fprintf(stderr, "result %s was lost\n", id.c_str());
    faults++;
  }
  for (const auto& [id, times] : accepted) duplicates += static_cast<size_t>(times - 1);
  std::printf("%llu %zu %zu %zu %zu\n", static_cast<unsigned long long>(highest) + 1, made.size(),
              accepted.size(), duplicates, kept.size());
  return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "run" && argc == 4) return Run(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "check" && argc == 3) return Check(argv[2]);
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "send" && argc == 5) return Send(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (mode == "sendcheck" && argc == 4) return SendCheck(argv[2], argv[3]);
  std::fprintf(
      stderr,
      "usage: %s run STATE_DIR FIRST_ID | check STATE_DIR | serve DIR | send STATE_DIR FIRST_ID URL | "
      "sendcheck STATE_DIR SERVER_DIR\n",
      argv[0]);
  return 2;
}
