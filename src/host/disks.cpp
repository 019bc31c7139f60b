#include "host/disks.h"

#include <re2/re2.h>

#include <array>
#include <cmath>

#include "common/process.h"
#include "common/text.h"
#include "host/host_util.h"

namespace norvane::host {
namespace {

using common::Fields;
using common::HasPrefix;

// Sources of pseudo and container file systems, tested on the start of the source column.
constexpr std::array<std::string_view, 18> kSkippedSources = {
    "tmpfs",  "devtmpfs", "overlay", "squashfs", "udev",     "proc",      "sysfs",  "cgroup",  "devpts",
    "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "mqueue", "debugfs", "tracefs"};

// Mount points of snaps, container storage and run-time folders, found anywhere in the path.
constexpr std::array<std::string_view, 3> kSkippedMounts = {"/snap/", "/var/lib/docker", "/run"};

bool IsRootMount(std::string_view mount) { return mount == "/" || mount == "C:"; }

}  // namespace

Result<uint64_t> parseSize(std::string_view sizeStr) {
  std::string_view s = common::TrimSpace(sizeStr);
  if (s.empty()) return uint64_t{0};
  double factor = 1;
  switch (s.back()) {
    case 'T':
    case 't':
      factor = 0x1p40;
      break;
    case 'G':
    case 'g':
      factor = 0x1p30;
      break;
    case 'M':
    case 'm':
      factor = 0x1p20;
      break;
    case 'K':
    case 'k':
      factor = 0x1p10;
      break;
  }
  if (factor != 1) s.remove_suffix(1);
  auto value = parseFloat(s);
  if (!value) return Fail(value.error());
  return clampToUint64(*value * factor);
}

std::vector<DiskInfo> parseDiskListing(std::string_view dfOutput) {
  std::vector<DiskInfo> disks;
  std::vector<std::string_view> lines = common::SplitLines(dfOutput);
  for (size_t i = 1; i < lines.size(); i++) {
    std::vector<std::string_view> w = Fields(lines[i]);
    if (w.size() < 6) continue;  // also every empty or blank line
    std::string_view mount = w[0], source = w[5];
    bool skip = false;
    for (std::string_view p : kSkippedSources) skip = skip || HasPrefix(source, p);
    for (std::string_view m : kSkippedMounts) skip = skip || mount.find(m) != std::string_view::npos;
    if (skip) continue;

    DiskInfo d;
    d.Mountpoint = std::string(mount);
    d.Filesystem = std::string(source);
    d.Device = d.Filesystem;
    if (auto v = parseSize(w[1])) d.Total = *v;
    if (auto v = parseSize(w[2])) d.Used = *v;
    if (auto v = parseSize(w[3])) d.Available = *v;
    std::string_view pct = w[4];
    if (common::HasSuffix(pct, "%")) pct.remove_suffix(1);
    // A non-finite percentage ("nan%") would also be unwritable as a JSON number downstream.
    if (auto v = parseFloat(pct); v && std::isfinite(*v)) d.UsedPercent = *v;
    disks.push_back(std::move(d));
  }
  return disks;
}

void markDisks(std::vector<DiskInfo>& disks, const std::function<std::string(const std::string&)>& diskType) {
  DiskInfo* largest = nullptr;
  uint64_t largest_total = 0;
  for (DiskInfo& d : disks) {
    d.IsRoot = IsRootMount(d.Mountpoint);
    d.DiskType = diskType(d.Device);
    if (d.Total > largest_total) {
      largest_total = d.Total;
      largest = &d;
    }
  }
  if (largest != nullptr) largest->IsLargest = true;
}

Result<std::vector<DiskInfo>> getDiskInfo() {
  std::vector<DiskInfo> disks;
  if (!common::LookPath("df")) return disks;
  common::ProcessResult r = runCommand({"df", "-h", "--output=target,size,used,avail,pcent,source"});
  if (!r.status) return disks;
  disks = parseDiskListing(r.output);
  markDisks(disks);
  return disks;
}

std::string baseDevice(std::string_view device) {
  if (device.find("/dev/") == std::string_view::npos) return std::string(device);
  std::vector<std::string_view> words = Fields(device);
  if (words.empty()) return std::string(device);  // not reached: the text holds "/dev/"
  static const re2::RE2 kWholeDisk(R"(^(/dev/sd[a-z]|/dev/nvme\d+n\d|/dev/hd[a-z])\d*$)");
  std::string disk;
  if (re2::RE2::PartialMatch(words[0], kWholeDisk, &disk)) return disk;
  return std::string(words[0]);
}

std::string rotationalType(std::string_view lsblkOutput, std::string_view name) {
  // The device's own line, "   0 sda". Looking for a 0 or 1 anywhere in the text instead would
  // call a rotational md0 or mmcblk0 an SSD, as the name itself holds a 0.
  for (std::string_view line : common::SplitLines(lsblkOutput)) {
    std::vector<std::string_view> w = Fields(line);
    if (w.size() != 2 || w[1] != name) continue;
    if (w[0] == "0") return "SSD";
    if (w[0] == "1") return "HDD";
  }
  return "";
}

std::string detectDiskType(const std::string& device) {
  if (device.empty()) return "Unknown";
  std::string base = baseDevice(device);
  if (base.find("nvme") != std::string::npos) return "NVMe";
  // A source is outside text (a user's FUSE mount names its own); one starting with "-" would reach
  // lsblk as an option, so it is left to the name rules, as a device lsblk does not know would be.
  if (!HasPrefix(base, "-") && common::LookPath("lsblk")) {
    common::ProcessResult r = runCommand({"lsblk", "-d", "-o", "rota,NAME", base});
    if (r.status) {
      size_t slash = base.rfind('/');
      std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
      std::string type = rotationalType(r.output, name);
      if (!type.empty()) return type;
    }
  }
  if (base.find("sd") != std::string::npos || base.find("hd") != std::string::npos) return "HDD";
  return "Unknown";
}

}  // namespace norvane::host
