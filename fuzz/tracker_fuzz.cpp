// The pending-acknowledgement file: any bytes load or give an error; a loaded set saved and
// loaded again holds the same entries, and saving it again writes the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "delivery/ack_tracker.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;

namespace {
// Made once and removed at exit; the text is never destroyed, so the exit handler can read it.
const std::string& StateDir() {
  static const std::string* dir = [] {
    // Memory-backed when the host has /dev/shm: every save flushes the file to its disk.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/norvane-tracker-fuzz-XXXXXX"
                                                     : "/tmp/norvane-tracker-fuzz-XXXXXX";
    Require(mkdtemp(tmpl.data()) != nullptr, "a temporary folder");
    auto* made = new std::string(std::move(tmpl));
    std::atexit([] { std::filesystem::remove_all(StateDir()); });
    return made;
  }();
  return *dir;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = StateDir();
  const std::string file = dir + "/pending_acks.json";
  Require(norvane::common::WriteFileAtomic(file, norvane::fuzz::AsText(data, size)).has_value(),
          "seed written");
  norvane::delivery::Tracker first(dir);
  if (!first.Load()) return 0;
  Require(first.Save().has_value(), "a loaded set saves");
  auto once = norvane::common::ReadFile(file);
  Require(once.has_value(), "the saved file reads");
  norvane::delivery::Tracker second(dir);
  Require(second.Load().has_value(), "the saved file loads");
  const auto ids = Sorted(first.GetPending());
  Require(ids == Sorted(second.GetPending()), "the same identifiers");
  for (const auto& id : ids) {
    auto a = first.Find(id), b = second.Find(id);
    Require(a && b && a->SentAt == b->SentAt && a->RetryCount == b->RetryCount, "the same entry");
  }
  Require(second.Save().has_value(), "saves again");
  Require(norvane::common::ReadFile(file).value_or("") == *once, "saved again, the same bytes");
  return 0;
}
