// The `dnf check-update` listing reader: any bytes give items whose columns are single words of
// a well-formed entry (name.arch version repository) in the sense of the listing expression.
#include <string>

#include "common/text.h"
#include "fuzz_util.h"
#include "scanner/dnf.h"

using norvane::fuzz::Require;

namespace {
// One column of the listing expression: no white space in RE2's sense (tab, line feed, form
// feed, carriage return, space). The wider white space of field splitting (vertical tab, U+0085,
// U+00A0) may stand inside a column, as the expression allows.
bool OneWord(const std::string& s) { return !s.empty() && s.find_first_of("\t\n\f\r ") == std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvane::fuzz::AsText(data, size);
  const auto items = norvane::scanner::DNFScanner::parseDNFListing(text);
  Require(items.size() <= norvane::common::SplitLines(text).size(), "at most one item a line");
  for (const auto& item : items) {
    Require(item.PackageType == "dnf", "type is dnf");
    Require(OneWord(item.PackageName), "name is one word");
    Require(OneWord(item.AvailableVersion), "version is one word");
    Require(OneWord(item.RepositorySource), "repository is one word");
    Require(!item.Metadata.at("architecture").get<std::string>().empty(), "architecture present");
    Require(item.CurrentVersion.empty(), "the listing alone has no installed version");
    const std::string& s = item.Severity;
    Require(s == "critical" || s == "important" || s == "moderate" || s == "low", "severity is a known word");
  }
  return 0;
}
