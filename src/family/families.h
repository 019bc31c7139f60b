// The scanner families of this build: APT, DNF, Docker, Windows Update and winget, each with its
// scanner, its circuit breaker and its section of the configuration's subsystems. One list is
// built once by its owner (the check-in loop for its life, the local scan for its run) and every
// user walks it: the scan command, the breaker lookups and the local console.
//
// A list is plain data; the scanners and breakers it shares are safe to use from the scan tasks
// (breakers guard themselves, scanners keep no state between calls).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/time_source.h"
#include "config/subsystems.h"
#include "delivery/circuit_breaker.h"
#include "scanner/scanner.h"

namespace norvane::family {

struct ScannerFamily {
  std::string name;   // "APT": the breaker's name, the time limit's, and the start of the scan texts
  std::string title;  // "APT packages", in "Scanning APT packages..."
  std::string found;  // "APT", in "Found 2 APT updates"
  // The family's section of the configuration's subsystems (read where it is used, so a change
  // of the configuration is seen).
  config::SubsystemConfig config::SubsystemsConfig::*section = nullptr;
  // Null: this host cannot scan the family (no Docker scanner could be made).
  std::shared_ptr<scanner::Scanner> scanner;
  // Shared with the scan tasks, like the scanner. Never null in a list that MakeScannerFamilies built.
  std::shared_ptr<delivery::CircuitBreaker> breaker;

  const config::SubsystemConfig& Settings(const config::SubsystemsConfig& subsystems) const {
    return subsystems.*section;
  }
};

// In scan order.
using ScannerFamilies = std::vector<ScannerFamily>;

// Scanners by family name, as the host or a test supplies them.
using ScannersByName = std::map<std::string, std::shared_ptr<scanner::Scanner>, std::less<>>;

// The five families in scan order, each with the scanner `scanners` gives for its name (none:
// not scannable here) and a breaker made from its section of `subsystems`, measuring its spans
// on time's steady clock (null: the system's). The breakers' own "enabled" flag is not consulted:
// every breaker is always in force. Counts beyond an int are held to its range.
ScannerFamilies MakeScannerFamilies(const ScannersByName& scanners,
                                    const config::SubsystemsConfig& subsystems,
                                    const std::shared_ptr<common::TimeSource>& time = nullptr);

// The host's scanners: APT, DNF, Windows Update, winget and, when it can be made, Docker
// (scanner::HostDockerScanner; a failure is not reported), whose registry lookups go through
// `proxy` (absent: the environment's proxies).
ScannersByName HostScanners(const std::optional<common::HttpProxy>& proxy);

// The family of that name ("APT", "DNF", "Docker", "Windows Update", "Winget"); null for another.
const ScannerFamily* Find(const ScannerFamilies& families, std::string_view name);

}  // namespace norvane::family
