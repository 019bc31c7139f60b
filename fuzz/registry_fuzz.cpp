// The registry's answer decoders (token service, manifest) and the image-name readers the
// scanner applies to what engines report: no throw on any bytes; a name splits into parts that
// join back to it.
#include "fuzz_util.h"
#include "scanner/docker.h"
#include "scanner/registry.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  (void)norvane::scanner::decodeDockerHubTokenResponse(text);
  (void)norvane::scanner::decodeManifestResponse(text);

  const std::string name(text.substr(0, 512));
  auto [base, tag] = norvane::scanner::splitImageTag(name);
  Require(base + ":" + tag == name || (tag == "latest" && base == name), "base and tag make the name");
  const std::string digest = norvane::scanner::shortDigest(name);
  Require(digest == "unknown" || digest.size() == 12, "a short digest is 12 digits");
  static const norvane::scanner::RegistryClient registry;
  auto [host, repository] = registry.parseImageName(name);
  (void)host;
  (void)repository;
  return 0;
}
