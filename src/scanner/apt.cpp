#include "scanner/apt.h"

#include "common/process.h"
#include "common/text.h"

namespace norvane::scanner {

bool APTScanner::IsAvailable() { return common::LookPath("apt").has_value(); }

Result<std::vector<model::UpdateReportItem>> APTScanner::Scan() {
  // Refreshing the index may fail (no rights, no network): the listing then shows the index as
  // it was, which is still worth reporting.
  (void)common::RunProcess({"apt-get", "update"}, common::PackageToolOptions(common::Capture::None));

  common::ProcessResult listed = common::RunProcess({"apt", "list", "--upgradable"},
                                                    common::PackageToolOptions(common::Capture::Stdout));
  if (!listed.status) return Wrap("failed to run apt list: ", listed.status.error());
  return parseAPTOutput(listed.output);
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
