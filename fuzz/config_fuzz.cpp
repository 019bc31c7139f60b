// The configuration file: any bytes decode or give an error without throwing; a decoded record
// written and read back is the same record (an empty tag list aside, which the file leaves out),
// and writing is a fixed point.
#include "config/config.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;
namespace config = norvane::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = config::DecodeConfig(norvane::fuzz::AsText(data, size));
  if (!first) return 0;
  const std::string once = config::EncodeConfig(*first);
  auto second = config::DecodeConfig(once);
  Require(second.has_value(), "the written file reads back");
  config::Config expected = *first;
  if (expected.Tags && expected.Tags->empty()) expected.Tags.reset();
  Require(*second == expected, "read back, the same record");
  Require(config::EncodeConfig(*second) == once, "written again, the same bytes");
  return 0;
}
