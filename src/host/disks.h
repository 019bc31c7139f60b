// Disk inventory: the host's mounted file systems that hold real data, with pseudo, kernel, snap,
// container and run-time mounts and single bind-mounted files left out, sizes as
// `df -h --output=target,size,used,avail,pcent,fstype,source` prints them (rounded up, powers of
// 1024) turned back into bytes, the kind of device (NVMe, SSD, HDD) and the root and largest file
// system marked.
//
// The figures are read in the process: the mount table (paths.MountInfo), then stat and statvfs
// of each mount point on a helper thread, with the listing program's own selection (its dummy
// file systems and empty ones left out, one entry per device) and its rounding, so the inventory
// is the one the program's listing gives. A mount point that does not answer within
// kMountAnswerLimit (a dead network or FUSE mount) is left out and its helper abandoned; until
// that helper returns, later readings leave the mount out at once, without waiting. Only where
// the mount table cannot be read is `df` run (in the C locale, under the thread's ProgramBudget:
// a df hung on a dead mount is stopped or left behind, host_util.h).
//
// Readers never fail: a missing, failing or stopped `df` gives an empty list, a figure that does
// not parse stays 0, the rotational flag comes from sysfs (lsblk only where sysfs is missing) and
// falls back to tests on the device name. Beyond the mount points still unanswered, nothing is
// kept between calls; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/host_util.h"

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

// The longest a mount point may take to answer stat and statvfs before it is left out. A healthy
// one answers in microseconds, a busy local disk in milliseconds.
inline constexpr std::chrono::milliseconds kMountAnswerLimit{1000};

// The inventory, in the mount table's order. The error result is never set.
Result<std::vector<DiskInfo>> getDiskInfo(const HostPaths& paths = {});

// The kind of device: "NVMe", "SSD", "HDD" or "Unknown". The rotational flag of the whole disk is
// read from sysfs (paths.Sys); only where sysfs is not mounted is `lsblk -d -o rota,NAME BASE` run
// (when lsblk is on PATH and BASE does not start with "-"). Without a flag, the name decides.
std::string detectDiskType(const std::string& device, const HostPaths& paths = {});

// The rotational flag sysfs (`sys`, normally "/sys") gives the disk of a base device: its
// queue/rotational, found by the device number of the node when `base` is a block device, else by
// the name after the last "/" among sysfs's block devices; a partition takes its disk's flag.
// Nothing when sysfs knows no such device.
std::optional<bool> rotationalFromSysfs(const std::string& base, const std::string& sys);

// One human-readable size ("1.5K", "20G", "1.8T", "512") in bytes, in powers of 1024. Empty text
// gives 0 and no error; text that is not a number (after one K/M/G/T suffix, any case) gives 0
// and the parse error. Negative figures give 0 and huge ones the largest count.
Result<uint64_t> parseSize(std::string_view sizeStr);

// ---- The steps of the inventory, pure, for tests.

// One line of the mount table (/proc/self/mountinfo), its fields unescaped (\040 and the like).
struct MountEntry {
  uint64_t Device = 0;  // the line's major:minor, as makedev makes it
  std::string Root;     // the folder of the file system mounted there
  std::string Target;   // the mount point
  std::string Type;
  std::string Source;
};

// The lines of a mount table that have all their fields, in order; others are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view mountinfo);

// What one mount point answered. Not Answered: it did not answer in time (or was not asked).
struct MountAnswer {
  bool Answered = false;
  int StatError = 0;  // errno of stat(Target), 0 when it succeeded
  uint64_t StatDevice = 0;
  int StatvfsError = 0;  // errno of statvfs(Target), 0 when it succeeded
  uint64_t BlockSize = 0, Blocks = 0, Free = 0, Available = 0;  // statvfs: f_frsize (else f_bsize), ...
};

// The mounts whose mount points the listing asks (stat and statvfs): all but its dummy file
// systems (autofs, proc, sysfs, devpts, ...) and relative mount points.
bool mountIsAsked(const MountEntry& mount);

// One line of the listing program's output, as its cells.
struct ListingLine {
  std::string Target, Size, Used, Avail, Pcent, Type, Source;
};

// The lines `df -h --output=target,size,used,avail,pcent,fstype,source` prints for the mounts with
// their answers (answers[i] for mounts[i]): one entry per device (a real device path, the entry
// nearest the root, or one mounted over an earlier one wins, in the place of the first seen),
// unanswered, failing and empty (zero blocks) file systems left out, control characters as "?".
// Where statvfs fails with another error than ENOENT or EACCES, the program complains and exits
// with status 1, and its whole listing went unused; here only that mount is left out.
std::vector<ListingLine> listingFromMounts(const std::vector<MountEntry>& mounts,
                                           const std::vector<MountAnswer>& answers);

// The records of those lines as parseDiskListing reads them from the program's output (the same
// filters), unmarked.
std::vector<DiskInfo> diskListingFromMounts(const std::vector<MountEntry>& mounts,
                                            const std::vector<MountAnswer>& answers);

// A size as `df -h` prints it: `blocks` of `blockSize` bytes in powers of 1024, rounded up, one
// decimal below 10 ("0", "512", "4.0K", "9.9G", "10G", "1.0T").
std::string humanSize(uint64_t blocks, uint64_t blockSize);

// The records of a listing (heading line skipped, filters applied), unmarked, in order. The
// heading places the columns: df pads every column to its widest entry (in bytes, in the C
// locale), so the source is the text from the start of the "Filesystem" heading to the end of the
// line and the mount point what precedes the four figures, spaces included. A listing whose lines
// do not line up with the heading (another locale, hand-made text) is split at white space, word
// 0 the mount point, 1 to 4 the figures, then the type when the heading has one, then the source.
// Left out: the 18 pseudo sources of the old rules (tmpfs, overlay, cgroup... at the start of the
// source), kernel and container file system types (tmpfs, overlay, efivarfs, binfmt_misc, autofs,
// ...) and their usual source names (shm, efivarfs, binfmt_misc, systemd-1, ...), and mount points
// containing "/snap/", "/var/lib/docker" or "/run".
std::vector<DiskInfo> parseDiskListing(std::string_view dfOutput);

// Removes the entries mounted on a single file (a bind-mounted /etc/resolv.conf in a container):
// `isFile(mountpoint)` is asked only for sources that are device paths ("/dev/..."), whose mount
// points can be examined without waiting on a network.
void dropFileMounts(std::vector<DiskInfo>& disks, const std::function<bool(const std::string&)>& isFile);

// Sets IsRoot, DiskType (from `diskType`) and IsLargest on the list.
void markDisks(std::vector<DiskInfo>& disks, const std::function<std::string(const std::string&)>& diskType);

// The whole disk a device path names: "/dev/sda" for "/dev/sda1", "/dev/nvme0n1" for
// "/dev/nvme0n1" (a partition "/dev/nvme0n1p2" stays whole); the first word of a text with
// "/dev/" in it; any other text unchanged.
std::string baseDevice(std::string_view device);

// Reads `lsblk -d -o rota,NAME` output for the device named `name` (the last part of the base
// device): "SSD" when its line says 0, "HDD" when it says 1, empty when no line names it.
std::string rotationalType(std::string_view lsblkOutput, std::string_view name);

}  // namespace norvane::host
