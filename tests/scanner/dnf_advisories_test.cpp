#include "scanner/dnf_advisories.h"

#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "scanner/dnf.h"
#include "support/dnf_repo.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using model::UpdateReportItem;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string Meta(const UpdateReportItem& item, const std::string& key) {
  auto it = item.Metadata.find(key);
  return it == item.Metadata.end() ? "<none>" : it->second.get<std::string>();
}

std::string Cves(const std::vector<std::string>& cves) {
  std::string out;
  for (const auto& c : cves) out += (out.empty() ? "" : " ") + c;
  return out;
}

// `<absent>` stands for no list at all and an empty string for a list without entries, so the
// expected lines tell the two apart.
std::string Cves(const UpdateReportItem& item) { return item.CVEList ? Cves(*item.CVEList) : "<absent>"; }

// Captured from dnf 4.14 (`dnf -v -C updateinfo info --updates`, C locale) over a repository
// whose updateinfo holds one advisory of each kind; the verbose header comes first.
TEST(DnfUpdateInfo, CapturedAdvisories) {
  DNFAdviceMap advice = parseDNFUpdateInfo(Fixture("dnf/31-updateinfo-info.stdout"));
  struct Case {
    const char* why;
    const char* name;
    const char* arch;
    const char* severity;
    const char* cves;
    const char* advisories;
    const char* types;
  };
  // When several advisories cover a package, the one rated higher leads in both the IDs and the
  // types: pkg-two lists TEST-2026:0009 (security, important) ahead of TEST-2026:0008 (bugfix),
  // although 0008 has the lower number.
  const Case kCases[] = {
      {"critical security advisory", "pkg-crit", "noarch", "critical", "CVE-2026-0001", "TEST-2026:0001",
       "security"},
      {"one advisory for two packages, a CVE listed twice", "pkg-imp", "noarch", "important",
       "CVE-2026-0002 CVE-2026-0003", "TEST-2026:0002", "security"},
      {"the architecture is part of the key", "libarch", "x86_64", "important", "CVE-2026-0002 CVE-2026-0003",
       "TEST-2026:0002", "security"},
      {"moderate", "pkg-mod", "noarch", "moderate", "CVE-2026-0004", "TEST-2026:0003", "security"},
      {"low, and a description whose lines look like keys changes nothing", "pkg-low", "noarch", "low", "",
       "TEST-2026:0004", "security"},
      {"security advisory with severity None", "pkg-multi", "noarch", "moderate",
       "CVE-2026-0005 CVE-2026-0006", "TEST-2026:0005", "security"},
      {"bugfix without severity", "pkg-bugfix", "noarch", "low", "", "TEST-2026:0006", "bugfix"},
      {"enhancement without severity", "pkg-enh", "noarch", "low", "", "TEST-2026:0007", "enhancement"},
      {"two advisories: the higher severity decides and comes first", "pkg-two", "noarch", "important",
       "CVE-2026-0009", "TEST-2026:0009,TEST-2026:0008", "security,bugfix"},
  };
  EXPECT_THAT(advice, SizeIs(std::size(kCases))) << "pkg-noadv has no advisory";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto it = advice.find({c.name, c.arch});
    ASSERT_NE(it, advice.end());
    EXPECT_EQ(it->second.Severity, c.severity);
    EXPECT_EQ(Cves(it->second.CVEs), c.cves);
    std::string ids, types;
    for (const auto& a : it->second.Advisories) ids += (ids.empty() ? "" : ",") + a;
    for (const auto& t : it->second.Types) types += (types.empty() ? "" : ",") + t;
    EXPECT_EQ(ids, c.advisories);
    EXPECT_EQ(types, c.types);
  }
}

TEST(DnfUpdateInfo, SeverityOfOneAdvisory) {
  struct Case {
    const char* why;
    const char* type;
    const char* severity;
    const char* want;
  };
  // One of the four known words decides whatever the type, so a Moderate bugfix is moderate. With
  // None, nothing or an unknown word the type decides: security gives moderate, and the other
  // types here give low.
  const Case kCases[] = {
      {"each known word, lower-cased", "security", "Critical", "critical"},
      {"important", "security", "Important", "important"},
      {"moderate", "bugfix", "Moderate", "moderate"},
      {"low", "security", "Low", "low"},
      {"None on a security advisory", "security", "None", "moderate"},
      {"no severity on a security advisory", "security", "", "moderate"},
      {"an unknown word on a security advisory", "security", "Urgent", "moderate"},
      {"no severity on a bugfix", "bugfix", "", "low"},
      {"None on an enhancement", "enhancement", "None", "low"},
      {"another type", "newpackage", "", "low"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(advisorySeverity(c.type, c.severity), c.want);
  }
}

TEST(DnfUpdateInfo, OutputsThatGiveNoAdvice) {
  struct Case {
    const char* why;
    std::string text;
  };
  // An advisory's title stands between two such lines, and its key lines follow the second.
  const std::string rule(79, '=');
  // Each of the bad file names lacks a part of name-version-release.arch.rpm: the first has no
  // version and release, the second an empty name, the third no .rpm ending and the fourth an
  // empty architecture. An advisory with no usable file name reaches no package, so it leaves no
  // entry in the map.
  const Case kCases[] = {
      {"empty", ""},
      {"no repository has updateinfo: the verbose header alone",
       "DNF version: 4.14.0\ncachedir: /var/cache/dnf\nLast metadata expiration check: 0:00:01 ago.\n"},
      {"dnf gave up on an advisory without file names (captured)",
       Fixture("dnf/33-updateinfo-info-crash.stdout")},
      {"a block without an id",
       rule + "\n  title\n" + rule + "\n       Type: security\n      Files: a-1-1.noarch.rpm\n"},
      {"file names that are no package files", rule + "\n  t\n" + rule +
                                                   "\n  Update ID: X-1\n       Type: security\n      Files: "
                                                   "a.noarch.rpm\n           : -1-1.noarch.rpm\n"
                                                   "           : a-1-1.noarch\n           : a-1-1..rpm\n"},
      {"a truncated block", rule + "\n  t\n"},
      {"key lines before any block", "  Update ID: X-1\n      Files: a-1-1.noarch.rpm\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(parseDNFUpdateInfo(c.text), IsEmpty());
  }
}

// The listing and the advisories captured from the same repository: the items with an
// advisory take its rating; the one without keeps the rating by name.
TEST(DnfUpdateInfo, AppliedToTheListing) {
  auto items = DNFScanner::parseDNFListing(Fixture("dnf/32-check-update-advisories.stdout"));
  ASSERT_THAT(items, SizeIs(10));
  // The items are changed in place and keep the order of the listing. A package whose advisory
  // names no CVE keeps an absent list, not an empty one, as pkg-low shows.
  applyDNFAdvice(items, parseDNFUpdateInfo(Fixture("dnf/31-updateinfo-info.stdout")));
  std::vector<std::string> got;
  for (const auto& i : items) {
    got.push_back(i.PackageName + " " + i.Severity + " [" + Cves(i) + "] " + Meta(i, "advisory") + " " +
                  Meta(i, "advisory_type"));
  }
  EXPECT_THAT(got,
              ElementsAre("libarch important [CVE-2026-0002 CVE-2026-0003] TEST-2026:0002 security",
                          "pkg-bugfix low [<absent>] TEST-2026:0006 bugfix",
                          "pkg-crit critical [CVE-2026-0001] TEST-2026:0001 security",
                          "pkg-enh low [<absent>] TEST-2026:0007 enhancement",
                          "pkg-imp important [CVE-2026-0002 CVE-2026-0003] TEST-2026:0002 security",
                          "pkg-low low [<absent>] TEST-2026:0004 security",
                          "pkg-mod moderate [CVE-2026-0004] TEST-2026:0003 security",
                          "pkg-multi moderate [CVE-2026-0005 CVE-2026-0006] TEST-2026:0005 security",
                          "pkg-noadv critical [<absent>] <none> <none>",
                          "pkg-two important [CVE-2026-0009] TEST-2026:0009,TEST-2026:0008 security,bugfix"));
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Drops the four arguments before the package names and reports each name as installed at 1.0.
// With `a b` after those four it prints `a 1.0` and `b 1.0`, so one call can answer for all
// updates.
const char* kRpm = R"(shift 4
for n in "$@"; do echo "$n 1.0"; done
)";

// The scan's processes: check-update, one updateinfo run and one rpm call, whatever the number
// of updates; a failed updateinfo run is one log line and the rating by name.
TEST(DnfUpdateInfo, ScanRunsUpdateInfoOnce) {
  struct Case {
    const char* why;
    const char* updateinfo;  // the stand-in's answer to updateinfo
    const char* severity;    // of pkg-crit
    std::vector<std::string> logged;
  };
  const std::string captured = Fixture("dnf/31-updateinfo-info.stdout");
  // pkg-crit is critical in each row, by advisory or by name, so it cannot tell the two ratings
  // apart. pkg-mod, checked in the loop, can: its advisory says moderate and the rating by name
  // says critical.
  const Case kCases[] = {
      {"advisories read", "/bin/cat \"$ANSWERS/dnf.info\"\nexit 0\n", "critical", {}},
      {"updateinfo fails: rating by name",
       "echo 'No such command: updateinfo.'\nexit 2\n",
       "critical",
       {"dnf updateinfo failed, rating updates by name: exit status 2"}},
      {"updateinfo killed",
       "kill -9 $$\n",
       "critical",
       {"dnf updateinfo failed, rating updates by name: signal: killed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StandIns tools;
    tools.IsolatePath();
    tools.AddScript("rpm", kRpm);
    // The script answers check-update with the listing and exit code 100, dnf's sign that updates
    // exist, and lets any other call fall through to the row's updateinfo answer. cat is called by
    // its full path because PATH is isolated.
    tools.AddScript(
        "dnf", "ANSWERS='" + tools.dir() +
                   "'\ncase \"$*\" in\n  check-update) /bin/cat \"$ANSWERS/dnf.list\"; exit 100 ;;\nesac\n" +
                   c.updateinfo);
    // The stand-in reads its answers from files beside it.
    WriteText(tools.dir() + "/dnf.list", Fixture("dnf/32-check-update-advisories.stdout"));
    WriteText(tools.dir() + "/dnf.info", captured);
    LogCapture log;
    DNFScanner s;
    auto items = s.Scan();
    ASSERT_THAT(items, IsOk());
    ASSERT_THAT(*items, SizeIs(10));
    EXPECT_EQ((*items)[2].PackageName, "pkg-crit");
    EXPECT_EQ((*items)[2].Severity, c.severity);
    EXPECT_EQ((*items)[6].Severity, c.logged.empty() ? "moderate" : "critical") << "pkg-mod";
    // The exact list also fixes the order of the runs. `-C` makes dnf answer from its cache, so
    // the second run relies on what check-update has fetched and downloads nothing itself.
    EXPECT_THAT(tools.Calls("dnf"), ElementsAre("check-update", "-v -C updateinfo info --updates"));
    EXPECT_THAT(tools.Calls("rpm"), SizeIs(1));
    EXPECT_EQ(log.Lines(), c.logged);
  }

  StandIns none;
  none.IsolatePath();
  // `dnf check-update` exits with 0, not 100, when there is nothing to update.
  none.Add("dnf", "Last metadata expiration check: 0:00:01 ago.\n", 0);
  DNFScanner s;
  ASSERT_THAT(s.Scan(), IsOk());
  EXPECT_THAT(none.Calls("dnf"), ElementsAre("check-update")) << "nothing listed: no updateinfo run";
}

// The real dnf against a private repository with updateinfo metadata made by modifyrepo_c,
// and against one without.
TEST(DnfUpdateInfoRealTools, ScanRatesByAdvisories) {
  if (auto missing = norvane::testing::DnfRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  using norvane::testing::DnfRepo;
  using norvane::testing::RpmPackage;
  // dnf takes its release version from the package that provides system-release(releasever), so
  // both repositories get this one as installed.
  const RpmPackage release = {"demo-release", "9", "1",
                              "noarch",       0,   {"Provides: system-release(releasever) = 9"}};
  // `on` keeps the repository active for the length of the call. A failed scan returns its message
  // as the only element, so the comparison that fails also prints the cause.
  auto scan = [](const DnfRepo& repo) {
    auto on = repo.Activate();
    DNFScanner s;
    auto items = s.Scan();
    std::vector<std::string> got;
    if (!items) return std::vector<std::string>{items.error().message()};
    for (const auto& i : *items) {
      got.push_back(i.PackageName + " " + i.Severity + " [" + Cves(i) + "] " + Meta(i, "advisory") + " " +
                    Meta(i, "advisory_type"));
    }
    return got;
  };

  DnfRepo repo;
  repo.AddInstalled(release);
  const std::vector<std::string> names = {"demo-crit", "demo-imp",   "demo-mod", "demo-low",
                                          "demo-fix",  "demo-plain", "demo-two"};
  for (const auto& n : names) {
    repo.AddInstalled({n, "1.0"});
    repo.AddAvailable("baseos", {n, "2.0"});
  }
  auto v2 = [](const std::string& n) { return RpmPackage{n, "2.0"}; };
  repo.AddAdvisory("baseos", {"TEST-1", "security", "Critical", {"CVE-2026-1001"}, {v2("demo-crit")}});
  // The CVEs are given as 1003 then 1002 and expected in rising order, so the order in which they
  // were added does not carry through.
  repo.AddAdvisory("baseos",
                   {"TEST-2", "security", "Important", {"CVE-2026-1003", "CVE-2026-1002"}, {v2("demo-imp")}});
  repo.AddAdvisory("baseos", {"TEST-3", "security", "Moderate", {"CVE-2026-1004"}, {v2("demo-mod")}});
  repo.AddAdvisory("baseos", {"TEST-4", "security", "Low", {}, {v2("demo-low")}});
  repo.AddAdvisory("baseos", {"TEST-5", "bugfix", "", {}, {v2("demo-fix"), v2("demo-two")}});
  // demo-two is in two advisories: TEST-5 is a bugfix without severity and rates low, TEST-6 is
  // security with None and rates moderate. The item becomes moderate, and TEST-6 is listed first
  // although it was added later.
  repo.AddAdvisory("baseos", {"TEST-6", "security", "None", {"CVE-2026-1005"}, {v2("demo-two")}});
  ASSERT_THAT(repo.Build(), IsOk());
  EXPECT_THAT(scan(repo), ElementsAre("demo-crit critical [CVE-2026-1001] TEST-1 security",
                                      "demo-fix low [<absent>] TEST-5 bugfix",
                                      "demo-imp important [CVE-2026-1002 CVE-2026-1003] TEST-2 security",
                                      "demo-low low [<absent>] TEST-4 security",
                                      "demo-mod moderate [CVE-2026-1004] TEST-3 security",
                                      "demo-plain low [<absent>] <none> <none>",
                                      "demo-two moderate [CVE-2026-1005] TEST-6,TEST-5 security,bugfix"));

  // The same packages without updateinfo: exactly what the listing and the rating by name give.
  DnfRepo plain;
  plain.AddInstalled(release);
  for (const auto& n : names) {
    plain.AddInstalled({n, "1.0"});
    plain.AddAvailable("updates", {n, "2.0"});
  }
  ASSERT_THAT(plain.Build(), IsOk());
  auto on = plain.Activate();
  std::string listing = common::RunProcess({"dnf", "check-update"}, common::PackageToolOptions()).output;
  // The expected items come from the check-update listing alone, with no advisories involved. This
  // run and the scan below both need the repository active, which is why `on` is held to the end
  // of the test.
  std::vector<UpdateReportItem> expected = DNFScanner::parseDNFOutput(listing);
  LogCapture log;
  DNFScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    // Comparing the JSON covers every field that is written, so a stray advisory key or a changed
    // severity would show up.
    EXPECT_EQ(model::ToJson((*items)[i]).dump(), model::ToJson(expected[i]).dump());
  }
  EXPECT_THAT(log.Lines(), IsEmpty()) << "no updateinfo is no failure";
}

}  // namespace
}  // namespace norvane::scanner
