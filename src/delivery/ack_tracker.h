// Tracker remembers, by command identifier, every command result that has been sent to the
// server and not yet confirmed, and keeps that set on disk so that it survives a restart. It
// keeps only identifiers and counters, never the results themselves.
//
// On disk: a snapshot, the JSON file "pending_acks.json" inside the state folder (an object of
// entries keyed by identifier), and a journal beside it, "pending_acks.journal", one JSON line
// per change made since the snapshot ({"op":"add",...entry} or {"op":"remove","command_id":...}).
// A save appends the changes made since the last save to the journal and flushes it, so one more
// identifier costs the same whatever the set holds; once the journal holds more lines than the
// set has entries (and at least kMinCompaction), the save writes the snapshot whole instead
// (atomically) and empties the journal. Each journal line states an entry's whole new value, so
// replaying lines the snapshot already holds (a crash between the two steps) changes nothing,
// and a last line cut short by a crash is ignored.
//
// Bounds: at most kMaxEntries identifiers; one more drops the oldest, with a log line. Age: an
// entry's age is counted on the steady clock from when it was added (for an entry loaded from
// disk, from the wall-clock age it had at the load, a future instant counting as now), so a
// wall clock stepped forward drops nothing early and one stepped back keeps nothing longer.
//
// Ownership and threads: the check-in loop owns the tracker (std::shared_ptr, shared with the
// hourly clean-up task). Every operation is safe from any thread: a read/write lock guards the
// set; Load, Add, Acknowledge, IncrementRetry and Cleanup take it exclusively, GetPending and
// Stats in shared mode. Saves are serialised among themselves by a lock of their own and write
// without holding the set's lock, so a slow disk never blocks GetPending or Add. Only Load and
// Save touch the files; the other operations change memory and the caller decides when to save.
//
// Errors: "failed to read pending acks: ...", "failed to parse pending acks: ..." (Load; the set
// is left as it was), "failed to create ack directory: ...", "failed to marshal pending acks: ...",
// "failed to write pending acks: ..." (Save; memory is unaffected, and the next save writes the
// snapshot whole).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  size_t JournalAppends = 0;    // saves that appended to the journal, since construction
  size_t Snapshots = 0;         // saves that wrote the snapshot whole, since construction
  size_t Dropped = 0;           // entries dropped by the bound, since construction
};

class Tracker {
 public:
  // The most identifiers kept; one more drops the oldest.
  static constexpr size_t kMaxEntries = 2000;
  // The journal is compacted into the snapshot once it holds more lines than this and than the
  // set has entries.
  static constexpr size_t kMinCompaction = 512;

  // An empty set kept in statePath + "/pending_acks.json" and its journal, with a maximum age of
  // 24 hours and a maximum of 10 failed sends. `clock` gives the instant stored for Add; `steady`
  // measures the ages (null: std::chrono::steady_clock).
  explicit Tracker(const std::string& statePath, common::Clock clock = common::SystemClock(),
                   common::SteadyClock steady = nullptr);

  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Replaces the set with the snapshot and the journal replayed over it. A missing or empty
  // snapshot counts as an empty one (a set with neither file is left as it is); a snapshot holding
  // only null gives an empty set. A journal line that does not decode is an error, but for a last
  // line without its line feed, which a crash cut short.
  Status Load();
  // Writes the changes since the last save: appended to the journal, or the snapshot whole (keys
  // in byte order, two-space indent, {} when empty) when the journal is due for compaction. The
  // folder is created (0755) when missing; both files get mode 0600.
  Status Save();
  // Records a result as sent now with no failures; an entry of the same identifier starts afresh.
  // With kMaxEntries others present, the oldest is dropped (logged).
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
  const std::string& JournalPath() const { return journalPath_; }

 private:
  struct Entry {
    PendingResult result;
    common::SteadyTime addedAt{};  // the steady instant its age counts from
    uint64_t order = 0;            // the key in byAge_
  };
  using Map = std::map<std::string, Entry>;

  // Each takes mu_ held exclusively.
  Status loadLocked();
  void putLocked(const std::string& id, PendingResult result, common::SteadyTime addedAt);
  void eraseLocked(Map::iterator it);
  void journalLocked(const std::string& id, const Entry* entry);  // entry null: removed

  Map pending_;                              // byte order of the identifiers
  std::map<uint64_t, Map::iterator> byAge_;  // the order of adding: oldest first
  uint64_t nextOrder_ = 0;
  std::vector<std::string> unsaved_;  // journal lines not yet written
  bool snapshotDue_ = false;          // the next save writes the snapshot whole
  size_t journalLines_ = 0;           // lines in the journal file
  size_t appends_ = 0, snapshots_ = 0, dropped_ = 0;
  mutable std::shared_mutex mu_;  // guards everything above
  std::mutex saveMu_;             // one Save at a time; taken before mu_
  const std::string filePath_;
  const std::string journalPath_;
  const std::chrono::nanoseconds maxAge_ = std::chrono::hours(24);
  const int maxRetries_ = 10;
  const common::Clock clock_;
  const common::SteadyClock steady_;
};

// NewTracker makes a tracker for the state folder, to be shared by the loop and its clean-up task.
std::shared_ptr<Tracker> NewTracker(const std::string& statePath, common::Clock clock = common::SystemClock(),
                                    common::SteadyClock steady = nullptr);

}  // namespace norvane::delivery
