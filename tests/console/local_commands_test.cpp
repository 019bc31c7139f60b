#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/local_run.h"
#include "support/test_util.h"

namespace norvane::console {
namespace {

using namespace std::chrono_literals;
using client::UpdateReportItem;
using common::Time;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;

class FakeScanner : public scanner::Scanner {
 public:
  FakeScanner(bool available, Result<std::vector<UpdateReportItem>> result)
      : available_(available), result_(std::move(result)) {}
  bool IsAvailable() override { return available_; }
  Result<std::vector<UpdateReportItem>> Scan() override {
    scans++;
    return result_;
  }
  int scans = 0;

 private:
  bool available_;
  Result<std::vector<UpdateReportItem>> result_;
};

UpdateReportItem Item(std::string type, std::string name) {
  UpdateReportItem u;
  u.PackageType = std::move(type);
  u.PackageName = std::move(name);
  u.CurrentVersion = "1.0";
  u.AvailableVersion = "2.0";
  u.Severity = "moderate";
  u.Metadata["architecture"] = "amd64";
  return u;
}

const char* kAgent = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const char* kZeroID = "00000000-0000-0000-0000-000000000000";

config::Config Registered(std::string server = "http://server.test:8080") {
  config::Config cfg;
  cfg.ServerURL = std::move(server);
  cfg.AgentID = *UUID::Parse(kAgent);
  cfg.Token = "access-token";
  return cfg;
}

config::Config Unregistered() {
  config::Config cfg;
  cfg.ServerURL = "http://localhost:8080";
  return cfg;
}

// Each command runs with its output in a string, a cache file in a fresh folder, a clock the test
// moves, and the scanners the test sets.
class LocalCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    run_.cachePath = dir_.File("state/last_scan.json");
    run_.out.text = &text_;
    run_.out.clock = [this] { return now_; };
    run_.err.text = &err_;
    run_.scanners = [this] { return scanners_; };
  }
  // What the terminal prints for these updates at the current instant (tested byte for byte
  // there).
  std::string Summary(const std::vector<UpdateReportItem>& updates, const std::string& format = "") {
    std::string s;
    Output o;
    o.text = &s;
    o.clock = [this] { return now_; };
    EXPECT_THAT(PrintScanResults(updates, format, o), IsOk());
    return s;
  }
  std::string Detailed(const std::vector<UpdateReportItem>& updates) {
    std::string s;
    Output o;
    o.text = &s;
    o.clock = [this] { return now_; };
    EXPECT_THAT(PrintDetailedUpdates(updates, "", o), IsOk());
    return s;
  }
  std::string StatusBlock(const std::string& id, const std::string& server, Time checkIn, int64_t count,
                          Time scan, const std::string& status) {
    std::string s;
    Output o;
    o.text = &s;
    o.clock = [this] { return now_; };
    PrintAgentStatus(id, server, checkIn, count, scan, status, o);
    return s;
  }
  LocalCache Cached() {
    auto c = Load(run_.cachePath);
    EXPECT_THAT(c, IsOk());
    return c ? *c : LocalCache{};
  }
  std::string Take() { return std::exchange(text_, std::string()); }
  std::string TakeErr() { return std::exchange(err_, std::string()); }

  TempDir dir_;
  Time now_ = *common::ParseRFC3339("2026-03-01T10:00:00Z");
  std::string text_;
  std::string err_;
  LocalScanners scanners_;
  LocalRun run_;
};

TEST_F(LocalCommandsTest, ScanRunsTheAvailableFamiliesAndRemembersTheResult) {
  auto apt = std::make_shared<FakeScanner>(
      true, std::vector<UpdateReportItem>{Item("apt", "curl"), Item("apt", "libdemo1")});
  auto dnf = std::make_shared<FakeScanner>(true, Fail("failed to run dnf check-update: exit status 1"));
  auto docker =
      std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("docker_image", "app:1")});
  scanners_ = {apt, dnf, docker};

  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  const std::vector<UpdateReportItem> all = {Item("apt", "curl"), Item("apt", "libdemo1"),
                                             Item("docker_image", "app:1")};
  EXPECT_EQ(Take(),
            "🔍 Scanning for updates...\n"
            "  - Scanning APT packages...\n"
            "    ✓ Found 2 APT updates\n"
            "  - Scanning DNF packages...\n"
            "    ⚠️  DNF scan failed: failed to run dnf check-update: exit status 1\n"
            "  - Scanning Docker images...\n"
            "    ✓ Found 1 Docker image updates\n"
            "\n" +
                Summary(all));

  LocalCache c = Cached();
  EXPECT_EQ(c.LastScanTime, now_);
  EXPECT_EQ(c.UpdateCount, 3);
  ASSERT_EQ(c.Updates.size(), 3u);
  EXPECT_EQ(c.Updates[2].PackageName, "app:1");
  EXPECT_EQ(c.AgentID.String(), kAgent);
  EXPECT_EQ(c.ServerURL, "http://server.test:8080");
  EXPECT_EQ(c.AgentStatus, "online");
  struct stat st {};
  ASSERT_EQ(::stat(run_.cachePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalCommandsTest, ScanOfAHostWithoutFamilies) {
  auto apt = std::make_shared<FakeScanner>(false, std::vector<UpdateReportItem>{Item("apt", "never")});
  scanners_ = {apt, nullptr, nullptr};  // no apt on PATH, no dnf, no Docker scanner
  ASSERT_THAT(runScanCommand(Unregistered(), "", run_), IsOk());
  EXPECT_EQ(Take(), "🔍 Scanning for updates...\n\n" + Summary({}));
  EXPECT_EQ(apt->scans, 0);
  EXPECT_THAT(testing::ReadFileOrDie(run_.cachePath),
              HasSubstr("\"update_count\": 0,\n  \"updates\": null,"));
  EXPECT_EQ(Cached().AgentStatus, "") << "an unregistered agent records no identity";
}

TEST_F(LocalCommandsTest, ScanKeepsWhatItDoesNotSet) {
  LocalCache old;
  old.LastCheckIn = *common::ParseRFC3339("2026-02-27T08:00:00Z");
  old.AgentID = *UUID::Parse(kAgent);
  old.ServerURL = "http://earlier.test";
  old.AgentStatus = "online";
  old.UpdateScanResults({Item("apt", "stale")}, [] { return *common::ParseRFC3339("2026-02-01T00:00:00Z"); });
  ASSERT_THAT(old.Save(run_.cachePath), IsOk());

  ASSERT_THAT(runScanCommand(Unregistered(), "", run_), IsOk());
  LocalCache c = Cached();
  EXPECT_EQ(c.LastCheckIn, old.LastCheckIn);
  EXPECT_EQ(c.ServerURL, "http://earlier.test") << "unregistered: the identity stays as loaded";
  EXPECT_EQ(c.AgentStatus, "online");
  EXPECT_EQ(c.LastScanTime, now_);
  EXPECT_TRUE(c.Updates.empty()) << "the new scan replaces the old list";
  EXPECT_EQ(c.UpdateCount, 0);
}

TEST_F(LocalCommandsTest, BadCacheFiles) {
  struct Case {
    const char* why;
    const char* content;
    const char* cause;  // the start of the cause after "failed to parse cache file: "
  };
  const Case kCases[] = {
      {"corrupt", "{\"last_scan_time\": yesterday}", "invalid JSON"},
      {"truncated",
       "{\n  \"last_scan_time\": \"2026-03-01T10:00:00Z\",\n  \"updates\": [\n    {\n      \"pack",
       "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"wrongly typed", R"({"update_count": "12"})", "json: cannot unmarshal"},
      {"wrongly typed update", R"({"updates": [{"package_name": 7}]})", "json: cannot unmarshal"},
  };
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    dir_.Write("state/last_scan.json", c.content);
    const std::string prefix = std::string("failed to parse cache file: ") + c.cause;

    auto status = runStatusCommand(Registered(), run_);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith("failed to load cache: " + prefix));
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_THAT(status.error().cause()->message(), StartsWith(prefix));
    auto list = runListUpdatesCommand(Registered(), "json", run_);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().message(), StartsWith("failed to load cache: " + prefix));
    EXPECT_EQ(Take(), "") << "status and list-updates print nothing";

    // The scan only warns, goes on from an empty record and replaces the file.
    ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
    const std::string out = Take();
    EXPECT_THAT(out,
                HasSubstr("    ✓ Found 1 APT updates\n⚠️  Warning: Failed to load cache: " + prefix));
    EXPECT_THAT(out, HasSubstr("\n\n" + Summary({Item("apt", "curl")})));
    EXPECT_EQ(Cached().UpdateCount, 1);
    EXPECT_THAT(runStatusCommand(Registered(), run_), IsOk());
    Take();
  }
}

TEST_F(LocalCommandsTest, CacheThatCannotBeSavedIsAWarning) {
  dir_.Write("state", "a file where the cache folder belongs");
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  const std::string out = Take();
  EXPECT_THAT(out, HasSubstr("⚠️  Warning: Failed to load cache: failed to read cache file: "));
  EXPECT_THAT(out,
              HasSubstr("⚠️  Warning: Failed to save cache: failed to create cache directory: mkdir " +
                        dir_.File("state") + ": not a directory\n\n" + Summary({Item("apt", "curl")})));
}

TEST_F(LocalCommandsTest, ScanExports) {
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  const std::string progress =
      "🔍 Scanning for updates...\n"
      "  - Scanning APT packages...\n"
      "    ✓ Found 1 APT updates\n"
      "\n";
  ASSERT_THAT(runScanCommand(Registered(), "JSON", run_), IsOk());
  EXPECT_EQ(Take(), Summary({Item("apt", "curl")}, "json")) << "the export alone on standard output";
  EXPECT_EQ(TakeErr(), progress);
  EXPECT_THAT(runScanCommand(Registered(), "xml", run_),
              ErrorIs("unsupported export format: xml (supported: json, csv)"));
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(TakeErr(), progress) << "the error comes after the progress lines";
  EXPECT_EQ(Cached().UpdateCount, 1) << "the scan was still remembered";

  scanners_ = {};
  ASSERT_THAT(runScanCommand(Registered(), "json", run_), IsOk());
  EXPECT_EQ(Take(), "null\n");
  EXPECT_EQ(TakeErr(), "🔍 Scanning for updates...\n\n");

  // Without an export everything stays on standard output, as the operator reads it.
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), "🔍 Scanning for updates...\n\n" + Summary({}));
  EXPECT_EQ(TakeErr(), "");
}

TEST_F(LocalCommandsTest, StatusOfAFreshHost) {
  ASSERT_THAT(runStatusCommand(Unregistered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kZeroID, "http://localhost:8080", common::kZeroTime, 0, common::kZeroTime,
                                "offline"));
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 0, common::kZeroTime,
                                "online"));
  config::Config noToken = Registered();
  noToken.Token.clear();
  ASSERT_THAT(runStatusCommand(noToken, run_), IsOk());
  EXPECT_THAT(Take(), HasSubstr("offline"));
}

TEST_F(LocalCommandsTest, StatusAfterAScanAndAfterTheConfigurationChanged) {
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();
  const Time scanned = now_;
  now_ += 3min;
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 1, scanned, "online"));
  // The last scan time reads "3 minutes ago".
  EXPECT_THAT(StatusBlock(kAgent, "", common::kZeroTime, 1, scanned, "online"),
              HasSubstr(" 3 minutes ago\n"));

  // Moved to another server and no longer registered: the stored identity and word still win.
  config::Config changed = Unregistered();
  changed.ServerURL = "http://elsewhere.test";
  ASSERT_THAT(runStatusCommand(changed, run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 1, scanned, "online"));
}

TEST_F(LocalCommandsTest, ListUpdatesAndTheAgeWarning) {
  const std::vector<UpdateReportItem> found = {Item("apt", "curl"), Item("dnf", "bash")};
  scanners_ = {std::make_shared<FakeScanner>(true, found), nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();

  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), Detailed(found)) << "right after the scan: no warning";

  now_ += 24h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), Detailed(found)) << "exactly 24 hours is not old";

  now_ += 1h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), "⚠️  Scan results are 1 days ago old. Run '--scan' for latest results.\n\n" +
                        Detailed(found));

  now_ += 48h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "csv", run_), IsOk());
  EXPECT_EQ(TakeErr(), "⚠️  Scan results are 3 days ago old. Run '--scan' for latest results.\n\n")
      << "the age note is not data";
  EXPECT_EQ(Take(),
            "PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n"
            "apt,curl,1.0,2.0,moderate,,,0\n"
            "dnf,bash,1.0,2.0,moderate,,,0\n");

  EXPECT_THAT(runListUpdatesCommand(Registered(), "yaml", run_),
              ErrorIs("unsupported export format: yaml (supported: json, csv)"));
}

TEST_F(LocalCommandsTest, ListUpdatesWithoutCachedResults) {
  const std::string hints =
      "📋 No cached scan results found.\n"
      "💡 Run '--scan' first to discover available updates.\n";
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), hints) << "no cache file";

  scanners_ = {};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();
  ASSERT_THAT(runListUpdatesCommand(Registered(), "json", run_), IsOk());
  EXPECT_EQ(Take(), "") << "an empty scan with an export format: nothing is exported";
  EXPECT_EQ(TakeErr(), hints);
}

}  // namespace
}  // namespace norvane::console
