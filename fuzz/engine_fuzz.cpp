// The container engine's answer decoders (container list, image inspection) and the API version
// comparison. A seed that is a captured HTTP answer is read from its body on. Properties: no
// throw; the comparison is antisymmetric and reflexive.
#include "fuzz_util.h"
#include "scanner/engine.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = norvane::fuzz::AsText(data, size);
  if (body.starts_with("HTTP/")) {
    size_t end = body.find("\r\n\r\n");
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 4);
  }
  (void)norvane::scanner::decodeContainerList(body);
  (void)norvane::scanner::decodeImageInspect(body);

  const auto parts = norvane::fuzz::SplitAtNul(norvane::fuzz::AsText(data, size));
  const std::string& a = parts[0];
  const std::string b = parts.size() > 1 ? parts[1] : "1.41";
  Require(norvane::scanner::CompareAPIVersions(a, a) == 0, "a version equals itself");
  Require(norvane::scanner::CompareAPIVersions(a, b) == -norvane::scanner::CompareAPIVersions(b, a),
          "comparison is antisymmetric");
  (void)norvane::scanner::IsAPIVersion(a);
  return 0;
}
