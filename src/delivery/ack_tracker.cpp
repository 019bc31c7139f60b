#include "delivery/ack_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_source.h"

namespace norvane::delivery {
namespace {

// Journal lines that wait for a save beyond this are given up for a whole snapshot at the next
// save (saves that keep failing must not let memory grow with every change).
constexpr size_t kMaxUnsaved = 2 * Tracker::kMaxEntries + Tracker::kMinCompaction;

std::string AddLine(const PendingResult& r) {
  common::OrderedJson j = common::OrderedJson::object();
  j["op"] = "add";
  j["command_id"] = r.CommandID;
  j["sent_at"] = common::TimeJson(r.SentAt);
  j["retry_count"] = r.RetryCount;
  return common::DumpJson(j) + "\n";
}

std::string RemoveLine(const std::string& id) {
  common::OrderedJson j = common::OrderedJson::object();
  j["op"] = "remove";
  j["command_id"] = id;
  return common::DumpJson(j) + "\n";
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               std::make_shared<const common::SystemError>(err));
}

// Opens a state file for writing without following a link or blocking on a FIFO, and checks
// that it is a regular file.
Result<int> OpenRegular(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("open {}: not a regular file", path));
  }
  return fd;
}

Status AppendAndFlush(const std::string& path, const std::vector<std::string>& lines) {
  auto fd = OpenRegular(path, O_APPEND | O_CREAT);
  if (!fd) return Fail(fd.error());
  std::string text;
  for (const std::string& line : lines) text += line;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(*fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(*fd);
      return Fail(SysError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(*fd) != 0) {
    const int err = errno;
    ::close(*fd);
    return Fail(SysError("sync", path, err));
  }
  ::close(*fd);
  return Ok();
}

Status Empty(const std::string& path) {
  auto fd = OpenRegular(path, O_TRUNC);
  if (!fd) {
    if (common::IsNotExist(fd.error())) return Ok();
    return Fail(fd.error());
  }
  const bool synced = ::fsync(*fd) == 0;
  const int err = errno;
  ::close(*fd);
  if (!synced) return Fail(SysError("sync", path, err));
  return Ok();
}

Result<PendingResult> EntryFrom(const common::OrderedJson& value) {
  PendingResult entry;
  common::JsonFields fields(value, "PendingResult");
  fields.Read("command_id", entry.CommandID);
  fields.Read("sent_at", entry.SentAt);
  fields.Read("retry_count", entry.RetryCount);
  if (auto st = fields.status(); !st) return Fail(st.error());
  return entry;
}

}  // namespace

Tracker::Tracker(const std::string& statePath, common::Clock clock, common::SteadyClock steady)
    : filePath_(statePath + "/pending_acks.json"),
      journalPath_(statePath + "/pending_acks.journal"),
      clock_(clock ? std::move(clock) : common::SystemClock()),
      steady_(steady ? std::move(steady)
                     : common::SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<Tracker> NewTracker(const std::string& statePath, common::Clock clock,
                                    common::SteadyClock steady) {
  return std::make_shared<Tracker>(statePath, std::move(clock), std::move(steady));
}

Status Tracker::Load() {
  std::unique_lock lock(mu_);
  Status loaded = loadLocked();
  // Files that could not be read are replaced whole by the next save, never appended to.
  if (!loaded) snapshotDue_ = true;
  return loaded;
}

Status Tracker::loadLocked() {
  std::map<std::string, PendingResult> loaded;
  bool found = false;
  auto raw = common::ReadFile(filePath_);
  if (!raw) {
    if (!common::IsNotExist(raw.error())) return Wrap("failed to read pending acks: ", raw.error());
  } else if (!raw->empty()) {
    found = true;
    auto doc = common::ParseJson(*raw);
    if (!doc) return Wrap("failed to parse pending acks: ", doc.error());
    if (!doc->is_null()) {
      if (!doc->is_object()) {
        return Fail(Wrapped("failed to parse pending acks: ",
                            Error(std::string("json: cannot unmarshal ") + doc->type_name() +
                                  " into a map of pending results")));
      }
      for (const auto& [id, value] : doc->items()) {
        auto entry = EntryFrom(value);
        if (!entry) return Wrap("failed to parse pending acks: ", entry.error());
        // A key that appears twice: the later one wins, as for any JSON object read here.
        loaded[id] = std::move(*entry);
      }
    }
  }

  auto journal = common::ReadFile(journalPath_);
  if (!journal && !common::IsNotExist(journal.error()))
    return Wrap("failed to read pending acks: ", journal.error());
  size_t lines = 0;
  if (journal && !journal->empty()) {
    found = true;
    const std::vector<std::string_view> all = common::SplitLines(*journal);
    const bool cutShort = journal->back() != '\n';
    for (size_t i = 0; i < all.size(); i++) {
      const bool last = i + 1 == all.size();
      auto line = common::ParseJson(all[i]);
      Status applied = Ok();
      if (!line || !line->is_object()) {
        applied = Fail(line ? Error("not an object") : line.error());
      } else {
        const auto op = line->find("op");
        const auto id = line->find("command_id");
        if (op == line->end() || !op->is_string() || id == line->end() || !id->is_string()) {
          applied = Fail("no op or command_id");
        } else if (*op == "add") {
          if (auto entry = EntryFrom(*line)) {
            loaded[entry->CommandID] = std::move(*entry);
          } else {
            applied = Fail(entry.error());
          }
        } else if (*op == "remove") {
          loaded.erase(id->get<std::string>());
        } else {
          applied = Fail("unknown op");
        }
      }
      if (!applied) {
        if (last && cutShort) break;  // the line a crash cut short: never saved, never reported
        return Fail(Wrapped(fmt::format("failed to parse pending acks: {} line {}: ", journalPath_, i + 1),
                            applied.error()));
      }
      lines++;
    }
  }
  if (!found) return Ok();

  // Ages go on from what the wall clock says they were at the load: a future instant is now.
  const common::Time now = clock_();
  const common::SteadyTime steadyNow = steady_();
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> byAge;
  byAge.reserve(loaded.size());
  for (const auto& [id, entry] : loaded) {
    std::chrono::nanoseconds age{0};
    const common::Time cap = now - 10 * maxAge_;  // compared this way: now - SentAt could overflow
    if (entry.SentAt < cap) {
      age = 10 * maxAge_;
    } else if (entry.SentAt < now) {
      age = now - entry.SentAt;
    }
    byAge.emplace_back(age, id);
  }
  std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  pending_.clear();
  byAge_.clear();
  unsaved_.clear();
  for (auto& [age, id] : byAge) putLocked(id, std::move(loaded[id]), steadyNow - age);
  // A journal's lines are folded into the snapshot at the first save, so that nothing is ever
  // appended after a line cut short.
  journalLines_ = lines;
  snapshotDue_ = journal && !journal->empty();
  unsaved_.clear();
  return Ok();
}

void Tracker::journalLocked(const std::string& id, const Entry* entry) {
  if (snapshotDue_) return;  // the snapshot will hold it
  if (unsaved_.size() >= kMaxUnsaved) {
    unsaved_.clear();
    snapshotDue_ = true;
    return;
  }
  unsaved_.push_back(entry != nullptr ? AddLine(entry->result) : RemoveLine(id));
}

void Tracker::putLocked(const std::string& id, PendingResult result, common::SteadyTime addedAt) {
  if (auto it = pending_.find(id); it != pending_.end()) {
    byAge_.erase(it->second.order);
    pending_.erase(it);
  }
  while (pending_.size() >= kMaxEntries && !byAge_.empty()) {
    const Map::iterator oldest = byAge_.begin()->second;
    log::Linef(
        "Tracker: dropped the pending acknowledgment of command {} (the oldest; the tracker holds at most "
        "{})",
        common::BoundedText(oldest->first, 256), kMaxEntries);
    dropped_++;
    journalLocked(oldest->first, nullptr);
    eraseLocked(oldest);
  }
  auto [it, inserted] = pending_.emplace(id, Entry{std::move(result), addedAt, nextOrder_++});
  byAge_.emplace(it->second.order, it);
}

void Tracker::eraseLocked(Map::iterator it) {
  byAge_.erase(it->second.order);
  pending_.erase(it);
}

Status Tracker::Save() {
  // Saves queue on their own lock so two never write at once; the set's lock is held only while
  // the text is taken, never during the disk write.
  std::lock_guard saveLock(saveMu_);
  if (auto st = common::MkdirAll(common::DirName(filePath_), 0755); !st) {
    return Wrap("failed to create ack directory: ", st.error());
  }
  std::string text;
  std::vector<std::string> lines;
  bool snapshot = false;
  {
    std::unique_lock lock(mu_);
    snapshot = snapshotDue_ || !common::FileExists(filePath_) ||
               journalLines_ + unsaved_.size() > std::max(kMinCompaction, pending_.size());
    if (snapshot) {
      try {
        common::OrderedJson doc = common::OrderedJson::object();
        for (const auto& [id, entry] : pending_) {
          common::OrderedJson e = common::OrderedJson::object();
          e["command_id"] = entry.result.CommandID;
          e["sent_at"] = common::TimeJson(entry.result.SentAt);
          e["retry_count"] = entry.result.RetryCount;
          doc[id] = std::move(e);
        }
        text = common::DumpJson(doc, 2);
      } catch (const std::exception& e) {
        return Fail(Wrapped("failed to marshal pending acks: ", Error(e.what())));
      }
      unsaved_.clear();
      snapshotDue_ = false;
    } else {
      lines.swap(unsaved_);
    }
  }
  const auto failed = [&](const Error& e) {
    std::unique_lock lock(mu_);
    snapshotDue_ = true;  // what was taken is not on disk: the next save writes everything
    unsaved_.clear();
    return Wrap("failed to write pending acks: ", e);
  };
  if (snapshot) {
    if (auto st = common::WriteFileAtomic(filePath_, text, 0600); !st) return failed(st.error());
    // The snapshot holds every line of the journal; replaying them again would change nothing.
    if (auto st = Empty(journalPath_); !st) return failed(st.error());
    std::unique_lock lock(mu_);
    journalLines_ = 0;
    snapshots_++;
    return Ok();
  }
  if (lines.empty()) return Ok();
  if (auto st = AppendAndFlush(journalPath_, lines); !st) return failed(st.error());
  std::unique_lock lock(mu_);
  journalLines_ += lines.size();
  appends_++;
  return Ok();
}

void Tracker::Add(const std::string& commandID) {
  const common::Time now = clock_();
  const common::SteadyTime steadyNow = steady_();
  std::unique_lock lock(mu_);
  putLocked(commandID, PendingResult{commandID, now, 0}, steadyNow);
  journalLocked(commandID, &pending_.find(commandID)->second);
}

void Tracker::Acknowledge(const std::vector<std::string>& commandIDs) {
  std::unique_lock lock(mu_);
  for (const auto& id : commandIDs) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      eraseLocked(it);
      journalLocked(id, nullptr);
    }
  }
}

std::vector<std::string> Tracker::GetPending() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) ids.push_back(id);
  return ids;
}

void Tracker::IncrementRetry(const std::string& commandID) {
  std::unique_lock lock(mu_);
  // A count loaded from the file may already stand at the largest int: it stays there.
  if (auto it = pending_.find(commandID); it != pending_.end() && it->second.result.RetryCount < INT_MAX) {
    it->second.result.RetryCount++;
    journalLocked(commandID, &it->second);
  }
}

int Tracker::Cleanup() {
  const common::SteadyTime steadyNow = steady_();
  std::unique_lock lock(mu_);
  // An entry exactly maxAge old, or with maxRetries - 1 failures, stays. Ages are steady spans:
  // a wall clock stepped either way moves none of them.
  int removed = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Entry& e = it->second;
    if (steadyNow - e.addedAt > maxAge_ || e.result.RetryCount >= maxRetries_) {
      const std::string id = it->first;
      auto next = std::next(it);
      eraseLocked(it);
      journalLocked(id, nullptr);
      it = next;
      removed++;
    } else {
      ++it;
    }
  }
  return removed;
}

TrackerStats Tracker::Stats() const {
  std::shared_lock lock(mu_);
  TrackerStats s;
  s.Total = pending_.size();
  bool first = true;
  for (const auto& [id, entry] : pending_) {
    const PendingResult& e = entry.result;
    if (e.RetryCount > 0) s.WithRetries++;
    if (e.RetryCount > s.MaxRetryCount) s.MaxRetryCount = e.RetryCount;
    if (first || e.SentAt < s.OldestSentAt) s.OldestSentAt = e.SentAt;
    first = false;
  }
  s.JournalAppends = appends_;
  s.Snapshots = snapshots_;
  s.Dropped = dropped_;
  return s;
}

std::optional<PendingResult> Tracker::Find(const std::string& commandID) const {
  std::shared_lock lock(mu_);
  if (auto it = pending_.find(commandID); it != pending_.end()) return it->second.result;
  return std::nullopt;
}

}  // namespace norvane::delivery
