// Helpers of the installer tests that read what an installer did.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "installer/installer.h"
#include "support/test_util.h"

namespace norvane::installer {

// Runs `op` with its standard output captured and dropped (the installers print their progress).
inline InstallOutcome Quiet(const std::function<InstallOutcome()>& op) {
  return norvane::testing::CapturingStdout(op);
}

// The packages apt's own simulation would install ("Inst NAME ..." lines of a dry run), minus
// the requested one: what the dependency reader must find, by a second way.
inline std::vector<std::string> AptSimulatedInstalls(const std::string& output,
                                                     const std::string& requested) {
  std::vector<std::string> names;
  for (std::string_view line : common::SplitLines(output)) {
    auto words = common::Fields(line);
    if (words.size() >= 2 && words[0] == "Inst" && words[1] != requested) names.emplace_back(words[1]);
  }
  return names;
}

}  // namespace norvane::installer
