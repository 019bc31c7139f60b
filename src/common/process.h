// The one runner of child processes. A program is looked up on PATH (so tests can put stand-ins
// first), started directly with an argument vector and no shell, with standard input from
// /dev/null. Safe to call from several threads at once.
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

// Runs argv[0] (looked up on PATH) with argv[1..].
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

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
