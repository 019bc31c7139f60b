// Small helpers the APT, DNF and Docker installers share when they fill results.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"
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
