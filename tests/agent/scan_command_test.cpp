#include "agent/scan_command.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporting.h"
#include "client/client.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"
#include "delivery/circuit_breaker.h"
#include "delivery/outbox.h"
#include "family/families.h"
#include "scanner/apt.h"
#include "scanner/dnf.h"
#include "scanner/scanner.h"
#include "scanner/windows.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using client::UpdateReportItem;
using norvane::testing::Answer;
using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::Eventually;
using norvane::testing::FakeServer;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::StandIns;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using Items = std::vector<UpdateReportItem>;

// Builds n distinct items whose names carry the type and an index from 0, so Updates("apt", 3)
// gives apt-pkg-0 to apt-pkg-2. A report can then be checked for both count and order.
Items Updates(const std::string& type, int n) {
  Items out;
  for (int i = 0; i < n; i++) {
    UpdateReportItem item;
    item.PackageType = type;
    item.PackageName = type + "-pkg-" + std::to_string(i);
    item.AvailableVersion = "2";
    item.CurrentVersion = "1";
    item.Severity = "moderate";
    out.push_back(item);
  }
  return out;
}

// A scanner whose answer the test sets; `during` runs inside Scan (to block or to look around).
class FakeScanner : public scanner::Scanner {
 public:
  // The flag is shared rather than a plain reference because the scanner may be destroyed by a
  // scan that was abandoned earlier; the shared pointer keeps the flag valid for that late write.
  explicit FakeScanner(std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
      : destroyed_(std::move(destroyed)) {}
  ~FakeScanner() override {
    if (destroyed_) *destroyed_ = true;
  }
  bool IsAvailable() override { return available; }
  Result<Items> Scan() override {
    // Counted before `during` runs, so a scan that blocks or throws still counts as started.
    // `finished` is set after it, so it stays false while the hook blocks and also when the hook
    // throws.
    scans++;
    if (during) during();
    finished = true;
    return result;
  }

  bool available = true;
  // A plain member, unlike the atomics below, so set it before Run. A scan that outlasts its time
  // limit may still read it after Run has returned.
  Result<Items> result = Items{};
  std::function<void()> during;
  std::atomic<int> scans{0};
  std::atomic<bool> finished{false};

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

class ScanCommand : public ::testing::Test {
 protected:
  ScanCommand() {
    // This body runs after the member initializers, so the breakers below were already built from
    // the default settings. The 5s limits reach the command through the families that Run makes.
    cfg.AgentID = common::UUID::NewRandom();
    cfg.Subsystems.APT.Timeout = 5s;
    cfg.Subsystems.DNF.Timeout = 5s;
    cfg.Subsystems.Docker.Timeout = 5s;
  }

  void DisableAll() {
    for (auto* s : {&cfg.Subsystems.APT, &cfg.Subsystems.DNF, &cfg.Subsystems.Docker, &cfg.Subsystems.Windows,
                    &cfg.Subsystems.Winget}) {
      s->Enabled = false;
    }
  }

  // The families with these scanners and the breakers made at the start (aptCB may replace
  // the APT one).
  Status Run(std::shared_ptr<scanner::Scanner> aptScanner, std::shared_ptr<scanner::Scanner> dnfScanner,
             std::shared_ptr<scanner::Scanner> dockerScanner) {
    // Made anew for each call, so changes to Enabled or Timeout between two runs take effect. The
    // list is local and is gone when Run returns, so a scan still running by then must own what it
    // uses.
    family::ScannerFamilies families =
        family::MakeScannerFamilies({{"APT", std::move(aptScanner)},
                                     {"DNF", std::move(dnfScanner)},
                                     {"Docker", std::move(dockerScanner)},
                                     {"Windows Update", std::make_shared<scanner::WindowsUpdateScanner>()},
                                     {"Winget", std::make_shared<scanner::WingetScanner>()}},
                                    cfg.Subsystems);
    // Replaces the fresh breaker with the fixture's one, so failures add up over several runs and
    // a test can inspect the breaker or swap it. A family name without an entry makes at() throw.
    for (family::ScannerFamily& f : families) f.breaker = breakers.at(f.name);
    return handleScanUpdates({*api, cfg, tracker, env, outbox, &families}, testing::Cmd("scan-1"));
  }
  Status Run() { return Run(apt, dnf, docker); }

  client::LogReport LogReport() {
    // Expects exactly one log request since the last ClearRequests, so a test that calls Run twice
    // must clear in between. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value; the empty report avoids indexing an empty list.
    auto reqs = server.Requests(Endpoint::Logs);
    EXPECT_THAT(reqs, SizeIs(1));
    if (reqs.empty()) return {};
    auto r = reqs[0].As<client::LogReport>();
    EXPECT_THAT(r, IsOk());
    return r ? *r : client::LogReport{};
  }

  // Members are initialized in declaration order, and that order matters here: the client needs
  // the server's URL, the tracker needs the directory, and the breakers need cfg.
  FakeServer server;
  std::unique_ptr<client::Client> api = client::NewClient(server.URL(), "tok", 5000ms);
  config::Config cfg = config::getDefaultConfig();
  TempDir dir;
  delivery::Tracker tracker{dir.File("pending_acks.json")};
  std::shared_ptr<FakeScanner> apt = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeScanner> dnf = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeScanner> docker = std::make_shared<FakeScanner>();
  // The breaker of each family by name, made from the settings at the start.
  std::map<std::string, std::shared_ptr<delivery::CircuitBreaker>> breakers = [this] {
    std::map<std::string, std::shared_ptr<delivery::CircuitBreaker>> out;
    // No scanners are passed because just the name and breaker of each family are kept. Run looks
    // up its families in this map by the same names.
    for (const family::ScannerFamily& f : family::MakeScannerFamilies({}, cfg.Subsystems))
      out[f.name] = f.breaker;
    return out;
  }();
  // A reference to the map entry, not a copy: assigning to aptCB changes what the next Run finds
  // under "APT". References into a std::map stay valid when other entries are added.
  std::shared_ptr<delivery::CircuitBreaker>& aptCB = breakers["APT"];
  AgentEnv env;                        // the real clocks unless a test sets a fake time
  delivery::Outbox* outbox = nullptr;  // none unless a test sets one
  LogCapture logs;
};

// APT finds 3, DNF is enabled and not available, the rest disabled.
TEST_F(ScanCommand, ScanLogOfTheUsualCase) {
  apt->result = Updates("apt", 3);
  dnf->available = false;
  cfg.Subsystems.Docker.Enabled = false;
  cfg.Subsystems.Windows.Enabled = false;
  cfg.Subsystems.Winget.Enabled = false;

  ASSERT_THAT(Run(), IsOk());

  client::LogReport r = LogReport();
  EXPECT_EQ(r.CommandID, "scan-1");
  EXPECT_EQ(r.Action, "scan_updates");
  EXPECT_EQ(r.Result, "success");
  // A disabled family and an enabled one without a usable scanner get different lines. Both kinds
  // keep their place in the family order, and neither is an error, so Stderr stays empty.
  EXPECT_EQ(r.Stdout,
            "Scan Results:\nFound 3 APT updates\nDNF scanner not available\nDocker scanner disabled\n"
            "Windows Update scanner disabled\nWinget scanner disabled\nTotal Updates Found: 3");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.DurationSeconds, 0);
  EXPECT_TRUE(tracker.Find("scan-1").has_value()) << "the result waits for the server's acknowledgment";

  auto sent = server.Requests(Endpoint::Updates);
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].json["command_id"], "scan-1");
  EXPECT_TRUE(sent[0].json["timestamp"].is_string());
  ASSERT_EQ(sent[0].json["updates"].size(), 3u);
  EXPECT_EQ(sent[0].json["updates"][0]["package_name"], "apt-pkg-0");
  EXPECT_EQ(dnf->scans, 0);
  EXPECT_EQ(docker->scans, 0);

  // The exact list also shows that the families that were not scanned write nothing to the agent's
  // log.
  EXPECT_THAT(logs.Lines(), ElementsAre("Scanning for updates...", "  - Scanning APT packages...",
                                        "    Found 3 APT updates", "✓ Reported 3 updates to server"));
}

TEST_F(ScanCommand, SuccessRule) {
  // One row of the table: `returned` is the expected error text, and it also decides the expected
  // exit code, 0 for nullptr and 1 otherwise.
  struct Case {
    const char* why;
    bool dnfFinds;
    const char* result;
    const char* stdoutText;
    const char* returned;  // nullptr: no error
  };
  // APT fails in both rows and Docker finds 0 updates, so DNF alone decides. With 2 DNF updates
  // the command succeeds; with 0 it fails, even though two scans ended without an error. The total
  // line appears just in the row that found something.
  const Case kCases[] = {
      {"one family fails and another finds updates: success with both sections", true, "success",
       "Scan Results:\nFound 2 DNF updates\nFound 0 Docker image updates\nWindows Update scanner not "
       "available\n"
       "Winget scanner not available\nScan Errors:\nAPT scan failed: failed to run apt list: exit status "
       "100\n"
       "Total Updates Found: 2",
       nullptr},
      {"one family fails and none finds anything: failure", false, "failure",
       "Scan Results:\nFound 0 DNF updates\nFound 0 Docker image updates\nWindows Update scanner not "
       "available\n"
       "Winget scanner not available\nScan Errors:\nAPT scan failed: failed to run apt list: exit status 100",
       "all scanners failed: APT scan failed: failed to run apt list: exit status 100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each pass must leave a single log request for LogReport, and the update count below must not
    // include the pass before.
    server.ClearRequests();
    apt->result = Wrap("failed to run apt list: ", Error("exit status 100"));
    dnf->result = c.dnfFinds ? Updates("dnf", 2) : Items{};
    Status st = Run();
    if (c.returned == nullptr) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, ErrorIs(c.returned));
    }
    client::LogReport r = LogReport();
    EXPECT_EQ(r.Result, c.result);
    EXPECT_EQ(r.ExitCode, c.returned == nullptr ? 0 : 1);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr, "APT scan failed: failed to run apt list: exit status 100");
    EXPECT_EQ(server.Count(Endpoint::Updates), c.dnfFinds ? 1u : 0u);
  }
}

// The same failures are joined in two ways: with "; " in the returned error and with a line break
// in Stderr. A scanner that is not available counts neither as a failure nor as a success that
// could save the result.
TEST_F(ScanCommand, SeveralFailuresAreJoined) {
  apt->result = Fail("a broke");
  dnf->result = Fail("d broke");
  docker->available = false;
  EXPECT_THAT(Run(), ErrorIs("all scanners failed: APT scan failed: a broke; DNF scan failed: d broke"));
  EXPECT_EQ(LogReport().Stderr, "APT scan failed: a broke\nDNF scan failed: d broke");
  EXPECT_TRUE(logs.Contains("    APT scan failed: a broke"));
  EXPECT_TRUE(logs.Contains("✓ No updates found"));
}

// Finding nothing is a failure only when some scan also failed. Here there are no errors, so the
// result is success, and no update report is sent for an empty list.
TEST_F(ScanCommand, AllFamiliesDisabled) {
  DisableAll();
  ASSERT_THAT(Run(), IsOk());
  client::LogReport r = LogReport();
  EXPECT_EQ(r.Result, "success");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout,
            "Scan Results:\nAPT scanner disabled\nDNF scanner disabled\nDocker scanner disabled\n"
            "Windows Update scanner disabled\nWinget scanner disabled");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(server.Count(Endpoint::Updates), 0u);
  EXPECT_EQ(apt->scans + dnf->scans + docker->scans, 0);
  EXPECT_THAT(logs.Lines(), ElementsAre("Scanning for updates...", "✓ No updates found"));
}

// A null scanner is reported like one that is not available, and the disabled setting takes
// precedence over it. The second run also shows that settings are read again for each Run.
TEST_F(ScanCommand, NoDockerScannerPassed) {
  ASSERT_THAT(Run(apt, dnf, nullptr), IsOk());
  EXPECT_THAT(LogReport().Stdout, HasSubstr("\nDocker scanner not available\n"));
  cfg.Subsystems.Docker.Enabled = false;
  server.ClearRequests();
  ASSERT_THAT(Run(apt, dnf, nullptr), IsOk());
  EXPECT_THAT(LogReport().Stdout, HasSubstr("\nDocker scanner disabled\n"));
}

// The family is abandoned at its time limit and the next one starts while the overrunning scan
// still runs; that scan keeps its scanner alive to its end and its result is dropped.
TEST_F(ScanCommand, AFamilyOverItsTimeLimit) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_shared<FakeScanner>(destroyed);
  std::promise<void> release;
  // A shared_future can be copied, which the std::function holding the hook requires. If an ASSERT
  // ends the test early, destroying the promise also makes the future ready, so the blocked scan
  // does not hang.
  std::shared_future<void> released = release.get_future().share();
  // The scan itself moves the time past its limit, then blocks: no real wait for the limit.
  auto time = std::make_shared<testing::FakeTime>();
  env.time = time;
  slow->during = [released, time] {
    time->Advance(100ms);
    released.wait();
  };
  slow->result = Updates("apt", 5);
  cfg.Subsystems.APT.Timeout = 100ms;
  // A raw pointer adds no owner, so it does not disturb the lifetime check at the end. It is valid
  // while DNF is scanned because `slow` still holds the scanner then.
  FakeScanner* slowSeen = slow.get();
  bool aptStillRunning = false;
  dnf->during = [&] { aptStillRunning = !slowSeen->finished; };
  dnf->result = Updates("dnf", 1);

  ASSERT_THAT(Run(slow, dnf, docker), IsOk());
  EXPECT_TRUE(aptStillRunning) << "DNF was scanned while the APT scan was still running";
  client::LogReport r = LogReport();
  EXPECT_EQ(r.Stderr, "APT scan failed: APT scan timeout after 100ms");
  EXPECT_THAT(r.Stdout, HasSubstr("Found 1 DNF updates"));
  // The overrunning scan has 5 updates ready, yet it is recorded as one failure, and the report
  // below carries just the single DNF item.
  EXPECT_EQ(aptCB->GetStats().Failures, 1u) << "a time-out is a failure for the breaker";
  auto sent = server.Requests(Endpoint::Updates);
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].json["updates"].size(), 1u);

  // Only the abandoned task holds the scanner and the breaker now.
  slow.reset();
  aptCB.reset();
  // Still false although the test has dropped its own pointers: the blocked task is what keeps the
  // scanner alive. Checking this before release.set_value() matters, since afterwards the scanner
  // may go at any moment.
  EXPECT_FALSE(*destroyed);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return destroyed->load(); })) << "the task finished and let go of its scanner";
}

// Zero means no time at all, not "no limit". The 50ms sleep keeps the scan from finishing before
// the limit is checked; otherwise its one update could turn the run into a success.
TEST_F(ScanCommand, ATimeLimitOfZeroHasExpired) {
  cfg.Subsystems.APT.Timeout = 0s;
  apt->result = Updates("apt", 1);
  apt->during = [] { std::this_thread::sleep_for(50ms); };
  EXPECT_THAT(Run(), ErrorIs("all scanners failed: APT scan failed: APT scan timeout after 0s"));
}

// Adding this largest duration to the current time would overflow, and a wrapped deadline would
// lie in the past and give a time-out. The sleep makes sure that the command really has to wait
// for the result.
TEST_F(ScanCommand, AnEndlessTimeLimitWaitsForTheScan) {
  cfg.Subsystems.APT.Timeout = std::chrono::nanoseconds::max();
  apt->result = Updates("apt", 1);
  apt->during = [] { std::this_thread::sleep_for(50ms); };
  ASSERT_THAT(Run(), IsOk());
  EXPECT_THAT(LogReport().Stdout, HasSubstr("Found 1 APT updates"));
}

TEST_F(ScanCommand, AnOpenBreakerRefusesWithoutScanning) {
  // With a threshold of 1, the single failed Call below opens the breaker, and 30 minutes keep it
  // open for the whole test. The expected text uses a pattern because the retry time depends on
  // the clock.
  delivery::CircuitBreaker::Config c{
      .FailureThreshold = 1, .FailureWindow = 10min, .OpenDuration = 30min, .HalfOpenAttempts = 2};
  aptCB = std::make_shared<delivery::CircuitBreaker>("APT", c);
  ASSERT_THAT(aptCB->Call([] { return Status(Fail("earlier failure")); }), ErrorIs("earlier failure"));
  dnf->result = Updates("dnf", 1);

  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(apt->scans, 0);
  EXPECT_THAT(
      LogReport().Stderr,
      MatchesRegex(
          R"(APT scan failed: circuit breaker \[APT\] is OPEN \(will retry at [0-9]{2}:[0-9]{2}:[0-9]{2}\))"));
}

// The exception must become an ordinary failure of that one family: DNF is still scanned, and its
// update makes the command succeed.
TEST_F(ScanCommand, AScannerThatThrowsIsAFailedScan) {
  apt->during = [] { throw std::runtime_error("boom"); };
  dnf->result = Updates("dnf", 1);
  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(LogReport().Stderr, "APT scan failed: scan failed unexpectedly: boom");
}

// A refused log report does not change the returned Status. The tracker keeps the result with one
// attempt counted, so it is still pending after the run.
TEST_F(ScanCommand, AFailedLogReportIsLoggedAndTheUpdatesStillGo) {
  server.SetDefault(Endpoint::Logs, Answer{.status = 500, .body = "down"});
  apt->result = Updates("apt", 2);
  ASSERT_THAT(Run(), IsOk());
  EXPECT_TRUE(
      logs.Contains("Failed to report scan log: failed to report log: 500 Internal Server Error - down"))
      << logs.Text();
  EXPECT_EQ(server.Count(Endpoint::Updates), 1u);
  EXPECT_EQ(tracker.Find("scan-1")->RetryCount, 1);
}

// The returned error and the reported result differ on purpose here: the scan succeeded, but its
// delivery did not. The log report's text includes the delivery error, so it can be completed only
// after the update report was tried.
TEST_F(ScanCommand, AFailedUpdateReportIsReturned) {
  server.SetDefault(Endpoint::Updates, Answer{.status = 500, .body = "down"});
  apt->result = Updates("apt", 2);
  EXPECT_THAT(
      Run(), ErrorIs("failed to report updates: failed to report updates: 500 Internal Server Error - down"));
  client::LogReport log = LogReport();
  EXPECT_EQ(log.Result, "success") << "the success rule stands";
  EXPECT_THAT(
      log.Stdout,
      EndsWith("\nTotal Updates Found: 2\n"
               "update report not delivered: failed to report updates: 500 Internal Server Error - down"));
  EXPECT_FALSE(logs.Contains("Reported"));
}

TEST_F(ScanCommand, AnUpdateReportKeptForDeliveryGoesBeforeTheResultThatSaysSo) {
  delivery::Outbox kept(dir.File("state"));
  outbox = &kept;
  // Push queues one refusal, in contrast to SetDefault above, so the resend later in the test is
  // accepted.
  server.Push(Endpoint::Updates, Answer{.status = 503, .body = "restarting"});
  apt->result = Updates("apt", 2);
  EXPECT_THAT(
      Run(),
      ErrorIs("failed to report updates: failed to report updates: 503 Service Unavailable - restarting"));
  EXPECT_EQ(server.Count(Endpoint::Logs), 0u) << "the result waits behind its command's update report";
  // Order in the outbox is the point: the update report comes first, then the log whose text says
  // that it was kept. Sending them the other way round would let the server see the result before
  // its updates.
  auto list = kept.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Type, delivery::ReportType::Updates);
  EXPECT_EQ(list[1].Type, delivery::ReportType::Log);

  resendKeptReports({*api, cfg, tracker, env, &kept});
  auto updates = server.Requests(Endpoint::Updates);
  // Two requests are recorded: index 0 is the refused attempt and index 1 the resend. The resend
  // still carries the command ID and both items, so the kept copy is complete.
  ASSERT_EQ(updates.size(), 2u);
  auto report = updates[1].As<client::UpdateReport>();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->CommandID, "scan-1");
  EXPECT_EQ(report->Updates.size(), 2u);
  client::LogReport log = LogReport();
  EXPECT_EQ(log.Result, "success");
  EXPECT_THAT(log.Stdout,
              EndsWith("\nTotal Updates Found: 2\nupdate report kept for delivery: failed to report "
                       "updates: 503 Service Unavailable - restarting"));
  EXPECT_LT(updates[1].at, server.Requests(Endpoint::Logs)[0].at);
  EXPECT_EQ(kept.Count(), 0u);
}

// The real scanners with stand-in package tools.
TEST_F(ScanCommand, RealScannersWithStandInTools) {
  StandIns tools;
  tools.IsolatePath();
  tools.Add("apt-get", "");
  tools.Add("apt", Fixture("apt/list-upgradable.demo.pipe.stdout"));
  // The real tool exits with 100 when updates are available, so this status must not be taken as a
  // failed scan. Likewise, rpm -q exits with a nonzero status when a queried package is not
  // installed, and its output is still needed.
  tools.Add("dnf", Fixture("dnf/02-check-update.stdout"), 100);
  tools.Add("rpm", Fixture("dnf/21-rpm-q-batch.stdout"), 2);

  ASSERT_THAT(Run(std::make_shared<scanner::APTScanner>(), std::make_shared<scanner::DNFScanner>(), nullptr),
              IsOk());
  EXPECT_EQ(LogReport().Stdout,
            "Scan Results:\nFound 4 APT updates\nFound 7 DNF updates\nDocker scanner not available\n"
            "Windows Update scanner not available\nWinget scanner not available\nTotal Updates Found: 11");
  auto sent = server.Requests(Endpoint::Updates);
  ASSERT_THAT(sent, SizeIs(1));
  const auto& u = sent[0].json["updates"];
  // The items follow the family order: the 4 APT items take indexes 0 to 3 and the 7 DNF items 4
  // to 10. Index 3 is therefore the last APT item and index 6 the third DNF one.
  ASSERT_EQ(u.size(), 11u);
  EXPECT_EQ(u[0]["package_type"], "apt");
  EXPECT_EQ(u[3]["package_name"], "libdemo1");
  EXPECT_EQ(u[4]["package_type"], "dnf");
  EXPECT_EQ(u[6]["package_name"], "demo-tool");
  EXPECT_EQ(u[6]["current_version"], "1.0");
}

// An overrunning package tool keeps running after the family was abandoned.
TEST_F(ScanCommand, AnOverrunningToolKeepsRunning) {
  StandIns tools;
  tools.IsolatePath();
  const std::string marker = tools.dir() + "/apt-finished";
  tools.Add("apt-get", "");
  // The script calls sleep by its full path because the search path is isolated. It writes the
  // marker after 3s, far beyond the 200ms limit, so the marker's absence right after Run shows
  // that the command did not wait for the tool.
  tools.AddScript("apt",
                  "/bin/sleep 3\necho done > '" + marker + "'\necho 'x/s 2 all [upgradable from: 1]'\n");
  tools.Add("dnf", "", 0);
  cfg.Subsystems.APT.Timeout = 200ms;

  EXPECT_THAT(Run(std::make_shared<scanner::APTScanner>(), std::make_shared<scanner::DNFScanner>(), nullptr),
              ErrorIs("all scanners failed: APT scan failed: APT scan timeout after 200ms"));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "returned before the tool ended";
  EXPECT_THAT(LogReport().Stdout, HasSubstr("Found 0 DNF updates"));
  // The 15s allowance leaves ample room for the 3s sleep on a slow machine. The marker can appear
  // only if the script was left running after its family timed out.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }, 15s))
      << "the tool ran on to its end";
}

}  // namespace
}  // namespace norvane::agent
