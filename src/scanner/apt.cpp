#include "scanner/apt.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/process.h"
#include "common/text.h"
#include "installer/package_system.h"

namespace norvane::scanner {

bool APTScanner::IsAvailable() { return common::LookPath("apt").has_value(); }

Result<std::vector<model::UpdateReportItem>> APTScanner::Scan() {
  auto out = ScanWithNotes();
  if (!out) return Fail(out.error());
  return std::move(out->items);
}

Result<Scanner::Output> APTScanner::ScanWithNotes() {
  Output out;
  const installer::PackageSystem system(nullptr);
  if (installer::DpkgState state = system.Inspect(); state.interrupted) {
    out.notes.push_back(
        fmt::format("the package system needs repair ({}); the next installation repairs it", state.reason));
  }
  // Refreshing the index may fail (no rights, no network, a slow mirror, a source that is not
  // signed): the listing then shows the index on disk, which is still worth reporting.
  installer::RefreshNote refresh = installer::PackageSystem::RefreshDirectly(refreshLimit_);
  if (!refresh.refreshed) out.notes.push_back(refresh.Line());

  // Standard error comes with the listing (apt's warnings are no listing lines), so that a
  // failure can say what apt said.
  common::ProcessResult listed = common::RunProcess({"apt", "list", "--upgradable"},
                                                    common::PackageToolOptions(common::Capture::Combined));
  if (!listed.status) {
    std::string said = installer::AptMessages(listed.output);
    Error cause = listed.status.error();
    std::string message = "failed to run apt list: " + cause.message();
    if (!said.empty()) message += " (" + said + ")";
    return std::unexpected(Error(std::move(message), std::move(cause)));
  }
  out.items = parseAPTOutput(listed.output);
  if (out.items.empty()) return out;

  // What apt lists stays the list; held and phased packages are marked, so that the server can
  // tell why an upgrade of everything leaves them out.
  common::ProcessResult held =
      common::RunProcess({"apt-mark", "showhold"}, common::PackageToolOptions(common::Capture::Stdout));
  std::set<std::string_view> holds;
  if (held.status) {
    for (std::string_view line : common::SplitLines(held.output)) holds.insert(common::TrimSpace(line));
  }
  std::vector<std::string> policyArgs = {"apt-cache", "policy"};
  for (const auto& item : out.items) policyArgs.push_back(item.PackageName);
  common::ProcessResult policy =
      common::RunProcess(policyArgs, common::PackageToolOptions(common::Capture::Stdout));
  const auto phased =
      policy.status ? installer::PhasedCandidates(policy.output) : std::map<std::string, std::string>{};
  for (auto& item : out.items) {
    if (holds.count(item.PackageName)) item.Metadata["held"] = "true";
    if (auto p = phased.find(item.PackageName); p != phased.end())
      item.Metadata["phased_update_percentage"] = p->second;
  }
  return out;
}

namespace {

// RE2's \s: the ASCII white space of the listing expression.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct ListingLine {
  std::string_view name, suites, version, arch, from;
};

// Reads a listing line exactly as the expression
//   ^([^\s/]+)/([^\s]+)\s+([^\s]+)\s+([^\s]+)\s+\[upgradable from:\s+([^\]]+)\]
// reads it (groups 1 to 5), text after the closing bracket ignored. Written out by hand because
// the expression's only freedom is where the old version starts, and a matcher that makes no
// copies and no second pass keeps large listings cheap; the tests hold it against the expression.
bool MatchListingLine(std::string_view line, ListingLine& out) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && !IsSpace(line[i]) && line[i] != '/') i++;
  if (i == 0 || i == n || line[i] != '/') return false;
  out.name = line.substr(0, i);
  i++;
  auto word = [&](std::string_view& w) {
    const size_t start = i;
    while (i < n && !IsSpace(line[i])) i++;
    w = line.substr(start, i - start);
    return i > start;
  };
  auto space = [&]() {
    const size_t start = i;
    while (i < n && IsSpace(line[i])) i++;
    return i > start;
  };
  if (!word(out.suites) || !space() || !word(out.version) || !space() || !word(out.arch) || !space())
    return false;
  constexpr std::string_view kFrom = "[upgradable from:";
  if (line.substr(i, kFrom.size()) != kFrom) return false;
  i += kFrom.size();

  // `\s+([^\]]+)\]`: white space, then the old version up to the first "]". When only white
  // space stands before the "]", the expression gives its last character to the version.
  const size_t ws = i;
  while (i < n && IsSpace(line[i])) i++;
  if (i == ws) return false;
  const size_t close = line.find(']', i);
  if (close == std::string_view::npos) return false;
  if (close > i) {
    out.from = line.substr(i, close - i);
    return true;
  }
  if (i - ws < 2) return false;
  out.from = line.substr(i - 1, 1);
  return true;
}

}  // namespace

std::vector<model::UpdateReportItem> APTScanner::parseAPTOutput(std::string_view output) {
  // Every listing line has the text "[upgradable from:"; the lines without it (the header,
  // warnings, notices) are dropped first, and the count of the others gives the result its size
  // at once.
  std::vector<std::string_view> candidates;
  for (std::string_view line : common::SplitLines(output)) {
    if (line.find("[upgradable from:") == std::string_view::npos) continue;
    if (common::HasPrefix(line, "Listing...")) continue;
    candidates.push_back(line);
  }
  std::vector<model::UpdateReportItem> items;
  items.reserve(candidates.size());

  ListingLine m;
  for (std::string_view line : candidates) {
    if (!MatchListingLine(line, m)) continue;
    model::UpdateReportItem item;
    item.PackageType = "apt";
    item.PackageName = std::string(m.name);
    item.CurrentVersion = std::string(m.from);
    item.AvailableVersion = std::string(m.version);
    item.Severity = m.suites.find("security") != std::string_view::npos ? "important" : "moderate";
    item.RepositorySource = std::string(m.suites);
    item.Metadata["architecture"] = std::string(m.arch);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace norvane::scanner
