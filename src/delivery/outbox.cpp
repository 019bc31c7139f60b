/*
 * Keeps reports as one file each in an "outbox" folder under the state folder until they are
 * removed. PutText numbers a report and writes it, or holds its text in memory_ while writes fail.
 * reports_ indexes both kinds by number, so its first entry is the oldest, and bytes_ must equal
 * the sum of its sizes. Load rebuilds that index from the folder and discards what was held only
 * in memory. mu_ guards this state: public methods take it, while setAside and the methods named
 * Locked expect it held. Corrupt files are renamed aside, up to a bound, rather than loaded.
 */
#include "delivery/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace norvane::delivery {
namespace {

// UINT64_MAX has 20 digits, so zero-padding to this width fits every number and makes the byte
// order of names match numeric order. Report 42 becomes 00000000000000000042.json.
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
    // Tests for overflow before multiplying. With n at 1844674407370955161, a last digit of 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160, so the
    // name is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The exact length, 20 digits plus 5 characters, is what keeps out temporary and set-aside files,
// whose names also carry ".json" after the number.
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
  // readdir returns null both at the end and on error, and only an error sets errno. It is cleared
  // before each call, since storing a name may have changed it, so that a non-zero value after the
  // loop means a failed read.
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

// What one file holds: the index entry and the report body. Load keeps only the first and Read
// returns only the second, so bodies of reports on disk do not stay in memory.
struct Decoded {
  KeptReport meta;
  common::OrderedJson report;
};

// Reads back the object PutText builds, and fails unless the type is known and "report" is an
// object. meta.Sequence is left for the caller to fill, because the number exists only in the file
// name.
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
  // The length of the whole file text, the same measure PutText records, so bytes_ comes out equal
  // before and after a restart.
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
  // Reached only by a value outside the enumerators, which is then written as a log report.
  return "log";
}

std::optional<ReportType> ParseReportType(std::string_view name) {
  // Inverts ReportTypeName by trying each listed type. A new type must be added to this list as
  // well, or DecodeFile refuses its files and Load sets them aside.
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

// Renames a file out of the report names, or deletes it if that fails, then trims the set-aside
// files and flushes the folder. It does not touch reports_ or bytes_: a caller that has already
// indexed the report must erase it itself.
void Outbox::setAside(const std::string& name, const std::string& why) {
  const std::string from = folder_ + "/" + name;
  // A name of its own: an earlier file set aside under the same number stays as it is.
  std::string to = from + std::string(kCorruptSuffix);
  int moved = -1;
  // Up to 100 names are tried. For report 7 they end in 7.json.corrupt, then 7.json.1.corrupt, and
  // so on to 7.json.99.corrupt. Only EEXIST moves on to the next name; another error ends the
  // loop.
  for (int n = 1; n <= 100 && moved != 0; n++) {
    moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // EINVAL is how a file system without support for RENAME_NOREPLACE answers, so the plain
    // rename is used there.
    if (moved != 0 && errno == EINVAL) moved = ::rename(from.c_str(), to.c_str());
    if (moved != 0 && errno != EEXIST) break;
    if (moved != 0) to = fmt::format("{}.{}{}", from, n, kCorruptSuffix);
  }
  if (moved != 0) {
    // Left where it is, it would be found corrupt again at the next start: remove it rather
    // than let it stop anything.
    const int err = errno;
    log::Linef("Warning: Corrupt outbox file {} ({}) could not be set aside ({}); removing it", from, why,
               ErrnoText(err));
    ::unlink(from.c_str());
  } else {
    log::Linef("Warning: Corrupt outbox file {} ({}); set aside as {}", from, why, to);
  }
  boundSetAsideLocked();
  SyncFolder(folder_);
}

// Deletes the oldest set-aside files beyond maxSetAside. Age is the modification time, which a
// rename leaves alone, so it reflects when the content was last written and not when the file was
// set aside.
void Outbox::boundSetAsideLocked() {
  auto names = ListFolder(folder_);
  if (!names) return;
  struct Aside {
    struct timespec changed;
    std::string name;
  };
  std::vector<Aside> aside;
  for (const std::string& name : *names) {
    if (!LeadingSequence(name) || !name.ends_with(kCorruptSuffix)) continue;
    struct stat st;
    // A file that cannot be examined is neither counted nor deleted.
    if (::lstat((folder_ + "/" + name).c_str(), &st) != 0) continue;
    aside.push_back({st.st_mtim, name});
  }
  if (aside.size() <= limits_.maxSetAside) return;
  std::sort(aside.begin(), aside.end(), [](const Aside& a, const Aside& b) {
    if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec < b.changed.tv_sec;
    if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec < b.changed.tv_nsec;
    // The name breaks ties, so files with equal times are removed in a fixed order.
    return a.name < b.name;
  });
  // With 5 files and a maximum of 3, i takes the values 0 and 1, and the two oldest go.
  for (size_t i = 0; i + limits_.maxSetAside < aside.size(); i++) {
    const std::string path = folder_ + "/" + aside[i].name;
    if (::unlink(path.c_str()) == 0) {
      log::Linef("Outbox: removed the oldest set-aside file {} (at most {} are kept)", path,
                 limits_.maxSetAside);
    }
  }
}

// Clears the index before listing the folder, so on an error the outbox is left empty with
// numbering back at 1. A single unreadable or corrupt file is no error: it is set aside and the
// rest still load.
Status Outbox::Load() {
  std::lock_guard lock(mu_);
  reports_.clear();
  memory_.clear();
  bytes_ = 0;
  nextSequence_ = 1;
  auto names = ListFolder(folder_);
  if (!names) return Wrap("failed to read outbox: ", names.error());
  for (const std::string& name : *names) {
    auto seq = LeadingSequence(name);
    if (!seq) continue;  // not ours
    // Set-aside files keep their numbers taken, so a new report never reuses one's name. The
    // largest number leaves none for the next report: 0 says so.
    if (nextSequence_ != 0 && *seq >= nextSequence_) nextSequence_ = *seq == UINT64_MAX ? 0 : *seq + 1;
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
    // The folder lists files in arbitrary order; the map puts them back in sequence order.
    reports_[*seq] = std::move(decoded->meta);
  }
  // Must wait until every file is indexed: applied inside the loop, it would drop the oldest of
  // those listed so far rather than the oldest of all.
  enforceBoundLocked();
  return Ok();
}

// Serialises the report before any lock is taken; an exception from that becomes an error and
// nothing is stored.
Result<uint64_t> Outbox::Put(ReportType type, const std::string& commandID, common::Time createdAt,
                             const common::OrderedJson& report, bool boundNow) {
  std::string text;
  try {
    text = common::DumpJson(report);
  } catch (const std::exception& e) {
    return Fail(Wrapped("failed to keep report: ", Error(e.what())));
  }
  return PutText(type, commandID, createdAt, text, boundNow);
}

// reportJson is spliced in unparsed, so it must be the text of a JSON object, or DecodeFile will
// refuse the result later. A failed write is not an error to the caller: the report is kept in
// memory and its number returned as usual.
Result<uint64_t> Outbox::PutText(ReportType type, const std::string& commandID, common::Time createdAt,
                                 std::string_view reportJson, bool boundNow) {
  std::string text;
  try {
    // The members in their order, the report's text spliced in whole rather than copied into a tree.
    common::OrderedJson head = common::OrderedJson::object();
    head["type"] = std::string(ReportTypeName(type));
    head["command_id"] = commandID;
    head["created_at"] = common::TimeJson(createdAt);
    text = common::DumpJson(head);
    // Reopens the object: {"type":"log",...} loses its last brace, then gains ,"report": with the
    // report text and a new closing brace. Those additions are 11 characters, within the 12
    // reserved.
    text.pop_back();  // the closing brace
    text.reserve(text.size() + reportJson.size() + 12);
    text += ",\"report\":";
    text += reportJson;
    text += '}';
  } catch (const std::exception& e) {
    return Fail(Wrapped("failed to keep report: ", Error(e.what())));
  }

  std::lock_guard lock(mu_);
  // Checks the full text, header included. A report larger than the whole bound could never fit,
  // and letting it in would make enforceBoundLocked drop every older report first.
  if (text.size() > limits_.maxBytes) {
    log::Linef("Outbox: dropped the {} report of command {}: {} bytes exceed the outbox's bound of {} bytes",
               ReportTypeName(type), commandID, text.size(), limits_.maxBytes);
    return Fail(fmt::format("failed to keep report: {} bytes exceed the outbox's bound of {} bytes",
                            text.size(), limits_.maxBytes));
  }
  if (nextSequence_ == 0) renumberLocked();
  KeptReport r{nextSequence_, type, commandID, createdAt, text.size()};
  if (auto written = writeLocked(r, text); !written) {
    // Warns once per run of failures; the flag is cleared by the next write that succeeds, which
    // also triggers persistMemoryLocked.
    if (!writesFailing_) {
      log::Linef(
          "Warning: the outbox cannot write its files ({}); reports are kept in memory (at most {}) "
          "until it can",
          written.error().message(), limits_.maxReports);
      writesFailing_ = true;
    }
    r.InMemory = true;
    memory_[r.Sequence] = std::move(text);
  } else if (writesFailing_ || !memory_.empty()) {
    writesFailing_ = false;
    persistMemoryLocked();
  }
  // Taken from r and not from nextSequence_, because writeLocked may have moved the report to a
  // later number.
  const uint64_t seq = r.Sequence;
  nextSequence_ = seq == UINT64_MAX ? 0 : seq + 1;
  bytes_ += r.Size;
  reports_[seq] = std::move(r);
  // With boundNow false the outbox may exceed its limits until ApplyBound, Load or a later bounded
  // put trims it.
  if (boundNow) enforceBoundLocked();
  return seq;
}

void Outbox::ApplyBound() {
  std::lock_guard lock(mu_);
  enforceBoundLocked();
}

// The file of r at r.Sequence or, when a file already has that name, at the next free number
// (r.Sequence moves with it). Never replaces a file.
Status Outbox::writeLocked(KeptReport& r, const std::string& text) {
  if (auto st = common::MkdirAll(folder_, 0755); !st) return st;
  for (int tries = 0;; tries++) {
    auto st = common::WriteNewFileAtomic(fileOf(r.Sequence), text, 0600);
    // Only a name already in use leads to another try; success or any other error returns at once.
    // The number stops at UINT64_MAX, since one more would wrap to 0.
    if (st || !common::IsExist(st.error()) || tries >= 1000 || r.Sequence == UINT64_MAX) return st;
    log::Linef("Warning: outbox file {} is in the way; the report takes the next number", fileOf(r.Sequence));
    r.Sequence++;
  }
}

// The reports kept in memory go to disk once a write works again, under their own numbers.
void Outbox::persistMemoryLocked() {
  // A report that still cannot be written stays in memory_, and the next successful put tries it
  // again. The iterator advances by erase or by ++, never both.
  for (auto it = memory_.begin(); it != memory_.end();) {
    auto kept = reports_.find(it->first);
    if (kept == reports_.end()) {
      it = memory_.erase(it);
      continue;
    }
    if (!common::WriteNewFileAtomic(fileOf(it->first), it->second, 0600)) {
      ++it;
      continue;
    }
    kept->second.InMemory = false;
    it = memory_.erase(it);
  }
}

// Gives the kept reports the numbers 1, 2, ... in their order, so that new ones can follow them.
// Files set aside keep their names; a number one of them holds is skipped.
void Outbox::renumberLocked() {
  log::Linef("Outbox: the sequence numbers ran out; renumbering {} kept report(s) from 1", reports_.size());
  std::map<uint64_t, KeptReport> renumbered;
  std::map<uint64_t, std::string> memory;
  uint64_t next = 1;
  // Counts any file starting with that number, set-aside ones included. A folder that cannot be
  // listed counts as free, and the no-replace rename below still protects an existing report file.
  auto taken = [&](uint64_t n) {
    auto names = ListFolder(folder_);
    if (!names) return false;
    for (const std::string& name : *names) {
      if (LeadingSequence(name) == n) return true;
    }
    return false;
  };
  // Goes in ascending order with next never above seq, so a report only moves down, into a gap
  // earlier moves have freed. With reports 5 and 9 and a set-aside file numbered 1, 5 becomes 2, 9
  // becomes 3, and next ends at 4.
  for (auto& [seq, r] : reports_) {
    while (next < seq && taken(next)) next++;
    if (next < seq) {
      if (r.InMemory) {
        memory[next] = std::move(memory_[seq]);
      } else if (::renameat2(AT_FDCWD, fileOf(seq).c_str(), AT_FDCWD, fileOf(next).c_str(),
                             RENAME_NOREPLACE) != 0) {
        // Left under its number: the order still holds, and numbering goes on after it.
        next = seq;
      }
    } else {
      next = seq;
      if (r.InMemory) memory[next] = std::move(memory_[seq]);
    }
    r.Sequence = next;
    renumbered[next] = std::move(r);
    next = next == UINT64_MAX ? 0 : next + 1;
  }
  SyncFolder(folder_);
  reports_ = std::move(renumbered);
  memory_ = std::move(memory);
  nextSequence_ = next == 0 ? 1 : next;
}

void Outbox::dropLocked(std::map<uint64_t, KeptReport>::iterator it, std::string_view why) {
  log::Linef("Outbox: dropped the {} report of command {} ({})", ReportTypeName(it->second.Type),
             it->second.CommandID, why);
  // Forgotten even when the file stays, so the bound holds in memory; such a file is found again
  // at the next start and dropped then.
  if (auto st = removeLocked(it->first); !st) log::Linef("Warning: {}", st.error().message());
}

void Outbox::enforceBoundLocked() {
  // Ends because removeLocked takes the entry out of reports_ even when its file cannot be
  // deleted. With maxReports 3 and four reports kept, the one with the lowest number goes.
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

// Not const: a file that is missing, unreadable or corrupt is also taken out of the index, so
// later calls do not meet it again.
Result<common::OrderedJson> Outbox::Read(uint64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return Fail(fmt::format("kept report {} is not in the outbox", sequence));
  const std::string name = fmt::format("{:0{}}{}", sequence, kSequenceDigits, kReportSuffix);
  auto forget = [&] {
    bytes_ -= it->second.Size;
    reports_.erase(it);
  };
  if (it->second.InMemory) {
    // memory_ holds the exact text the file would have had, so the same decoder serves both.
    auto decoded = DecodeFile(memory_[sequence]);
    if (!decoded) return Fail(Wrapped(fmt::format("kept report {} is corrupt: ", sequence), decoded.error()));
    return std::move(decoded->report);
  }
  auto text = common::ReadFile(fileOf(sequence), limits_.maxBytes);
  if (!text) {
    Error e = Wrapped(fmt::format("kept report {} cannot be read: ", sequence), text.error());
    // With the file gone there is nothing to rename, so only the index entry is dropped.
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

// An unknown number counts as success, as does a file already gone. The folder is not flushed
// here, so after a power loss the file may reappear and Load would list it again; Flush settles
// that.
Status Outbox::removeLocked(uint64_t sequence) {
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return Ok();
  const bool onDisk = !it->second.InMemory;
  bytes_ -= it->second.Size;
  reports_.erase(it);
  memory_.erase(sequence);
  // Forgotten before the unlink: a file that cannot go (a read-only folder) must not make this
  // process send its report again and again.
  if (onDisk && ::unlink(fileOf(sequence).c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("failed to remove kept report {}: {}", fileOf(sequence), ErrnoText(errno)));
  }
  return Ok();
}

Status Outbox::Remove(uint64_t sequence) {
  std::lock_guard lock(mu_);
  return removeLocked(sequence);
}

// One call covers any number of earlier removals, which saves a folder flush for each.
void Outbox::Flush() {
  std::lock_guard lock(mu_);
  SyncFolder(folder_);
}

// For a caller that finds a report unusable after reading it. A report held only in memory has no
// file to keep, so it is simply discarded.
void Outbox::SetAside(uint64_t sequence, const std::string& why) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(sequence);
  if (it == reports_.end()) return;
  if (it->second.InMemory) {
    log::Linef("Warning: Corrupt kept report {} ({}); dropped", sequence, why);
    memory_.erase(sequence);
  } else {
    setAside(fmt::format("{:0{}}{}", sequence, kSequenceDigits, kReportSuffix), why);
  }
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

size_t Outbox::InMemoryCount() const {
  std::lock_guard lock(mu_);
  return memory_.size();
}

// Judges by name alone and needs no Outbox: corrupt files not yet set aside are counted, reports
// held in memory are not, and a folder that cannot be read gives 0.
size_t CountKeptReports(const std::string& stateDir) {
  auto names = ListFolder(stateDir + "/outbox");
  if (!names) return 0;
  size_t n = 0;
  for (const std::string& name : *names) n += IsReportName(name) ? 1 : 0;
  return n;
}

}  // namespace norvane::delivery
