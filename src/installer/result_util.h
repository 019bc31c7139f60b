// Small helpers the APT, DNF and Docker installers share when they fill results.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timefmt.h"
#include "installer/executor.h"
#include "installer/installer.h"

namespace norvane::installer::detail {

// Whole seconds from start to end, the fraction cut off (2.9 s gives 2); never negative, even if
// the wall clock was set back meanwhile.
inline int64_t WholeSeconds(common::Time start, common::Time end) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  return std::max<int64_t>(secs, 0);
}

// The output fields of a command's result, taken over by an operation's own result.
inline void CopyOutput(const InstallResult& from, InstallResult& to) {
  to.Stdout = from.Stdout;
  to.Stderr = from.Stderr;
  to.ExitCode = from.ExitCode;
}

// One tool run of an operation, through the executor: a result with the run's Stdout, Stderr
// and ExitCode and the whole seconds since the operation's start (always there, also when the
// command was refused or not found), and the run's error.
struct Step {
  InstallResult result;
  Status status;
};
inline Step RunStep(const SecureCommandExecutor& executor, const std::string& tool,
                    const std::vector<std::string>& args, common::Time start, const common::Clock& clock) {
  InstallOutcome run = executor.ExecuteCommand(tool, args);
  Step step;
  if (run.result) CopyOutput(*run.result, step.result);
  step.result.DurationSeconds = WholeSeconds(start, clock());
  step.status = std::move(run.status);
  return step;
}

// The outcome of an operation that ends with a failed step: ErrorMessage "<what>: <error>" and
// the step's error, unchanged.
inline InstallOutcome Failed(Step step, std::string_view what) {
  step.result.ErrorMessage = fmt::format("{}: {}", what, step.status.error().message());
  return {std::move(step.result), std::move(step.status)};
}

// Appends the words not seen yet, in order, leaving out `skip`.
inline void AppendUnique(std::vector<std::string>& out, const std::vector<std::string>& words,
                         std::string_view skip) {
  for (const auto& w : words) {
    if (w == skip) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(w);
  }
}

}  // namespace norvane::installer::detail
