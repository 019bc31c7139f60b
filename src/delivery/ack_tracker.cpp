#include "delivery/ack_tracker.h"

#include <climits>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/time_source.h"

namespace norvane::delivery {

Tracker::Tracker(const std::string& statePath, common::Clock clock)
    : filePath_(statePath + "/pending_acks.json"), clock_(clock ? std::move(clock) : common::SystemClock()) {}

std::shared_ptr<Tracker> NewTracker(const std::string& statePath, common::Clock clock) {
  return std::make_shared<Tracker>(statePath, std::move(clock));
}

Status Tracker::Load() {
  std::unique_lock lock(mu_);
  auto raw = common::ReadFile(filePath_);
  if (!raw) {
    if (common::IsNotExist(raw.error())) return Ok();
    return Wrap("failed to read pending acks: ", raw.error());
  }
  if (raw->empty()) return Ok();

  auto doc = common::ParseJson(*raw);
  if (!doc) return Wrap("failed to parse pending acks: ", doc.error());
  std::map<std::string, PendingResult> loaded;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Fail(Wrapped("failed to parse pending acks: ",
                          Error(std::string("json: cannot unmarshal ") + doc->type_name() +
                                " into a map of pending results")));
    }
    for (const auto& [id, value] : doc->items()) {
      PendingResult entry;
      common::JsonFields fields(value, "PendingResult");
      fields.Read("command_id", entry.CommandID);
      fields.Read("sent_at", entry.SentAt);
      fields.Read("retry_count", entry.RetryCount);
      if (auto st = fields.status(); !st) return Wrap("failed to parse pending acks: ", st.error());
      // A key that appears twice: the later one wins, as for any JSON object read here.
      loaded[id] = std::move(entry);
    }
  }
  pending_ = std::move(loaded);
  return Ok();
}

Status Tracker::Save() {
  // Saves queue on their own lock so two never write the file at once; the set's lock is held
  // (shared) only while the text is built, never during the disk write.
  std::lock_guard saveLock(saveMu_);
  if (auto st = common::MkdirAll(common::DirName(filePath_), 0755); !st) {
    return Wrap("failed to create ack directory: ", st.error());
  }
  std::string text;
  {
    std::shared_lock lock(mu_);
    try {
      common::OrderedJson doc = common::OrderedJson::object();
      for (const auto& [id, entry] : pending_) {
        common::OrderedJson e = common::OrderedJson::object();
        e["command_id"] = entry.CommandID;
        e["sent_at"] = common::TimeJson(entry.SentAt);
        e["retry_count"] = entry.RetryCount;
        doc[id] = std::move(e);
      }
      text = common::DumpJson(doc, 2);
    } catch (const std::exception& e) {
      return Fail(Wrapped("failed to marshal pending acks: ", Error(e.what())));
    }
  }
  if (auto st = common::WriteFileAtomic(filePath_, text, 0600); !st) {
    return Wrap("failed to write pending acks: ", st.error());
  }
  return Ok();
}

void Tracker::Add(const std::string& commandID) {
  const common::Time now = clock_();
  std::unique_lock lock(mu_);
  pending_[commandID] = PendingResult{commandID, now, 0};
}

void Tracker::Acknowledge(const std::vector<std::string>& commandIDs) {
  std::unique_lock lock(mu_);
  for (const auto& id : commandIDs) pending_.erase(id);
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
  if (auto it = pending_.find(commandID); it != pending_.end() && it->second.RetryCount < INT_MAX) {
    it->second.RetryCount++;
  }
}

int Tracker::Cleanup() {
  std::unique_lock lock(mu_);
  const common::Time now = clock_();
  // An entry exactly maxAge old, or with maxRetries - 1 failures, stays. The age is compared as
  // SentAt against now - maxAge: a SentAt read from the file may lie further from now than a
  // time span can hold, and now - SentAt would overflow.
  const common::Time oldest = now - maxAge_;
  return static_cast<int>(std::erase_if(pending_, [&](const auto& item) {
    const PendingResult& e = item.second;
    return e.SentAt < oldest || e.RetryCount >= maxRetries_;
  }));
}

TrackerStats Tracker::Stats() const {
  std::shared_lock lock(mu_);
  TrackerStats s;
  s.Total = pending_.size();
  bool first = true;
  for (const auto& [id, e] : pending_) {
    if (e.RetryCount > 0) s.WithRetries++;
    if (e.RetryCount > s.MaxRetryCount) s.MaxRetryCount = e.RetryCount;
    if (first || e.SentAt < s.OldestSentAt) s.OldestSentAt = e.SentAt;
    first = false;
  }
  return s;
}

std::optional<PendingResult> Tracker::Find(const std::string& commandID) const {
  std::shared_lock lock(mu_);
  if (auto it = pending_.find(commandID); it != pending_.end()) return it->second;
  return std::nullopt;
}

}  // namespace norvane::delivery
