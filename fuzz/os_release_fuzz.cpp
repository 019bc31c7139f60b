// The two os-release readers (registration's and the host description's) and the word
// capitaliser: never fail, and the registration one always names something.
#include "client/os_release.h"
#include "fuzz_util.h"
#include "host/system_info.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  Require(!norvane::client::parseOSRelease(text).empty(), "registration always gets a name");
  (void)norvane::host::distroFromOSRelease(text);
  const std::string words = norvane::host::capitalizeWords(text);
  Require(words.size() == text.size(), "capitalising keeps the length");
  return 0;
}
