#include "agent/system_report.h"

#include "client/client.h"
#include "client/wire.h"
#include "common/timefmt.h"
#include "common/version.h"
#include "config/config.h"
#include "host/system_info.h"

namespace norvane::agent {
namespace detail {

// The wire record for a host description. `timestamp` is the report's own time; `now` stamps a
// "collected_at" that the description's metadata then replaces with its own, so the server sees
// when the facts were gathered. Declared again in the tests, which fix both instants.
client::SystemInfoReport makeSystemInfoReport(const host::SystemInfo& info, common::Time timestamp,
                                              common::Time now) {
  client::SystemInfoReport report;
  report.Timestamp = timestamp;
  report.CPUModel = info.CPUInfo.ModelName;
  report.CPUCores = info.CPUInfo.Cores;
  report.CPUThreads = info.CPUInfo.Threads;
  report.MemoryTotal = info.MemoryInfo.Total;
  // The first disk of the inventory, whatever its mount point: not the root or largest one.
  if (!info.DiskInfo.empty()) {
    const host::DiskInfo& disk = info.DiskInfo.front();
    report.DiskTotal = disk.Total;
    report.DiskUsed = disk.Used;
    report.Metadata["disk_mount"] = disk.Mountpoint;
    report.Metadata["disk_filesystem"] = disk.Filesystem;
  }
  report.IPAddress = info.IPAddress;
  report.Processes = info.RunningProcesses;
  report.Uptime = info.Uptime;
  // The server tells from these which hosts wait for a reboot.
  report.RebootRequired = info.RebootRequired;
  report.RebootReason = info.RebootReason;

  report.Metadata["collected_at"] = common::FormatRFC3339(now);
  report.Metadata["hostname"] = info.Hostname;
  report.Metadata["os_type"] = info.OSType;
  report.Metadata["os_version"] = info.OSVersion;
  report.Metadata["os_architecture"] = info.OSArchitecture;
  for (const auto& [key, value] : info.Metadata) report.Metadata[key] = value;
  return report;
}

}  // namespace detail

Status reportSystemInfo(client::Client& apiClient, const config::Config& cfg, const AgentEnv& env) {
  auto info = env.DescribeHost(kAgentVersion);
  if (!info) return Wrap("failed to get system info: ", info.error());
  common::Time timestamp = env.Now();
  client::SystemInfoReport report = detail::makeSystemInfoReport(*info, timestamp, env.Now());
  // A server without the endpoint answers 404, which the client already counts as success.
  if (auto sent = apiClient.ReportSystemInfo(cfg.AgentID, report); !sent) {
    return Wrap("failed to report system info: ", sent.error());
  }
  return Ok();
}

}  // namespace norvane::agent
