// Outbox keeps every report on its way to the server until the server accepts it: one file per
// report in the folder "outbox" of the state folder (/var/lib/tallyhaven/outbox/00000000000000000001.json,
// ...), each written whole through the atomic writer with mode 0600. The reports go in before their
// first send (write-ahead), so a report put in survives a crash or a kill at any moment: Put
// returns only once its file is on disk, and a report leaves only through Remove, which the
// caller calls after the server accepted it (delivery is at least once).
//
// Each file holds one JSON object: "type" ("log", "updates", "dependencies"), "command_id",
// "created_at" (RFC 3339) and "report" (the report as the server receives it). The file name is
// the report's sequence number, which gives the order of putting: oldest first. A new file never
// replaces an existing one (the number moves on past it), and numbers that would run past the
// largest are given again from 1 in the same order.
//
// A state folder that cannot take a file (a full disk, a read-only mount) does not lose the
// report: it is kept in memory under the same bound, with one warning line until a write works
// again, and written out once one does. Removal needs no flush (a report removed but not yet
// flushed may be sent once more after a crash, never lost); Flush makes a round of removals
// durable at once. A report whose file cannot be removed is forgotten all the same, so this
// process never sends it again; a restart may send it once more.
//
// Bound: at most `maxReports` reports and `maxBytes` bytes of files (1,000 and 32 MiB); putting
// one more drops the oldest first, and each drop is logged with the command identifier and type.
// A file that cannot be read or decoded, or that is not a regular file, is set aside (renamed
// with the suffix ".corrupt") and logged; the others are kept. At most `maxSetAside` set-aside
// files are kept: beyond that the oldest is removed, with a log line. Nothing here ends the
// process or throws.
//
// Ownership and threads: the check-in loop owns the outbox; every operation is safe from any
// thread (one mutex, held across the file operations). Only one process may use a folder at a
// time (the agent's lock guarantees that); CountKeptReports reads without changing anything and
// may run beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace norvane::delivery {

enum class ReportType { Log, Updates, Dependencies };

// "log", "updates", "dependencies": the word in the file and in log lines.
std::string_view ReportTypeName(ReportType type);
std::optional<ReportType> ParseReportType(std::string_view name);

// What the outbox knows of a kept report without reading its file again.
struct KeptReport {
  uint64_t Sequence = 0;  // order of putting; the file name
  ReportType Type = ReportType::Log;
  std::string CommandID;
  common::Time CreatedAt{};  // when the report was made
  size_t Size = 0;           // bytes of its file
  bool InMemory = false;     // only in memory: the state folder could not take its file
};

struct OutboxLimits {
  size_t maxReports = 1000;
  size_t maxBytes = size_t{32} << 20;
  size_t maxSetAside = 20;
};

class Outbox {
 public:
  // An empty outbox for stateDir + "/outbox"; nothing is read or made until Load or Put.
  explicit Outbox(const std::string& stateDir, OutboxLimits limits = {});

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Reads the folder (a missing one is an empty outbox). Corrupt files are set aside and logged,
  // files left by a write that was cut short are deleted, and the bound is applied. An error
  // only when the folder cannot be listed ("failed to read outbox: ..."); the outbox is then
  // empty in memory and Put still works.
  Status Load();

  // Writes the report's file (folder made with 0755 when missing) and returns its sequence
  // number, then drops the oldest reports beyond the bound. When the file cannot be written the
  // report is kept in memory instead (see above). A report larger than the whole byte bound is
  // not kept (logged as dropped). Errors: "failed to keep report: ..." (nothing was kept).
  // With boundNow false the bound is left for ApplyBound (a report on its first send, which
  // drops nothing unless its send fails).
  Result<uint64_t> Put(ReportType type, const std::string& commandID, common::Time createdAt,
                       const common::OrderedJson& report, bool boundNow = true);
  // Put for a report already written as JSON text (an object), which is kept as it is.
  Result<uint64_t> PutText(ReportType type, const std::string& commandID, common::Time createdAt,
                           std::string_view reportJson, bool boundNow = true);
  // Drops the oldest reports beyond the bound, as Put does.
  void ApplyBound();

  // Every kept report, oldest first.
  std::vector<KeptReport> List() const;
  std::optional<KeptReport> Oldest() const;
  // The report body of a kept report, read from its file. A file found corrupt is set aside
  // and forgotten; a file gone is forgotten ("kept report N is gone").
  Result<common::OrderedJson> Read(uint64_t sequence);
  // Deletes the report's file (not flushed: see Flush); an unknown sequence is no error. A file
  // that cannot be deleted is an error ("failed to remove kept report ..."), and the report is
  // forgotten all the same.
  Status Remove(uint64_t sequence);
  // Flushes the folder, so the removals so far are on disk.
  void Flush();
  // Sets a kept report's file aside as corrupt (logged with `why`) and forgets the report: for a
  // report whose body turned out unusable after Read.
  void SetAside(uint64_t sequence, const std::string& why);
  // Whether a report of this command is kept.
  bool Holds(const std::string& commandID) const;

  size_t Count() const;
  size_t Bytes() const;
  // How many of the reports are kept in memory only.
  size_t InMemoryCount() const;
  const std::string& Folder() const { return folder_; }

 private:
  std::string fileOf(uint64_t sequence) const;
  void setAside(const std::string& name, const std::string& why);
  void boundSetAsideLocked();
  Status writeLocked(KeptReport& r, const std::string& text);
  void persistMemoryLocked();
  void renumberLocked();
  void dropLocked(std::map<uint64_t, KeptReport>::iterator it, std::string_view why);
  void enforceBoundLocked();
  Status removeLocked(uint64_t sequence);

  const std::string folder_;
  const OutboxLimits limits_;
  mutable std::mutex mu_;
  std::map<uint64_t, KeptReport> reports_;  // by sequence: oldest first
  std::map<uint64_t, std::string> memory_;  // the file texts of the reports kept in memory only
  size_t bytes_ = 0;
  uint64_t nextSequence_ = 1;   // 0: the numbers ran out, renumber before the next put
  bool writesFailing_ = false;  // the last write failed (its warning given)
};

// The number of reports kept in stateDir's outbox, counted from the file names alone; 0 when
// the folder is missing or unreadable. Changes nothing.
size_t CountKeptReports(const std::string& stateDir);

}  // namespace norvane::delivery
