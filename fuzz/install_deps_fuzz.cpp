// The dry-run dependency readers of the APT and DNF installers, and the DNF table-line name
// reader. Input: the tool's output, optionally followed by a NUL and the requested package name.
// Properties: the requested package is never its own dependency, no name repeats, no name is
// empty or holds white space.
#include <set>

#include "common/text.h"
#include "fuzz_util.h"
#include "installer/apt.h"
#include "installer/dnf.h"

using norvane::fuzz::Require;

namespace {
void CheckList(const std::vector<std::string>& deps, const std::string& package) {
  std::set<std::string> seen;
  for (const auto& d : deps) {
    Require(!d.empty(), "no empty name");
    Require(d != package, "the package is not its own dependency");
    Require(seen.insert(d).second, "no repeated name");
    Require(norvane::common::Fields(d).size() == 1, "a name is one word");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = norvane::fuzz::SplitAtNul(norvane::fuzz::AsText(data, size));
  const std::string& output = parts[0];
  const std::string package = parts.size() > 1 ? parts[1] : "demo-app";
  CheckList(norvane::installer::parseDependenciesFromAPTOutput(output, package), package);
  CheckList(norvane::installer::parseDependenciesFromDNFOutput(output, package), package);
  for (std::string_view line : norvane::common::SplitLines(output)) {
    const std::string name = norvane::installer::extractPackageNameFromDNFLine(line);
    Require(name.size() <= line.size(), "a name is no longer than its line");
  }
  return 0;
}
