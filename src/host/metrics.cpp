/*
 * Copies host readings into one flat record, turning byte counts into GiB on the way. The same two
 * fill helpers serve both entry points: one is handed its readings, the other takes them itself
 * and skips a reading without a value, so those fields keep their defaults.
 */
#include "host/metrics.h"

#include "host/host_util.h"

namespace norvane::host {
namespace {

void fillMemory(LightweightMetrics& m, const MemoryInfo& memory) {
  m.MemoryPercent = memory.UsedPercent;
  m.MemoryUsedGB = toGiB(memory.Used);
  m.MemoryTotalGB = toGiB(memory.Total);
}

// The root and the largest disk are chosen here by mount point and size; the IsRoot and
// IsLargest flags of the inventory follow slightly different rules and are not consulted.
void fillDisks(LightweightMetrics& m, const std::vector<DiskInfo>& disks) {
  const DiskInfo* root = nullptr;
  const DiskInfo* largest = nullptr;
  for (const DiskInfo& d : disks) {
    if (d.Mountpoint == "/" || d.Mountpoint == "C:") root = &d;
    if (largest == nullptr || d.Total > largest->Total) largest = &d;
  }
  if (root != nullptr) {
    m.DiskUsedGB = toGiB(root->Used);
    m.DiskTotalGB = toGiB(root->Total);
    m.DiskPercent = root->UsedPercent;
  }
  // Sizes decide, not identity: beside a 100 GiB root, a second disk of 100 GiB leaves these
  // fields unset and one of 500 GiB fills them.
  if (largest != nullptr && (root == nullptr || root->Total < largest->Total)) {
    m.LargestDiskUsedGB = toGiB(largest->Used);
    m.LargestDiskTotalGB = toGiB(largest->Total);
    m.LargestDiskPercent = largest->UsedPercent;
    m.LargestDiskMount = largest->Mountpoint;
  }
}

}  // namespace

LightweightMetrics buildLightweightMetrics(const MemoryInfo& memory, const std::vector<DiskInfo>& disks,
                                           const std::string& uptime) {
  LightweightMetrics m;
  fillMemory(m, memory);
  fillDisks(m, disks);
  m.Uptime = uptime;
  return m;
}

Result<LightweightMetrics> GetLightweightMetrics(const HostPaths& paths) {
  // Declared ahead of the readings so that the time limit covers the disk listing.
  ProgramBudget budget(paths.ProgramLimit);
  LightweightMetrics m;
  if (auto memory = getMemoryInfo(paths)) fillMemory(m, *memory);
  if (auto disks = getDiskInfo(paths)) fillDisks(m, *disks);
  // An unreadable uptime arrives as the text "Unknown", which is stored like a real one.
  if (auto uptime = getUptime(paths)) m.Uptime = std::move(*uptime);
  return m;
}

}  // namespace norvane::host
