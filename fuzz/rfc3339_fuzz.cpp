// RFC 3339 texts: any bytes parse or give an error; a parsed instant written in UTC and in the
// local zone, whole or to the nanosecond, reads back as the same instant (whole seconds for the
// whole-second form).
#include <chrono>

#include "common/timefmt.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;
namespace common = norvane::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = common::ParseRFC3339(norvane::fuzz::AsText(data, size));
  if (!t) return 0;
  for (bool utc : {true, false}) {
    auto precise = common::ParseRFC3339(common::FormatRFC3339Nano(*t, utc));
    Require(precise && *precise == *t, "the precise form reads back as the same instant");
    auto whole = common::ParseRFC3339(common::FormatRFC3339(*t, utc));
    Require(whole.has_value(), "the whole-second form reads back");
    if (!common::IsZero(*t)) {
      Require(*t - *whole >= std::chrono::nanoseconds(0) && *t - *whole < std::chrono::seconds(1),
              "the whole-second form drops the fraction only");
    }
  }
  return 0;
}
