// LocalCache is the result of the operator's last local scan, kept in one small JSON file so that
// the status and list-updates commands can show it later without scanning again. Only the local
// console reads and writes it. A LocalCache is a plain value with no locking: each local command
// loads one, changes it and saves it on its own thread; of two commands run at once, the last
// writer wins.
//
// The file form, keys in this order, indented two spaces a level, no line feed at the end:
//   {"last_scan_time": RFC 3339 instant, "last_check_in": instant, "agent_id": UUID text,
//    "server_url": text, "update_count": integer, "updates": array of update records or null,
//    "agent_status": text}
// The zero instant is written 0001-01-01T00:00:00Z. On reading, keys match without regard to
// letter case, missing keys leave the field at its zero value and unknown keys are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "common/uuid.h"
#include "model/update_item.h"

namespace norvane::console {

// The cache file of this host, common::kCacheFile. Code that can be tested takes the path as a
// parameter instead of calling this.
std::string GetCachePath();

struct LocalCache {
  common::Time LastScanTime;  // when the last local scan finished collecting; zero when never
  common::Time LastCheckIn;   // kept as read; nothing here sets it
  UUID AgentID;               // all zero when unknown
  std::string ServerURL;
  int64_t UpdateCount = 0;                       // the number of items in Updates
  std::vector<model::UpdateReportItem> Updates;  // written as null when empty (nothing found)
  std::string AgentStatus;                       // "online" once set; empty when unknown

  // Records a finished scan: LastScanTime becomes now, Updates the list, UpdateCount its length.
  void UpdateScanResults(std::vector<model::UpdateReportItem> updates,
                         const common::Clock& clock = common::SystemClock());
  // Records the agent's identity and sets the status word "online".
  void SetAgentInfo(const UUID& agentID, const std::string& serverURL);
  void SetAgentStatus(const std::string& status);
  // True when more than maxAge has passed since LastScanTime (exactly maxAge is not expired).
  bool IsExpired(std::chrono::nanoseconds maxAge, const common::Clock& clock = common::SystemClock()) const;

  // Writes the whole record to `path`, replacing the file: the folder is made (0755) when
  // missing, and the file is replaced whole through a temporary file and always has mode 0600.
  // Errors: "failed to create cache directory: %w", "failed to write cache file: %w".
  Status Save(const std::string& path) const;
};

// Reads the cache file. A file that does not exist gives an empty record and no error.
// Errors: "failed to read cache file: %w", "failed to parse cache file: %w" (not JSON, wrong
// shape, a value of the wrong type, a truncated file).
Result<LocalCache> Load(const std::string& path);

// The file's bytes for a record, and the record read back from them (no "failed to ..." prefix).
std::string EncodeLocalCache(const LocalCache& cache);
Result<LocalCache> DecodeLocalCache(std::string_view text);

}  // namespace norvane::console
