// The local commands with their surroundings passed in: which scanners run, where the cache file
// is, where the output goes and which clock is read. handleScanCommand and its two siblings
// (local_commands.h) are these with the host's own surroundings and the caller's clock; tests
// pass their own.
// Everything runs on the calling thread, one family after another, with no time limits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/paths.h"
#include "config/subsystems.h"
#include "console/local_cache.h"
#include "console/terminal.h"
#include "family/families.h"

namespace norvane::config {
struct Config;
}

namespace norvane::console {

struct LocalRun {
  std::string cachePath = GetCachePath();
  std::string configPath = common::kConfigFile;  // the file the configuration was read from
  std::string stateDir = common::kStateDir;      // where the loop records its last check-in
  Output out;  // standard output by default; its clock is the run's (the scan time, now, ages)
  Output err{.file = stderr};  // where progress and warnings go while `out` carries an export
  // The scanner families of a local scan, in scan order (a family without a scanner, or whose
  // scanner is not available, is skipped without a line); empty: none.
  std::function<family::ScannerFamilies()> families = [] {
    return family::MakeScannerFamilies(family::HostScanners(std::nullopt),
                                       config::GetDefaultSubsystemsConfig());
  };
};

// The host's own surroundings: standard output and standard error, each in colour when it is a
// terminal and NO_COLOR is not set, both reading `clock`. Sets SIGPIPE to be ignored for the rest
// of the process.
LocalRun HostRun(const common::Clock& clock);

// Scans every available family, remembers the result in the cache (a cache that cannot be read
// or saved is only a warning) and prints or exports it. With an export format, standard output
// carries the export alone: the progress lines and warnings go to `err`. Fails only with the
// export's "unsupported export format: ..." error, before anything is scanned or printed.
Status runScanCommand(const config::Config& cfg, const std::string& exportFormat, const LocalRun& run);

// Prints the agent's status: identity and server from the cache, falling back to the
// configuration; the last check-in the loop recorded in stateDir (else the cache's); the status
// word "online" only when that check-in is within three check-in intervals of now, else
// "offline". A configuration, cache or check-in file that exists but cannot be read for lack of
// rights ends it with "no permission to read PATH (...)" instead of showing what is not known.
// Errors: that one, "failed to load cache: %w", "failed to read last check-in: %w".
Status runStatusCommand(const config::Config& cfg, const LocalRun& run);

// Prints (or exports) the cached updates in detail, after an age warning when the cached scan is
// more than 24 hours old; with no cached updates, two hint lines (and no export). With an export
// format, the age warning and the hints go to `err`.
// Error: "failed to load cache: %w", or the export's error.
Status runListUpdatesCommand(const config::Config& cfg, const std::string& exportFormat, const LocalRun& run);

}  // namespace norvane::console
