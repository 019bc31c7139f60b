// APTScanner finds the upgradable packages of a Debian-family host: it refreshes the package
// index with `apt-get update`, lists the upgradable packages with `apt list --upgradable` and
// turns each listed package into one UpdateReportItem of type "apt".
//
// It has no state: one object may be shared by any number of threads, and a scan abandoned by
// its caller simply runs its commands to their end. Scan cannot be cancelled; a caller that
// needs a deadline runs it on a thread of its own.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/update_item.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

class APTScanner : public Scanner {
 public:
  // True when an executable named `apt` is on PATH; nothing is run.
  bool IsAvailable() override;

  // Runs `apt-get update` (its outcome ignored), then `apt list --upgradable`, both with
  // LC_ALL=C. The items come in the order apt listed them.
  // Error: "failed to run apt list: <cause>" when apt cannot be started, exits non-zero or is
  // killed (the cause, e.g. "exit status 100" or "signal: killed", stays attached).
  Result<std::vector<model::UpdateReportItem>> Scan() override;

  // The items of an `apt list --upgradable` listing. Lines of any length; a carriage return
  // before a line feed is dropped; the "Listing..." header, blank lines, warnings and anything
  // else that is not a listing line are skipped. Never fails.
  //   name/suite[,suite...] version arch [upgradable from: old-version]
  // Severity "important" when the suite text contains "security", else "moderate".
  static std::vector<model::UpdateReportItem> parseAPTOutput(std::string_view output);
};

}  // namespace norvane::scanner
