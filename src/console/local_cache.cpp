#include "console/local_cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"

namespace norvane::console {

std::string GetCachePath() { return common::kCacheFile; }

void LocalCache::UpdateScanResults(std::vector<model::UpdateReportItem> updates, const common::Clock& clock) {
  LastScanTime = clock();
  UpdateCount = static_cast<int64_t>(updates.size());
  Updates = std::move(updates);
}

void LocalCache::SetAgentInfo(const UUID& agentID, const std::string& serverURL) {
  AgentID = agentID;
  ServerURL = serverURL;
  SetAgentStatus("online");
}

void LocalCache::SetAgentStatus(const std::string& status) { AgentStatus = status; }

bool LocalCache::IsExpired(std::chrono::nanoseconds maxAge, const common::Clock& clock) const {
  // Instants far apart (a file may name any year from 1678 to 2261) differ by more than a
  // nanosecond count holds: the age saturates rather than wrapping round.
  using std::chrono::nanoseconds;
  const int64_t now = std::chrono::duration_cast<nanoseconds>(clock().time_since_epoch()).count();
  const int64_t then = std::chrono::duration_cast<nanoseconds>(LastScanTime.time_since_epoch()).count();
  int64_t age;
  if (__builtin_sub_overflow(now, then, &age)) return now > then;
  return nanoseconds(age) > maxAge;
}

std::string EncodeLocalCache(const LocalCache& c) {
  common::OrderedJson j = common::OrderedJson::object();
  j["last_scan_time"] = common::TimeJson(c.LastScanTime);
  j["last_check_in"] = common::TimeJson(c.LastCheckIn);
  j["agent_id"] = c.AgentID.String();
  j["server_url"] = c.ServerURL;
  j["update_count"] = c.UpdateCount;
  if (c.Updates.empty()) {
    j["updates"] = nullptr;  // a scan that found nothing stores no list
  } else {
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& item : c.Updates) list.push_back(model::ToJson(item));
    j["updates"] = std::move(list);
  }
  j["agent_status"] = c.AgentStatus;
  return common::DumpJson(j, 2);
}

Result<LocalCache> DecodeLocalCache(std::string_view text) {
  auto parsed = common::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  LocalCache c;
  common::JsonFields f(*parsed, "LocalCache");
  f.Read("last_scan_time", c.LastScanTime);
  f.Read("last_check_in", c.LastCheckIn);
  f.Read("agent_id", c.AgentID);
  f.Read("server_url", c.ServerURL);
  f.Read("update_count", c.UpdateCount);
  if (const common::OrderedJson* list = f.Find("updates"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      f.TypeError("updates", *list, "[]client.UpdateReportItem");
    } else {
      c.Updates.reserve(list->size());
      for (const auto& element : *list) {
        model::UpdateReportItem item;
        if (auto s = model::FromJson(element, item); !s) f.Record(s.error());
        c.Updates.push_back(std::move(item));
      }
    }
  }
  f.Read("agent_status", c.AgentStatus);
  if (auto s = f.status(); !s) return Fail(s.error());
  return c;
}

Result<LocalCache> Load(const std::string& path) {
  // Only a file that plainly does not exist means "no cache yet"; any other trouble with the
  // path shows up as a read error below.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return LocalCache{};
  auto raw = common::ReadFile(path);
  if (!raw) return Wrap("failed to read cache file: ", raw.error());
  auto cache = DecodeLocalCache(*raw);
  if (!cache) return Wrap("failed to parse cache file: ", cache.error());
  return cache;
}

Status LocalCache::Save(const std::string& path) const {
  if (auto s = common::MkdirAll(common::DirName(path), 0755); !s) {
    return Wrap("failed to create cache directory: ", s.error());
  }
  // DumpJson cannot fail on these records (invalid UTF-8 is replaced), so there is no
  // marshalling error to report. The file is replaced whole: a crash or a full disk mid-save
  // leaves the previous scan's file intact instead of a truncated one.
  if (auto s = common::WriteFileAtomic(path, EncodeLocalCache(*this), 0600); !s) {
    return Wrap("failed to write cache file: ", s.error());
  }
  return Ok();
}

}  // namespace norvane::console
