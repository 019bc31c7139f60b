// The local scan cache file: any bytes decode or give an error without throwing; a decoded
// record written and read back writes the same bytes.
#include "console/local_cache.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;
namespace console = norvane::console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = console::DecodeLocalCache(norvane::fuzz::AsText(data, size));
  if (!first) return 0;
  const std::string once = console::EncodeLocalCache(*first);
  auto second = console::DecodeLocalCache(once);
  Require(second.has_value(), "the written file reads back");
  Require(console::EncodeLocalCache(*second) == once, "written again, the same bytes");
  Require(second->UpdateCount == first->UpdateCount && second->Updates.size() == first->Updates.size(),
          "the same updates");
  return 0;
}
