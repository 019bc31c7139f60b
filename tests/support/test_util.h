// Helpers every test uses: result matchers, temporary folders, stand-in programs on PATH,
// fixture files and captured log lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace norvane::testing {

MATCHER(IsOk, "") {
  if (!arg) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return true;
}

MATCHER_P(IsOkAndHolds, inner, "") {
  if (!arg) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

MATCHER_P(ErrorIs, text, "") {
  if (arg) {
    *result_listener << "no error";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message() == std::string(text);
}

MATCHER_P(ErrorHasSubstr, text, "") {
  if (arg) {
    *result_listener << "no error";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message().find(std::string(text)) != std::string::npos;
}

// Asks `done` every `poll` (5 ms) of real time until it holds or `limit` has passed, and returns
// its last answer. For what another thread or process does in its own time (a task finishing, a
// file appearing, a child ending); where a fake clock can move the time, move it instead.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Runs `op` with this process's standard output captured (the installers and the executor print
// their progress and audit lines there); what it printed goes to `printed` when given.
template <class Op>
auto CapturingStdout(Op&& op, std::string* printed = nullptr) {
  ::testing::internal::CaptureStdout();
  auto out = op();
  std::string text = ::testing::internal::GetCapturedStdout();
  if (printed != nullptr) *printed = std::move(text);
  return out;
}

// Sets an environment variable for the object's life (unset when value is nullopt or a null
// pointer) and restores what it was after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder (folders made as needed) and returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
// tests/fixtures/<relative>
std::string FixturePath(const std::string& relative);
std::string Fixture(const std::string& relative);

// Stand-in programs: shell scripts in a folder that is put first on PATH for the object's life
// (PATH is restored afterwards). Each stand-in can append its arguments, one call a line, to
// a record file that the test reads with Calls().
class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A stand-in that prints `stdout_text` on standard output, `stderr_text` on standard error
  // and exits with `exit_code`, recording its arguments.
  void Add(const std::string& name, const std::string& stdout_text, int exit_code = 0,
           const std::string& stderr_text = "");
  // A stand-in whose body is the given shell script (after "#!/bin/sh"); "$@" are its arguments.
  // The arguments are recorded before the script runs.
  void AddScript(const std::string& name, const std::string& script);
  // PATH holds only the stand-in folder: every tool not stood in is missing (the stand-ins
  // themselves still run, as /bin/sh is named by absolute path).
  void IsolatePath();
  // The recorded calls of a stand-in: each is the argument list joined by single spaces.
  std::vector<std::string> Calls(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Collects the agent's log lines while alive (the logger's testing sink).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;  // each without its time stamp and line break
  std::string Text() const;                // all lines, time stamps removed, joined with "\n"
  bool Contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvane::testing
