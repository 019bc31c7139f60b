#include "host/disks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/files.h"
#include "common/format.h"
#include "common/log.h"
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

DiskInfo DiskFromRow(const Row& row);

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

namespace {

DiskInfo DiskFromRow(const Row& row) {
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
  return d;
}

}  // namespace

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
    disks.push_back(DiskFromRow(row));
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

// ---- The mount table, read in the process

namespace {

// mountinfo writes a blank, tab, line feed and backslash in a field as \ and three octal digits.
std::string Unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The text up to the next blank, and the rest after it; false when there is no blank.
bool NextField(std::string_view& rest, std::string_view& field) {
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  field = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  return true;
}

bool ReadNumber(std::string_view text, unsigned& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// The listing's dummy file systems: never asked, never listed.
constexpr std::array<std::string_view, 14> kDummyTypes = {
    "autofs", "proc",       "subfs", "debugfs", "devpts", "fusectl", "fuse.portal",
    "mqueue", "rpc_pipefs", "sysfs", "devfs",   "kernfs", "ignore",  "none"};

// Network file systems: two of them on one device both stay when their sources differ.
bool IsRemote(const MountEntry& m) {
  constexpr std::array<std::string_view, 9> kRemoteTypes = {"acfs", "afs",   "coda",  "auristorfs", "fhgfs",
                                                            "gpfs", "ibrix", "ocfs2", "vxfs"};
  if (m.Source.find(':') != std::string::npos || m.Source == "-hosts") return true;
  if (HasPrefix(m.Source, "//") && (m.Type == "smbfs" || m.Type == "smb3" || m.Type == "cifs")) return true;
  for (std::string_view t : kRemoteTypes) {
    if (m.Type == t) return true;
  }
  return false;
}

// The program's unknown figure (all bits set, or one less) prints as "-".
bool Known(uint64_t n) { return n < std::numeric_limits<uint64_t>::max() - 1; }

// A figure as the listing prints it: "-" when unknown, a minus sign when negative.
std::string FigureText(uint64_t n, bool negative, uint64_t blockSize) {
  if (!Known(n) && !negative) return "-";
  return negative ? "-" + humanSize(0 - n, blockSize) : humanSize(n, blockSize);
}

// The use percentage as the listing prints it: used over used plus available, rounded up.
std::string PercentText(uint64_t used, bool negative_used, uint64_t avail, bool negative_avail) {
  double pct = -1;
  if (!Known(used) || !Known(avail)) {
    // unknown
  } else if (!negative_used && used <= std::numeric_limits<uint64_t>::max() / 100 && used + avail != 0 &&
             (used + avail < used) == negative_avail) {
    const uint64_t u100 = used * 100;
    const uint64_t total = used + avail;
    const uint64_t rounded_up = u100 / total + (u100 % total != 0 ? 1 : 0);
    pct = static_cast<double>(rounded_up);
  } else {
    const double u = negative_used ? -static_cast<double>(0 - used) : static_cast<double>(used);
    const double a = negative_avail ? -static_cast<double>(0 - avail) : static_cast<double>(avail);
    const double total = u + a;
    if (total != 0) {
      pct = u * 100 / total;
      const double whole = std::trunc(pct);
      if (whole - 1 < pct && pct <= whole + 1) pct = whole + (whole < pct ? 1 : 0);
    }
  }
  if (pct < 0) return "-";
  return fmt::format("{:.0f}%", pct);
}

// Control characters of a cell print as "?".
std::string Printable(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view mountinfo) {
  std::vector<MountEntry> mounts;
  for (std::string_view line : common::SplitLines(mountinfo)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::string_view rest = line, id, parent, device, root, target, type, source;
    if (!NextField(rest, id) || !NextField(rest, parent) || !NextField(rest, device)) continue;
    unsigned number = 0;
    if (!ReadNumber(id, number) || !ReadNumber(parent, number)) continue;
    const size_t colon = device.find(':');
    unsigned major_number = 0, minor_number = 0;
    if (colon == std::string_view::npos || !ReadNumber(device.substr(0, colon), major_number) ||
        !ReadNumber(device.substr(colon + 1), minor_number)) {
      continue;
    }
    if (!NextField(rest, root) || !NextField(rest, target)) continue;
    // The optional fields end at " - ", after which come the type and the source.
    const size_t dash = rest.find(" - ");
    if (dash == std::string_view::npos) continue;
    rest.remove_prefix(dash + 3);
    if (!NextField(rest, type) || !NextField(rest, source)) continue;
    MountEntry m;
    m.Device = makedev(major_number, minor_number);
    m.Root = Unescaped(root);
    m.Target = Unescaped(target);
    m.Type = Unescaped(type);
    m.Source = Unescaped(source);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool mountIsAsked(const MountEntry& mount) {
  if (!HasPrefix(mount.Target, "/")) return false;
  return std::find(kDummyTypes.begin(), kDummyTypes.end(), mount.Type) == kDummyTypes.end();
}

std::string humanSize(uint64_t blocks, uint64_t blockSize) {
  constexpr unsigned kBase = 1024;
  constexpr std::string_view kLetters = " KMGTPEZYRQ";
  unsigned __int128 amount = static_cast<unsigned __int128>(blocks) * blockSize;
  unsigned tenths = 0, rounding = 0;
  size_t exponent = 0;
  std::string fraction;
  if (amount >= kBase) {
    do {
      const auto r10 = static_cast<unsigned>(amount % kBase) * 10 + tenths;
      const unsigned r2 = (r10 % kBase) * 2 + (rounding >> 1);
      amount /= kBase;
      tenths = r10 / kBase;
      rounding = r2 < kBase ? (r2 + rounding != 0 ? 1 : 0) : 2 + (kBase < r2 + rounding ? 1 : 0);
      exponent++;
    } while (amount >= kBase && exponent < kLetters.size() - 1);
    if (amount < 10) {
      if (rounding > 0) {
        tenths++;
        rounding = 0;
        if (tenths == 10) {
          amount++;
          tenths = 0;
        }
      }
      if (amount < 10) {
        fraction = fmt::format(".{}", tenths);
        tenths = rounding = 0;
      }
    }
  }
  if (tenths + rounding > 0) {
    amount++;
    if (amount == kBase && exponent < kLetters.size() - 1) {
      exponent++;
      fraction = ".0";
      amount = 1;
    }
  }
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<unsigned>(amount % 10)));
    amount /= 10;
  } while (amount != 0);
  std::string out = digits + fraction;
  if (exponent > 0) out += kLetters[exponent];
  return out;
}

std::vector<ListingLine> listingFromMounts(const std::vector<MountEntry>& mounts,
                                           const std::vector<MountAnswer>& answers) {
  // One entry per device, in the place of the device's first entry. A mount point that did not
  // answer is not part of the list at all.
  struct Slot {
    size_t mount;
    uint64_t device;
  };
  std::vector<Slot> slots;
  std::unordered_map<uint64_t, size_t> slot_of_device;
  for (size_t i = 0; i < mounts.size() && i < answers.size(); i++) {
    const MountEntry& m = mounts[i];
    const MountAnswer& a = answers[i];
    const bool asked = mountIsAsked(m);
    if (asked && !a.Answered) continue;
    if (!asked || a.StatError != 0) {
      // Not looked at, or stat failed: listed under the table's device number, never compared.
      slots.push_back({i, m.Device});
      slot_of_device.emplace(m.Device, slots.size() - 1);
      continue;
    }
    auto seen = slot_of_device.find(a.StatDevice);
    if (seen == slot_of_device.end()) {
      slots.push_back({i, a.StatDevice});
      slot_of_device.emplace(a.StatDevice, slots.size() - 1);
      continue;
    }
    const MountEntry& kept = mounts[slots[seen->second].mount];
    const bool target_nearer_root = kept.Target.size() > m.Target.size();
    const bool source_below_root = kept.Root.size() < m.Root.size();
    const bool has_slash = m.Source.find('/') != std::string::npos;
    const bool kept_has_slash = kept.Source.find('/') != std::string::npos;
    if (IsRemote(m) && IsRemote(kept) && m.Source != kept.Source) {
      // Separate exports of one server are mounted on purpose: both stay.
      slots.push_back({i, a.StatDevice});
    } else if ((has_slash && !kept_has_slash) || (target_nearer_root && !source_below_root) ||
               (m.Source != kept.Source && m.Target == kept.Target)) {
      slots[seen->second].mount = i;
    }
  }

  std::vector<ListingLine> lines;
  for (const Slot& slot : slots) {
    const MountEntry& m = mounts[slot.mount];
    const MountAnswer& a = answers[slot.mount];
    if (!mountIsAsked(m) || a.StatvfsError != 0) continue;
    if (a.Blocks == 0) continue;
    const bool negative_avail = Known(a.Available) && (a.Available >> 63) != 0;
    uint64_t used = std::numeric_limits<uint64_t>::max();
    bool negative_used = false;
    if (Known(a.Blocks) && Known(a.Free)) {
      used = a.Blocks - a.Free;
      negative_used = a.Blocks < a.Free;
    }
    ListingLine line;
    line.Target = Printable(m.Target);
    line.Size = FigureText(a.Blocks, false, a.BlockSize);
    line.Used = FigureText(used, negative_used, a.BlockSize);
    line.Avail = FigureText(a.Available, negative_avail, a.BlockSize);
    line.Pcent = PercentText(used, negative_used, a.Available, negative_avail);
    line.Type = Printable(m.Type);
    line.Source = Printable(m.Source);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<DiskInfo> diskListingFromMounts(const std::vector<MountEntry>& mounts,
                                            const std::vector<MountAnswer>& answers) {
  std::vector<DiskInfo> disks;
  for (const ListingLine& line : listingFromMounts(mounts, answers)) {
    // The cells as the listing's reader takes them apart: the mount point trimmed.
    Row row;
    row.mount = common::TrimSpace(line.Target);
    row.size = line.Size;
    row.used = line.Used;
    row.avail = line.Avail;
    row.pcent = line.Pcent;
    row.type = line.Type;
    row.source = line.Source;
    if (row.mount.empty() || Skipped(row)) continue;
    disks.push_back(DiskFromRow(row));
  }
  return disks;
}

namespace {

// The mount points whose helper is still waiting for their answer, by mount point: not asked
// again until it returns. Shared by every reading of the process.
class UnansweredMounts {
 public:
  static UnansweredMounts& Get() {
    static auto* mounts = new UnansweredMounts();  // never destroyed: helpers may outlive main
    return *mounts;
  }
  bool Contains(const std::string& target) {
    std::lock_guard lock(mu_);
    return targets_.contains(target);
  }
  void Add(const std::string& target) {
    std::lock_guard lock(mu_);
    targets_.insert(target);
  }
  void Remove(const std::string& target) {
    std::lock_guard lock(mu_);
    targets_.erase(target);
  }

 private:
  std::mutex mu_;
  std::set<std::string> targets_;
};

MountAnswer AskMount(const std::string& target) {
  MountAnswer a;
  a.Answered = true;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    a.StatError = errno;
  } else {
    a.StatDevice = st.st_dev;
  }
  struct statvfs vfs {};
  if (::statvfs(target.c_str(), &vfs) != 0) {
    a.StatvfsError = errno;
    return a;
  }
  // All bits set in a field of its own width is the file system's "unknown".
  auto widened = [](auto v) -> uint64_t {
    return v == static_cast<decltype(v)>(-1) ? std::numeric_limits<uint64_t>::max()
                                             : static_cast<uint64_t>(v);
  };
  a.BlockSize = vfs.f_frsize != 0 ? widened(vfs.f_frsize) : widened(vfs.f_bsize);
  a.Blocks = widened(vfs.f_blocks);
  a.Free = widened(vfs.f_bfree);
  a.Available = vfs.f_bavail;
  return a;
}

// The asking of mount points from index `next` on, by one helper thread.
struct AskJob {
  std::vector<std::string> targets;  // "" for a mount not to ask
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MountAnswer> answers;
  size_t next = 0;      // the mount being asked
  size_t answered = 0;  // how many have been asked so far (progress)
  bool done = false;
  bool abandoned = false;  // the reader gave up on `next`
};

void RunAskJob(const std::shared_ptr<AskJob>& job, size_t from) {
  try {
    for (size_t i = from; i < job->targets.size(); i++) {
      const std::string& target = job->targets[i];
      {
        std::lock_guard lock(job->mu);
        job->next = i;
      }
      MountAnswer answer;
      if (!target.empty() && !UnansweredMounts::Get().Contains(target)) answer = AskMount(target);
      std::lock_guard lock(job->mu);
      if (job->abandoned) {
        UnansweredMounts::Get().Remove(target);
        return;
      }
      job->answers[i] = answer;
      job->answered++;  // progress, which the reader looks at when its wait times out
    }
  } catch (...) {
    // Nothing escapes a helper; what it has not answered stays unanswered.
  }
  std::lock_guard lock(job->mu);
  job->done = true;
  job->cv.notify_all();
}

// Asks every target (the empty ones not), each helper thread in turn given up on a mount point
// that does not answer within the limit: that one stays unanswered and a new helper goes on
// after it. The whole reading also ends when the thread's ProgramBudget is spent.
std::vector<MountAnswer> AskMounts(const std::vector<std::string>& targets) {
  std::vector<MountAnswer> answers(targets.size());
  const auto budget_end = std::chrono::steady_clock::now() + ProgramTimeLeft();
  size_t from = 0;
  while (from < targets.size()) {
    auto job = std::make_shared<AskJob>();
    job->targets = targets;
    job->answers.resize(targets.size());
    try {
      std::thread(RunAskJob, job, from).detach();
    } catch (const std::exception& e) {
      log::Linef("Warning: disk figures not read: {}", e.what());
      break;
    }
    std::unique_lock lock(job->mu);
    bool gave_up = false;
    // Woken once, at the end; or at the limit, when the helper is still on the mount it was on
    // at the last look (waking on every answer would cost a switch of threads per mount).
    size_t seen = job->answered;
    auto deadline = std::min(std::chrono::steady_clock::now() + kMountAnswerLimit, budget_end);
    while (!job->cv.wait_until(lock, deadline, [&] { return job->done; })) {
      const auto now = std::chrono::steady_clock::now();
      if (job->answered != seen && now < budget_end) {
        seen = job->answered;
        deadline = std::min(now + kMountAnswerLimit, budget_end);
        continue;
      }
      // No answer in time: this mount point is left out, and its helper with it.
      job->abandoned = true;
      gave_up = true;
      const std::string& target = job->targets[job->next];
      if (!target.empty()) {
        UnansweredMounts::Get().Add(target);
        log::Linef(
            "Warning: file system at {} did not answer within {}; left out of the disk figures until it does",
            target, common::FormatDuration(kMountAnswerLimit));
      }
      break;
    }
    for (size_t i = from; i < targets.size(); i++) {
      if (job->answers[i].Answered) answers[i] = job->answers[i];
    }
    if (!gave_up) break;
    from = job->next + 1;
    if (std::chrono::steady_clock::now() >= budget_end) break;
  }
  return answers;
}

}  // namespace

Result<std::vector<DiskInfo>> getDiskInfo(const HostPaths& paths) {
  std::vector<DiskInfo> disks;
  auto table = paths.MountInfo.empty() ? Result<std::string>(Fail("no mount table"))
                                       : common::ReadFile(paths.MountInfo);
  if (table) {
    const std::vector<MountEntry> mounts = parseMountInfo(*table);
    std::vector<std::string> targets;
    targets.reserve(mounts.size());
    for (const MountEntry& m : mounts) targets.push_back(mountIsAsked(m) ? m.Target : std::string());
    disks = diskListingFromMounts(mounts, AskMounts(targets));
  } else {
    // Without the mount table (no /proc), the listing program knows where to look.
    if (!common::LookPath("df")) return disks;
    common::ProcessResult r = runCommand({"df", "-h", "--output=target,size,used,avail,pcent,fstype,source"});
    if (!r.status) return disks;
    disks = parseDiskListing(r.output);
  }
  dropFileMounts(disks, MountedOnFile);
  markDisks(disks, [&](const std::string& device) { return detectDiskType(device, paths); });
  return disks;
}

}  // namespace norvane::host
