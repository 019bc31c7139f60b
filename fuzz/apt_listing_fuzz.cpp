// The APT listing parser against the expression it is written to match: every line the parser
// reads must give exactly the groups RE2 gives for the listing expression (bytes as Latin-1),
// and no other line may give an item.
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_util.h"
#include "scanner/apt.h"

using norvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  const auto items = norvane::scanner::APTScanner::parseAPTOutput(text);

  static const re2::RE2 expr(R"(^([^\s/]+)/([^\s]+)\s+([^\s]+)\s+([^\s]+)\s+\[upgradable from:\s+([^\]]+)\])",
                             [] {
                               re2::RE2::Options o;
                               o.set_encoding(re2::RE2::Options::EncodingLatin1);
                               return o;
                             }());
  size_t next = 0;
  for (std::string_view line : norvane::common::SplitLines(text)) {
    if (norvane::common::HasPrefix(line, "Listing...")) continue;
    std::string g[5];
    if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), expr, &g[0], &g[1], &g[2], &g[3],
                                &g[4])) {
      continue;
    }
    Require(next < items.size(), "every line the expression matches gives an item");
    const auto& item = items[next++];
    Require(item.PackageType == "apt", "type is apt");
    Require(item.PackageName == g[0], "name is group 1");
    Require(item.RepositorySource == g[1], "suites are group 2");
    Require(item.AvailableVersion == g[2], "new version is group 3");
    Require(item.Metadata.at("architecture") == g[3], "architecture is group 4");
    Require(item.CurrentVersion == g[4], "old version is group 5");
    Require(item.Severity == (g[1].find("security") != std::string::npos ? "important" : "moderate"),
            "severity follows the suites");
  }
  Require(next == items.size(), "no item without a matching line");
  return 0;
}
