#include "console/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace norvane::console {
namespace {

using namespace std::chrono_literals;
using common::Time;
using model::UpdateReportItem;
using testing::ErrorIs;
using testing::IsOk;

#define RST "\033[0m"
#define BLD "\033[1m"
#define RED "\033[31m"
#define GRN "\033[32m"
#define YEL "\033[33m"
#define BLU "\033[34m"
#define MAG "\033[35m"
#define CYN "\033[36m"
#define WHT "\033[37m"

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Every output of these tests is captured in a string, at a fixed instant, in UTC.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    out_.text = &text_;
    out_.clock = [this] { return now_; };
  }
  Time now_ = *common::ParseRFC3339("2026-03-01T10:00:00Z");
  std::string text_;
  Output out_;
};

UpdateReportItem Item(std::string type, std::string name, std::string current, std::string available,
                      std::string severity, std::string description = "") {
  UpdateReportItem u;
  u.PackageType = std::move(type);
  u.PackageName = std::move(name);
  u.CurrentVersion = std::move(current);
  u.AvailableVersion = std::move(available);
  u.Severity = std::move(severity);
  u.PackageDescription = std::move(description);
  return u;
}

const std::string kStem = "Fixes a buffer overread in the PKCS12 parser of the librar";  // 58 bytes
const std::string kDesc61 = kStem + "ies";                                               // 61 bytes
const std::string kDesc60 = kStem + "y.";                                                // 60 bytes

// The expected output, one line an element (each gets its line feed).
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(TerminalTest, ScanSummaryGroupsAptDockerAndOther) {
  ASSERT_EQ(kDesc61.size(), 61u);
  ASSERT_EQ(kDesc60.size(), 60u);
  std::vector<UpdateReportItem> updates;
  updates.push_back(Item("apt", "openssl", "3.0.11-1", "3.0.13-1", "Critical", kDesc61));
  updates.back().CVEList = std::vector<std::string>{"CVE-2024-0727", "CVE-2024-2511"};
  updates.back().RepositorySource = "bookworm-security";
  updates.back().SizeBytes = 1536;
  updates.push_back(Item("docker_image", "nginx:1.25", "sha256:abcde", "sha256:abcdef", ""));
  updates.push_back(Item("dnf", "kernel", "", "6.1.0", "important", kDesc60));
  updates.push_back(Item("apt", "tzdata", "", "2024a-0", "important"));
  updates.back().CVEList = std::vector<std::string>{};  // an empty list prints no CVE line
  updates.push_back(Item("docker", "redis:7", "sha256:1", "", "low", "tag moved"));
  updates.back().CVEList = std::vector<std::string>{"CVE-1"};

  ASSERT_THAT(PrintScanResults(updates, "", out_), IsOk());
  const std::string rule = Repeat("─", 50);
  EXPECT_EQ(
      text_,
      Lines({
          BLD RED "🚩 Norvane Update Scan Results" RST,
          BLD CYN "Scan completed: 2026-03-01 10:00:00" RST,
          "",
          BLD BLU "📊 Summary:" RST,
          "  Total updates: " BLD YEL "5" RST,
          "  APT packages: " BLD CYN "2" RST,
          "  Docker images: " BLD CYN "2" RST,
          "  Other: " BLD CYN "1" RST,
          "",
          BLD BLU "📦 APT Package Updates" RST,
          rule,
          "🔴 " BLD "openssl" RST,
          "  Version: " CYN "3.0.11-1" RST "→" CYN "3.0.13-1" RST,
          "  Severity: " WHT "Critical" RST,
          "  Description: " + kDesc61.substr(0, 57) + "...",
          "  CVEs: CVE-2024-0727, CVE-2024-2511",
          "  Source: bookworm-security",
          "  Size: 1.5 KB",
          "",
          "🔵 " BLD "tzdata" RST,
          "  Version: " RED "unknown" RST "→" CYN "2024a-0" RST,
          "  Severity: " WHT "important" RST,
          "",
          BLD BLU "🐳 Docker Image Updates" RST,
          rule,
          "🐳 " BLD "nginx:1.25" RST,
          "  Digest: sha256:abcde→sha256:ab...",
          "",
          "🐳 " BLD "redis:7" RST,
          "  Severity: " GRN "low" RST,
          "  Description: tag moved",
          "  CVEs: CVE-1",
          "",
          BLD BLU "📋 Other Updates" RST,
          rule,
          "📦 " BLD "kernel" RST " (dnf)",
          "  Version: " RED "unknown" RST "→" CYN "6.1.0" RST,
          "  Severity: " WHT "important" RST,
          "  Description: " + kDesc60,
          "",
          "",
          BLD YEL "💡 Tip: Use --list-updates for detailed information or --export=json for automation" RST,
      }));
}

TEST_F(TerminalTest, ScanSummaryOfOneGroupShowsOnlyThatGroup) {
  ASSERT_THAT(PrintScanResults({Item("dnf", "bash", "5.1", "5.2", "moderate")}, "", out_), IsOk());
  EXPECT_NE(text_.find("  Other: " BLD CYN "1" RST "\n\n" BLD BLU "📋 Other Updates"), std::string::npos)
      << text_;
  EXPECT_EQ(text_.find("APT"), std::string::npos);
  EXPECT_EQ(text_.find("Docker"), std::string::npos);
}

TEST_F(TerminalTest, EmptyScan) {
  ASSERT_THAT(PrintScanResults({}, "", out_), IsOk());
  EXPECT_EQ(text_, Lines({
                       BLD RED "🚩 Norvane Update Scan Results" RST,
                       BLD CYN "Scan completed: 2026-03-01 10:00:00" RST,
                       "",
                       BLD GRN "✅ No updates available - system is up to date!" RST,
                   }));
}

TEST_F(TerminalTest, DetailedListShowsEveryFieldAndMetadataValues) {
  UpdateReportItem full = Item("apt", "libdemo1", "1.0", "1.1", "moderate",
                               "A description well over sixty bytes, with a comma, shown whole here.");
  full.CVEList = std::vector<std::string>{"CVE-1", "CVE-2"};
  full.KBID = "KB5034441";
  full.RepositorySource = "demo-updates";
  full.SizeBytes = 1048576;
  // Metadata as it comes back from the cache file: numbers are doubles.
  full.Metadata["architecture"] = "amd64";
  full.Metadata["big"] = 1000000.0;
  full.Metadata["count"] = 3.0;
  full.Metadata["ratio"] = 0.25;
  full.Metadata["tags"] = common::OrderedJson::array({"a", "b"});
  full.Metadata["flag"] = true;
  full.Metadata["nested"] = common::OrderedJson{{"z", 1.0}, {"a", "x"}};
  full.Metadata["nothing"] = nullptr;
  UpdateReportItem bare;
  bare.PackageName = "bare";

  ASSERT_THAT(PrintDetailedUpdates({full, bare}, "", out_), IsOk());
  const std::string rule = Repeat("═", 60);
  EXPECT_EQ(text_, Lines({
                       BLD MAG "🔍 Detailed Update Information" RST,
                       CYN "Generated: 2026-03-01 10:00:00" RST,
                       "",
                       BLD YEL "Update #1" RST,
                       rule,
                       BLD "Package:" RST " libdemo1",
                       BLD "Type:" RST " apt",
                       BLD "Current Version:" RST " 1.0",
                       BLD "Available Version:" RST " 1.1",
                       BLD "Severity:" RST " " YEL "moderate" RST,
                       BLD "Description:" RST
                           " A description well over sixty bytes, with a comma, shown whole here.",
                       BLD "CVE List:" RST " CVE-1, CVE-2",
                       BLD "KB Article:" RST " KB5034441",
                       BLD "Repository:" RST " demo-updates",
                       BLD "Size:" RST " 1.0 MB",
                       BLD "Metadata:" RST,
                       "  architecture: amd64",
                       "  big: 1e+06",
                       "  count: 3",
                       "  flag: true",
                       "  nested: map[a:x z:1]",
                       "  nothing: <nil>",
                       "  ratio: 0.25",
                       "  tags: [a b]",
                       "",
                       BLD YEL "Update #2" RST,
                       rule,
                       BLD "Package:" RST " bare",
                       BLD "Type:" RST " ",
                       BLD "Current Version:" RST " ",
                       BLD "Available Version:" RST " ",
                       "",
                   }));
}

TEST_F(TerminalTest, DetailedListOfNothing) {
  ASSERT_THAT(PrintDetailedUpdates({}, "", out_), IsOk());
  EXPECT_EQ(text_, Lines({
                       BLD MAG "🔍 Detailed Update Information" RST,
                       CYN "Generated: 2026-03-01 10:00:00" RST,
                       "",
                       BLD GRN "✅ No updates available" RST,
                   }));
}

TEST_F(TerminalTest, AgentStatus) {
  PrintAgentStatus("00000000-0000-0000-0000-000000000000", "http://localhost:8080", common::kZeroTime, 7,
                   common::kZeroTime, "offline", out_);
  EXPECT_EQ(text_, Lines({
                       BLD RED "🚩 Norvane Agent Status" RST,
                       Repeat("─", 40),
                       BLD "Agent ID:" RST " 00000000-0000-0000-0000-000000000000",
                       BLD "Server:" RST " http://localhost:8080",
                       BLD "Status:" RST " " WHT "offline" RST,
                       BLD "Last Check-in:" RST " " YEL "Never" RST,
                       BLD "Last Scan:" RST " " YEL "Never" RST,
                       "",
                   }))
      << "never scanned: no count line";

  text_.clear();
  PrintAgentStatus("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "https://s.test", now_ - 90min, 4, now_ - 5min,
                   "critical", out_);
  EXPECT_EQ(text_, Lines({
                       BLD RED "🚩 Norvane Agent Status" RST,
                       Repeat("─", 40),
                       BLD "Agent ID:" RST " 3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                       BLD "Server:" RST " https://s.test",
                       BLD "Status:" RST " " RED "critical" RST,
                       BLD "Last Check-in:" RST " 1 hours ago",
                       BLD "Last Scan:" RST " 5 minutes ago",
                       BLD "Updates Found:" RST " " YEL "4" RST,
                       "",
                   }))
      << "the status word takes its colour from the severity table";
}

TEST(TerminalPieces, SeverityColoursAndMarks) {
  struct Case {
    const char* why;
    const char* severity;
    std::string_view colour;
    std::string_view mark;
  };
  const Case kCases[] = {
      {"critical", "critical", color::Red, "🔴"},
      {"high is red too", "high", color::Red, "🔴"},
      {"capital letter: mark on the lower-cased word, colour exact-case", "Critical", color::White, "🔴"},
      {"medium", "medium", color::Yellow, "🟡"},
      {"moderate", "moderate", color::Yellow, "🟡"},
      {"MODERATE", "MODERATE", color::White, "🟡"},
      {"low", "low", color::Green, "🟢"},
      {"info has a colour but the default mark", "info", color::Blue, "🔵"},
      {"important, which the scanners give, is in neither table", "important", color::White, "🔵"},
      {"empty", "", color::White, "🔵"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(getSeverityColor(c.severity), c.colour);
    EXPECT_EQ(getPackageIcon(c.severity), c.mark);
  }
  EXPECT_EQ(truncateString(std::string(12, 'a'), 12), std::string(12, 'a'));
  EXPECT_EQ(truncateString(std::string(13, 'a'), 12), std::string(9, 'a') + "...");
}

TEST(TerminalPieces, FormatBytes) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // an exact tie rounds to even
      {1792, "1.8 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{3} << 49, "1.5 PB"},
      {int64_t{1} << 60, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
      {-1, "-1 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const Case& c : kCases) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
}

TEST(TerminalPieces, FormatTimeSince) {
  const Time now = *common::ParseRFC3339("2026-03-01T10:00:00Z");
  struct Case {
    std::chrono::nanoseconds age;
    const char* want;
  };
  const Case kCases[] = {
      {0s, "0 seconds ago"},
      {59s + 999ms, "59 seconds ago"},
      {60s, "1 minutes ago"},
      {3599s, "59 minutes ago"},
      {1h, "1 hours ago"},
      {24h - 1ns, "23 hours ago"},
      {24h, "1 days ago"},
      {47h + 59min, "1 days ago"},
      {72h, "3 days ago"},
      // From the future (a wall clock stepped back after the record was made): just now.
      {-5500ms, "0 seconds ago"},
      {-24h, "0 seconds ago"},
  };
  for (const Case& c : kCases) EXPECT_EQ(formatTimeSince(now - c.age, now), c.want) << c.age.count();
  EXPECT_EQ(formatTimeSince(common::kZeroTime, now), "106751 days ago") << "the age saturates";
  EXPECT_EQ(formatTimeSince(*common::ParseRFC3339("1680-01-01T00:00:00Z"), now), "106751 days ago");
  EXPECT_EQ(formatTimeSince(*common::ParseRFC3339("2200-01-01T00:00:00Z"), now), "0 seconds ago");
}

TEST_F(TerminalTest, CsvExport) {
  UpdateReportItem a = Item("apt", "curl", "7.88.1-10", "7.88.1-10+deb12u5", "important", "a, b\nc");
  a.CVEList = std::vector<std::string>{"CVE-2023-1", "CVE-2023-2"};
  a.SizeBytes = 42;
  UpdateReportItem b = Item("dnf", "pkg,name", "1", "2", "low");  // the comma is kept: columns shift
  ASSERT_THAT(exportCSV({a, b}, out_), IsOk());
  EXPECT_EQ(text_,
            "PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n"
            "apt,curl,7.88.1-10,7.88.1-10+deb12u5,important,CVE-2023-1;CVE-2023-2,a; b c,42\n"
            "dnf,pkg,name,1,2,low,,,0\n");
}

TEST_F(TerminalTest, JsonExport) {
  UpdateReportItem a = Item("apt", "libdemo1", "1.0", "1.1", "important", "fixes <script> & more");
  a.RepositorySource = "demo-security";
  a.Metadata["architecture"] = "amd64";
  ASSERT_THAT(exportResults({a}, "json", out_), IsOk());
  EXPECT_EQ(text_, R"([
  {
    "package_type": "apt",
    "package_name": "libdemo1",
    "package_description": "fixes \u003cscript\u003e \u0026 more",
    "current_version": "1.0",
    "available_version": "1.1",
    "severity": "important",
    "cve_list": null,
    "kb_id": "",
    "repository_source": "demo-security",
    "size_bytes": 0,
    "metadata": {
      "architecture": "amd64"
    }
  }
]
)");

  // Several items, with lists and nested values: the same text as the whole array dumped at once.
  UpdateReportItem b = Item("docker_image", "app", "sha256:a", "sha256:b", "low");
  b.CVEList = std::vector<std::string>{"CVE-1", "CVE-2"};
  b.Metadata["names"] = common::OrderedJson::array({"web", common::OrderedJson{{"k", 1.5}}});
  b.Metadata["empty"] = common::OrderedJson::object();
  UpdateReportItem c = Item("dnf", "x\ny", "", "", "");
  common::OrderedJson whole = common::OrderedJson::array();
  for (const auto& u : {a, b, c}) whole.push_back(model::ToJson(u));
  text_.clear();
  ASSERT_THAT(exportResults({a, b, c}, "Json", out_), IsOk());
  EXPECT_EQ(text_, common::DumpJson(whole, 2, true) + "\n");

  text_.clear();
  ASSERT_THAT(exportResults({}, "JSON", out_), IsOk());
  EXPECT_EQ(text_, "null\n") << "a scan that found nothing";
}

TEST_F(TerminalTest, ExportFormatsAndThePrintersHandOver) {
  const std::vector<UpdateReportItem> one = {Item("apt", "curl", "1", "2", "low")};
  const std::string csv =
      "PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n"
      "apt,curl,1,2,low,,,0\n";
  struct Case {
    const char* why;
    const char* format;
    bool detailed;
  };
  const Case kCases[] = {
      {"mixed case", "Csv", false}, {"upper case", "CSV", true}, {"lower case", "csv", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    text_.clear();
    auto s = c.detailed ? PrintDetailedUpdates(one, c.format, out_) : PrintScanResults(one, c.format, out_);
    EXPECT_THAT(s, IsOk());
    EXPECT_EQ(text_, csv) << "nothing but the export is printed";
  }

  text_.clear();
  EXPECT_THAT(PrintScanResults(one, "YAML", out_),
              ErrorIs("unsupported export format: YAML (supported: json, csv)"));
  EXPECT_THAT(PrintDetailedUpdates(one, "xml", out_),
              ErrorIs("unsupported export format: xml (supported: json, csv)"));
  EXPECT_THAT(exportResults(one, " json", out_),
              ErrorIs("unsupported export format:  json (supported: json, csv)"));
  EXPECT_EQ(text_, "");
}

TEST(TerminalOutput, WritesToAStream) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = ::open_memstream(&data, &size);
  ASSERT_NE(f, nullptr);
  Output out;
  out.file = f;
  ASSERT_THAT(exportResults({}, "json", out), IsOk());
  std::fclose(f);
  EXPECT_EQ(std::string(data, size), "null\n");
  std::free(data);
}

// Without colour every printer gives exactly its coloured text with the escapes taken out: the
// same words and layout, and no escape left anywhere.
TEST_F(TerminalTest, PlainTextIsTheColouredTextWithoutEscapes) {
  UpdateReportItem cves = Item("apt", "openssl", "3.0.1", "", "critical", "TLS library");
  cves.CVEList = std::vector<std::string>{"CVE-2026-1"};
  cves.SizeBytes = 2048;
  cves.Metadata["arch"] = "amd64";
  const std::vector<UpdateReportItem> items = {
      cves, Item("docker_image", "nginx:latest", "sha256:0123456789abcdef", "sha256:fedcba9876543210", "low"),
      Item("dnf", "bash", "5.1", "5.2", "Important")};
  const Time scanned = now_ - 2h;
  auto render = [&](bool colour) {
    std::string s;
    Output o = out_;
    o.text = &s;
    o.colour = colour;
    EXPECT_THAT(PrintScanResults(items, "", o), IsOk());
    EXPECT_THAT(PrintScanResults({}, "", o), IsOk());
    EXPECT_THAT(PrintDetailedUpdates(items, "", o), IsOk());
    EXPECT_THAT(PrintDetailedUpdates({}, "", o), IsOk());
    PrintAgentStatus("id", "http://s", common::kZeroTime, 3, scanned, "online", o);
    PrintAgentStatus("id", "http://s", scanned, 3, common::kZeroTime, "critical", o);
    return s;
  };
  const std::string coloured = render(true);
  const std::string plain = render(false);
  EXPECT_NE(coloured.find('\033'), std::string::npos);
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_EQ(plain, std::regex_replace(coloured, std::regex("\033\\[[0-9;]*m"), ""));
  EXPECT_NE(plain.find("  Version: 3.0.1→unknown\n"), std::string::npos) << "the red word stays";

  std::string csv;
  Output o = out_;
  o.text = &csv;
  o.colour = false;
  ASSERT_THAT(exportResults(items, "csv", o), IsOk());
  std::string csvColoured;
  o.text = &csvColoured;
  o.colour = true;
  ASSERT_THAT(exportResults(items, "csv", o), IsOk());
  EXPECT_EQ(csv, csvColoured) << "exports never carry colour";
}

// Text of a registry, a package tool or the cache can neither move the cursor nor retitle the
// window: every printer shows its control characters escaped, and a password in the server's
// address never shows.
TEST_F(TerminalTest, OutsideTextIsInertAndTheServersPasswordHidden) {
  const std::string hostile = "\033[2J\033]0;owned\007\r\x7f";
  UpdateReportItem apt = Item("apt", "pkg" + hostile, "1" + hostile, "2" + hostile, "low" + hostile, hostile);
  apt.CVEList = std::vector<std::string>{"CVE" + hostile};
  apt.RepositorySource = "repo" + hostile;
  apt.KBID = "kb" + hostile;
  apt.Metadata["key" + hostile] = "value" + hostile;
  const std::vector<UpdateReportItem> items = {
      apt, Item("docker_image", "img" + hostile, "sha256:" + hostile, "sha256:ab" + hostile, "low"),
      Item("other" + hostile, "x" + hostile, "1", "2", "")};
  std::string all;
  Output o = out_;
  o.text = &all;
  o.colour = false;  // so that any escape byte in the output came from the items
  ASSERT_THAT(PrintScanResults(items, "", o), IsOk());
  ASSERT_THAT(PrintDetailedUpdates(items, "", o), IsOk());
  ASSERT_THAT(exportResults(items, "csv", o), IsOk());
  PrintAgentStatus("id" + hostile, "https://operator:s3cret@updates.test/", now_, 1, now_, "online" + hostile,
                   o);
  for (char c : all) {
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << "control byte " << int{byte} << " in:\n"
                                                                << all;
  }
  EXPECT_NE(all.find("pkg\\x1b[2J\\x1b]0;owned\\x07\\x0d\\x7f"), std::string::npos) << all;
  EXPECT_NE(all.find("Server: https://operator:xxxxx@updates.test/"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// The no-color.org rule and the terminal test: colour only on a terminal, and not when NO_COLOR
// holds any text.
TEST(TerminalOutput, ColourOnlyOnATerminal) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe = ::fdopen(fds[1], "w");
  ASSERT_NE(pipe, nullptr);
  const char* saved = std::getenv("NO_COLOR");
  const std::string old = saved ? saved : "";
  struct Case {
    const char* why;
    const char* no_color;  // null: unset
    bool tty, pipe;
  };
  const Case kCases[] = {
      {"unset", nullptr, true, false},
      {"set to a word", "1", false, false},
      {"set but empty counts as unset", "", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(ColourWanted(tty), c.tty);
    EXPECT_EQ(ColourWanted(pipe), c.pipe);
  }
  if (saved) {
    ::setenv("NO_COLOR", old.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  std::fclose(tty);
  std::fclose(pipe);
  ::close(master);
  ::close(fds[0]);
}

// A stream that failed once (a reader that went away: EPIPE) is written no more, and the
// printers carry on without an error.
TEST(TerminalOutput, AFailedStreamIsWrittenNoMore) {
  static int writes = 0;
  writes = 0;
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, size_t) -> ssize_t {
    writes++;
    errno = EPIPE;
    return -1;
  };
  std::FILE* f = ::fopencookie(nullptr, "w", io);
  ASSERT_NE(f, nullptr);
  Output out;
  out.file = f;
  out.Write("first");
  EXPECT_TRUE(std::ferror(f)) << "the write failed";
  EXPECT_EQ(writes, 1);
  std::vector<UpdateReportItem> many(1000, Item("apt", "curl", "1", "2", "low"));
  EXPECT_THAT(PrintDetailedUpdates(many, "", out), IsOk());
  EXPECT_THAT(exportResults(many, "json", out), IsOk());
  EXPECT_EQ(writes, 1) << "nothing more was tried after the failure";
  std::fclose(f);
}

}  // namespace
}  // namespace norvane::console
