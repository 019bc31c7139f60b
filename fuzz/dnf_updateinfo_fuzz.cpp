// The updateinfo reader and the rating it feeds: any bytes give advice with known severities and
// sorted, repeat-free CVE lists, and applying it to items keeps their number and names.
#include <algorithm>

#include "fuzz_util.h"
#include "scanner/dnf_advisories.h"

using norvane::fuzz::Require;

namespace {
bool Known(const std::string& s) {
  return s == "critical" || s == "important" || s == "moderate" || s == "low";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto advice = norvane::scanner::parseDNFUpdateInfo(norvane::fuzz::AsText(data, size));
  std::vector<norvane::model::UpdateReportItem> items;
  for (const auto& [key, a] : advice) {
    Require(Known(a.Severity), "advice severity is a known word");
    Require(std::is_sorted(a.CVEs.begin(), a.CVEs.end()), "CVEs sorted");
    Require(std::adjacent_find(a.CVEs.begin(), a.CVEs.end()) == a.CVEs.end(), "CVEs each once");
    Require(a.Advisories.size() == a.Types.size(), "one type per advisory");
    norvane::model::UpdateReportItem item;
    item.PackageType = "dnf";
    item.PackageName = key.first;
    item.Severity = "low";
    item.Metadata["architecture"] = key.second;
    items.push_back(std::move(item));
  }
  const size_t count = items.size();
  norvane::scanner::applyDNFAdvice(items, advice);
  Require(items.size() == count, "rating keeps the items");
  for (const auto& item : items) Require(Known(item.Severity), "rated severity is a known word");
  return 0;
}
