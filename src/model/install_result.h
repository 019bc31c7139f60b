// The outcome of one installer operation: returned by the installers, turned into log reports by
// the install command handlers, and sent as a dry run's result in a dependency report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/fields.h"

namespace norvane::model {

// For commands run through the secure executor, Stdout holds standard output and standard error
// interleaved and Stderr stays empty. The JSON form always has "success", "exit_code",
// "duration_seconds" and "is_dry_run"; the texts and lists are left out when empty.
struct InstallResult {
  bool Success = false;
  std::string ErrorMessage{};  // a sentence for people; empty on success
  std::string Stdout{};
  std::string Stderr{};
  int64_t ExitCode = 0;         // status of the decisive command; -1 after a signal, 1 when it did not start
  int64_t DurationSeconds = 0;  // whole seconds, fraction cut off
  std::string Action{};         // "update", "upgrade", "dry_run", "pull", "pull_multiple", ... or empty
  std::vector<std::string> PackagesInstalled{};
  std::vector<std::string> ContainersUpdated{};
  std::vector<std::string> Dependencies{};  // dry run: the other packages the named one brings in
  bool IsDryRun = false;
};

template <>
struct Table<InstallResult> {
  using R = InstallResult;
  static constexpr const char* kName = "InstallResult";
  static constexpr std::tuple kFields{
      Field{"success", &R::Success},
      Field{"error_message", &R::ErrorMessage, Omit::WhenEmpty},
      Field{"stdout", &R::Stdout, Omit::WhenEmpty},
      Field{"stderr", &R::Stderr, Omit::WhenEmpty},
      Field{"exit_code", &R::ExitCode},
      Field{"duration_seconds", &R::DurationSeconds},
      Field{"action", &R::Action, Omit::WhenEmpty},
      Field{"packages_installed", &R::PackagesInstalled, Omit::WhenEmpty},
      Field{"containers_updated", &R::ContainersUpdated, Omit::WhenEmpty},
      Field{"dependencies", &R::Dependencies, Omit::WhenEmpty},
      Field{"is_dry_run", &R::IsDryRun},
  };
};

}  // namespace norvane::model
