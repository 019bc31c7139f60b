// The JSON reader and writer every record goes through: any bytes parse or give an error
// without throwing; a parsed value written and parsed again writes the same text, compact and
// indented, with and without the HTML escapes.
#include "common/json.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;
namespace common = norvane::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  auto value = common::ParseJson(text);
  (void)common::SanitizeUTF8(text);
  if (!value) return 0;
  for (int indent : {-1, 2}) {
    for (bool html : {false, true}) {
      const std::string once = common::DumpJson(*value, indent, html);
      auto again = common::ParseJson(once);
      Require(again.has_value(), "what the writer wrote parses");
      Require(common::DumpJson(*again, indent, html) == once, "written again, the same text");
    }
  }
  return 0;
}
