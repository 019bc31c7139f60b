#include "console/check_in_record.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"

namespace norvane::console {

std::string LastCheckInPath(const std::string& stateDir) { return stateDir + "/" + kLastCheckInFile; }

Status RecordCheckIn(const std::string& stateDir, common::Time when) {
  if (auto s = common::MkdirAll(stateDir, 0755); !s) return Wrap("failed to record check-in: ", s.error());
  if (auto s =
          common::WriteFileAtomic(LastCheckInPath(stateDir), common::FormatRFC3339Nano(when) + "\n", 0600);
      !s) {
    return Wrap("failed to record check-in: ", s.error());
  }
  return Ok();
}

Result<common::Time> ReadLastCheckIn(const std::string& stateDir) {
  const std::string path = LastCheckInPath(stateDir);
  auto raw = common::ReadFile(path, 4096);
  if (!raw) {
    if (common::IsNotExist(raw.error())) return common::kZeroTime;
    return Wrap("failed to read last check-in: ", raw.error());
  }
  auto when = common::ParseRFC3339(common::TrimSpace(*raw));
  if (!when) return Wrap(fmt::format("invalid last check-in in {}: ", path), when.error());
  return *when;
}

}  // namespace norvane::console
