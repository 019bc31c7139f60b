/*
 * Builds the list that ties each update family to its scanner, circuit breaker and configuration
 * section. A constant table fixes the families and their order; the scanners come in as a map,
 * from HostScanners or the caller, and are joined to the table by name. A name missing from the
 * map still yields an entry, with a null scanner, so callers must check before scanning.
 */
#include "family/families.h"

#include <algorithm>
#include <limits>

#include "scanner/apt.h"
#include "scanner/dnf.h"
#include "scanner/docker.h"
#include "scanner/windows.h"

namespace norvane::family {
namespace {

// The families' words and sections, in scan order.
struct Kind {
  // Must equal the key used in HostScanners exactly; a mismatch raises no error and just leaves
  // the family without a scanner.
  const char* name;
  const char* title;
  const char* found;
  config::SubsystemConfig config::SubsystemsConfig::*section;
};
constexpr Kind kKinds[] = {
    {"APT", "APT packages", "APT", &config::SubsystemsConfig::APT},
    {"DNF", "DNF packages", "DNF", &config::SubsystemsConfig::DNF},
    {"Docker", "Docker images", "Docker image", &config::SubsystemsConfig::Docker},
    {"Windows Update", "Windows updates", "Windows Update", &config::SubsystemsConfig::Windows},
    {"Winget", "winget packages", "Winget", &config::SubsystemsConfig::Winget},
};

// A plain cast would wrap: 3,000,000,000 would turn into a negative count, while here it becomes
// 2,147,483,647.
int ClampInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::shared_ptr<delivery::CircuitBreaker> MakeBreaker(const char* name,
                                                      const config::SubsystemConfig& section,
                                                      const std::shared_ptr<common::TimeSource>& time) {
  const config::CircuitBreakerConfig& s = section.CircuitBreaker;
  // The settings are copied out here, so a later change to the configuration does not reach a
  // breaker already made.
  delivery::CircuitBreaker::Config settings{ClampInt(s.FailureThreshold), s.FailureWindow, s.OpenDuration,
                                            ClampInt(s.HalfOpenAttempts)};
  return std::make_shared<delivery::CircuitBreaker>(name, settings, time);
}

}  // namespace

ScannerFamilies MakeScannerFamilies(const ScannersByName& scanners,
                                    const config::SubsystemsConfig& subsystems,
                                    const std::shared_ptr<common::TimeSource>& time) {
  ScannerFamilies out;
  out.reserve(std::size(kKinds));
  for (const Kind& k : kKinds) {
    auto it = scanners.find(k.name);
    out.push_back(ScannerFamily{.name = k.name,
                                .title = k.title,
                                .found = k.found,
                                .section = k.section,
                                .scanner = it != scanners.end() ? it->second : nullptr,
                                .breaker = MakeBreaker(k.name, subsystems.*k.section, time)});
  }
  return out;
}

ScannersByName HostScanners(const std::optional<common::HttpProxy>& proxy) {
  ScannersByName s;
  // Added without probing the host, so a non-null scanner does not prove that its package manager
  // is present.
  s["APT"] = std::make_shared<scanner::APTScanner>();
  s["DNF"] = std::make_shared<scanner::DNFScanner>();
  // A Docker scanner that cannot be created leaves the family out without a word.
  if (auto docker = scanner::HostDockerScanner(proxy)) s["Docker"] = std::move(docker);
  s["Windows Update"] = std::make_shared<scanner::WindowsUpdateScanner>();
  s["Winget"] = std::make_shared<scanner::WingetScanner>();
  return s;
}

// The match is exact and case-sensitive. The pointer refers into `families`, so it must not
// outlive the list or a reallocation of it.
const ScannerFamily* Find(const ScannerFamilies& families, std::string_view name) {
  for (const ScannerFamily& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace norvane::family
