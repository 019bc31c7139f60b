#include "scanner/dnf.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "support/dnf_repo.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using model::UpdateReportItem;
using norvane::testing::ErrorIs;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::StandIns;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::string_literals;

std::string Arch(const UpdateReportItem& item) {
  auto it = item.Metadata.find("architecture");
  return it == item.Metadata.end() ? "<none>" : it->second.get<std::string>();
}

// Order and duplicates are kept, so a package listed twice by mistake makes the comparisons fail.
std::vector<std::string> Names(const std::vector<UpdateReportItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.PackageName);
  return out;
}

// The order is that of the listing, and it matters: ElementsAreArray compares position by
// position.
const std::vector<std::string> kDemoNames = {
    "demo-epoch",     "demo-extremely-long-package-name-for-column-wrap-tests",
    "demo-tool",      "kernel-demo-core",
    "libdemo",        "openssl-demo-libs",
    "python3.11-demo"};

// Captured `dnf check-update` listings of dnf 4.14.
TEST(DnfListing, CapturedListings) {
  struct Case {
    const char* why;
    const char* fixture;
    std::vector<std::string> names;
  };
  // The obsoletes section follows the updates, so the obsoleting package comes after the seven
  // names and not in alphabetical place.
  std::vector<std::string> withObsoleting = kDemoNames;
  withObsoleting.push_back("demo-newname");
  const Case kCases[] = {
      {"warm cache: Last metadata header and blank line", "dnf/02-check-update.stdout", kDemoNames},
      {"cold cache: download progress lines", "dnf/01-check-update-cold.stdout", kDemoNames},
      {"a broken repository skipped by dnf", "dnf/09-check-update-broken-repo.stdout", kDemoNames},
      {"obsoletes: the obsoleting package counts, the replaced installed one does not",
       "dnf/07-check-update-obsoletes.stdout", withObsoleting},
      {"an obsoleting package that also updates its own name is listed in both sections: once",
       "dnf/24-check-update-obsoletes-upgrade.stdout",
       {"demo-newname", "demo-tool"}},
      {"an entry wrapped onto two lines is joined",
       "dnf/08-check-update-wrap.stdout",
       {"demo-tool", "demo-wrap-name-sized-so-that-check-update-columns-sum-to-80"}},
      {"a strict run that failed prints no entries", "dnf/10-check-update-broken-strict.stdout", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(Names(DNFScanner::parseDNFListing(Fixture(c.fixture))), ElementsAreArray(c.names));
  }
}

// Pins every field that parseDNFListing fills, and those it leaves empty because the listing does
// not tell them.
TEST(DnfListing, ColumnsAreNameArchThenVersionThenRepository) {
  auto items = DNFScanner::parseDNFListing(Fixture("dnf/02-check-update.stdout"));
  // This has to stop the test on a mismatch: the loop below runs to items.size() and indexes kWant
  // with it, so an eighth item would read past the array.
  ASSERT_THAT(items, SizeIs(7));
  struct Want {
    const char* name;
    const char* arch;
    const char* version;
  };
  // Versions stay exactly as dnf prints them, with epoch and release: "1:1.5-1" is epoch 1,
  // version 1.5, release 1.
  const Want kWant[] = {
      {"demo-epoch", "noarch", "1:1.5-1"},
      {"demo-extremely-long-package-name-for-column-wrap-tests", "noarch", "2.0.0.20240101gitabcdef1-1.el9"},
      {"demo-tool", "noarch", "2.0-1"},
      {"kernel-demo-core", "x86_64", "6.1.90-1"},
      {"libdemo", "x86_64", "2.0-1"},
      {"openssl-demo-libs", "x86_64", "3.0.13-2.el9_4"},
      {"python3.11-demo", "noarch", "1.1-1"},
  };
  for (size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE(kWant[i].name);
    const UpdateReportItem& it = items[i];
    EXPECT_EQ(it.PackageType, "dnf");
    EXPECT_EQ(it.PackageName, kWant[i].name);
    EXPECT_EQ(Arch(it), kWant[i].arch);
    EXPECT_EQ(it.AvailableVersion, kWant[i].version);
    EXPECT_EQ(it.RepositorySource, "updates");
    EXPECT_EQ(it.Severity, "critical") << "the repository \"updates\" rates every entry critical";
    // Installed versions come from rpm, which parsing alone does not ask, so the field is still
    // empty here and not "unknown".
    EXPECT_EQ(it.CurrentVersion, "");
    EXPECT_FALSE(it.CVEList.has_value());
    EXPECT_EQ(it.SizeBytes, 0);
    // The architecture is the single metadata entry; a key added by the parser has to be accounted
    // for here.
    EXPECT_THAT(it.Metadata, SizeIs(1));
  }
}

TEST(DnfListing, WrappedEntries) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> names;
    // Version and repository are compared for the first item only; the names are compared for all
    // of them.
    const char* version = "";
    const char* repo = "";
  };
  // Two lines are joined when together they make up the three columns: 1 + 2 for a wrapped
  // version, 2 + 1 for a wrapped repository. A lone name before a line that already has three
  // columns would make four, so the name is dropped and the full line stands as its own entry,
  // indented or not. In the obsoletes section the i686 entry survives next to the x86_64 one, so a
  // repeated entry is recognised by name and architecture, not by name alone.
  const Case kCases[] = {
      {"name alone, version and repository on the next line",
       "very-long-name.noarch\n                     1.1-1 demo-wrap\n",
       {"very-long-name"},
       "1.1-1",
       "demo-wrap"},
      {"name and version, repository on the next line",
       "long.x86_64 1.2.3-4.el9\n          baseos\n",
       {"long"},
       "1.2.3-4.el9",
       "baseos"},
      {"CRLF line ends", "long.noarch\r\n     1.1-1 repo\r\n", {"long"}, "1.1-1", "repo"},
      {"a lone name followed by an unindented entry is dropped, the entry kept",
       "lone.noarch\nnext.noarch 1-1 repo\n",
       {"next"},
       "1-1",
       "repo"},
      {"a lone name followed by an indented line of three columns is dropped",
       "lone.noarch\n  next.noarch 1-1 repo\n",
       {"next"},
       "1-1",
       "repo"},
      {"a lone name at the end of the text", "a.noarch 1-1 r\nlone.noarch", {"a"}, "1-1", "r"},
      {"the same name of another architecture in the obsoletes section is an update of its own",
       "new.x86_64 2-1 extras\nObsoleting Packages\nnew.i686 2-1 extras\n    old.i686 1-1 @System\n",
       {"new", "new"},
       "2-1",
       "extras"},
      {"wrapped replaced package in the obsoletes section gives nothing",
       "Obsoleting Packages\nnew.noarch 2-1 extras\n    very-long-old-name.noarch\n          1-1 @System\n",
       {"new"},
       "2-1",
       "extras"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto items = DNFScanner::parseDNFListing(c.text);
    // Stops the test before items[0] is read from an empty result; each case above expects at
    // least one name.
    ASSERT_THAT(Names(items), ElementsAreArray(c.names));
    EXPECT_EQ(items[0].AvailableVersion, c.version);
    EXPECT_EQ(items[0].RepositorySource, c.repo);
  }
}

TEST(DnfListing, LinesThatGiveNoItem) {
  struct Case {
    const char* why;
    std::string text;
  };
  // Several of these have three columns and a dot in the first, so only their wording or place
  // rules them out: "Dependencies.x 1 2" by its prefix, the indented "old.noarch 1.0-1 @System"
  // because it stands below the "Obsoleting Packages" heading. The binary case needs the s suffix,
  // since its text starts with a NUL byte and a plain literal would arrive as an empty string.
  const Case kCases[] = {
      {"four columns", "a.noarch 1-1 repo extra"},
      {"two columns", "a.noarch 1-1"},
      {"first column without a dot", "name 1-1 repo"},
      {"Last metadata header", "Last metadata expiration check: 0:00:01 ago on Mon Dec 21 07:54:06 2026."},
      {"Dependencies prefix", "Dependencies.x 1 2"},
      {"Obsoleting prefix", "Obsoleting.x 1 2"},
      {"contains Upgraded", "Upgraded.noarch 1-1 repo"},
      {"an indented line in the obsoletes section", "Obsoleting Packages\n    old.noarch 1.0-1 @System"},
      {"binary garbage", "\x00\x01.\x02\x03\n\xff\xfe\n\x7f"s},
      {"blank and white-space lines", "\n   \n\t\n"},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(DNFScanner::parseDNFListing(c.text), IsEmpty());
  }
}

TEST(DnfListing, LineDetails) {
  struct Case {
    const char* why;
    std::string line;
    const char* name;
    const char* arch;
    const char* version;
    const char* repo;
  };
  // With a split at the first dot, "python3.11-demo.x86_64" would give the name "python3". Outside
  // the obsoletes section, leading white space does not disqualify an entry, as the second case
  // shows.
  const Case kCases[] = {
      {"the split is at the last dot of the first column", "python3.11-demo.x86_64 1.1-1 updates",
       "python3.11-demo", "x86_64", "1.1-1", "updates"},
      {"surrounding white space and CR are dropped", "  a.noarch   1-1   r  \r", "a", "noarch", "1-1", "r"},
      {"bytes that are not UTF-8 are kept", "p\xff.noarch 1\x80 r\xfe", "p\xff", "noarch", "1\x80", "r\xfe"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto items = DNFScanner::parseDNFListing(c.line);
    ASSERT_THAT(items, SizeIs(1));
    EXPECT_EQ(items[0].PackageName, c.name);
    EXPECT_EQ(Arch(items[0]), c.arch);
    EXPECT_EQ(items[0].AvailableVersion, c.version);
    EXPECT_EQ(items[0].RepositorySource, c.repo);
  }
}

// A line of any length is read, and the lines after it too (a 64 KiB line used to end the
// parsing silently).
TEST(DnfListing, VeryLongLinesDoNotEndTheParsing) {
  // Both long lines exceed 64 KiB (65536 bytes). The 70000 byte one has a single column and gives
  // nothing, the next is a valid entry with a name of 100000 bytes, and "after" shows that reading
  // went on beyond both.
  std::string longName(100000, 'n');
  std::string out = std::string(70000, 'x') + "\n" + longName + ".noarch 1-1 r\nafter.noarch 1-1 r\n";
  EXPECT_THAT(Names(DNFScanner::parseDNFListing(out)), ElementsAre(longName, "after"));
}

TEST(DnfSeverity, Rules) {
  struct Case {
    const char* why;
    const char* repo;
    const char* name;
    const char* want;
  };
  // The rules run in a fixed order and the first match decides: repository, then the critical,
  // important and moderate names, then low. "kernel-security-tools" matches both "kernel" and
  // "security" and is critical; "glibc-gconv-python" matches "glibc" before "python" and is
  // important. Names match anywhere as substrings, so "mongodb-tools" is moderate through the "go"
  // in "mongodb". The version passed is the same throughout, so nothing here depends on it.
  const Case kCases[] = {
      {"kernel", "baseos", "kernel-core", "important"},
      {"openssl", "baseos", "openssl-libs", "critical"},
      {"python", "appstream", "python3-pip", "moderate"},
      {"\"go\" inside a name", "appstream", "mongodb-tools", "moderate"},
      {"nothing matches", "appstream", "vim-enhanced", "low"},
      {"updates repository beats every name rule", "updates", "vim-enhanced", "critical"},
      {"security repository", "rhel-9-security", "vim-enhanced", "critical"},
      {"repository is lower-cased", "Fedora-UPDATES", "vim", "critical"},
      {"name is lower-cased", "baseos", "SELinux-policy", "critical"},
      {"crypto", "baseos", "crypto-policies", "critical"},
      {"gnutls", "baseos", "gnutls", "critical"},
      {"bash as a part of a name", "baseos", "bash-completion", "important"},
      {"glibc", "baseos", "glibc-common", "important"},
      {"systemd", "baseos", "systemd-libs", "important"},
      {"coreutils", "baseos", "coreutils-single", "important"},
      {"critical name rule before important", "baseos", "kernel-security-tools", "critical"},
      {"important before moderate", "baseos", "glibc-gconv-python", "important"},
      {"gcc", "baseos", "gcc-c++", "moderate"},
      {"nodejs", "appstream", "nodejs-libs", "moderate"},
      {"java", "appstream", "java-17-openjdk", "moderate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DNFScanner::determineSeverity(c.repo, c.name, "1.0"), c.want);
  }
}

// A stand-in rpm that knows a few installed packages and answers in the query format it is
// given, as the real one does ("package X is not installed" and a non-zero status otherwise).
const char* kRpmStandIn = R"(fmt="$3"; shift 4
rc=0
for n in "$@"; do
  case "$n" in
    demo-tool) vs="1.0" ;;
    kernel-demo-core) vs="6.1.0 6.1.90" ;;
    -dash) vs="0.1" ;;
    *) echo "package $n is not installed"; rc=$((rc+1)); continue ;;
  esac
  for v in $vs; do
    case "$fmt" in
      *NAME*) echo "$n $v" ;;
      *) echo "$v" ;;
    esac
  done
done
exit $rc
)";

// Base for tests that need an rpm but not the machine's own. The script takes the format from its
// third argument and drops four, so it relies on the exact form `-q --queryformat FORMAT --
// names`; a change to the scanner's arguments has to be made there too. Its exit status counts the
// names it does not know.
class DnfTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.IsolatePath();
    // No dnf is added here, so a test that scans has to supply its own with the output and status
    // it wants.
    tools_.AddScript("rpm", kRpmStandIn);
  }
  // GoogleTest creates a new fixture object for each test, so the recorded calls belong to that
  // test alone and can be compared as complete lists.
  StandIns tools_;
};

TEST_F(DnfTools, InstalledVersionOfOnePackage) {
  EXPECT_EQ(DNFScanner::getInstalledVersion("demo-tool"), "1.0");
  // The script prints "6.1.0" and "6.1.90" on separate lines.
  EXPECT_EQ(DNFScanner::getInstalledVersion("kernel-demo-core"), "6.1.90")
      << "several installed: the last listed";
  // rpm writes "package demo-app is not installed" to standard output, so the failure status must
  // keep that text from being taken for a version.
  EXPECT_EQ(DNFScanner::getInstalledVersion("demo-app"), "unknown");
  // The "--" before the names ends rpm's options; without it a name with a leading dash would be
  // read as one.
  EXPECT_EQ(DNFScanner::getInstalledVersion("-dash"), "0.1");
  // The doubled backslash is C++ escaping: rpm receives a backslash and an "n", and turns them
  // into the line feed itself.
  EXPECT_THAT(tools_.Calls("rpm"), ElementsAre("-q --queryformat %{VERSION}\\n -- demo-tool",
                                               "-q --queryformat %{VERSION}\\n -- kernel-demo-core",
                                               "-q --queryformat %{VERSION}\\n -- demo-app",
                                               "-q --queryformat %{VERSION}\\n -- -dash"));
}

TEST_F(DnfTools, InstalledVersionsInOneCall) {
  // One unknown name makes rpm exit with 1 although it answered for the other three, so a non-zero
  // status must not discard the whole batch.
  auto v = DNFScanner::getInstalledVersions({"demo-tool", "kernel-demo-core", "demo-app", "-dash"});
  EXPECT_EQ(v["demo-tool"], "1.0");
  EXPECT_EQ(v["kernel-demo-core"], "6.1.90");
  EXPECT_EQ(v["demo-app"], "unknown");
  EXPECT_EQ(v["-dash"], "0.1");
  // Reading with operator[] adds an absent key, so after the four reads this shows that there are
  // no surplus entries; the comparisons above show that the four were filled in.
  EXPECT_THAT(v, SizeIs(4));
  EXPECT_THAT(
      tools_.Calls("rpm"),
      ElementsAre("-q --queryformat %{NAME} %{VERSION}\\n -- demo-tool kernel-demo-core demo-app -dash"));
}

// rpm's own answers, captured with two versions of kernel-demo installed: one version a line,
// the last one wins (the format without a line feed would run them together: 6.1.06.1.5).
TEST(DnfRpmAnswers, CapturedOutputs) {
  StandIns tools;
  tools.IsolatePath();
  // The status is 2 because two of the four names are not installed.
  tools.Add("rpm", Fixture("dnf/21-rpm-q-batch.stdout"), 2);
  auto v = DNFScanner::getInstalledVersions({"kernel-demo", "demo-tool", "no-such-package", "-dash"});
  EXPECT_EQ(v["kernel-demo"], "6.1.5");
  EXPECT_EQ(v["demo-tool"], "1.0");
  EXPECT_EQ(v["no-such-package"], "unknown");
  EXPECT_EQ(v["-dash"], "unknown");

  StandIns one;
  one.IsolatePath();
  one.Add("rpm", Fixture("dnf/22-rpm-q-multi.stdout"));
  EXPECT_EQ(DNFScanner::getInstalledVersion("kernel-demo"), "6.1.5");
  one.Add("rpm", Fixture("dnf/05-rpm-q-not-installed.stdout"), 1);
  EXPECT_EQ(DNFScanner::getInstalledVersion("demo-app"), "unknown");
}

TEST_F(DnfTools, WithoutRpmEveryVersionIsUnknown) {
  StandIns bare;
  // Isolating the PATH again hides the rpm that SetUp added, so starting the program fails, which
  // must give "unknown" like a package that is not installed.
  bare.IsolatePath();
  EXPECT_EQ(DNFScanner::getInstalledVersion("demo-tool"), "unknown");
  auto v = DNFScanner::getInstalledVersions({"demo-tool"});
  EXPECT_EQ(v["demo-tool"], "unknown");
}

TEST_F(DnfTools, ScanListsAndLooksUpVersionsOnce) {
  std::string listing = Fixture("dnf/02-check-update.stdout");
  // Appended at the end, so it becomes the eighth item, index 7, while the noarch demo-tool stays
  // at index 2.
  listing += "demo-tool.i686                  2.0-1                 updates\n";  // a second architecture
  // dnf check-update exits with 100 when updates are available, so this non-zero status means
  // success.
  tools_.Add("dnf", listing, 100);
  DNFScanner s;
  EXPECT_TRUE(s.IsAvailable());
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  ASSERT_THAT(*items, SizeIs(8));
  EXPECT_EQ((*items)[2].PackageName, "demo-tool");
  EXPECT_EQ((*items)[2].CurrentVersion, "1.0");
  EXPECT_EQ((*items)[3].CurrentVersion, "6.1.90");
  EXPECT_EQ((*items)[0].CurrentVersion, "unknown");
  EXPECT_EQ((*items)[7].CurrentVersion, "1.0");
  EXPECT_EQ(Arch((*items)[7]), "i686");
  EXPECT_THAT(tools_.Calls("dnf"), ElementsAre("check-update", "-v -C updateinfo info --updates"));
  auto rpm = tools_.Calls("rpm");
  ASSERT_THAT(rpm, SizeIs(1));
  // Eight items but seven names: demo-tool is asked for once, at its first position, and the
  // answer serves both architectures.
  EXPECT_EQ(rpm[0],
            "-q --queryformat %{NAME} %{VERSION}\\n -- demo-epoch "
            "demo-extremely-long-package-name-for-column-wrap-tests demo-tool kernel-demo-core "
            "libdemo openssl-demo-libs python3.11-demo")
      << "each name once";
}

TEST_F(DnfTools, AThousandUpdatesTakeOneRpmCall) {
  std::string listing = "Last metadata expiration check: 0:00:01 ago on Mon Dec 21 07:54:06 2026.\n\n";
  for (int i = 0; i < 1000; i++)
    listing += fmt::format("demo-package-number-{}.x86_64  1.{}-1  updates\n", i, i);
  // Unlike parseDNFListing, this also looks up the installed versions. The 1000 names come to
  // about 24 KB of arguments, passed in a single command; a call per package would start rpm 1000
  // times.
  auto items = DNFScanner::parseDNFOutput(listing);
  ASSERT_THAT(items, SizeIs(1000));
  EXPECT_EQ(items[999].CurrentVersion, "unknown");
  EXPECT_THAT(tools_.Calls("rpm"), SizeIs(1));
}

TEST_F(DnfTools, ScanOutcomes) {
  struct Case {
    const char* why;
    const char* script;  // nullptr: no dnf
    size_t items;
    const char* error;  // nullptr: success
  };
  // Only 0 and 100 count as success. With any of the failures below, the lines already printed are
  // dropped and the scan returns an error, so a partial listing is not mistaken for a complete
  // one. Death by a signal is worded differently from an exit status.
  const Case kCases[] = {
      {"100: updates listed", "printf 'a.noarch 2-1 r\\nb.noarch 2-1 r\\nc.noarch 2-1 r\\n'\nexit 100\n", 3,
       nullptr},
      {"0: nothing to update", "echo 'Last metadata expiration check: 0:00:01 ago.'\nexit 0\n", 0, nullptr},
      {"1: an error, listing lines notwithstanding", "echo 'a.noarch 2-1 r'\nexit 1\n", 0,
       "failed to run dnf check-update: exit status 1"},
      {"killed by a signal", "echo 'a.noarch 2-1 r'\nkill -9 $$\n", 0,
       "failed to run dnf check-update: signal: killed"},
      {"not installed", nullptr, 0,
       "failed to run dnf check-update: exec: \"dnf\": executable file not found in $PATH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Hides the fixture's tools, rpm included, so the successful cases also show that a scan needs
    // no rpm to list its items.
    StandIns tools;
    tools.IsolatePath();
    if (c.script != nullptr) tools.AddScript("dnf", c.script);
    DNFScanner s;
    // Scan may be called even when this is false; it then reports the failed start as its error.
    EXPECT_EQ(s.IsAvailable(), c.script != nullptr);
    auto items = s.Scan();
    if (c.error == nullptr) {
      ASSERT_THAT(items, IsOk());
      EXPECT_THAT(*items, SizeIs(c.items));
    } else {
      EXPECT_THAT(items, ErrorIs(c.error));
    }
  }
}

TEST_F(DnfTools, ToolsRunInTheCLocale) {
  std::string env = tools_.dir() + "/env";
  // Set in the test's own process, so the tools would inherit German settings unless the scanner
  // overrides them. The parser looks for English text such as "Obsoleting Packages", which a
  // translated listing would not contain.
  norvane::testing::ScopedEnv language("LANGUAGE", "de"), locale("LC_ALL", "de_DE.UTF-8");
  std::string record = "echo \"${0##*/} LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\" >> '" + env + "'\n";
  tools_.AddScript("dnf", record + "echo 'demo-tool.noarch 2.0-1 updates'\nexit 100\n");
  tools_.AddScript("rpm", record + kRpmStandIn);
  DNFScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  EXPECT_EQ(norvane::testing::ReadFileOrDie(env),
            "dnf LC_ALL=C LANGUAGE=unset\nrpm LC_ALL=C LANGUAGE=unset\ndnf LC_ALL=C LANGUAGE=unset\n")
      << "check-update, rpm, updateinfo";
}

// The entry lines of a listing: without blank lines, download progress ("... kB/s | ...") and
// the header that tells the cache's age (which dnf prints or not depending on that age).
std::vector<std::string> EntryLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : common::SplitLines(text)) {
    // "B/s |" also matches "kB/s |" and "MB/s |", whatever speed the download reached.
    if (line.empty() || common::HasPrefix(line, "Last metadata") ||
        line.find("B/s |") != std::string_view::npos) {
      continue;
    }
    // The line is a view into the caller's text; storing a string copies it, so the result does
    // not depend on that text staying alive.
    out.emplace_back(line);
  }
  return out;
}

// The real dnf and rpm of this machine against private repositories and a private rpm database
// (see support/dnf_repo.h), with two versions of the kernel package installed.
TEST(DnfRealTools, ScanOfALocalRepository) {
  // Skips with the reason on machines that lack the tools, rather than failing there.
  if (auto missing = norvane::testing::DnfRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  norvane::testing::DnfRepo repo;
  repo.AddDemoSet();
  // A second installed version next to the one of the demo set, so that rpm answers with several
  // lines for this name.
  repo.AddInstalled({"kernel-demo-core", "6.1.5", "1", "x86_64"});
  ASSERT_THAT(repo.Build(), IsOk());
  // Held to the end of the test, so it spans the direct dnf run, the scan and the rpm lookups.
  auto on = repo.Activate();

  // Runs dnf directly first, with the package tool options, to compare its raw listing with the
  // captured one. If dnf changes its format, this comparison fails and points at the fixture
  // rather than at the parser.
  common::ProcessResult listed = common::RunProcess({"dnf", "check-update"}, common::PackageToolOptions());
  EXPECT_EQ(listed.exit_code, 100) << listed.output;
  EXPECT_THAT(EntryLines(listed.output), ElementsAreArray(EntryLines(Fixture("dnf/02-check-update.stdout"))));

  DNFScanner s;
  ASSERT_TRUE(s.IsAvailable());
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  std::vector<std::string> got;
  for (const auto& i : *items)
    got.push_back(i.PackageName + " " + i.CurrentVersion + " " + i.AvailableVersion);
  // The two versions have different forms: the installed one is rpm's VERSION alone ("3.0.11"),
  // the available one carries release and any epoch ("3.0.13-2.el9_4"), so they cannot be compared
  // as equal strings.
  EXPECT_THAT(got, ElementsAre("demo-epoch 1.0 1:1.5-1",
                               "demo-extremely-long-package-name-for-column-wrap-tests 1.0 "
                               "2.0.0.20240101gitabcdef1-1.el9",
                               "demo-tool 1.0 2.0-1", "kernel-demo-core 6.1.5 6.1.90-1", "libdemo 1.0 2.0-1",
                               "openssl-demo-libs 3.0.11 3.0.13-2.el9_4", "python3.11-demo 1.0 1.1-1"));

  auto v = DNFScanner::getInstalledVersions({"kernel-demo-core", "demo-tool", "no-such-package", "-dash"});
  EXPECT_EQ(v["kernel-demo-core"], "6.1.5");
  EXPECT_EQ(v["demo-tool"], "1.0");
  EXPECT_EQ(v["no-such-package"], "unknown");
  EXPECT_EQ(v["-dash"], "unknown");
  EXPECT_EQ(DNFScanner::getInstalledVersion("kernel-demo-core"), "6.1.5");
  EXPECT_EQ(DNFScanner::getInstalledVersion("no-such-package"), "unknown");
}

// The real dnf wrapping an entry whose columns fill the 80-column line (the listing of
// dnf/08-check-update-wrap), and listing an obsoleting package with the installed package it
// replaces.
TEST(DnfRealTools, WrappedAndObsoletingEntries) {
  if (auto missing = norvane::testing::DnfRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  using norvane::testing::DnfRepo;
  using norvane::testing::RpmPackage;
  // dnf derives $releasever from the installed package that provides system-release, so each
  // private database below gets this one. It is in none of the repositories and so does not appear
  // as an update.
  const RpmPackage release = {"demo-release", "9", "1",
                              "noarch",       0,   {"Provides: system-release(releasever) = 9"}};
  // Runs dnf twice on the same repository: once for the raw listing, handed back through the
  // reference for failure messages and further checks, and once inside Scan.
  auto scan = [](const DnfRepo& repo, std::string& listing) {
    auto on = repo.Activate();
    listing = common::RunProcess({"dnf", "check-update"}, common::PackageToolOptions()).output;
    DNFScanner s;
    auto items = s.Scan();
    std::vector<std::string> got;
    // A failed scan becomes a one-element list with its message, so the caller's ElementsAre fails
    // and prints the reason.
    if (!items) return std::vector<std::string>{items.error().message()};
    for (const auto& i : *items) {
      got.push_back(i.PackageName + " " + i.CurrentVersion + " " + i.AvailableVersion + " " +
                    i.RepositorySource);
    }
    return got;
  };

  // "<name>.noarch" (66) + "1.1-1" (5) + "demo-wrap" (9) = 80 columns.
  const std::string wrap = "demo-wrap-name-sized-so-that-check-update-columns-sum-to-80";
  DnfRepo wrapped;
  wrapped.AddInstalled(release);
  wrapped.AddInstalled({"demo-tool", "1.0"});
  wrapped.AddInstalled({wrap, "1.0"});
  wrapped.AddAvailable("demo-wrap", {"demo-tool", "2.0"});
  wrapped.AddAvailable("demo-wrap", {wrap, "1.1"});
  ASSERT_THAT(wrapped.Build(), IsOk());
  std::string listing;
  // The second entry has its repository only if the wrapped lines were joined; unjoined, it would
  // be lost and one item would remain.
  EXPECT_THAT(scan(wrapped, listing),
              ElementsAre("demo-tool 1.0 2.0-1 demo-wrap", wrap + " 1.0 1.1-1 demo-wrap"))
      << listing;
  EXPECT_THAT(EntryLines(listing), ElementsAreArray(EntryLines(Fixture("dnf/08-check-update-wrap.stdout"))))
      << "the same wrapped listing as captured";

  DnfRepo obsoleting;
  obsoleting.AddInstalled(release);
  obsoleting.AddInstalled({"demo-oldname", "1.0"});
  // "demo-oldname < 2.0" covers the installed 1.0, so dnf offers demo-newname as its replacement
  // although no demo-newname is installed.
  obsoleting.AddAvailable("demo-extras", {"demo-newname",
                                          "2.0",
                                          "1",
                                          "noarch",
                                          0,
                                          {"Obsoletes: demo-oldname < 2.0", "Provides: demo-oldname = 2.0"}});
  ASSERT_THAT(obsoleting.Build(), IsOk());
  // The current version is "unknown" because rpm is asked for demo-newname, not for the package it
  // replaces.
  EXPECT_THAT(scan(obsoleting, listing), ElementsAre("demo-newname unknown 2.0-1 demo-extras")) << listing;
  // Shows that dnf did print the replaced package's line, so its absence from the items is the
  // parser's doing.
  EXPECT_THAT(listing, ::testing::HasSubstr("@System"));

  // With an older demo-newname installed too, dnf lists the new one as an update and again as
  // obsoleting demo-oldname.
  DnfRepo both;
  both.AddInstalled(release);
  both.AddInstalled({"demo-oldname", "1.0"});
  both.AddInstalled({"demo-newname", "1.0"});
  both.AddAvailable("demo-extras", {"demo-newname",
                                    "2.0",
                                    "1",
                                    "noarch",
                                    0,
                                    {"Obsoletes: demo-oldname < 2.0", "Provides: demo-oldname = 2.0"}});
  ASSERT_THAT(both.Build(), IsOk());
  // One item for two listed entries, and rpm now finds a version under the package's own name.
  EXPECT_THAT(scan(both, listing), ElementsAre("demo-newname 1.0 2.0-1 demo-extras")) << listing;
  // Confirms the double listing itself; without it the single item above would say nothing about
  // dropping repeats. The line of demo-oldname is indented and has another name, so it does not
  // count.
  EXPECT_THAT(EntryLines(listing), ::testing::Contains(::testing::StartsWith("demo-newname.noarch")).Times(2))
      << listing;
}

}  // namespace
}  // namespace norvane::scanner
