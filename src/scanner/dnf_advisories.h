// The repositories' own advisories (updateinfo) for pending DNF updates, as
// `dnf -v -C updateinfo info --updates` prints them: one block per advisory with its id, type
// (security, bugfix, enhancement...), severity (Critical, Important, Moderate, Low, None), CVE
// references and, in the verbose form only, the package files it covers. That one run gives all
// four, where the list forms need two runs (the plain list has no CVEs and no severity for
// non-security advisories; the CVE list has no advisory ids).
//
// The parser is pure; the scanner runs the command (see DNFScanner::Scan). Everything here is
// stateless and safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/update_item.h"

namespace norvane::scanner {

// What the advisories say about one package (name and architecture): the highest severity of
// all advisories naming it, their CVE identifiers (sorted, each once) and their ids and types
// (the deciding advisory first, then the others in the order dnf printed them).
struct DNFAdvice {
  std::string Severity;  // "critical", "important", "moderate" or "low"
  std::vector<std::string> CVEs;
  std::vector<std::string> Advisories;
  std::vector<std::string> Types;
};

// Keyed by package name and architecture.
using DNFAdviceMap = std::map<std::pair<std::string, std::string>, DNFAdvice>;

// The advice per package of a `dnf -v updateinfo info` output (dnf 4, C locale). Lines outside
// the advisory blocks (the verbose header, metadata notes) are ignored; so are a block without
// an id and file names that are no "name-version-release.arch.rpm". Never fails: an output it
// cannot read gives an empty map.
DNFAdviceMap parseDNFUpdateInfo(std::string_view output);

// The severity word of one advisory: its own severity lower-cased when that is critical,
// important, moderate or low; otherwise (None, empty, unknown words) "moderate" for a security
// advisory and "low" for any other type.
std::string advisorySeverity(std::string_view type, std::string_view severity);

// Rates the items that have advice: severity, cve_list (absent when the advice has none) and
// the metadata keys "advisory" and "advisory_type" (comma-separated when several). Items
// without advice keep what the listing gave them.
void applyDNFAdvice(std::vector<model::UpdateReportItem>& items, const DNFAdviceMap& advice);

}  // namespace norvane::scanner
