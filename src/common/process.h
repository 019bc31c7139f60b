// The one runner of child processes. A program is looked up on PATH (so tests can put stand-ins
// first), started directly with an argument vector and no shell, with standard input from
// /dev/null. Safe to call from several threads at once.
#pragma once

#include <chrono>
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
  // When set, the child is killed (SIGKILL) once this much time has passed; its status then
  // reads "signal: killed".
  std::optional<std::chrono::milliseconds> timeout;
  // Output beyond this many bytes is read and dropped, so a runaway child cannot fill memory.
  size_t max_output = 256u << 20;
};

struct ProcessResult {
  std::string output;  // what was captured, also when the child failed
  int exit_code = -1;  // the exit status; -1 when a signal ended it or it never started
  // Ok, or: "exit status 100" / "signal: killed" (with an ExitStatus detail), or the start
  // failure (`exec: "apt": executable file not found in $PATH`).
  Status status;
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

}  // namespace norvane::common
