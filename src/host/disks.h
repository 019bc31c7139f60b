// Disk inventory: the host's mounted file systems that hold real data, read from the listing of
// `df -h --output=target,size,used,avail,pcent,source`, with pseudo, snap, container and
// run-time mounts left out, sizes turned back into bytes, the kind of device (NVMe, SSD, HDD) and
// the root and largest file system marked.
//
// Readers never fail: a missing or failing `df` gives an empty list, a figure that does not parse
// stays 0, a missing `lsblk` falls back to tests on the device name. Nothing is kept between calls;
// every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norvane::host {

// One mounted file system.
struct DiskInfo {
  std::string Mountpoint;
  uint64_t Total = 0;      // bytes, from a rounded figure (approximate, powers of 1024)
  uint64_t Available = 0;  // bytes
  uint64_t Used = 0;       // bytes
  double UsedPercent = 0;  // as the tool prints it
  std::string Filesystem;  // the tool's source column: device path or pseudo file system name
  bool IsRoot = false;     // mounted at "/" (or "C:")
  bool IsLargest = false;  // the first of the largest non-empty file systems of the list
  std::string DiskType;    // "NVMe", "SSD", "HDD" or "Unknown"
  std::string Device;      // same text as Filesystem
};

// The inventory, in the tool's order. The error result is never set.
Result<std::vector<DiskInfo>> getDiskInfo();

// The kind of device: "NVMe", "SSD", "HDD" or "Unknown" (runs `lsblk -d -o rota,NAME BASE`
// when lsblk is on PATH, the device is not NVMe and BASE does not start with "-").
std::string detectDiskType(const std::string& device);

// One human-readable size ("1.5K", "20G", "1.8T", "512") in bytes, in powers of 1024. Empty text
// gives 0 and no error; text that is not a number (after one K/M/G/T suffix, any case) gives 0
// and the parse error. Negative figures give 0 and huge ones the largest count.
Result<uint64_t> parseSize(std::string_view sizeStr);

// ---- The steps of the inventory, pure, for tests.

// The records of a listing (heading line skipped, filters applied), unmarked, in order.
std::vector<DiskInfo> parseDiskListing(std::string_view dfOutput);

// Sets IsRoot, DiskType (from `diskType`) and IsLargest on the list.
void markDisks(std::vector<DiskInfo>& disks,
               const std::function<std::string(const std::string&)>& diskType = detectDiskType);

// The whole disk a device path names: "/dev/sda" for "/dev/sda1", "/dev/nvme0n1" for
// "/dev/nvme0n1" (a partition "/dev/nvme0n1p2" stays whole); the first word of a text with
// "/dev/" in it; any other text unchanged.
std::string baseDevice(std::string_view device);

// Reads `lsblk -d -o rota,NAME` output for the device named `name` (the last part of the base
// device): "SSD" when its line says 0, "HDD" when it says 1, empty when no line names it.
std::string rotationalType(std::string_view lsblkOutput, std::string_view name);

}  // namespace norvane::host
