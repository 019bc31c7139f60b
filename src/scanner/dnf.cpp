#include "scanner/dnf.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "scanner/dnf_advisories.h"

namespace norvane::scanner {
namespace {

// Latin-1 so that every byte is one character: bytes that are not valid UTF-8 still match
// `[^\s]` and come back as dnf printed them.
re2::RE2::Options ListingOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (Contains(text, w)) return true;
  }
  return false;
}

// The names given to one rpm call stay well below the kernel's limit on a command line
// (ARG_MAX is 2 MiB and more); a listing of a few thousand updates still takes one call.
constexpr size_t kMaxQueryArgBytes = size_t{128} * 1024;

// Reading the advisories from the local metadata takes well under a second; a run that hangs is
// ended early enough that the listing still reaches the caller within the family's default
// 45-second limit, rated by name.
constexpr std::chrono::seconds kUpdateInfoLimit{15};

}  // namespace

bool DNFScanner::IsAvailable() { return common::LookPath("dnf").has_value(); }

Result<std::vector<model::UpdateReportItem>> DNFScanner::Scan() {
  common::ProcessResult listed =
      common::RunProcess({"dnf", "check-update"}, common::PackageToolOptions(common::Capture::Stdout));
  // 100 is dnf's way of saying that updates are listed; exit_code is -1 when the program did
  // not start or a signal ended it.
  if (listed.exit_code != 0 && listed.exit_code != 100) {
    // Any other exit is a failed run, so the status holds its error.
    return Wrap("failed to run dnf check-update: ", listed.status.error());
  }
  std::vector<model::UpdateReportItem> items = parseDNFOutput(listed.output);
  if (!items.empty()) applyDNFAdvice(items, readAdvisories());
  return items;
}

DNFAdviceMap DNFScanner::readAdvisories() {
  // -C: the metadata check-update has just brought is read as it is, nothing is downloaded
  // again. -v adds the package files to each advisory, so one run gives ids, types,
  // severities, CVEs and packages.
  common::ProcessOptions options = common::PackageToolOptions(common::Capture::Stdout);
  options.timeout = kUpdateInfoLimit;
  common::ProcessResult info =
      common::RunProcess({"dnf", "-v", "-C", "updateinfo", "info", "--updates"}, options);
  if (!info.status) {
    log::Linef("dnf updateinfo failed, rating updates by name: {}", info.status.error().message());
    return {};
  }
  return parseDNFUpdateInfo(info.output);
}

std::vector<model::UpdateReportItem> DNFScanner::parseDNFOutput(std::string_view output) {
  std::vector<model::UpdateReportItem> items = parseDNFListing(output);
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  names.reserve(items.size());
  for (const auto& item : items) {
    if (seen.insert(item.PackageName).second) names.push_back(item.PackageName);
  }
  std::map<std::string, std::string> installed = getInstalledVersions(names);
  for (auto& item : items) item.CurrentVersion = installed[item.PackageName];
  return items;
}

std::vector<model::UpdateReportItem> DNFScanner::parseDNFListing(std::string_view output) {
  static const re2::RE2 kLine(R"(^([^\s]+)\.([^\s]+)\s+([^\s]+)\s+([^\s]+)$)", ListingOptions());

  std::vector<model::UpdateReportItem> items;
  bool inObsoleting = false;

  auto emit = [&](std::string_view text, bool indented) {
    // In the obsoletes section each obsoleting package is followed by an indented line naming
    // the installed package it replaces (repository "@System"); that one is no update.
    if (inObsoleting && indented) return;
    re2::StringPiece name, arch, version, repo;
    if (!re2::RE2::PartialMatch(text, kLine, &name, &arch, &version, &repo)) return;
    // An obsoleting package that also updates an installed one of its own name is listed in
    // both sections: it is one update.
    if (inObsoleting && std::any_of(items.begin(), items.end(), [&](const model::UpdateReportItem& i) {
          auto a = i.Metadata.find("architecture");
          return i.PackageName == name && a != i.Metadata.end() && a->second == std::string(arch);
        })) {
      return;
    }
    model::UpdateReportItem item;
    item.PackageType = "dnf";
    item.PackageName = std::string(name);
    item.AvailableVersion = std::string(version);
    item.RepositorySource = std::string(repo);
    item.Severity = determineSeverity(item.RepositorySource, item.PackageName, item.AvailableVersion);
    item.Metadata["architecture"] = std::string(arch);
    items.push_back(std::move(item));
  };

  // dnf puts a column that does not fit on a line of its own and carries on with the next
  // columns on an indented line: "long-name.noarch" then "      1.1-1 repo". A line of one or
  // two columns is held until the next line shows whether it continues.
  std::string pending;
  size_t pendingColumns = 0;
  bool pendingIndented = false;
  bool havePending = false;

  for (std::string_view raw : common::SplitLines(output)) {
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    std::string_view line = common::TrimSpace(raw);

    if (havePending) {
      havePending = false;
      if (indented && !line.empty() && pendingColumns + common::Fields(line).size() == 3) {
        pending += ' ';
        pending += line;
        emit(pending, pendingIndented);
        continue;
      }
      // Not a continuation: the held line alone is no entry; this line is read on its own.
    }

    if (line.empty()) continue;
    if (common::HasPrefix(line, "Last metadata") || common::HasPrefix(line, "Dependencies")) continue;
    if (common::HasPrefix(line, "Obsoleting")) {
      inObsoleting = true;
      continue;
    }
    if (Contains(line, "Upgraded")) continue;

    std::vector<std::string_view> columns = common::Fields(line);
    if (columns.size() < 3 && Contains(columns.front(), ".")) {
      pending.assign(line);
      pendingColumns = columns.size();
      pendingIndented = indented;
      havePending = true;
      continue;
    }
    emit(line, indented);
  }
  return items;
}

std::string DNFScanner::getInstalledVersion(const std::string& name) {
  // One version a line (rpm turns the two characters \n of the format into a line feed): with
  // several versions installed rpm would otherwise print them back to back ("6.1.06.1.90"). "--" keeps a name
  // that starts with a dash from being read as an option.
  common::ProcessResult q = common::RunProcess({"rpm", "-q", "--queryformat", "%{VERSION}\\n", "--", name},
                                               common::PackageToolOptions(common::Capture::Stdout));
  if (!q.status) return "unknown";
  std::string_view last;
  for (std::string_view line : common::SplitLines(q.output)) {
    std::string_view v = common::TrimSpace(line);
    if (!v.empty()) last = v;
  }
  return last.empty() ? "unknown" : std::string(last);
}

std::map<std::string, std::string> DNFScanner::getInstalledVersions(const std::vector<std::string>& names) {
  std::map<std::string, std::string> versions;
  for (const auto& n : names) versions.emplace(n, "unknown");

  const std::vector<std::string> head = {"rpm", "-q", "--queryformat", "%{NAME} %{VERSION}\\n", "--"};
  size_t next = 0;
  while (next < names.size()) {
    std::vector<std::string> argv = head;
    size_t bytes = 0;
    while (next < names.size() &&
           (argv.size() == head.size() || bytes + names[next].size() + 1 <= kMaxQueryArgBytes)) {
      bytes += names[next].size() + 1;
      argv.push_back(names[next++]);
    }
    // rpm exits non-zero when some names are not installed and prints "package X is not
    // installed" for them; the lines of the installed ones are still good. With several
    // versions installed, the last line of a name wins.
    common::ProcessResult q = common::RunProcess(argv, common::PackageToolOptions(common::Capture::Stdout));
    for (std::string_view line : common::SplitLines(q.output)) {
      std::vector<std::string_view> f = common::Fields(line);
      if (f.size() != 2) continue;
      auto it = versions.find(std::string(f[0]));
      if (it != versions.end()) it->second = std::string(f[1]);
    }
  }
  return versions;
}

std::string DNFScanner::determineSeverity(const std::string& repository, const std::string& packageName,
                                          const std::string& /*newVersion*/) {
  const std::string repo = common::ToLower(repository);
  const std::string name = common::ToLower(packageName);
  if (ContainsAny(repo, {"security", "updates"}) ||
      ContainsAny(name, {"security", "selinux", "crypto", "openssl", "gnutls"})) {
    return "critical";
  }
  if (ContainsAny(name, {"kernel", "glibc", "systemd", "bash", "coreutils"})) return "important";
  if (ContainsAny(name, {"gcc", "python", "nodejs", "java", "go"})) return "moderate";
  return "low";
}

}  // namespace norvane::scanner
