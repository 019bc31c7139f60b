// Tracker remembers, by command identifier, every command result that has been sent to the
// server and not yet confirmed, and keeps that set in a JSON file ("pending_acks.json" inside
// the state folder) so that it survives a restart. It keeps only identifiers and counters, never
// the results themselves.
//
// Ownership and threads: the check-in loop owns the tracker (std::shared_ptr, shared with the
// hourly clean-up task). Every operation is safe from any thread: a read/write lock guards the
// set; Load, Add, Acknowledge, IncrementRetry and Cleanup take it exclusively, GetPending, Save
// and Stats in shared mode. Saves are serialised among themselves by a lock of their own and
// write the file without holding the set's lock, so a slow disk never blocks GetPending or Add.
// Only Load and Save touch the file; the other operations change memory and the caller decides
// when to save.
//
// Errors: "failed to read pending acks: ...", "failed to parse pending acks: ..." (Load; the set
// is left as it was), "failed to create ack directory: ...", "failed to marshal pending acks: ...",
// "failed to write pending acks: ..." (Save; memory is unaffected).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_source.h"
#include "common/timefmt.h"

namespace norvane::delivery {

// One result awaiting the server's confirmation.
struct PendingResult {
  std::string CommandID;  // "command_id"
  common::Time SentAt{};  // "sent_at": when the result was (last) handed to the tracker
  int RetryCount = 0;     // "retry_count": failed sends recorded since then
};

// A summary of the set, for inspection; nothing in the agent depends on it.
struct TrackerStats {
  size_t Total = 0;             // entries in the set
  size_t WithRetries = 0;       // entries with at least one failed send
  int MaxRetryCount = 0;        // the highest failure count
  common::Time OldestSentAt{};  // the earliest SentAt; the zero instant when the set is empty
};

class Tracker {
 public:
  // An empty set kept in statePath + "/pending_acks.json", with a maximum age of 24 hours and a
  // maximum of 10 failed sends. `clock` gives the current instant for Add and Cleanup.
  explicit Tracker(const std::string& statePath, common::Clock clock = common::SystemClock());

  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Replaces the set with the file's content. A missing or empty file leaves the set as it is;
  // a file holding only null gives an empty set.
  Status Load();
  // Writes the set to the file (keys in byte order, two-space indent, {} when empty), creating
  // the folder (0755) when missing; the file gets mode 0600.
  Status Save();
  // Records a result as sent now with no failures; an entry of the same identifier starts afresh.
  void Add(const std::string& commandID);
  // Forgets the listed identifiers; unknown ones are ignored.
  void Acknowledge(const std::vector<std::string>& commandIDs);
  // Every identifier in the set, in no particular order.
  std::vector<std::string> GetPending() const;
  // Adds one failure to the entry (held at the largest int); nothing when the identifier is not present.
  void IncrementRetry(const std::string& commandID);
  // Drops entries older than the maximum age or with the maximum failures or more; returns how
  // many it dropped. Does not save.
  int Cleanup();

  TrackerStats Stats() const;
  // The entry of one identifier, if present.
  std::optional<PendingResult> Find(const std::string& commandID) const;
  const std::string& FilePath() const { return filePath_; }

 private:
  std::map<std::string, PendingResult> pending_;  // byte order of the identifiers
  mutable std::shared_mutex mu_;                  // guards pending_
  std::mutex saveMu_;                             // one Save at a time; taken before mu_
  const std::string filePath_;
  const std::chrono::nanoseconds maxAge_ = std::chrono::hours(24);
  const int maxRetries_ = 10;
  const common::Clock clock_;
};

// NewTracker makes a tracker for the state folder, to be shared by the loop and its clean-up task.
std::shared_ptr<Tracker> NewTracker(const std::string& statePath,
                                    common::Clock clock = common::SystemClock());

}  // namespace norvane::delivery
