/*
 * Copies the host's light readings into the record a check-in sends and stamps it with
 * kAgentVersion; a field not assigned here keeps the default of SystemMetrics.
 */
#include "agent/check_in_metrics.h"

#include "common/version.h"
#include "host/metrics.h"

namespace norvane::agent {

client::SystemMetrics CheckInMetrics(const host::LightweightMetrics& light) {
  client::SystemMetrics m;
  m.CPUPercent = light.CPUPercent;
  m.MemoryPercent = light.MemoryPercent;
  m.MemoryUsedGB = light.MemoryUsedGB;
  m.MemoryTotalGB = light.MemoryTotalGB;
  m.DiskUsedGB = light.DiskUsedGB;
  m.DiskTotalGB = light.DiskTotalGB;
  m.DiskPercent = light.DiskPercent;
  m.Uptime = light.Uptime;
  m.Version = kAgentVersion;
  return m;
}

}  // namespace norvane::agent
