// System information: a description of the host (name, operating system, architecture, primary
// address, processor, memory, disks, process count, uptime, pending reboot), for registration and
// the hourly report, read in the process: the host name from the kernel, the addresses from the
// interfaces (as `hostname -I` lists them), os-release, cpuinfo, meminfo and uptime as files, the
// process count from /proc, the reboot files with stat, the disks as host/disks.h reads them.
// Programs run only where the process cannot serve: `needs-restarting -r` (the DNF family's own
// test), `ip route get` when no interface has an address, `lsb_release` without an os-release
// file, `df` without a mount table; they are looked up on PATH and run one after another, under
// one ProgramBudget for the whole collection (host_util.h).
//
// Collection never fails: each fact that cannot be read is left empty or gets a fixed fallback
// ("127.0.0.1" for the address, "Linux" for the distribution, "Unknown" for the uptime, 0 for the
// process count, zero processor and memory figures, an empty host name). Nothing is kept between
// calls; any thread may call.
#pragma once

struct ifaddrs;

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform.h"
#include "common/time_source.h"
#include "host/disks.h"

namespace norvane::host {

struct CPUInfo {
  std::string ModelName;
  int Cores = 0;    // the number of "processor" entries
  int Threads = 0;  // the same number
};

struct MemoryInfo {
  uint64_t Total = 0;      // bytes
  uint64_t Available = 0;  // bytes
  uint64_t Used = 0;       // bytes, Total - Available
  double UsedPercent = 0;  // 0..100; 0 when Total is 0
};

struct SystemInfo {
  std::string Hostname;
  std::string OSType;          // the system the agent was built for: "linux"
  std::string OSVersion;       // distribution name and version
  std::string OSArchitecture;  // the processor the agent was built for: "amd64", "arm64", "386", ...
  std::string AgentVersion;
  std::string IPAddress;
  host::CPUInfo CPUInfo;
  host::MemoryInfo MemoryInfo;
  std::vector<host::DiskInfo> DiskInfo;  // in the order and form of getDiskInfo
  int RunningProcesses = 0;
  std::string Uptime;
  bool RebootRequired = false;
  std::string RebootReason;
  std::map<std::string, std::string> Metadata;  // holds "collected_at"
};

// Gathers everything; Metadata["collected_at"] is `clock` at the end of the collection, in local
// time, RFC 3339 with whole seconds. The error result is never set.
Result<SystemInfo> GetSystemInfo(const std::string& agentVersion, const HostPaths& paths = {},
                                 const common::Clock& clock = common::SystemClock());

// The names of the build target (common/platform.h).
using common::BuildArchitecture;
using common::BuildOSType;

// ---- The steps of the collection. None returns an error in practice.

// The first of getHostAddresses, else the source address of `ip route get 8.8.8.8`, else
// "127.0.0.1".
Result<std::string> getIPAddress();
// The addresses `hostname -I` prints, in its order and form: every IPv4 and IPv6 address of the
// interfaces that are up, loopback and link-local ones left out, as numeric text.
std::vector<std::string> getHostAddresses();
std::vector<std::string> hostAddresses(const struct ifaddrs* interfaces);
// The kernel's host name (gethostname), as `hostname` prints it; empty when it cannot be read.
std::string getHostname();
std::string getLinuxDistroInfo(const HostPaths& paths = {});
std::string getMacOSInfo();
Result<host::CPUInfo> getCPUInfo(const HostPaths& paths = {});
Result<host::MemoryInfo> getMemoryInfo(const HostPaths& paths = {});
// The number of processes in paths.Proc, plus 2: the figure the process listing (`ps -e`) gave,
// which counted itself and its heading line. 0 when /proc cannot be read.
Result<int> getProcessCount(const HostPaths& paths = {});
// The entries of a /proc folder that are processes (all digits).
int countProcesses(const std::string& proc);
Result<std::string> getUptime(const HostPaths& paths = {});
struct RebootState {
  bool Required = false;
  std::string Reason;
};
RebootState checkRebootRequired(const HostPaths& paths = {});
RebootState checkLinuxRebootRequired(const HostPaths& paths = {});

// ---- Parsers of the programs' outputs, pure, for tests.

// First word of `hostname -I`, if any.
std::optional<std::string> addressFromHostnameI(std::string_view output);
// The word after the first "src" word in the first line that has one (`ip route get`).
std::optional<std::string> addressFromRoute(std::string_view output);
// The distribution named by an os-release file: PRETTY_NAME, else the capitalised ID with
// VERSION_ID; empty when the file names neither.
std::string distroFromOSRelease(std::string_view contents);
// "ubuntu" -> "Ubuntu", "opensuse-leap" -> "Opensuse-Leap": the first letter of every run of
// letters, digits and underscores made upper case.
std::string capitalizeWords(std::string_view text);
host::CPUInfo parseCPUInfo(std::string_view cpuinfo);
host::MemoryInfo parseMemInfo(std::string_view meminfo);
// The uptime text exactly as procps' `uptime -p` prints it (its trailing line break aside) for
// the first figure of /proc/uptime, its quirks included: a unit is taken only while the rest is
// strictly more than one unit (3600 s is "up 60 minutes", 3660 s "up 1 hour"), and minutes are
// printed when there are some or the rest is under a minute.
std::string formatUptime(double seconds);
// The uptime in seconds from /proc/uptime ("771.78 6535.47"): both figures must be numbers, as
// procps requires.
std::optional<double> parseProcUptime(std::string_view contents);
// The number of line breaks (the listing's heading line counts).
int countProcessLines(std::string_view psOutput);
// The reason for a reboot-required file whose package list reads `pkgs`.
std::string rebootReasonFromPackages(std::string_view pkgs);

}  // namespace norvane::host
