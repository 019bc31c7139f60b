#include "console/check_in_record.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"

namespace norvane::console {

std::string LastCheckInPath(const std::string& stateDir) { return stateDir + "/" + kLastCheckInFile; }

Status RecordCheckIn(const std::string& stateDir, common::Time when) {
  const std::string path = LastCheckInPath(stateDir);
  const std::string text = common::FormatRFC3339Nano(when) + "\n";
  // Rewritten in place and never flushed: a quiet check-in then costs the disk nothing but one
  // page written back by the kernel when it likes. The folder is looked at only when missing.
  auto written = common::OverwriteFile(path, text, 0600);
  if (!written && common::IsNotExist(written.error())) {
    if (auto s = common::MkdirAll(stateDir, 0755); !s) return Wrap("failed to record check-in: ", s.error());
    written = common::OverwriteFile(path, text, 0600);
  }
  if (!written) return Wrap("failed to record check-in: ", written.error());
  return Ok();
}

Result<common::Time> ReadLastCheckIn(const std::string& stateDir) {
  const std::string path = LastCheckInPath(stateDir);
  auto raw = common::ReadFile(path, 4096);
  if (!raw) {
    if (common::IsNotExist(raw.error())) return common::kZeroTime;
    return Wrap("failed to read last check-in: ", raw.error());
  }
  // The first line only: the writer overwrites in place, and a read in the middle of it can see
  // the end of a longer earlier instant after the line break.
  std::string_view text = *raw;
  if (size_t eol = text.find('\n'); eol != std::string_view::npos) text = text.substr(0, eol);
  auto when = common::ParseRFC3339(common::TrimSpace(text));
  if (!when) return Wrap(fmt::format("invalid last check-in in {}: ", path), when.error());
  return *when;
}

}  // namespace norvane::console
