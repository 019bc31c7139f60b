// DNFScanner finds the updatable packages of a Fedora- or Red-Hat-family host: it runs
// `dnf check-update`, looks up the installed version of every listed package in the rpm
// database (one `rpm` call for all of them) and rates each update with keyword rules. Each
// listed package gives one UpdateReportItem of type "dnf".
//
// It has no state: one object may be shared by any number of threads, and a scan abandoned by
// its caller runs its commands to their end. Scan cannot be cancelled; a caller that needs a
// deadline runs it on a thread of its own. All tools run with LC_ALL=C.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/update_item.h"
#include "scanner/dnf_advisories.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

class DNFScanner : public Scanner {
 public:
  // True when an executable named `dnf` is on PATH; nothing is run.
  bool IsAvailable() override;

  // Runs `dnf check-update`; exit status 0 (nothing to update) and 100 (updates listed) are
  // success. Items come in the order dnf listed them. When updates are listed, the
  // repositories' advisories rate them (see readAdvisories and applyDNFAdvice); items without
  // an advisory keep the rating of determineSeverity.
  // Error: "failed to run dnf check-update: <cause>" for any other outcome (not found, another
  // exit status, killed by a signal); the cause stays attached.
  Result<std::vector<model::UpdateReportItem>> Scan() override;

  // The items of a `dnf check-update` listing, each with its installed version (see
  // getInstalledVersions). Never fails.
  static std::vector<model::UpdateReportItem> parseDNFOutput(std::string_view output);

  // The listing alone, with CurrentVersion left empty; runs nothing. The listing's columns are
  // name.arch, the available version and the repository. Lines of any length; headers, progress
  // and blank lines are skipped; an entry wrapped onto an indented second line (dnf does that
  // when the columns fill the 80-column line) is joined; in the "Obsoleting Packages" section
  // the indented line naming the installed package being replaced gives no item.
  static std::vector<model::UpdateReportItem> parseDNFListing(std::string_view output);

  // The advisories of the pending updates: one `dnf -v -C updateinfo info --updates` run. A
  // failed run (an old dnf, no metadata, a crash) is one log line and an empty map: the scan
  // goes on with the rating by name.
  static DNFAdviceMap readAdvisories();

  // The installed version (the VERSION tag only: no epoch, no release) of one package, or
  // "unknown" when rpm cannot be run or does not know the package. With several versions
  // installed (kernels) the last one rpm lists.
  static std::string getInstalledVersion(const std::string& name);

  // The installed versions of many packages at once: one rpm call (a few for a listing whose
  // names would overflow one command line). Every name asked for is in the map; those rpm
  // does not report get "unknown".
  static std::map<std::string, std::string> getInstalledVersions(const std::vector<std::string>& names);

  // "critical", "important", "moderate" or "low" by substring rules on the lower-cased
  // repository and package name; newVersion is not used.
  static std::string determineSeverity(const std::string& repository, const std::string& packageName,
                                       const std::string& newVersion);
};

}  // namespace norvane::scanner
