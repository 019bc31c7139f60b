// APTScanner finds the upgradable packages of a Debian-family host: it refreshes the package
// index with `apt-get update`, lists the upgradable packages with `apt list --upgradable` and
// turns each listed package into one UpdateReportItem of type "apt".
//
// It has no state: one object may be shared by any number of threads, and a scan abandoned by
// its caller simply runs its commands to their end. Scan cannot be cancelled; a caller that
// needs a deadline runs it on a thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/update_item.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

class APTScanner : public Scanner {
 public:
  // `refreshLimit`: how long the index refresh may take (tests shorten it).
  explicit APTScanner(std::chrono::milliseconds refreshLimit = kRefreshLimit) : refreshLimit_(refreshLimit) {}

  // True when an executable named `apt` is on PATH; nothing is run.
  bool IsAvailable() override;

  // ScanWithNotes without the notes.
  Result<std::vector<model::UpdateReportItem>> Scan() override;

  // Consults the package system (installer/package_system.h): a note when dpkg was interrupted
  // and needs repair; then refreshes the index with `apt-get update` run directly, within
  // the refresh limit (a lists lock held by another apt waited for in that time), a note in apt's
  // words when it failed, was stopped or warned; then `apt list --upgradable`, all with LC_ALL=C.
  // The items come in the order apt listed them, from the index on disk whatever the refresh
  // did. A held package (`apt-mark showhold`) carries metadata "held" = "true"; a phased one
  // ("(phased N%)" on its candidate in `apt-cache policy`) "phased_update_percentage" = "N".
  // Error: "failed to run apt list: <cause> (<apt's error lines>)" when apt cannot be started,
  // exits non-zero or is killed (the cause, e.g. "exit status 100", stays attached; apt's lines
  // are bounded).
  Result<Output> ScanWithNotes() override;

  // The scan's own limit for the refresh: well inside the family's default limit of 30 s, so a
  // slow mirror leaves time for the listing from the index on disk.
  static constexpr std::chrono::milliseconds kRefreshLimit{15000};

  // The items of an `apt list --upgradable` listing. Lines of any length; a carriage return
  // before a line feed is dropped; the "Listing..." header, blank lines, warnings and anything
  // else that is not a listing line are skipped. Never fails.
  //   name/suite[,suite...] version arch [upgradable from: old-version]
  // Severity "important" when the suite text contains "security", else "moderate".
  static std::vector<model::UpdateReportItem> parseAPTOutput(std::string_view output);

 private:
  std::chrono::milliseconds refreshLimit_;
};

}  // namespace norvane::scanner
