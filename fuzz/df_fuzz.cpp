// The df listing reader and the marking of the inventory: any bytes give records with a mount
// point and a source, the root marked where the mount point is "/" (or "C:"), one largest at most;
// the size reader and the base-device reader never fail on any text.
#include "fuzz_util.h"
#include "host/disks.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  auto disks = norvane::host::parseDiskListing(text);
  norvane::host::markDisks(disks, [](const std::string& device) {
    return norvane::host::baseDevice(device).size() % 2 ? std::string("SSD") : std::string("HDD");
  });
  int largest = 0;
  for (const auto& d : disks) {
    Require(!d.Mountpoint.empty(), "a record has a mount point");
    Require(d.Device == d.Filesystem, "device is the source column");
    Require(d.IsRoot == (d.Mountpoint == "/" || d.Mountpoint == "C:"),
            "root is the file system mounted at / or C:");
    Require(d.DiskType == "SSD" || d.DiskType == "HDD", "disk type comes from the reader given");
    largest += d.IsLargest;
  }
  Require(largest <= 1, "one largest at most");
  (void)norvane::host::parseSize(text);
  (void)norvane::host::baseDevice(text);
  return 0;
}
