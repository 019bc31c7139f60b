/*
 * Runs the local commands (scan, status and list of updates) in-process and checks what they
 * print, what they store and which errors they return. The fixture hands them one LocalRun whose
 * output goes to strings, whose files lie in a temporary folder, and whose clock and scanners the
 * test can change between calls. Commands affect one another through that folder: a scan writes
 * the cache that status and the list read, and status also reads the check-in record and the
 * outbox. Expected terminal text is mostly built with the printing functions themselves, so these
 * tests cover which values are passed to them and where the output goes.
 */
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/check_in_record.h"
#include "console/local_run.h"
#include "delivery/outbox.h"
#include "family/families.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::console {
namespace {

using namespace std::chrono_literals;
using common::Time;
using model::UpdateReportItem;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;

// Scanner with a fixed answer. It hands out a copy of the same result on each call, so one object
// can serve several scans, and it can hold an error in place of a list.
class FakeScanner : public scanner::Scanner {
 public:
  FakeScanner(bool available, Result<std::vector<UpdateReportItem>> result)
      : available_(available), result_(std::move(result)) {}
  bool IsAvailable() override { return available_; }
  Result<std::vector<UpdateReportItem>> Scan() override {
    scans++;
    return result_;
  }
  // Public so that a test can prove that Scan was not called on an unavailable scanner.
  int scans = 0;

 private:
  bool available_;
  Result<std::vector<UpdateReportItem>> result_;
};

// Apart from type and name the values are fixed, so a test can build an equal item again for its
// expected output without keeping the one given to the scanner.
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

const char* kAgent = testing::kTestAgentID;
// The identity that status shows when neither the cache nor the configuration has one.
const char* kZeroID = "00000000-0000-0000-0000-000000000000";

// The configurations of a registered agent and of a fresh host (the defaults: no identity,
// http://localhost:8080, a check-in every 300 s).
config::Config Registered() { return testing::RegisteredConfig("http://server.test:8080"); }
config::Config Unregistered() { return config::getDefaultConfig(); }

// Each command runs with its output in a string, a cache file in a fresh folder, a clock the test
// moves, and the scanners the test sets.
class LocalCommandsTest : public ::testing::Test {
 protected:
  // The callbacks stored here capture the fixture, not its current values. A test may therefore
  // assign scanners_ or move now_ after SetUp, and the next command sees the change.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The cache shares the "state" folder with the check-in record and the outbox. SetUp does not
    // create that folder, which lets a test put a plain file in its place.
    run_.cachePath = dir_.File("state/last_scan.json");
    run_.stateDir = dir_.File("state");
    run_.configPath = dir_.File("config.json");
    run_.out.text = &text_;
    run_.out.clock = [this] { return now_; };
    run_.err.text = &err_;
    // Builds the families anew on each call from the present scanners_, in the order APT, DNF,
    // Docker. The scan output follows this order, and a null scanner leaves no trace in it.
    run_.families = [this] {
      return family::MakeScannerFamilies(
          {{"APT", scanners_.apt}, {"DNF", scanners_.dnf}, {"Docker", scanners_.docker}},
          config::GetDefaultSubsystemsConfig());
    };
  }
  // What the terminal prints for these updates at the current instant (tested byte for byte
  // there).
  std::string Summary(const std::vector<UpdateReportItem>& updates, const std::string& format = "") {
    // Prints into its own string, so text_ is not disturbed. The clock is read during the call, so
    // this must run while now_ has the value the command saw.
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
  // Takes the arguments in the order of PrintAgentStatus: the check-in comes before the count and
  // the scan time after it. Both instants have the same type, so swapping them would still
  // compile.
  std::string StatusBlock(const std::string& id, const std::string& server, Time checkIn, int64_t count,
                          Time scan, const std::string& status) {
    std::string s;
    Output o;
    o.text = &s;
    o.clock = [this] { return now_; };
    PrintAgentStatus(id, server, checkIn, count, scan, status, o);
    return s;
  }
  // An ASSERT cannot be used in a function that returns a value, so a failed load is reported with
  // EXPECT and an empty record is returned instead.
  LocalCache Cached() {
    auto c = Load(run_.cachePath);
    EXPECT_THAT(c, IsOk());
    return c ? *c : LocalCache{};
  }
  // Returns the text and empties the string, so the next check sees new output alone. The string
  // object stays the same one, which keeps the pointer in run_.out valid.
  std::string Take() { return std::exchange(text_, std::string()); }
  std::string TakeErr() { return std::exchange(err_, std::string()); }

  TempDir dir_;
  Time now_ = *common::ParseRFC3339("2026-03-01T10:00:00Z");
  std::string text_;
  std::string err_;
  // The families a local scan runs, in order; null: not on this host.
  struct {
    // A shared pointer lets the test keep its own handle to a scanner and read its counter after
    // the scan.
    std::shared_ptr<scanner::Scanner> apt, dnf, docker;
  } scanners_;
  LocalRun run_;
};

// One family fails between two that succeed. The failure becomes a warning line, the later family
// still runs, and the command as a whole succeeds.
TEST_F(LocalCommandsTest, ScanRunsTheAvailableFamiliesAndRemembersTheResult) {
  auto apt = std::make_shared<FakeScanner>(
      true, std::vector<UpdateReportItem>{Item("apt", "curl"), Item("apt", "libdemo1")});
  auto dnf = std::make_shared<FakeScanner>(true, Fail("failed to run dnf check-update: exit status 1"));
  auto docker =
      std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("docker_image", "app:1")});
  scanners_ = {apt, dnf, docker};

  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  // The results are joined in family order; the failed DNF scan adds nothing, which makes 2 + 0 +
  // 1 = 3 updates.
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
  // The item would show up in the summary and the cache if an unavailable scanner were run after
  // all.
  auto apt = std::make_shared<FakeScanner>(false, std::vector<UpdateReportItem>{Item("apt", "never")});
  scanners_ = {apt, nullptr, nullptr};  // no apt on PATH, no dnf, no Docker scanner
  ASSERT_THAT(runScanCommand(Unregistered(), "", run_), IsOk());
  EXPECT_EQ(Take(), "🔍 Scanning for updates...\n\n" + Summary({}));
  EXPECT_EQ(apt->scans, 0);
  // Looks at the raw text because Load turns a null list into an empty one, so the loaded record
  // could not show which form was written.
  EXPECT_THAT(testing::ReadFileOrDie(run_.cachePath),
              HasSubstr("\"update_count\": 0,\n  \"updates\": null,"));
  EXPECT_EQ(Cached().AgentStatus, "") << "an unregistered agent records no identity";
}

// The cache already holds an identity, a check-in and an old list. A scan by an unregistered host
// may replace the scan results and nothing else.
TEST_F(LocalCommandsTest, ScanKeepsWhatItDoesNotSet) {
  LocalCache old;
  old.LastCheckIn = *common::ParseRFC3339("2026-02-27T08:00:00Z");
  old.AgentID = *UUID::Parse(kAgent);
  old.ServerURL = "http://earlier.test";
  old.AgentStatus = "online";
  // Stamps the old scan a month before now_, so that the check on LastScanTime can tell whether
  // the new scan moved it.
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

// The same broken file is fatal for status and for the list, which have nothing else to show, but
// not for a scan, which has fresh results to store.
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
    // Written again in each round, because the scan at the end of the previous round replaced the
    // file with a good one.
    dir_.Write("state/last_scan.json", c.content);
    const std::string prefix = std::string("failed to parse cache file: ") + c.cause;

    auto status = runStatusCommand(Registered(), run_);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith("failed to load cache: " + prefix));
    // The message is wrapped in layers: the outer error adds "failed to load cache: ", and its
    // cause still holds the parse error on its own.
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_THAT(status.error().cause()->message(), StartsWith(prefix));
    auto list = runListUpdatesCommand(Registered(), "json", run_);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().message(), StartsWith("failed to load cache: " + prefix));
    EXPECT_EQ(Take(), "") << "status and list-updates print nothing";

    // The scan only warns, goes on from an empty record and replaces the file.
    ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
    const std::string out = Take();
    // The warning follows the scan lines, so a bad cache neither stops nor delays the scanners.
    EXPECT_THAT(out, HasSubstr("    ✓ Found 1 APT updates\n⚠️  Warning: Failed to load cache: " + prefix));
    EXPECT_THAT(out, HasSubstr("\n\n" + Summary({Item("apt", "curl")})));
    // The replaced file loads again, and the status command, which failed earlier in this round,
    // now succeeds.
    EXPECT_EQ(Cached().UpdateCount, 1);
    EXPECT_THAT(runStatusCommand(Registered(), run_), IsOk());
    // Drops the status text, so that the check for silence in the next round starts from an empty
    // string.
    Take();
  }
}

TEST_F(LocalCommandsTest, CacheThatCannotBeSavedIsAWarning) {
  // With a plain file in place of the folder, both the load and the save fail. The command must
  // still print the results and return success.
  dir_.Write("state", "a file where the cache folder belongs");
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  const std::string out = Take();
  // A path that runs through a plain file is a read error; it does not count as a missing file,
  // which would load quietly as an empty record.
  EXPECT_THAT(out, HasSubstr("⚠️  Warning: Failed to load cache: failed to read cache file: "));
  EXPECT_THAT(out, HasSubstr("⚠️  Warning: Failed to save cache: failed to create cache directory: mkdir " +
                             dir_.File("state") + ": not a directory\n\n" + Summary({Item("apt", "curl")})));
}

// With an export format the progress lines move to the error stream, so standard output holds data
// that another program can parse.
TEST_F(LocalCommandsTest, ScanExports) {
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  const std::string progress =
      "🔍 Scanning for updates...\n"
      "  - Scanning APT packages...\n"
      "    ✓ Found 1 APT updates\n"
      "\n";
  // Upper case on purpose: the format name is matched without regard to letter case, and the
  // expected text is produced with "json".
  ASSERT_THAT(runScanCommand(Registered(), "JSON", run_), IsOk());
  EXPECT_EQ(Take(), Summary({Item("apt", "curl")}, "json")) << "the export alone on standard output";
  EXPECT_EQ(TakeErr(), progress);
  // Two items this time, so a scan that ran despite the bad format would change the cached count
  // from 1 to 2.
  scanners_ = {
      std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "a"), Item("apt", "b")}),
      nullptr, nullptr};
  EXPECT_THAT(runScanCommand(Registered(), "xml", run_),
              ErrorIs("unsupported export format: xml (supported: json, csv)"));
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(TakeErr(), "") << "the format is checked before the scan";
  EXPECT_EQ(Cached().UpdateCount, 1) << "no scan ran: the cache holds the one before";

  scanners_ = {};
  ASSERT_THAT(runScanCommand(Registered(), "json", run_), IsOk());
  // An empty result exports as null, the same form the cache uses for an empty list.
  EXPECT_EQ(Take(), "null\n");
  EXPECT_EQ(TakeErr(), "🔍 Scanning for updates...\n\n");

  // Without an export everything stays on standard output, as the operator reads it.
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), "🔍 Scanning for updates...\n\n" + Summary({}));
  EXPECT_EQ(TakeErr(), "");
}

// No cache, check-in record or outbox has been written yet. Status must still succeed and fall
// back to the id and server of the configuration, with zero instants and "offline".
TEST_F(LocalCommandsTest, StatusOfAFreshHost) {
  ASSERT_THAT(runStatusCommand(Unregistered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kZeroID, "http://localhost:8080", common::kZeroTime, 0, common::kZeroTime,
                                "offline"));
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 0, common::kZeroTime,
                                "offline"))
      << "registered, but the loop never checked in";
}

TEST_F(LocalCommandsTest, StatusCountsTheReportsWaitingForDelivery) {
  // The outbox of the state folder; an empty one adds nothing (above).
  delivery::Outbox outbox(run_.stateDir);
  // Two different ids make two separate reports; the bodies are empty objects because the count is
  // what matters here.
  for (const char* id : {"c1", "c2"}) {
    ASSERT_THAT(outbox.Put(delivery::ReportType::Log, id, now_, common::OrderedJson::object()), IsOk());
  }
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 0, common::kZeroTime,
                                "offline") +
                        "Reports waiting for delivery: 2\n\n");
}

// Separates two meanings of the status word: the scan stores "online" in the cache, whereas the
// status command works out its own word from the last check-in.
TEST_F(LocalCommandsTest, StatusAfterAScanAndAfterTheConfigurationChanged) {
  scanners_ = {std::make_shared<FakeScanner>(true, std::vector<UpdateReportItem>{Item("apt", "curl")}),
               nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();
  EXPECT_EQ(Cached().AgentStatus, "online") << "the file keeps its word for whoever reads it";
  const Time scanned = now_;
  // Moves the clock after the scan, so that the printed scan time has an age of three minutes and
  // cannot be mixed up with the current time.
  now_ += 3min;
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 1, scanned, "offline"))
      << "a local scan says nothing about the loop";
  // The last scan time reads "3 minutes ago".
  EXPECT_THAT(StatusBlock(kAgent, "", common::kZeroTime, 1, scanned, "online"),
              HasSubstr(" 3 minutes ago\n"));

  // Moved to another server and no longer registered: the stored identity still wins.
  config::Config changed = Unregistered();
  // Both the id and the server now differ from the cache, so the expected block shows that the two
  // stored values are preferred over the configuration.
  changed.ServerURL = "http://elsewhere.test";
  ASSERT_THAT(runStatusCommand(changed, run_), IsOk());
  EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", common::kZeroTime, 1, scanned, "offline"));
}

// The loop's record of its last check-in is the "Last Check-in", and the status word is "online"
// only within three check-in intervals of it (300 s here).
TEST_F(LocalCommandsTest, StatusFollowsTheLastCheckIn) {
  struct Case {
    const char* why;
    std::chrono::seconds age;  // negative: a record ahead of the clock
    const char* status;
  };
  // With an interval of 300 s the limit is 3 * 300 = 900 s, and the limit itself still counts as
  // alive: 900 is online, 901 is offline. A record slightly ahead of the clock is accepted, one a
  // full day ahead is not.
  const Case kCases[] = {
      {"just checked in", 0s, "online"},
      {"three intervals is still alive", 900s, "online"},
      {"one second more is not", 901s, "offline"},
      {"the loop stopped a week ago", std::chrono::hours(24 * 7), "offline"},
      {"a clock set back a little", -60s, "online"},
      {"a record a day ahead of the clock", -std::chrono::seconds(86400), "offline"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Subtracting a negative age puts the instant ahead of the clock: an age of -60 s gives now_
    // plus one minute.
    const Time at = now_ - c.age;
    ASSERT_THAT(RecordCheckIn(run_.stateDir, at), IsOk());
    ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
    EXPECT_EQ(Take(), StatusBlock(kAgent, "http://server.test:8080", at, 0, common::kZeroTime, c.status));
  }
  config::Config slow = Registered();
  // Three intervals of 3600 s make three hours, so a check-in two hours old counts as online. With
  // the usual 300 s it would be long past the limit.
  slow.CheckInInterval = 3600;
  ASSERT_THAT(RecordCheckIn(run_.stateDir, now_ - 2h), IsOk());
  ASSERT_THAT(runStatusCommand(slow, run_), IsOk());
  // A substring is enough to tell the two words apart, since "offline" does not contain "online".
  EXPECT_THAT(Take(), HasSubstr("online")) << "the configured interval counts";

  struct stat st {};
  ASSERT_EQ(::stat(LastCheckInPath(run_.stateDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadLastCheckIn(run_.stateDir);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, now_ - 2h);

  // Without a record, the cache's own field (kept as read) is shown.
  std::filesystem::remove(LastCheckInPath(run_.stateDir));
  // This cache holds a check-in but no identity, so the id and server in the expected block come
  // from the configuration. Ten minutes is 600 s, within the limit of 900 s, hence "online".
  LocalCache cache;
  cache.LastCheckIn = now_ - 10min;
  ASSERT_THAT(cache.Save(run_.cachePath), IsOk());
  ASSERT_THAT(runStatusCommand(Registered(), run_), IsOk());
  EXPECT_EQ(Take(),
            StatusBlock(kAgent, "http://server.test:8080", now_ - 10min, 0, common::kZeroTime, "online"));

  // Read in the middle of an in-place rewrite: the new instant, then the end of a longer old one.
  dir_.Write("state/last_check_in", "2026-03-01T10:00:00Z\n123456789+01:00\n");
  // The first line alone decides the result; whatever follows the newline is ignored, so leftovers
  // of a longer old text do no harm.
  EXPECT_THAT(ReadLastCheckIn(run_.stateDir),
              norvane::testing::IsOkAndHolds(*common::ParseRFC3339("2026-03-01T10:00:00Z")));

  // A record that exists but cannot be parsed is reported with its path. Status does not fall back
  // to the cache field here, as it does when the record is missing.
  dir_.Write("state/last_check_in", "yesterday\n");
  EXPECT_THAT(runStatusCommand(Registered(), run_),
              ErrorIs("invalid last check-in in " + LastCheckInPath(run_.stateDir) +
                      ": parsing time \"yesterday\": not an RFC 3339 time"));
}

// Run by an account without the rights to the files (nobody, in a child process), the status
// names the file and the right instead of showing an all-zero identity.
TEST_F(LocalCommandsTest, StatusWithoutTheRightsToRead) {
  // Changing the user and group ids needs root. The files must also belong to somebody other than
  // the reader, or the permission bits would not shut the child out.
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another account needs root";
  dir_.Write("config.json", R"({"agent_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "token": "t"})");
  ::chmod(run_.configPath.c_str(), 0600);
  // The scan and the check-in below are done as root and leave their files with mode 0600, so at
  // first the child can read neither of them.
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  ASSERT_THAT(RecordCheckIn(run_.stateDir, now_), IsOk());
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(run_.stateDir.c_str(), 0755);
  // What an unprivileged account gets from runStatusCommand: the error message, or "ok".
  auto asNobody = [&](bool list = false) {
    // The child sends its message back through this pipe, because nothing it changes in its own
    // memory after the fork reaches the parent.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string message = "ok";
      // The order matters: the supplementary groups and the group id must be dropped while the
      // process is still root, since setuid gives away the right to change them.
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        // The configuration as main read it: an unreadable file gave the defaults.
        Status s =
            list ? runListUpdatesCommand(Unregistered(), "", run_) : runStatusCommand(Unregistered(), run_);
        if (!s) message = s.error().message();
      } else {
        // This text matches none of the expected messages, so a failed switch of account shows up
        // as a test failure and not as a pass.
        message = "cannot become nobody";
      }
      (void)!::write(fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which comes once the last write end is closed. The parent therefore
    // has to close its own copy before this loop, or it would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
  };
  const std::string advice = " (the status needs read access: run it as root or with sudo)";
  // The rights are opened up one file at a time below. Each step must move the complaint to the
  // next file: first the configuration, then the cache, then the check-in record.
  EXPECT_EQ(asNobody(), "no permission to read " + run_.configPath + advice);
  ::chmod(run_.configPath.c_str(), 0644);
  EXPECT_EQ(asNobody(), "no permission to read " + run_.cachePath + advice);
  // The list of updates names the same cache file as the status but gives advice of its own.
  EXPECT_EQ(asNobody(/*list=*/true),
            "no permission to read " + run_.cachePath +
                " (the list of updates needs read access: run it as root or with sudo)")
      << "not \"no cached scan results\"";
  ::chmod(run_.cachePath.c_str(), 0644);
  EXPECT_EQ(asNobody(), "no permission to read " + LastCheckInPath(run_.stateDir) + advice);
  ::chmod(LastCheckInPath(run_.stateDir).c_str(), 0644);
  // With the three files readable the command succeeds, so no further file stands in the way of an
  // ordinary account.
  EXPECT_EQ(asNobody(), "ok");
}

TEST_F(LocalCommandsTest, ListUpdatesAndTheAgeWarning) {
  // Both items come from the one fake in the APT slot; the list shows what the cache holds,
  // whatever family reported it.
  const std::vector<UpdateReportItem> found = {Item("apt", "curl"), Item("dnf", "bash")};
  scanners_ = {std::make_shared<FakeScanner>(true, found), nullptr, nullptr};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();

  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), Detailed(found)) << "right after the scan: no warning";

  // The limit is exclusive: at exactly 24 hours the note is still missing, and it appears at the
  // next step.
  now_ += 24h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), Detailed(found)) << "exactly 24 hours is not old";

  // The scan is now 25 hours old, which is past the limit and is printed as one whole day.
  now_ += 1h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(),
            "⚠️  Scan results are 1 days ago old. Run '--scan' for latest results.\n\n" + Detailed(found));

  // Adds up to 25 + 48 = 73 hours, which is three whole days in the note.
  now_ += 48h;
  ASSERT_THAT(runListUpdatesCommand(Registered(), "csv", run_), IsOk());
  EXPECT_EQ(TakeErr(), "⚠️  Scan results are 3 days ago old. Run '--scan' for latest results.\n\n")
      << "the age note is not data";
  // The two empty columns before the size are the CVE list and the description, which Item leaves
  // unset; the unset size is printed as 0.
  EXPECT_EQ(Take(),
            "PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n"
            "apt,curl,1.0,2.0,moderate,,,0\n"
            "dnf,bash,1.0,2.0,moderate,,,0\n");

  EXPECT_THAT(runListUpdatesCommand(Registered(), "yaml", run_),
              ErrorIs("unsupported export format: yaml (supported: json, csv)"));
}

// Two situations lead to the same hints: no cache file at all, and a cache written by a scan that
// found nothing.
TEST_F(LocalCommandsTest, ListUpdatesWithoutCachedResults) {
  const std::string hints =
      "📋 No cached scan results found.\n"
      "💡 Run '--scan' first to discover available updates.\n";
  ASSERT_THAT(runListUpdatesCommand(Registered(), "", run_), IsOk());
  EXPECT_EQ(Take(), hints) << "no cache file";

  scanners_ = {};
  ASSERT_THAT(runScanCommand(Registered(), "", run_), IsOk());
  Take();
  // Asking for an export moves the hints to the error stream. Standard output stays completely
  // empty here, unlike a scan export of an empty result, which prints null.
  ASSERT_THAT(runListUpdatesCommand(Registered(), "json", run_), IsOk());
  EXPECT_EQ(Take(), "") << "an empty scan with an export format: nothing is exported";
  EXPECT_EQ(TakeErr(), hints);
}

}  // namespace
}  // namespace norvane::console
