// InstallJobs: the package changes the agent has started and whose outcome the server does not
// have yet, kept on disk so that neither a time limit nor a restart of the agent loses it.
//
// Design. A run that changes packages (installer::ChangesPackages) is a kept child
// (common::StartKeptChild): its output goes to a file and a keeper process writes its exit status
// to another, so the run does not depend on the agent being alive. Stopping or restarting the
// agent (the service manager signals the agent's own process only; the agent's package upgrade
// restarts it from its maintainer script, half-way through the very install) leaves dpkg running
// to its end, and no pipe the agent holds can kill it with SIGPIPE. Before the child starts, a
// record is written through the atomic writer into the folder "installs" of the state folder
// (<name>.json, with <name>.out, <name>.status and <name>.lock beside it), so a kill at any moment
// leaves either no record and no run, or a record from which a later process finds the run's
// state through ProbeKeptChild. The agent waits for the run's end for at most the configured
// install_timeout; then it reports the command as failed ("installation still running after %v
// (process %d); its outcome will follow"), goes on checking in, and sends the real outcome as a
// second log report of the same command once the run has ended. A process started after a
// restart finds the records in the folder and does the same for the runs it did not start.
// Nothing here ever kills a run that changes packages.
//
// Only one install runs at a time: Busy() tells the handlers to refuse another at once.
//
// Threads: used on the check-in loop's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/wire.h"
#include "common/error.h"
#include "common/process.h"
#include "common/time_source.h"
#include "common/timefmt.h"

namespace norvane::agent {

// What a record holds (the file <name>.json).
struct InstallRecord {
  std::string CommandID;          // "command_id"
  std::string Action;             // "action": the log report's action
  std::vector<std::string> Argv;  // "argv": the command line run
  common::Time StartedAt{};       // "started_at"
  int64_t ChildPID = -1;          // "child_pid": the program run, once started
  bool FirstReported = false;     // "first_reported": the command was reported as still running
};

// An install whose run has ended (or whose keeper was lost) and whose outcome is still owed.
struct FinishedInstall {
  std::string Name;  // the record's file name without ".json"
  InstallRecord Record;
  client::LogReport Report;  // the outcome, ready to send
};

// The text of the first report of an install that outlived its limit.
std::string StillRunningText(std::chrono::nanoseconds limit, int64_t pid);

// Detail of the run error of an install that outlived its limit.
struct StillRunning : common::ErrorDetail {
  int64_t pid = -1;
  explicit StillRunning(int64_t p) : pid(p) {}
};

class InstallJobs {
 public:
  // Records in stateDir + "/installs"; `wall` stamps them and measures durations.
  explicit InstallJobs(std::string stateDir, common::Clock wall = common::SystemClock());

  // Reads the records an earlier process left (a missing folder is none). A record that cannot
  // be decoded is set aside as ".corrupt" and logged. Returns how many runs are still going.
  size_t Load();

  // Runs one command line of the install of commandID: as a kept child when `changesPackages`,
  // else through common::RunProcess; either way for at most `limit`. A kept run still going at
  // the limit is left running: the result's status is then StillRunningText (with a StillRunning
  // detail) and the record stays for Finished(). Output and status otherwise as RunProcess gives
  // them; the record of an ended run stays until Settle(commandID).
  common::ProcessResult Run(const std::string& commandID, const std::string& action,
                            const std::vector<std::string>& argv, const common::ProcessOptions& options,
                            bool changesPackages, std::chrono::nanoseconds limit);

  // The command whose install is running, and the program's pid.
  std::optional<std::pair<std::string, int64_t>> Busy();

  // The command's ended runs will be reported by their handler: forgets their records (not those
  // that were reported as still running).
  void Settle(const std::string& commandID);

  // The installs whose outcome is owed: runs that ended after their command was reported as
  // still running, and runs started by an earlier process that have ended (or whose keeper is
  // gone without a status).
  std::vector<FinishedInstall> Finished();
  // Forgets a record once its outcome has been handed to delivery.
  void Forget(const std::string& name);

  // Whether any run is still going (the loop then looks at them more often).
  bool AnyRunning();
  // Whether any record is held whose outcome its handler will not report.
  bool Owed() const;

  const std::string& Folder() const { return folder_; }

 private:
  struct Job {
    InstallRecord record;
    pid_t keeper = -1;         // our child, to reap; -1 for a run of an earlier process
    bool fromEarlier = false;  // found by Load
  };
  common::KeptChildFiles filesOf(const std::string& name) const;
  Status save(const std::string& name, const InstallRecord& record);
  client::LogReport outcomeReport(const std::string& name, const InstallRecord& record,
                                  const common::KeptEnd& end);
  std::string newName();

  std::string folder_;
  common::Clock wall_;
  std::map<std::string, Job> jobs_;  // by name: oldest first
};

}  // namespace norvane::agent
