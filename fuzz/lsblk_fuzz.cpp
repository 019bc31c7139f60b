// The `lsblk -d -o rota,NAME` reader: input is the output, then optionally a NUL and the device
// name looked for; the answer is one of three texts.
#include "fuzz_util.h"
#include "host/disks.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = norvane::fuzz::SplitAtNul(norvane::fuzz::AsText(data, size));
  for (const std::string& name : {parts.size() > 1 ? parts[1] : std::string("sda"), std::string("vda"),
                                  std::string("nvme0n1"), std::string("")}) {
    const std::string type = norvane::host::rotationalType(parts[0], name);
    Require(type.empty() || type == "SSD" || type == "HDD", "type is SSD, HDD or nothing");
  }
  return 0;
}
