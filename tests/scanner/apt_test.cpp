#include "scanner/apt.h"

#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "common/process.h"
#include "support/apt_repo.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using model::UpdateReportItem;
using norvane::testing::ErrorIs;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::ScopedEnv;
using norvane::testing::StandIns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::string_literals;

std::string Arch(const UpdateReportItem& item) {
  auto it = item.Metadata.find("architecture");
  return it == item.Metadata.end() ? "<none>" : it->second.get<std::string>();
}

TEST(AptParse, CapturedDemoListing) {
  auto items = APTScanner::parseAPTOutput(Fixture("apt/list-upgradable.demo.pipe.stdout"));
  ASSERT_THAT(items, SizeIs(4));

  struct Want {
    const char* name;
    const char* suites;
    const char* available;
    const char* current;
    const char* arch;
    const char* severity;
  };
  // The suites decide the severity: one security suite is enough for important, as libdemo1 shows
  // with a security and an updates suite side by side. The entries with an updates suite alone are
  // moderate.
  const Want kWant[] = {
      {"demo-kept", "demo-updates", "2.0", "1.0", "all", "moderate"},
      {"demo-sec", "demo-security", "1:1.2.3-1+deb12u1", "1:1.2.3-1", "amd64", "important"},
      {"demo-tool", "demo-updates", "2.0", "1.0", "all", "moderate"},
      {"libdemo1", "demo-security,demo-updates", "1.1", "1.0", "amd64", "important"},
  };
  for (size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE(kWant[i].name);
    const UpdateReportItem& it = items[i];
    EXPECT_EQ(it.PackageType, "apt");
    EXPECT_EQ(it.PackageName, kWant[i].name);
    EXPECT_EQ(it.RepositorySource, kWant[i].suites);
    EXPECT_EQ(it.AvailableVersion, kWant[i].available);
    EXPECT_EQ(it.CurrentVersion, kWant[i].current);
    EXPECT_EQ(Arch(it), kWant[i].arch);
    EXPECT_EQ(it.Severity, kWant[i].severity);
    EXPECT_EQ(it.PackageDescription, "");
    EXPECT_EQ(it.KBID, "");
    // The parser has no CVE data to give, and the field stays absent rather than becoming an empty
    // list. The single metadata key is the architecture.
    EXPECT_FALSE(it.CVEList.has_value());
    EXPECT_EQ(it.SizeBytes, 0);
    EXPECT_THAT(it.Metadata, SizeIs(1));
  }
}

TEST(AptParse, CapturedFullListingGivesEveryEntry) {
  std::string out = Fixture("apt/list-upgradable.full.pipe.stdout");
  size_t entries = 0;
  // Counting the marker in the raw text gives an expected number that does not come from the
  // parser. The fixed 173 then also catches a changed or shortened capture.
  for (size_t p = out.find("[upgradable from: "); p != std::string::npos;
       p = out.find("[upgradable from: ", p + 1)) {
    entries++;
  }
  auto items = APTScanner::parseAPTOutput(out);
  EXPECT_EQ(items.size(), entries);
  EXPECT_EQ(items.size(), 173u);
  EXPECT_EQ(items.front().PackageName, "appstream");
  EXPECT_EQ(items.front().Severity, "moderate");
}

TEST(AptParse, Lines) {
  // The defaults let rows that expect no item stop after the null name. The text is a std::string
  // because one row holds NUL bytes, at which a plain C string would end.
  struct Case {
    const char* why;
    std::string text;
    const char* name;  // nullptr: no item
    const char* suites = "";
    const char* available = "";
    const char* current = "";
    const char* severity = "";
  };
  // An entry needs name, slash, suites, version, architecture and the bracket, in that order from
  // the start of the line. The old version runs to the first closing bracket, so `1 or 2` is kept
  // whole and `1]]` gives `1`. Severity looks for the word security in lower case, which is why
  // focal-SECURITY stays moderate.
  const Case kCases[] = {
      {"security suite among several",
       "libssl3/jammy-updates,jammy-security 3.0.2-0ubuntu1.15 amd64 [upgradable from: 3.0.2-0ubuntu1.14]",
       "libssl3", "jammy-updates,jammy-security", "3.0.2-0ubuntu1.15", "3.0.2-0ubuntu1.14", "important"},
      {"updates suite alone", "vim/focal-updates 2:8.2-1 amd64 [upgradable from: 2:8.1-1]", "vim",
       "focal-updates", "2:8.2-1", "2:8.1-1", "moderate"},
      {"the word in capitals does not count", "x/focal-SECURITY 2 all [upgradable from: 1]", "x",
       "focal-SECURITY", "2", "1", "moderate"},
      {"text after the bracket is ignored", "x/s 2 all [upgradable from: 1] [residual-config]", "x", "s", "2",
       "1", "moderate"},
      {"CRLF line end", "x/s 2 all [upgradable from: 1]\r\n", "x", "s", "2", "1", "moderate"},
      {"tabs between columns", "x/s\t2\tall\t[upgradable from:\t1]", "x", "s", "2", "1", "moderate"},
      {"bytes that are not UTF-8 are kept", "p\xff/s\xfe 2\x80 all [upgradable from: 1\xc3]", "p\xff",
       "s\xfe", "2\x80", "1\xc3", "moderate"},
      {"old version with spaces in it", "x/s 2 all [upgradable from: 1 or 2]", "x", "s", "2", "1 or 2",
       "moderate"},
      {"only white space before the bracket: its last character is the old version",
       "x/s 2 all [upgradable from:  \t]", "x", "s", "2", "\t", "moderate"},
      {"several spaces before the old version", "x/s 2 all [upgradable from:    1]", "x", "s", "2", "1",
       "moderate"},
      {"suite text with a slash in it", "x/a/b 2 all [upgradable from: 1]", "x", "a/b", "2", "1", "moderate"},
      {"the first bracket ends the old version", "x/s 2 all [upgradable from: 1]]", "x", "s", "2", "1",
       "moderate"},
      {"installed package, no upgradable part", "x/now 1.0 amd64 [installed]", nullptr},
      {"header alone", "Listing...", nullptr},
      {"header without its dots is a line like any other", "Listing", nullptr},
      {"no slash: no suite", "x 2 all [upgradable from: 1]", nullptr},
      {"missing architecture column", "x/s 2 [upgradable from: 1]", nullptr},
      {"missing old version", "x/s 2 all [upgradable from: ]", nullptr},
      {"unclosed bracket", "x/s 2 all [upgradable from: 1", nullptr},
      {"no space after from:", "x/s 2 all [upgradable from:1]", nullptr},
      {"one space only, then the bracket", "x/s 2 all [upgradable from: ]", nullptr},
      {"an extra column before the bracket", "x/s 2 all extra [upgradable from: 1]", nullptr},
      {"leading space: the name must start the line", " x/s 2 all [upgradable from: 1]", nullptr},
      {"warning line", "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.",
       nullptr},
      {"binary garbage", "\x00\x01\x02/\xff [upgradable from: \x00]"s, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto items = APTScanner::parseAPTOutput(c.text);
    if (c.name == nullptr) {
      EXPECT_THAT(items, IsEmpty());
      continue;
    }
    ASSERT_THAT(items, SizeIs(1));
    EXPECT_EQ(items[0].PackageName, c.name);
    EXPECT_EQ(items[0].RepositorySource, c.suites);
    EXPECT_EQ(items[0].AvailableVersion, c.available);
    EXPECT_EQ(items[0].CurrentVersion, c.current);
    EXPECT_EQ(items[0].Severity, c.severity);
  }
}

// The parser reads a line as the listing expression does (an RE2 expression, bytes as Latin-1
// characters): on lines made of random pieces of listing lines, both agree on whether the line
// is an entry and on all five groups.
TEST(AptParse, AgreesWithTheListingExpression) {
  // Latin-1 makes every byte one character. Read as UTF-8, a stray byte such as 0xff would not
  // match as a character, and the expression would refuse lines that the parser keeps.
  re2::RE2::Options latin1;
  latin1.set_encoding(re2::RE2::Options::EncodingLatin1);
  // The white space before the old version is greedy but gives back what the last group needs.
  // With a space and a tab before `]`, the space goes to `\s+` and the tab becomes the old
  // version; with a single space nothing is left for the group, so there is no match. Nothing
  // anchors the end, so text after the bracket is ignored.
  const re2::RE2 expr(R"(^([^\s/]+)/([^\s]+)\s+([^\s]+)\s+([^\s]+)\s+\[upgradable from:\s+([^\]]+)\])",
                      latin1);
  ASSERT_TRUE(expr.ok());
  // Pieces listed twice come up twice as often. No piece holds a newline, so a line gives at most
  // one item. The vertical tab is here because RE2's `\s` does not include it, so it counts as
  // part of a column. The `s` suffix keeps the NUL byte, which a plain literal would lose on
  // conversion.
  const std::vector<std::string> pieces = {"a",
                                           "lib-x",
                                           "/",
                                           "/",
                                           " ",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\r",
                                           "\f",
                                           "\v",
                                           "1.0",
                                           "[upgradable from:",
                                           "[upgradable from:",
                                           "]",
                                           "]",
                                           "[",
                                           "\xff",
                                           "\0"s,
                                           "security",
                                           ",",
                                           ":",
                                           "x/s 2 all "};
  // The seed is fixed and the draws use `%` instead of a library distribution, whose results may
  // differ between standard libraries. The same lines come up on every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261221);
  int entries = 0;
  for (int round = 0; round < 60000; round++) {
    std::string line;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < count; k++) line += pieces[rng() % pieces.size()];
    // Pure chance seldom builds a whole entry, so about a third of the lines get a valid
    // beginning, which puts the randomness into the old version and its bracket.
    if (rng() % 3 == 0) line = "p/s 2 all [upgradable from:" + line;
    SCOPED_TRACE(::testing::PrintToString(line));
    // The groups are views into `line`, so they are good only for this round and are copied to
    // strings for the comparisons.
    re2::StringPiece g[5];
    const bool want = re2::RE2::PartialMatch(line, expr, &g[0], &g[1], &g[2], &g[3], &g[4]);
    auto items = APTScanner::parseAPTOutput(line);
    ASSERT_EQ(items.size(), want ? 1u : 0u);
    if (!want) continue;
    entries++;
    EXPECT_EQ(items[0].PackageName, std::string(g[0]));
    EXPECT_EQ(items[0].RepositorySource, std::string(g[1]));
    EXPECT_EQ(items[0].AvailableVersion, std::string(g[2]));
    EXPECT_EQ(Arch(items[0]), std::string(g[3]));
    EXPECT_EQ(items[0].CurrentVersion, std::string(g[4]));
  }
  EXPECT_GT(entries, 1000) << "the pieces make enough entries to compare";
}

TEST(AptParse, EmptyAndHeaderOnly) {
  EXPECT_THAT(APTScanner::parseAPTOutput(""), IsEmpty());
  EXPECT_THAT(APTScanner::parseAPTOutput("Listing...\n"), IsEmpty());
  EXPECT_THAT(APTScanner::parseAPTOutput("Listing... Done\n\n\n"), IsEmpty());
}

// A line of any length is read, and the lines after it too (a 64 KiB line used to end the
// parsing silently).
TEST(AptParse, VeryLongLinesDoNotEndTheParsing) {
  // Both lengths lie above 65,536 bytes. The first long line has no slash and gives nothing, the
  // second is a valid entry with a long name, and the last has no newline at its end, so an
  // unfinished final line is covered as well.
  std::string longName(200000, 'a');
  std::string out = "Listing...\n" + std::string(70000, 'x') + "\n" + longName +
                    "/s 2 all [upgradable from: 1]\nafter/s 2 all [upgradable from: 1]";
  auto items = APTScanner::parseAPTOutput(out);
  ASSERT_THAT(items, SizeIs(2));
  EXPECT_EQ(items[0].PackageName, longName);
  EXPECT_EQ(items[1].PackageName, "after");
}

class AptScan : public ::testing::Test {
 protected:
  void SetUp() override { tools_.IsolatePath(); }
  StandIns tools_;
};

TEST_F(AptScan, AvailabilityIsAptOnPath) {
  APTScanner s;
  EXPECT_FALSE(s.IsAvailable());
  tools_.Add("apt-get", "");  // the refresh tool alone does not count
  EXPECT_FALSE(s.IsAvailable());
  tools_.Add("apt", "");
  EXPECT_TRUE(s.IsAvailable());
  EXPECT_THAT(tools_.Calls("apt"), IsEmpty());
}

TEST_F(AptScan, RefreshesThenListsAndIgnoresAFailedRefresh) {
  // The refresh exits with 100, yet the scan goes on to the listing and succeeds with all four
  // items.
  tools_.Add("apt-get", "E: Could not open lock file\n", 100);
  tools_.Add("apt", Fixture("apt/list-upgradable.demo.pipe.stdout"), 0,
             "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n");
  APTScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT(*items, SizeIs(4));
  EXPECT_THAT(tools_.Calls("apt-get"), ElementsAre("update"));
  EXPECT_THAT(tools_.Calls("apt"), ElementsAre("list --upgradable"));
}

TEST_F(AptScan, MissingRefreshToolDoesNotStopTheScan) {
  // No apt-get is added, so the refresh cannot even be started, which is a different failure from
  // the non-zero exit tested above.
  tools_.Add("apt", "Listing...\nx/s 2 all [upgradable from: 1]\n");
  APTScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT(*items, SizeIs(1));
}

TEST_F(AptScan, NothingUpgradable) {
  tools_.Add("apt-get", "");
  tools_.Add("apt", "Listing...\n");
  APTScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT(*items, IsEmpty());
}

TEST_F(AptScan, FailedListingIsAnErrorWithNoItems) {
  struct Case {
    const char* why;
    const char* script;  // nullptr: no apt at all
    const char* error;
  };
  // The failing scripts print a valid entry first, so the test shows that output from a failed run
  // is dropped and not returned as a partial result.
  const Case kCases[] = {
      {"non-zero exit, even with listing lines printed", "echo 'x/s 2 all [upgradable from: 1]'\nexit 100\n",
       "failed to run apt list: exit status 100"},
      {"killed by a signal", "echo 'x/s 2 all [upgradable from: 1]'\nkill -9 $$\n",
       "failed to run apt list: signal: killed"},
      {"not installed", nullptr, "failed to run apt list: exec: \"apt\": executable file not found in $PATH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StandIns tools;
    tools.IsolatePath();
    tools.Add("apt-get", "");
    if (c.script != nullptr) tools.AddScript("apt", c.script);
    APTScanner s;
    auto items = s.Scan();
    EXPECT_THAT(items, ErrorIs(c.error));
    // There is an exit status only if the process was started, so the row without apt is left out.
    if (!items && c.script != nullptr) {
      const auto* exit = items.error().find<common::ExitStatus>();
      EXPECT_NE(exit, nullptr) << "the exit status stays attached";
    }
  }
}

// Under a translated locale the tools print text the parser cannot read: they run with LC_ALL=C
// and without LANGUAGE whatever the agent's own environment says.
TEST_F(AptScan, ToolsRunInTheCLocale) {
  std::string env = tools_.dir() + "/env";
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
  // `${LANGUAGE-unset}` prints `unset` only for a variable that does not exist. One set to an
  // empty string would print nothing, so the test tells removal from blanking. Appending to one
  // file also records the order of the two calls.
  std::string record = "echo \"$0 LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\" >> '" + env + "'\n";
  tools_.AddScript("apt-get", record);
  tools_.AddScript("apt", record + "echo 'x/s 2 all [upgradable from: 1]'\n");
  APTScanner s;
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  std::string seen = norvane::testing::ReadFileOrDie(env);
  EXPECT_EQ(seen, tools_.dir() + "/bin/apt-get LC_ALL=C LANGUAGE=unset\n" + tools_.dir() +
                      "/bin/apt LC_ALL=C LANGUAGE=unset\n");
}

// The real apt of this machine against a private repository (see support/apt_repo.h): the
// listing is the one captured from Debian 12's apt, and the scan reads it.
TEST(AptRealTools, ScanOfALocalRepository) {
  if (auto missing = norvane::testing::AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  norvane::testing::AptRepo repo;
  repo.AddDemoSet();
  ASSERT_THAT(repo.Build(), IsOk());

  common::ProcessResult listed = common::RunProcess({"apt", "list", "--upgradable"}, repo.ToolOptions());
  ASSERT_THAT(listed.status, IsOk()) << listed.output;
  // This holds the capture to the real tool: if apt prints another format, it shows here even
  // while the parser tests on the capture still pass.
  EXPECT_EQ(listed.output, Fixture("apt/list-upgradable.demo.pipe.stdout"));

  // The same state serves a dry run (what the installers run), which locks only its own folder.
  common::ProcessResult dry = common::RunProcess({"apt-get", "install", "--dry-run", "--yes", "demo-app"},
                                                 repo.ToolOptions(common::Capture::Combined));
  EXPECT_THAT(dry.status, IsOk()) << dry.output;
  EXPECT_THAT(dry.output, ::testing::HasSubstr("Inst demo-app (1.0 Demo-Updates:demo-updates [all])"));

  // Scan takes no tool options, unlike the direct runs above, so the repository has to be
  // activated for it. The named variable keeps the returned object alive to the end of the test.
  auto on = repo.Activate();
  APTScanner s;
  ASSERT_TRUE(s.IsAvailable());
  auto items = s.Scan();
  ASSERT_THAT(items, IsOk());
  std::vector<std::string> got;
  for (const auto& i : *items)
    got.push_back(i.PackageName + " " + i.CurrentVersion + " " + i.AvailableVersion + " " +
                  i.RepositorySource + " " + i.Severity);
  EXPECT_THAT(got, ElementsAre("demo-kept 1.0 2.0 demo-updates moderate",
                               "demo-sec 1:1.2.3-1 1:1.2.3-1+deb12u1 demo-security important",
                               "demo-tool 1.0 2.0 demo-updates moderate",
                               "libdemo1 1.0 1.1 demo-security,demo-updates important"));

  // The indexes went to the repository's own lists folder, none to the machine's.
  std::string mangled = repo.root();
  // apt names its index files after the source's address with slashes turned into underscores, so
  // a root of `/tmp/r` gives files that begin with `_tmp_r`.
  std::replace(mangled.begin(), mangled.end(), '/', '_');
  bool ours = false;
  for (const auto& e : std::filesystem::directory_iterator(repo.root() + "/state/lists")) {
    ours = ours || e.path().filename().string().starts_with(mangled);
  }
  EXPECT_TRUE(ours);
  for (const auto& e : std::filesystem::directory_iterator("/var/lib/apt/lists")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(mangled)) << e.path();
  }
}

}  // namespace
}  // namespace norvane::scanner
