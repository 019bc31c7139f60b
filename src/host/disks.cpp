#include "host/disks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cmath>
#include <fstream>

#include "common/process.h"
#include "common/text.h"
#include "host/host_util.h"

namespace norvane::host {
namespace {

using common::Fields;
using common::HasPrefix;

// Sources of pseudo and container file systems, tested on the start of the source column.
constexpr std::array<std::string_view, 18> kSkippedSources = {
    "tmpfs",      "devtmpfs", "overlay", "squashfs", "udev",    "proc",      "sysfs",  "cgroup",  "devpts",
    "securityfs", "pstore",   "bpf",     "configfs", "fusectl", "hugetlbfs", "mqueue", "debugfs", "tracefs"};

// File system types that hold no disk data: the kernel's own, memory-backed ones, container
// layers and images, automount placeholders.
constexpr std::array<std::string_view, 27> kSkippedTypes = {
    "tmpfs",   "devtmpfs",   "ramfs",  "overlay",    "squashfs",   "proc",     "sysfs",
    "cgroup",  "cgroup2",    "devpts", "securityfs", "pstore",     "bpf",      "configfs",
    "fusectl", "hugetlbfs",  "mqueue", "debugfs",    "tracefs",    "efivarfs", "binfmt_misc",
    "autofs",  "rpc_pipefs", "nsfs",   "selinuxfs",  "fuse.lxcfs", "nfsd"};

// The sources such file systems are usually mounted with, for listings without a type column:
// the container engines' shm mounts, EFI variables, binfmt_misc, systemd's automount points.
constexpr std::array<std::string_view, 9> kSkippedSourceNames = {
    "shm", "efivarfs", "binfmt_misc", "systemd-1", "nsfs", "rpc_pipefs", "sunrpc", "selinuxfs", "lxcfs"};

// Mount points of snaps, container storage and run-time folders, found anywhere in the path.
constexpr std::array<std::string_view, 3> kSkippedMounts = {"/snap/", "/var/lib/docker", "/run"};

bool IsRootMount(std::string_view mount) { return mount == "/" || mount == "C:"; }

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the listing in columns.
struct Row {
  std::string_view mount, size, used, avail, pcent, type, source;
};

// Where the heading places the columns: the figures are right-aligned (each ends where its
// heading does), the type and the source left-aligned (each starts where its heading does).
// source is npos when the heading is not df's C-locale heading.
struct Layout {
  std::array<size_t, 4> figure_ends{};
  size_t type = std::string_view::npos;
  size_t source = std::string_view::npos;
};

Layout LayoutOf(std::string_view heading) {
  Layout l;
  if (!HasPrefix(heading, "Mounted on ")) return l;
  size_t at = 0;
  constexpr std::array<std::string_view, 4> kFigures = {" Size ", " Used ", " Avail ", " Use% "};
  for (size_t i = 0; i < kFigures.size(); i++) {
    at = heading.find(kFigures[i], at);
    if (at == std::string_view::npos) return l;
    at += kFigures[i].size() - 1;
    l.figure_ends[i] = at;
  }
  size_t type = heading.find(" Type ", at - 1);
  if (type != std::string_view::npos) l.type = type + 1;
  size_t src = heading.find(" Filesystem", at - 1);
  if (src == std::string_view::npos || (l.type != std::string_view::npos && src < l.type)) return Layout{};
  l.source = src + 1;
  return l;
}

// The four figures at the end of `head` and the mount point before them.
bool SplitHead(std::string_view head, Row& row) {
  std::string_view* figures[4] = {&row.pcent, &row.avail, &row.used, &row.size};
  std::string_view rest = TrimRightBlanks(head);
  for (std::string_view* f : figures) {
    size_t blank = rest.find_last_of(" \t");
    if (blank == std::string_view::npos) return false;
    *f = rest.substr(blank + 1);
    rest = TrimRightBlanks(rest.substr(0, blank));
  }
  row.mount = common::TrimSpace(rest);
  return !row.mount.empty();
}

// The line cut at the heading's columns, when it lines up with them.
bool SplitAligned(std::string_view line, const Layout& l, Row& row) {
  if (l.source == std::string_view::npos || line.size() <= l.source) return false;
  auto starts_column = [&](size_t at) { return line[at - 1] == ' ' && !Blank(line[at]); };
  if (!starts_column(l.source)) return false;
  for (size_t end : l.figure_ends) {
    if (Blank(line[end - 1]) || line[end] != ' ') return false;
  }
  row.source = line.substr(l.source);
  size_t head_end = l.source;
  if (l.type != std::string_view::npos) {
    if (!starts_column(l.type)) return false;
    row.type = TrimRightBlanks(line.substr(l.type, l.source - l.type));
    if (row.type.find_first_of(" \t") != std::string_view::npos) return false;
    head_end = l.type;
  }
  return SplitHead(line.substr(0, head_end), row);
}

// The line split at white space, as the listing's words.
bool SplitWords(std::string_view line, bool has_type, Row& row) {
  std::vector<std::string_view> w = Fields(line);
  if (w.size() < 6) return false;  // also every empty or blank line
  row.mount = w[0];
  row.size = w[1];
  row.used = w[2];
  row.avail = w[3];
  row.pcent = w[4];
  if (has_type && w.size() >= 7) {
    row.type = w[5];
    row.source = w[6];
  } else {
    row.source = w[5];
  }
  return true;
}

bool Skipped(const Row& row) {
  for (std::string_view p : kSkippedSources) {
    if (HasPrefix(row.source, p)) return true;
  }
  for (std::string_view t : kSkippedTypes) {
    if (row.type == t) return true;
  }
  for (std::string_view n : kSkippedSourceNames) {
    if (row.source == n) return true;
  }
  for (std::string_view m : kSkippedMounts) {
    if (row.mount.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<bool> ReadFlag(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the mount point is a single file. statx with AT_STATX_DONT_SYNC takes what the kernel
// holds rather than asking the file system, and AT_NO_AUTOMOUNT never starts an automount.
bool MountedOnFile(const std::string& mount) {
  struct statx st;
  if (::statx(AT_FDCWD, mount.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0)
    return false;
  return (st.stx_mask & STATX_TYPE) != 0 && !S_ISDIR(st.stx_mode);
}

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
  if (lines.empty()) return disks;
  const Layout layout = LayoutOf(lines[0]);
  // The heading of the form with a type column has eight words ("Mounted on" is two, in the
  // other locales too), the form without it seven.
  const bool has_type = layout.type != std::string_view::npos || Fields(lines[0]).size() >= 8;
  for (size_t i = 1; i < lines.size(); i++) {
    Row row;
    if (!SplitAligned(lines[i], layout, row)) {
      row = Row{};
      if (!SplitWords(lines[i], has_type, row)) continue;
    }
    if (Skipped(row)) continue;

    DiskInfo d;
    d.Mountpoint = std::string(row.mount);
    d.Filesystem = std::string(row.source);
    d.Device = d.Filesystem;
    if (auto v = parseSize(row.size)) d.Total = *v;
    if (auto v = parseSize(row.used)) d.Used = *v;
    if (auto v = parseSize(row.avail)) d.Available = *v;
    std::string_view pct = row.pcent;
    if (common::HasSuffix(pct, "%")) pct.remove_suffix(1);
    // A non-finite percentage ("nan%") would also be unwritable as a JSON number downstream.
    if (auto v = parseFloat(pct); v && std::isfinite(*v)) d.UsedPercent = *v;
    disks.push_back(std::move(d));
  }
  return disks;
}

void dropFileMounts(std::vector<DiskInfo>& disks, const std::function<bool(const std::string&)>& isFile) {
  std::erase_if(disks,
                [&](const DiskInfo& d) { return HasPrefix(d.Filesystem, "/dev/") && isFile(d.Mountpoint); });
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

Result<std::vector<DiskInfo>> getDiskInfo(const HostPaths& paths) {
  std::vector<DiskInfo> disks;
  if (!common::LookPath("df")) return disks;
  common::ProcessResult r = runCommand({"df", "-h", "--output=target,size,used,avail,pcent,fstype,source"});
  if (!r.status) return disks;
  disks = parseDiskListing(r.output);
  dropFileMounts(disks, MountedOnFile);
  markDisks(disks, [&](const std::string& device) { return detectDiskType(device, paths); });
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

std::optional<bool> rotationalFromSysfs(const std::string& base, const std::string& sys) {
  std::string dir;
  struct stat st;
  if (HasPrefix(base, "/") && ::stat(base.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    dir = fmt::format("{}/dev/block/{}:{}", sys, major(st.st_rdev), minor(st.st_rdev));
  } else {
    std::string name = base.substr(base.rfind('/') + 1);  // all of it when there is no "/"
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    dir = sys + "/class/block/" + name;
  }
  if (auto flag = ReadFlag(dir + "/queue/rotational")) return flag;
  // A partition has no queue of its own; its folder lies inside its disk's.
  if (std::ifstream(dir + "/partition")) return ReadFlag(dir + "/../queue/rotational");
  return std::nullopt;
}

std::string detectDiskType(const std::string& device, const HostPaths& paths) {
  if (device.empty()) return "Unknown";
  std::string base = baseDevice(device);
  if (base.find("nvme") != std::string::npos) return "NVMe";
  if (auto rotational = rotationalFromSysfs(base, paths.Sys)) return *rotational ? "HDD" : "SSD";
  // lsblk reads the same sysfs: where it is mounted and knows nothing of the device, lsblk would
  // fail too. Only without sysfs is it asked.
  // A source is outside text (a user's FUSE mount names its own); one starting with "-" would reach
  // lsblk as an option, so it is left to the name rules, as a device lsblk does not know would be.
  if (!IsDirectory(paths.Sys + "/class/block") && !HasPrefix(base, "-") && common::LookPath("lsblk")) {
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
