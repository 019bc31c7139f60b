/*
 * Runs package tools and keeps track of those that change packages, so that their outcome can be
 * reported even after the agent restarts. Each such run has one name, under which a JSON record
 * and the child's output, status and lock files lie in folder_; jobs_ mirrors the records in
 * memory. Run writes the record, starts the child and waits up to the limit. A run that ends in
 * time is reported by its command's handler and dropped through Settle; one that outlasts the
 * limit, or that Load found at start, comes out of Finished and stays until Forget is called.
 */
#include "agent/install_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "common/json.h"
#include "common/log.h"

namespace norvane::agent {
namespace {

// At most this much of a run's output goes into its report (the report's own bound).
constexpr size_t kMaxReportedOutput = size_t{8} << 20;
// How often a running kept child is looked at while waiting for it (its keeper's end wakes the
// wait at once where the kernel can tell).
constexpr std::chrono::milliseconds kWaitSlice{200};

// The keys must match those in DecodeRecord, since a later agent process may read what this one
// wrote.
std::string EncodeRecord(const InstallRecord& r) {
  common::OrderedJson j = common::OrderedJson::object();
  j["command_id"] = r.CommandID;
  j["action"] = r.Action;
  j["argv"] = common::StringListJson(r.Argv);
  j["started_at"] = common::TimeJson(r.StartedAt);
  j["child_pid"] = r.ChildPID;
  j["first_reported"] = r.FirstReported;
  return common::DumpJson(j, 2);
}

Result<InstallRecord> DecodeRecord(std::string_view text) {
  auto parsed = common::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  InstallRecord r;
  common::JsonFields f(*parsed, "InstallRecord");
  f.Read("command_id", r.CommandID);
  f.Read("action", r.Action);
  f.Read("argv", r.Argv);
  f.Read("started_at", r.StartedAt);
  f.Read("child_pid", r.ChildPID);
  f.Read("first_reported", r.FirstReported);
  if (auto s = f.status(); !s) return Fail(s.error());
  // The outcome is reported under the command's ID, so a record without one could not be reported
  // to anyone.
  if (r.CommandID.empty()) return Fail("the record names no command");
  return r;
}

// The first `max` bytes of a file; empty when it cannot be read.
std::string ReadHead(const std::string& path, size_t max) {
  std::string out;
  // O_NOFOLLOW makes a symbolic link at this path fail to open, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[65536];
  while (out.size() < max) {
    // Capped by the room left, so the result never exceeds max: with max 100000, the first read
    // asks for 65536 bytes and, once those are in, the next for at most 34464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string StillRunningText(std::chrono::nanoseconds limit, int64_t pid) {
  return fmt::format("installation still running after {} (process {}); its outcome will follow",
                     common::FormatDuration(limit), pid);
}

InstallJobs::InstallJobs(std::string stateDir, common::Clock wall)
    : folder_(std::move(stateDir) + "/installs"), wall_(std::move(wall)) {}

common::KeptChildFiles InstallJobs::filesOf(const std::string& name) const {
  const std::string base = folder_ + "/" + name;
  return {base + ".out", base + ".status", base + ".lock"};
}

Status InstallJobs::save(const std::string& name, const InstallRecord& record) {
  if (auto made = common::MkdirAll(folder_, 0700); !made) return made;
  return common::WriteFileAtomic(folder_ + "/" + name + ".json", EncodeRecord(record), 0600);
}

std::string InstallJobs::newName() {
  // Names sort in the order of starting: the wall time in nanoseconds, made unique.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_().time_since_epoch()).count();
  std::string name;
  for (;; ns++) {
    // Twenty digits hold any int64_t value, and the zero padding makes text order equal number
    // order. If the name for one nanosecond is taken, in memory or on disk, the next nanosecond is
    // tried.
    name = fmt::format("{:020}", std::max<int64_t>(ns, 0));
    if (!jobs_.contains(name) && !common::FileExists(folder_ + "/" + name + ".json")) return name;
  }
}

size_t InstallJobs::Load() {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> names, traces;
  while (dirent* e = ::readdir(dir)) {
    std::string file = e->d_name;
    // A record set aside as ".json.corrupt" does not end in ".json", so later starts pass over it.
    if (file.size() > 5 && file.ends_with(".json") && file[0] != '.') {
      names.push_back(file.substr(0, file.size() - 5));
    } else if (file.ends_with(".out") || file.ends_with(".status") || file.ends_with(".lock")) {
      traces.push_back(std::move(file));
    }
  }
  ::closedir(dir);
  // The binary search below needs sorted names.
  std::sort(names.begin(), names.end());
  // Traces whose record is gone belong to installs already reported.
  for (const std::string& file : traces) {
    // Cutting at the last dot gives the run's name, so "x.status" is looked up as "x". Traces of a
    // record set aside below survive this pass, as its name is still listed; the next Load removes
    // them.
    if (!std::binary_search(names.begin(), names.end(), file.substr(0, file.rfind('.'))))
      (void)::unlink((folder_ + "/" + file).c_str());
  }
  size_t running = 0;
  for (const std::string& name : names) {
    const std::string path = folder_ + "/" + name + ".json";
    (void)common::RemoveLeftoverTemps(path);
    auto text = common::ReadFile(path, 1u << 20);
    Result<InstallRecord> record = text ? DecodeRecord(*text) : Result<InstallRecord>(Fail(text.error()));
    if (!record) {
      log::Linef("Warning: install record {} set aside: {}", path, record.error().message());
      std::rename(path.c_str(), (path + ".corrupt").c_str());
      continue;
    }
    // No keeper process ID is known for a run of an earlier process, and -1 makes Finished and
    // Forget skip reaping. The last field marks the run as owed, so Finished reports it.
    Job job{*record, -1, true};
    const common::KeptEnd end = common::ProbeKeptChild(filesOf(name));
    if (end.state == common::KeptState::Running) {
      running++;
      log::Linef("Installation for command {} (process {}) started before this start is still running",
                 record->CommandID, record->ChildPID);
    } else {
      log::Linef(
          "Installation for command {} started before this start has ended; its outcome will be reported",
          record->CommandID);
    }
    // Ended runs are entered too, since Finished builds their report from here; only the running
    // ones count in the return value.
    jobs_.emplace(name, std::move(job));
  }
  return running;
}

common::ProcessResult InstallJobs::Run(const std::string& commandID, const std::string& action,
                                       const std::vector<std::string>& argv,
                                       const common::ProcessOptions& options, bool changesPackages,
                                       std::chrono::nanoseconds limit) {
  const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (!changesPackages) {
    // Nothing installed yet: such a run may be ended at the limit.
    common::ProcessOptions bounded = options;
    // The shorter time wins: an own timeout of 30 minutes under a limit of one hour stays 30
    // minutes.
    bounded.timeout = bounded.timeout ? std::min(*bounded.timeout, limitMs) : limitMs;
    return common::RunProcess(argv, bounded);
  }

  common::ProcessResult result;
  const std::string name = newName();
  InstallRecord record{commandID, action, argv, wall_(), -1, false};
  // Written before anything starts: a run without a record could not be recovered.
  if (auto saved = save(name, record); !saved) {
    result.status = Wrap("failed to record the installation before it starts: ", saved.error());
    return result;
  }
  const common::KeptChildFiles files = filesOf(name);
  auto started = common::StartKeptChild(argv, files, options.env);
  if (!started) {
    // No child exists, so the record written above has to go; otherwise the next Load would take
    // it for an install still owed a report.
    Forget(name);
    result.status = Fail(started.error());
    return result;
  }
  record.ChildPID = started->child;
  // Adds the child's process ID. The child is already running, so a failure here is only logged,
  // and the file keeps the earlier -1.
  if (auto saved = save(name, record); !saved) {
    log::Linef("Warning: failed to update install record: {}", saved.error().message());
  }
  jobs_[name] = Job{record, started->keeper, false};

  // The steady clock keeps changes of the wall time from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  common::KeptEnd end = common::ProbeKeptChild(files);
  while (end.state == common::KeptState::Running) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Rounding up matters near the deadline: 0.4 ms left becomes a wait of 1 ms, where cutting to
    // 0 would make the loop spin.
    common::AwaitKeeper(started->keeper,
                        std::min(kWaitSlice, std::chrono::ceil<std::chrono::milliseconds>(left)));
    end = common::ProbeKeptChild(files);
  }
  result.output = ReadHead(files.output, std::min(options.max_output, kMaxReportedOutput));
  if (end.state == common::KeptState::Running) {
    Job& job = jobs_[name];
    // Reaching the limit does not end the child. This flag hands its outcome over from the handler
    // to Finished, and makes Settle leave the record alone; it is saved so that it outlives this
    // process.
    job.record.FirstReported = true;
    if (auto saved = save(name, job.record); !saved) {
      log::Linef("Warning: failed to update install record: {}", saved.error().message());
    }
    const std::string text = StillRunningText(limit, started->child);
    log::Linef("Warning: {}", text);
    // The attached StillRunning lets reportInstallation recognise this case and take the process
    // ID from the error.
    result.status = Fail(Error(text, std::make_shared<StillRunning>(started->child)));
    return result;
  }
  common::ReapKeeper(started->keeper);
  if (end.state == common::KeptState::Lost) {
    result.status = Fail("the installation ended without a recorded exit status");
    return result;
  }
  result.exit_code = end.exit_code;
  result.status = end.status;
  return result;
}

// Probes the files anew on each call, so a run that has ended but is not yet forgotten does not
// block the next install.
std::optional<std::pair<std::string, int64_t>> InstallJobs::Busy() {
  for (auto& [name, job] : jobs_) {
    if (common::ProbeKeptChild(filesOf(name)).state == common::KeptState::Running)
      return std::make_pair(job.record.CommandID, job.record.ChildPID);
  }
  return std::nullopt;
}

bool InstallJobs::AnyRunning() { return Busy().has_value(); }

// Runs still going count as well, because nothing is probed here.
bool InstallJobs::Owed() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& entry) {
    return entry.second.fromEarlier || entry.second.record.FirstReported;
  });
}

void InstallJobs::Settle(const std::string& commandID) {
  // Names are collected first because Forget erases from jobs_, which must not happen during the
  // loop over it.
  std::vector<std::string> done;
  for (auto& [name, job] : jobs_) {
    if (job.record.CommandID != commandID || job.fromEarlier || job.record.FirstReported) continue;
    if (common::ProbeKeptChild(filesOf(name)).state == common::KeptState::Running) continue;
    done.push_back(name);
  }
  for (const auto& name : done) Forget(name);
}

client::LogReport InstallJobs::outcomeReport(const std::string& name, const InstallRecord& record,
                                             const common::KeptEnd& end) {
  client::LogReport report;
  report.CommandID = record.CommandID;
  report.Action = record.Action;
  report.Stdout = ReadHead(filesOf(name).output, kMaxReportedOutput);
  // Success needs both a recorded end and a good status; a lost run is reported as failed with
  // exit code -1.
  const bool ok = end.state == common::KeptState::Ended && end.status;
  report.Result = ok ? "success" : "failed";
  if (end.state == common::KeptState::Lost) {
    report.Stderr =
        "the installation ended without a recorded exit status (its keeper was killed, or the host went "
        "down)";
  } else if (!end.status) {
    report.Stderr = end.status.error().message();
  }
  report.ExitCode = end.state == common::KeptState::Ended ? end.exit_code : -1;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(wall_() - record.StartedAt).count();
  // The time runs up to this call. If the wall clock was set back, say from 100 s to 40 s, the -60
  // becomes 0.
  report.DurationSeconds = static_cast<int>(std::clamp<int64_t>(took, 0, INT32_MAX));
  return report;
}

// Only lists the ended runs: each comes back on the next call too, until the caller passes its
// name to Forget after delivery.
std::vector<FinishedInstall> InstallJobs::Finished() {
  std::vector<FinishedInstall> out;
  for (auto& [name, job] : jobs_) {
    if (!job.fromEarlier && !job.record.FirstReported) continue;  // its handler reports it
    if (job.keeper > 0) common::ReapKeeper(job.keeper);
    const common::KeptEnd end = common::ProbeKeptChild(filesOf(name));
    if (end.state == common::KeptState::Running) continue;
    out.push_back({name, job.record, outcomeReport(name, job.record, end)});
  }
  return out;
}

// Works without an entry in jobs_ as well, as when Run fails to start the child. The name must not
// refer to the key inside jobs_, because it is still read after the entry is erased.
void InstallJobs::Forget(const std::string& name) {
  auto it = jobs_.find(name);
  if (it != jobs_.end()) {
    if (it->second.keeper > 0) common::ReapKeeper(it->second.keeper);
    jobs_.erase(it);
  }
  // The record first: a stop half-way leaves traces without a record, which Load removes.
  (void)::unlink((folder_ + "/" + name + ".json").c_str());
  const common::KeptChildFiles files = filesOf(name);
  for (const std::string& path : {files.output, files.status, files.lock}) (void)::unlink(path.c_str());
}

}  // namespace norvane::agent
