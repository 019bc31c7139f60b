/*
 * Parsing runs in two stages: the text is first collected into one record per advisory block, then
 * the records are merged into a map keyed by package name and architecture. Merging waits until a
 * block is complete because its rating depends on both its type and its severity. The rating step
 * is separate: it looks each listed item up in that map by the same pair and overwrites the item's
 * severity on a match.
 */
#include "scanner/dnf_advisories.h"

#include <algorithm>

#include "common/text.h"

namespace norvane::scanner {
namespace {

struct Advisory {
  std::string id;
  std::string type;
  std::string severity;
  std::vector<std::string> cves;
  std::vector<std::pair<std::string, std::string>> packages;  // name, architecture
};

// Gives the severity words an order the merge can compare; a word not named here ranks with "low".
int Rank(std::string_view severity) {
  if (severity == "critical") return 4;
  if (severity == "important") return 3;
  if (severity == "moderate") return 2;
  return 1;
}

// "name-version-release.arch.rpm" to name and architecture; the name may hold dashes, the
// version and release never do.
bool SplitPackageFile(std::string_view file, std::pair<std::string, std::string>& out) {
  if (!common::HasSuffix(file, ".rpm")) return false;
  file.remove_suffix(4);
  // Cutting from the right leaves dashes in the name alone: "openssl-libs-3.0.7-1.el9.x86_64.rpm"
  // gives arch "x86_64", release "1.el9", version "3.0.7" and name "openssl-libs".
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file.size()) return false;
  std::string_view arch = file.substr(dot + 1);
  std::string_view nvr = file.substr(0, dot);
  size_t release = nvr.rfind('-');
  // A dash at position 0 must be refused here, since release - 1 would wrap around and the next
  // search would cover the whole string.
  if (release == std::string_view::npos || release == 0) return false;
  size_t version = nvr.rfind('-', release - 1);
  if (version == std::string_view::npos || version == 0) return false;
  out = {std::string(nvr.substr(0, version)), std::string(arch)};
  return true;
}

std::string JoinCommas(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

bool IsRule(std::string_view line) {
  return line.size() >= 10 && line.find_first_not_of('=') == std::string_view::npos;
}

}  // namespace

std::string advisorySeverity(std::string_view type, std::string_view severity) {
  std::string s = common::ToLower(common::TrimSpace(severity));
  if (s == "critical" || s == "important" || s == "moderate" || s == "low") return s;
  return common::ToLower(common::TrimSpace(type)) == "security" ? "moderate" : "low";
}

DNFAdviceMap parseDNFUpdateInfo(std::string_view output) {
  // Each block: a rule of "=", the title, a rule, then "Key: value" lines with the keys
  // right-aligned; a value of several lines goes on with lines whose key is empty
  // ("           : CVE-..."). The description is one of those values, so its lines never
  // start a key of their own.
  std::vector<Advisory> advisories;
  Advisory current;
  bool inBlock = false;
  bool inHeader = false;  // between the two rules, where the title is
  std::string key;

  // Runs at each opening rule and once after the loop, as no rule follows the last block. Clearing
  // the key keeps a continuation line from adding to a value of the previous block.
  auto finish = [&] {
    if (inBlock && !current.id.empty()) advisories.push_back(std::move(current));
    current = Advisory{};
    key.clear();
  };

  for (std::string_view raw : common::SplitLines(output)) {
    std::string_view line = common::TrimSpace(raw);
    if (IsRule(line)) {
      if (inHeader) {
        inHeader = false;
      } else {
        finish();
        inBlock = true;
        inHeader = true;
      }
      continue;
    }
    if (!inBlock || inHeader) continue;
    // Splitting at the first colon keeps later ones in the value, so an id such as
    // "RHSA-2024:1234" stays whole.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = common::TrimSpace(line.substr(0, colon));
    std::string_view value = common::TrimSpace(line.substr(colon + 1));
    // An empty name leaves the key as it was, which is how further CVEs and files reach their
    // lists; the single-valued keys below take only the line that names them.
    if (!name.empty()) key.assign(name);
    if (key == "Update ID" && !name.empty()) {
      current.id.assign(value);
    } else if (key == "Type" && !name.empty()) {
      current.type.assign(value);
    } else if (key == "Severity" && !name.empty()) {
      current.severity.assign(value);
    } else if (key == "CVEs" && !value.empty()) {
      current.cves.emplace_back(value);
    } else if (key == "Files" && !value.empty()) {
      std::pair<std::string, std::string> pkg;
      if (SplitPackageFile(value, pkg)) current.packages.push_back(std::move(pkg));
    }
  }
  finish();

  DNFAdviceMap advice;
  for (const Advisory& a : advisories) {
    const std::string severity = advisorySeverity(a.type, a.severity);
    for (const auto& pkg : a.packages) {
      DNFAdvice& d = advice[pkg];
      // An id already recorded for this package adds nothing more, so Advisories and Types stay
      // the same length and match by position.
      if (std::find(d.Advisories.begin(), d.Advisories.end(), a.id) != d.Advisories.end()) continue;
      // On equal rank the earlier advisory stays in front: A low, B important, C important gives
      // B, A, C.
      if (d.Severity.empty() || Rank(severity) > Rank(d.Severity)) {
        // The deciding advisory goes first.
        d.Severity = severity;
        d.Advisories.insert(d.Advisories.begin(), a.id);
        d.Types.insert(d.Types.begin(), a.type);
      } else {
        d.Advisories.push_back(a.id);
        d.Types.push_back(a.type);
      }
      d.CVEs.insert(d.CVEs.end(), a.cves.begin(), a.cves.end());
    }
  }
  for (auto& [pkg, d] : advice) {
    // std::unique drops only adjacent duplicates, so the sort has to come first.
    std::sort(d.CVEs.begin(), d.CVEs.end());
    d.CVEs.erase(std::unique(d.CVEs.begin(), d.CVEs.end()), d.CVEs.end());
  }
  return advice;
}

void applyDNFAdvice(std::vector<model::UpdateReportItem>& items, const DNFAdviceMap& advice) {
  if (advice.empty()) return;
  for (auto& item : items) {
    std::string arch;
    // Without a string architecture the lookup uses an empty one, which matches no key from the
    // parser, as it refuses file names with an empty architecture.
    if (auto it = item.Metadata.find("architecture"); it != item.Metadata.end() && it->second.is_string()) {
      arch = it->second.get<std::string>();
    }
    auto found = advice.find({item.PackageName, arch});
    if (found == advice.end()) continue;
    const DNFAdvice& d = found->second;
    item.Severity = d.Severity;
    if (!d.CVEs.empty()) item.CVEList = d.CVEs;
    item.Metadata["advisory"] = JoinCommas(d.Advisories);
    item.Metadata["advisory_type"] = JoinCommas(d.Types);
  }
}

}  // namespace norvane::scanner
