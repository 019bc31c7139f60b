#include "scanner/apt.h"

#include <re2/re2.h>

#include "common/process.h"
#include "common/text.h"

namespace norvane::scanner {
namespace {

// Latin-1 so that every byte is one character: names or versions with bytes that are not valid
// UTF-8 still match `[^\s]` as they are, and the captured text is the bytes apt printed.
re2::RE2::Options ListingOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool APTScanner::IsAvailable() { return common::LookPath("apt").has_value(); }

Result<std::vector<client::UpdateReportItem>> APTScanner::Scan() {
  // Refreshing the index may fail (no rights, no network): the listing then shows the index as
  // it was, which is still worth reporting.
  (void)common::RunProcess({"apt-get", "update"}, common::PackageToolOptions(common::Capture::None));

  common::ProcessResult listed =
      common::RunProcess({"apt", "list", "--upgradable"}, common::PackageToolOptions(common::Capture::Stdout));
  if (!listed.status) return Wrap("failed to run apt list: ", listed.status.error());
  return parseAPTOutput(listed.output);
}

std::vector<client::UpdateReportItem> APTScanner::parseAPTOutput(std::string_view output) {
  static const re2::RE2 kLine(
      R"(^([^\s/]+)/([^\s]+)\s+([^\s]+)\s+([^\s]+)\s+\[upgradable from:\s+([^\]]+)\])", ListingOptions());

  std::vector<client::UpdateReportItem> items;
  re2::StringPiece name, suites, version, arch, from;
  for (std::string_view line : common::SplitLines(output)) {
    if (common::HasPrefix(line, "Listing...")) continue;
    // Every listing line has this text; checking for it first spares the expression the
    // warnings and notices apt may print.
    if (line.find("[upgradable from:") == std::string_view::npos) continue;
    if (!re2::RE2::PartialMatch(line, kLine, &name, &suites, &version, &arch, &from)) continue;

    client::UpdateReportItem item;
    item.PackageType = "apt";
    item.PackageName = std::string(name);
    item.CurrentVersion = std::string(from);
    item.AvailableVersion = std::string(version);
    item.Severity = std::string_view(suites).find("security") != std::string_view::npos ? "important" : "moderate";
    item.RepositorySource = std::string(suites);
    item.Metadata["architecture"] = std::string(arch);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace norvane::scanner
