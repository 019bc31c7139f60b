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
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/time_source.h"
#include "delivery/outbox.h"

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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "run" && argc == 4) return Run(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "check" && argc == 3) return Check(argv[2]);
  std::fprintf(stderr, "usage: %s run STATE_DIR FIRST_ID | check STATE_DIR\n", argv[0]);
  return 2;
}
