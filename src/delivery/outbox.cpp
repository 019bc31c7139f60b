#include "delivery/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace norvane::delivery {
namespace {

constexpr size_t kSequenceDigits = 20;
constexpr std::string_view kReportSuffix = ".json";
constexpr std::string_view kTempMarker = ".json.tmp-";  // the atomic writer's temporary files
constexpr std::string_view kCorruptSuffix = ".corrupt";

// The sequence number at the start of a name of 20 digits, or nothing.
std::optional<uint64_t> LeadingSequence(std::string_view name) {
  if (name.size() < kSequenceDigits) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < kSequenceDigits; i++) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool IsReportName(std::string_view name) {
  return name.size() == kSequenceDigits + kReportSuffix.size() && LeadingSequence(name) &&
         name.substr(kSequenceDigits) == kReportSuffix;
}

bool IsTempName(std::string_view name) {
  return LeadingSequence(name) && name.substr(kSequenceDigits).starts_with(kTempMarker);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The names in a folder; ENOENT gives an empty list.
Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(fmt::format("open {}: {}", folder, ErrnoText(errno)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) return Fail(fmt::format("read {}: {}", folder, ErrnoText(errno)));
  return names;
}

// A rename or unlink is on disk only once the folder is flushed.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct Decoded {
  KeptReport meta;
  common::OrderedJson report;
};

Result<Decoded> DecodeFile(std::string_view text) {
  auto doc = common::ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("not a JSON object");
  Decoded d;
  std::string type;
  common::JsonFields fields(*doc, "KeptReport");
  fields.Read("type", type);
  fields.Read("command_id", d.meta.CommandID);
  fields.Read("created_at", d.meta.CreatedAt);
  if (auto st = fields.status(); !st) return Fail(st.error());
  auto parsed = ParseReportType(type);
  if (!parsed) return Fail(fmt::format("unknown report type \"{}\"", type));
  d.meta.Type = *parsed;
  const common::OrderedJson* report = fields.Find("report");
  if (report == nullptr || !report->is_object()) return Fail("no report object");
  d.report = *report;
  d.meta.Size = text.size();
  return d;
}

}  // namespace

std::string_view ReportTypeName(ReportType type) {
  switch (type) {
    case ReportType::Log:
      return "log";
    case ReportType::Updates:
      return "updates";
    case ReportType::Dependencies:
      return "dependencies";
  }
  return "log";
}

std::optional<ReportType> ParseReportType(std::string_view name) {
  for (ReportType t : {ReportType::Log, ReportType::Updates, ReportType::Dependencies}) {
    if (ReportTypeName(t) == name) return t;
  }
  return std::nullopt;
}

Outbox::Outbox(const std::string& stateDir, OutboxLimits limits)
    : folder_(stateDir + "/outbox"), limits_(limits) {}

std::string Outbox::fileOf(uint64_t sequence) const {
  return fmt::format("{}/{:0{}}{}", folder_, sequence, kSequenceDigits, kReportSuffix);
}

void Outbox::setAside(const std::string& name, const std::string& why) {
  const std::string from = folder_ + "/" + name;
  const std::string to = from + std::string(kCorruptSuffix);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Left where it is, it would be found corrupt again at the next start: remove it rather
    // than let it stop anything.
    const int err = errno;
    log::Linef("Warning: Corrupt outbox file {} ({}) could not be set aside ({}); removing it", from, why,
               ErrnoText(err));
    ::unlink(from.c_str());
  } else {
    log::Linef("Warning: Corrupt outbox file {} ({}); set aside as {}", from, why, to);
  }
  SyncFolder(folder_);
}

Status Outbox::Load() {
  std::lock_guard lock(mu_);
  reports_.clear();
  bytes_ = 0;
  nextSequence_ = 1;
  auto names = ListFolder(folder_);
  if (!names) return Wrap("failed to read outbox: ", names.error());
  for (const std::string& name : *names) {
    auto seq = LeadingSequence(name);
    if (!seq) continue;  // not ours
    // Set-aside files keep their numbers taken, so a new report never reuses one's name.
    if (*seq >= nextSequence_) nextSequence_ = *seq + 1;
    if (IsTempName(name)) {
      // A write cut short before its rename: the report was never put.
      ::unlink((folder_ + "/" + name).c_str());
      continue;
    }
    if (!IsReportName(name)) continue;
    auto text = common::ReadFile(folder_ + "/" + name, limits_.maxBytes);
    if (!text) {
      setAside(name, text.error().message());
      continue;
    }
    auto decoded = DecodeFile(*text);
    if (!decoded) {
      setAside(name, decoded.error().message());
      continue;
    }
    decoded->meta.Sequence = *seq;
    bytes_ += decoded->meta.Size;
    reports_[*seq] = std::move(decoded->meta);
  }
  enforceBoundLocked();
  return Ok();
}

Result<uint64_t> Outbox::Put(ReportType type, const std::string& commandID, common::Time createdAt,
                             const common::OrderedJson& report) {
  std::string text;
  try {
    common::OrderedJson doc = common::OrderedJson::object();
    doc["type"] = std::string(ReportTypeName(type));
    doc["command_id"] = commandID;
    doc["created_at"] = common::TimeJson(createdAt);
    doc["report"] = report;
    text = common::DumpJson(doc);
  } catch (const std::exception& e) {
    return Fail(Wrapped("failed to keep report: ", Error(e.what())));
  }

  std::lock_guard lock(mu_);
  if (text.size() > limits_.maxBytes) {
    log::Linef("Outbox: dropped the {} report of command {}: {} bytes exceed the outbox's bound of {} bytes",
               ReportTypeName(type), commandID, text.size(), limits_.maxBytes);
    return Fail(fmt::format("failed to keep report: {} bytes exceed the outbox's bound of {} bytes",
                            text.size(), limits_.maxBytes));
  }
  if (auto st = common::MkdirAll(folder_, 0755); !st) return Wrap("failed to keep report: ", st.error());
  const uint64_t seq = nextSequence_;
  if (auto st = common::WriteFileAtomic(fileOf(seq), text, 0600); !st) {
    return Wrap("failed to keep report: ", st.error());
  }
  nextSequence_ = seq + 1;
  reports_[seq] = KeptReport{seq, type, commandID, createdAt, text.size()};
  bytes_ += text.size();
  enforceBoundLocked();
  return seq;
}

void Outbox::dropLocked(std::map<uint64_t, KeptReport>::iterator it, std::string_view why) {
  log::Linef("Outbox: dropped the {} report of command {} ({})", ReportTypeName(it->second.Type),
             it->second.CommandID, why);
  const uint64_t seq = it->first;
  if (auto st = removeLocked(seq); !st) {
    // Forgotten all the same, so the bound holds in memory; the file is found again at the next
    // start and dropped then.
    log::Linef("Warning: {}", st.error().message());
    bytes_ -= it->second.Size;
    reports_.erase(it);
  }
}

void Outbox::enforceBoundLocked() {
  while (!reports_.empty() && (reports_.size() > limits_.maxReports || bytes_ > limits_.maxBytes)) {
    dropLocked(reports_.begin(),
               fmt::format("the oldest kept; the outbox holds at most {} reports and {} bytes",
                           limits_.maxReports, limits_.maxBytes));
  }
}

std::vector<KeptReport> Outbox::List() const {
  std::lock_guard lock(mu_);
  std::vector<KeptReport> out;
  out.reserve(reports_.size());
  for (const auto& [seq, r] : reports_) out.push_back(r);
  return out;
}

std::optional<KeptReport> Outbox::Oldest() const {
  std::lock_guard lock(mu_);
  if (reports_.empty()) return std::nullopt;
  return reports_.begin()->second;
}

Result<common::OrderedJson> Outbox::Read(uint64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return Fail(fmt::format("kept report {} is not in the outbox", sequence));
  const std::string name = fmt::format("{:0{}}{}", sequence, kSequenceDigits, kReportSuffix);
  auto forget = [&] {
    bytes_ -= it->second.Size;
    reports_.erase(it);
  };
  auto text = common::ReadFile(fileOf(sequence), limits_.maxBytes);
  if (!text) {
    Error e = Wrapped(fmt::format("kept report {} cannot be read: ", sequence), text.error());
    if (common::IsNotExist(text.error())) {
      forget();
      return Fail(fmt::format("kept report {} is gone", sequence));
    }
    setAside(name, text.error().message());
    forget();
    return Fail(std::move(e));
  }
  auto decoded = DecodeFile(*text);
  if (!decoded) {
    setAside(name, decoded.error().message());
    forget();
    return Fail(Wrapped(fmt::format("kept report {} is corrupt: ", sequence), decoded.error()));
  }
  return std::move(decoded->report);
}

Status Outbox::removeLocked(uint64_t sequence) {
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return Ok();
  if (::unlink(fileOf(sequence).c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("failed to remove kept report {}: {}", fileOf(sequence), ErrnoText(errno)));
  }
  SyncFolder(folder_);
  bytes_ -= it->second.Size;
  reports_.erase(it);
  return Ok();
}

Status Outbox::Remove(uint64_t sequence) {
  std::lock_guard lock(mu_);
  return removeLocked(sequence);
}

void Outbox::SetAside(uint64_t sequence, const std::string& why) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return;
  setAside(fmt::format("{:0{}}{}", sequence, kSequenceDigits, kReportSuffix), why);
  bytes_ -= it->second.Size;
  reports_.erase(it);
}

bool Outbox::Holds(const std::string& commandID) const {
  std::lock_guard lock(mu_);
  for (const auto& [seq, r] : reports_) {
    if (r.CommandID == commandID) return true;
  }
  return false;
}

size_t Outbox::Count() const {
  std::lock_guard lock(mu_);
  return reports_.size();
}

size_t Outbox::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t CountKeptReports(const std::string& stateDir) {
  auto names = ListFolder(stateDir + "/outbox");
  if (!names) return 0;
  size_t n = 0;
  for (const std::string& name : *names) n += IsReportName(name) ? 1 : 0;
  return n;
}

}  // namespace norvane::delivery
