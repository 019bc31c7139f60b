// The small host-program readers: `hostname -I`, `ip route get`, `ps`, the reboot-required
// package list and the number reader. None may fail on any text; the addresses found are single
// words of the output.
#include <cmath>

#include "common/text.h"
#include "fuzz_util.h"
#include "host/host_util.h"
#include "host/system_info.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  if (auto a = norvane::host::addressFromHostnameI(text)) {
    Require(!a->empty() && text.find(*a) != std::string_view::npos, "address is a word of the output");
  }
  if (auto a = norvane::host::addressFromRoute(text)) {
    Require(text.find(*a) != std::string_view::npos, "address is a word of the output");
  }
  Require(norvane::host::countProcessLines(text) >= 0, "count is not negative");
  (void)norvane::host::rebootReasonFromPackages(text);
  (void)norvane::host::parseFloat(text);
  return 0;
}
