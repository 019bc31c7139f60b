// The one runner of child processes. A program is looked up on PATH (so tests can put stand-ins
// first), started directly with an argument vector and no shell, with standard input from
// /dev/null. Safe to call from several threads at once.
//
// A child's end is its exit, not the end of its output: once it has exited, what it wrote is
// read for at most kDrainAfterExit more, and a pipe that a grandchild still holds open (a daemon
// a maintainer script started, say) is then let go, so no grandchild can hold the caller.
//
// StartKeptChild starts a child whose life does not depend on the caller's: its output goes to a
// file, its exit status is written to a file by a small keeper process, and it keeps running when
// the caller ends or is restarted (see there).
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace norvane::common {

enum class Capture {
  Stdout,    // standard output captured, standard error discarded
  Combined,  // standard output and standard error interleaved in one buffer, in the order written
  None,      // both discarded
};

struct ProcessOptions {
  Capture capture = Capture::Stdout;
  // Variables set (a value) or removed (nullopt) on top of the inherited environment.
  std::map<std::string, std::optional<std::string>> env;
  // When set, the child is killed (kill_signal) once this much time has passed; its status then
  // reads "signal: killed" and `timed_out` is set.
  std::optional<std::chrono::milliseconds> timeout;
  // After that kill: how long the rest of the output and the child's end are waited for. A child
  // that has not ended by then (hung in the kernel, where even SIGKILL waits) is left behind
  // without blocking: `abandoned` is set and a later run reaps it once it has ended.
  std::chrono::milliseconds kill_grace{2000};
  // With a timeout: a child left behind is remembered under this key, and while it has not ended
  // no new child is started under the same key (`refused_stuck`), so a program that hangs in the
  // kernel at every run never piles up more than one stuck child. Empty: no such guard.
  std::string stuck_key;
  // The signal sent at the time limit. Tests send one the child can ignore, to stand in for a
  // child hung in the kernel.
  int kill_signal = SIGKILL;
  // Output beyond this many bytes is read and dropped, so a runaway child cannot fill memory.
  size_t max_output = 256u << 20;
};

struct ProcessResult {
  std::string output;  // what was captured, also when the child failed
  int exit_code = -1;  // the exit status; -1 when a signal ended it or it never started
  // Ok, or: "exit status 100" / "signal: killed" (with an ExitStatus detail), or the start
  // failure (`exec: "apt": executable file not found in $PATH`), or for a child left behind
  // "NAME: no end after the kill at its time limit", or for a run refused because of one
  // "NAME: an earlier run is still stuck".
  Status status;
  bool timed_out = false;      // killed at the time limit (also when it was then left behind)
  bool abandoned = false;      // killed at the limit, not ended within kill_grace: left behind
  bool refused_stuck = false;  // not started: an earlier child under stuck_key has not ended
};

// The path of a program found on PATH (a name with a slash is taken as it is).
// Error: exec: "NAME": executable file not found in $PATH, or, when the first find comes from a
// relative entry of PATH (empty, ".", ...): exec: "NAME": cannot run executable found relative
// to current directory
Result<std::string> LookPath(const std::string& name);

// How long the output of a child that has exited is still read.
inline constexpr std::chrono::milliseconds kDrainAfterExit{500};

// Runs argv[0] (looked up on PATH) with argv[1..].
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The status of a child's end from its wait status: Ok for exit 0, else "exit status N" or
// "signal: killed" with an ExitStatus detail; *exit_code gets the code, -1 after a signal.
Status StatusOfWait(int wait_status, int* exit_code = nullptr);

// ---- kept children

// Where a kept child's traces go. The three files must lie in one existing folder.
struct KeptChildFiles {
  std::string output;  // standard output and standard error, appended in the order written (0600)
  std::string status;  // written whole (rename) once the child has ended: "exit N" or "signal N"
  std::string lock;    // locked (flock) by the keeper for exactly as long as it lives
};

struct KeptChild {
  pid_t keeper = -1;  // the keeper: a child of the caller, which the caller reaps (ReapKeeper)
  pid_t child = -1;   // the program itself, the keeper's child
};

// Starts argv[0] (looked up on PATH) as a kept child. The keeper is a fork of the caller that
// starts a session of its own, closes every descriptor but its three files, ignores the stop
// signals (SIGTERM, SIGINT, SIGHUP, SIGPIPE), starts the program with default signal actions,
// standard input from /dev/null and both output streams on the output file, waits for it, then
// writes the status file (flushed, renamed into place, the folder flushed) and ends. Nothing the
// caller does afterwards (ending, being killed, being restarted by its service manager with only
// its own process signalled) reaches the program or its traces. Errors: the program not found,
// or it could not start (the keeper then writes no status file and ends at once).
Result<KeptChild> StartKeptChild(const std::vector<std::string>& argv, const KeptChildFiles& files,
                                 const std::map<std::string, std::optional<std::string>>& env = {});

enum class KeptState {
  Running,  // the keeper still holds the lock
  Ended,    // the status file is there
  Lost,     // the keeper is gone without a status file (killed, or the host went down)
};

struct KeptEnd {
  KeptState state = KeptState::Running;
  Status status;       // with Ended: as StatusOfWait gives it
  int exit_code = -1;  // with Ended: the exit code, -1 after a signal
};

// What became of a kept child, from its files alone: any process may ask, also one started after
// the child's caller ended.
KeptEnd ProbeKeptChild(const KeptChildFiles& files);

// Waits until the keeper (a child of ours) has ended, or `most` has passed; reaps it when it has.
// True when it has ended.
bool AwaitKeeper(pid_t keeper, std::chrono::milliseconds most);

// Reaps the keeper when it has ended (it is a child of the process that started it); a no-op for
// a pid that is not our child.
void ReapKeeper(pid_t keeper);

// Options for package tools (apt, apt-get, dnf, rpm): LC_ALL=C and no LANGUAGE, so they print
// the English that the parsers read.
ProcessOptions PackageToolOptions(Capture capture = Capture::Stdout);

// How many children left behind at their time limit have not been reaped yet (after reaping
// those that have ended since).
size_t StuckChildren();

// While an object lives, the children that RunProcess starts on this thread get a process group
// of their own and are listed, so that EndStoppableChildren can end them with everything they
// started (a scan's apt and its methods). Children of other threads (an install) are not listed.
class StoppableChildren {
 public:
  StoppableChildren();
  ~StoppableChildren();
  StoppableChildren(const StoppableChildren&) = delete;
  StoppableChildren& operator=(const StoppableChildren&) = delete;

 private:
  bool outer_;
};

// Ends the process group of every listed child that still runs: SIGTERM, then SIGKILL to the
// groups still there after `grace`. Returns the number of groups signalled. Safe from any thread.
size_t EndStoppableChildren(std::chrono::milliseconds grace);

}  // namespace norvane::common
