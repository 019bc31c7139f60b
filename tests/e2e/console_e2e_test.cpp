// The local commands of the real binary, run in the sandbox: -scan with stand-in apt and apt-get
// printing a captured real listing, then -status and -list-updates reading the cache back, the
// exports (standard output carries the data alone), colour only on a terminal, a reader that
// goes away, and bad or unwritable cache files. PATH holds only the stand-ins, so no real
// package tool can run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/time_source.h"
#include "console/check_in_record.h"
#include "console/local_cache.h"
#include "console/terminal.h"
#include "scanner/apt.h"
#include "support/apt_repo.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const char* kProgress =
    "🔍 Scanning for updates...\n"
    "  - Scanning APT packages...\n"
    "    ✓ Found 4 APT updates\n"
    "\n";

// Local times in the output ("Scan completed: 2026-12-21 08:17:17") read as a fixed text.
std::string MaskTimes(const std::string& text) {
  static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(text, kTime, "<time>");
}

// Keeps a folder immutable while alive (root cannot create files in it either).
class Immutable {
 public:
  explicit Immutable(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    ok_ = ok_ && ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    if (ok_) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    box_.options.argv0 = "norvane-agent";
    box_.options.timeout = std::chrono::seconds(30);
    // Only the stand-ins are on PATH: apt answers the listing and nothing else; apt-get accepts
    // "update" and does nothing. No real package tool, dnf or docker can be reached.
    tools_.IsolatePath();
    tools_.AddScript("apt", "if [ \"$*\" = \"list --upgradable\" ]; then /bin/cat '" +
                                FixturePath("console/apt-list-upgradable.demo.stdout") +
                                "'; exit 0; fi\necho \"stand-in apt: unexpected: $*\" >&2\nexit 1\n");
    tools_.AddScript("apt-get", "if [ \"$*\" = \"update\" ]; then exit 0; fi\nexit 1\n");
    listed_ = scanner::APTScanner::parseAPTOutput(Fixture("console/apt-list-upgradable.demo.stdout"));
    ASSERT_EQ(listed_.size(), 4u);
  }

  std::string CachePath() const { return box_.var() + "/last_scan.json"; }

  // What the console prints for the listed updates into a pipe (no colour), times masked.
  std::string Summary(const std::string& format = "") const {
    std::string s;
    console::Output o;
    o.text = &s;
    o.colour = false;
    EXPECT_TRUE(console::PrintScanResults(listed_, format, o));
    return MaskTimes(s);
  }
  std::string Detailed(const std::vector<model::UpdateReportItem>& items,
                       const std::string& format = "") const {
    std::string s;
    console::Output o;
    o.text = &s;
    o.colour = false;
    EXPECT_TRUE(console::PrintDetailedUpdates(items, format, o));
    return MaskTimes(s);
  }

  // Runs another program in the sandbox (a shell, script(1)) that in turn runs the agent.
  SandboxResult RunProgram(const std::string& binary, std::vector<std::string> args) {
    const SandboxOptions saved = box_.options;
    box_.options.binary = binary;
    box_.options.argv0 = binary;
    SandboxResult r = box_.Run(std::move(args));
    box_.options = saved;
    return r;
  }

  SandboxResult Scan(std::vector<std::string> args = {"-scan"}) const {
    SandboxResult r = box_.Run(std::move(args));
    return r;
  }

  StandIns tools_;
  Sandbox box_;
  std::vector<model::UpdateReportItem> listed_;
};

TEST_F(ConsoleE2E, ScanThenStatusThenListUpdates) {
  SandboxResult r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(MaskTimes(r.out), kProgress + Summary());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tools_.Calls("apt-get"), std::vector<std::string>{"update"});
  EXPECT_EQ(tools_.Calls("apt"), std::vector<std::string>{"list --upgradable"});

  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cache = console::Load(CachePath());
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->UpdateCount, 4);
  ASSERT_EQ(cache->Updates.size(), 4u);
  EXPECT_EQ(cache->Updates[1].PackageName, "demo-sec");
  EXPECT_EQ(cache->Updates[1].Severity, "important");
  EXPECT_LT(common::SystemNow() - cache->LastScanTime, std::chrono::minutes(5));
  EXPECT_EQ(cache->AgentStatus, "") << "not registered";

  r = box_.Run({"-status"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, MatchesRegex("🚩 Norvane Agent Status\n(─){40}\n"
                                  "Agent ID: 00000000-0000-0000-0000-000000000000\n"
                                  "Server: http://localhost:8080\n"
                                  "Status: offline\n"
                                  "Last Check-in: Never\n"
                                  "Last Scan: [0-9]+ seconds ago\n"
                                  "Updates Found: 4\n\n"));

  r = box_.Run({"-list-updates"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(MaskTimes(r.out), Detailed(cache->Updates)) << "no age warning right after the scan";

  r = box_.Run({"-list-updates", "-export", "json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, Detailed(cache->Updates, "json"));
  EXPECT_THAT(r.out,
              StartsWith("[\n  {\n    \"package_type\": \"apt\",\n    \"package_name\": \"demo-kept\","));
}

TEST_F(ConsoleE2E, StatusOfARegisteredAgent) {
  box_.WriteConfig(R"({"server_url": "http://127.0.0.1:9", "agent_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                       "token": "access-token"})");
  SandboxResult r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The configuration moves to another server and loses its identity; the status still shows
  // the identity the scan stored, but a scan does not make the agent "online".
  box_.WriteConfig(R"({"server_url": "http://127.0.0.1:10"})");
  r = box_.Run({"-status"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Agent ID: 3f2504e0-4f89-11d3-9a0c-0305e82c3301\n"
                               "Server: http://127.0.0.1:9\n"
                               "Status: offline\n"
                               "Last Check-in: Never\n"));

  // A check-in recorded by the loop 20 minutes ago: within three intervals of 600 s it is
  // online, with the default 300 s it is not. (RuntimeE2E shows the loop writing the record.)
  box_.WriteConfig(R"({"check_in_interval": 600})");
  ASSERT_TRUE(console::RecordCheckIn(box_.var(), common::SystemNow() - std::chrono::minutes(20)));
  r = box_.Run({"-status"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Status: online\nLast Check-in: 20 minutes ago\n"));
  box_.WriteConfig("{}");
  r = box_.Run({"-status"});
  EXPECT_THAT(r.out, HasSubstr("Status: offline\nLast Check-in: 20 minutes ago\n"));
}

// -status by an account that may not read the agent's files (as the package makes them: folders
// 0755, files 0600): one line naming the file and the right, exit status 1.
TEST_F(ConsoleE2E, StatusWithoutTheRights) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  box_.WriteConfig(R"({"agent_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "token": "t"})");
  ::chmod(box_.etc().c_str(), 0755);
  ::chmod(box_.var().c_str(), 0755);
  SandboxResult r = RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                    NORVANE_AGENT_BINARY, "-status"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "") << "no all-zero identity";
  // The configuration loader's warning about the ignored file may come first; the command's own
  // line ends it.
  EXPECT_THAT(r.err,
              MatchesRegex("(.*\n)?[0-9/]{10} [0-9:]{8} Status command failed:no permission to read "
                           "/etc/tallyhaven/config.json \\(the status needs read access: run it as root "
                           "or with sudo\\)\n"));
}

TEST_F(ConsoleE2E, ScanExportsArePureData) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string format;
  };
  const Case kCases[] = {
      {"json as the next argument", {"-scan", "-export", "json"}, "json"},
      {"CSV after =, upper case", {"-scan", "-export=CSV"}, "csv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SandboxResult r = Scan(c.args);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, Summary(c.format)) << "standard output carries the export alone";
    EXPECT_EQ(r.err, kProgress) << "the progress lines go to standard error";
  }

  SandboxResult r = Scan({"-scan", "-export", "json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const auto parsed = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded()) << r.out;
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[1]["package_name"], "demo-sec");
  r = Scan({"-scan", "-export=csv"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,"
                                "Description,SizeBytes\napt,demo-kept,"));

  r = Scan({"-scan", "-export=xml"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "Scan failed:unsupported export format: xml \\(supported: json, csv\\)\n"))
      << "the format fails before the scan: no progress line";
}

// A cache two days old: the age note goes to standard error, the export still parses.
TEST_F(ConsoleE2E, OldCacheExportStillParses) {
  ASSERT_EQ(Scan().exit_code, 0);
  auto cache = console::Load(CachePath());
  ASSERT_TRUE(cache);
  cache->LastScanTime = common::SystemNow() - std::chrono::hours(48);
  ASSERT_TRUE(cache->Save(CachePath()));

  SandboxResult r = box_.Run({"-list-updates", "-export", "json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const auto parsed = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(parsed.is_discarded()) << r.out;
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(r.err, "⚠️  Scan results are 2 days ago old. Run '--scan' for latest results.\n\n");

  r = box_.Run({"-list-updates"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("⚠️  Scan results are 2 days ago old.")) << "without export, as before";
}

// Colour only on a terminal: a pipe gets plain text; under a pseudo-terminal (script(1)) the
// escapes are used, unless NO_COLOR is set.
TEST_F(ConsoleE2E, ColourOnlyOnATerminal) {
  SandboxResult r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  r = box_.Run({"-status"});
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;

  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  auto underTerminal = [&](const std::string& env) {
    return RunProgram(
        "/usr/bin/script",
        {"-q", "-e", "-c", env + " '" + std::string(NORVANE_AGENT_BINARY) + "' -status", "/dev/null"});
  };
  r = underTerminal("/usr/bin/env -u NO_COLOR");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\033[1mAgent ID:\033[0m 00000000-0000-0000-0000-000000000000"));
  r = underTerminal("/usr/bin/env NO_COLOR=1");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Agent ID: 00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
}

// `-scan | head -c 10`: the reader is gone before the results are printed (the stand-in apt
// waits for it). The agent is not killed by SIGPIPE: it writes the cache and ends with 0.
TEST_F(ConsoleE2E, ReaderThatClosesEarly) {
  TempDir flags;
  const std::string gone = flags.File("reader-gone");
  tools_.AddScript("apt", "i=0; while [ ! -e '" + gone +
                              "' ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                              "/bin/cat '" +
                              FixturePath("console/apt-list-upgradable.demo.stdout") + "'\n");
  SandboxResult r =
      RunProgram("/bin/bash", {"-c",
                               "\"$0\" -scan | { /usr/bin/head -c 10 >/dev/null; exec 0<&-; : >\"$1\"; }; "
                               "exit ${PIPESTATUS[0]}",
                               NORVANE_AGENT_BINARY, gone});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.signal, 0) << Describe(r);
  EXPECT_TRUE(std::filesystem::exists(gone)) << "the reader went away";
  auto cache = console::Load(CachePath());
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->UpdateCount, 4) << "the cache was written although nobody read the results";
}

TEST_F(ConsoleE2E, HostWithoutPackageTools) {
  StandIns none;  // a second, empty folder replaces PATH
  none.IsolatePath();
  SandboxResult r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string empty;
  console::Output o;
  o.text = &empty;
  o.colour = false;
  ASSERT_TRUE(console::PrintScanResults({}, "", o));
  EXPECT_EQ(MaskTimes(r.out), "🔍 Scanning for updates...\n\n" + MaskTimes(empty));
  EXPECT_THAT(ReadFileOrDie(CachePath()), HasSubstr("\"update_count\": 0,\n  \"updates\": null,"));

  r = box_.Run({"-list-updates", "-export", "json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "") << "nothing to export";
  EXPECT_EQ(r.err,
            "📋 No cached scan results found.\n💡 Run '--scan' first to discover available updates.\n");
}

TEST_F(ConsoleE2E, BadCacheFile) {
  ::mkdir(box_.var().c_str(), 0755);
  TempDir scratch;
  const std::string corrupt = "{\n  \"last_scan_time\": \"2026-12-21T08:00:00Z\",\n  \"updates\": [\n    {";
  {
    std::string p = scratch.Write("x", corrupt);
    std::filesystem::copy_file(p, CachePath(), std::filesystem::copy_options::overwrite_existing);
  }
  const std::string cause = "failed to load cache: failed to parse cache file: invalid JSON";
  SandboxResult r = box_.Run({"-status"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(" Status command failed:" + cause));
  r = box_.Run({"-list-updates"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr(" List updates failed:" + cause));
  EXPECT_EQ(ReadFileOrDie(CachePath()), corrupt) << "reading never changes the file";

  // The scan warns, goes on and replaces the file.
  r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string lines = MaskTimes(r.out);
  const std::string progress = kProgress;
  EXPECT_THAT(lines,
              StartsWith(progress.substr(0, progress.size() - 1) +
                         "⚠️  Warning: Failed to load cache: failed to parse cache file: invalid JSON: "));
  EXPECT_THAT(lines, EndsWith("\n\n" + Summary()));
  auto cache = console::Load(CachePath());
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->UpdateCount, 4);
  r = box_.Run({"-status"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

TEST_F(ConsoleE2E, CacheFolderThatCannotBeWritten) {
  Immutable locked(box_.var());
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  SandboxResult r = Scan();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string progress = kProgress;
  const std::string out = std::regex_replace(MaskTimes(r.out), std::regex("\\.tmp-[0-9a-f]{16}"), ".tmp-<n>");
  EXPECT_EQ(out, progress.substr(0, progress.size() - 1) +
                     "⚠️  Warning: Failed to save cache: failed to write cache file: open "
                     "/var/lib/tallyhaven/last_scan.json.tmp-<n>: operation not permitted\n"
                     "\n" +
                     Summary())
      << "the results are still printed";
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
}

// The real apt of this machine, listing a private repository (support/apt_repo.h) through the
// binary. PATH holds the real apt and dpkg (as links) and a stand-in apt-get that only accepts
// "update" and does nothing, so the agent never refreshes an index; dnf and docker are not
// reachable.
TEST(ConsoleRealApt, ScanOfAPrivateRepository) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto missing = AptRepo::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  AptRepo repo;
  repo.AddDemoSet();
  ASSERT_TRUE(repo.Build());
  auto on = repo.Activate();  // APT_CONFIG, inherited by the sandboxed child

  StandIns tools;
  tools.IsolatePath();
  tools.AddScript("apt-get", "if [ \"$*\" = \"update\" ]; then exit 0; fi\nexit 1\n");
  for (const char* real : {"apt", "dpkg"}) {
    std::filesystem::create_symlink(std::string("/usr/bin/") + real, tools.dir() + "/bin/" + real);
  }

  Sandbox box;
  SandboxResult r = box.Run({"-scan", "-export", "json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(tools.Calls("apt-get"), std::vector<std::string>{"update"});

  const auto listed = scanner::APTScanner::parseAPTOutput(Fixture("console/apt-list-upgradable.demo.stdout"));
  std::string json;
  console::Output o;
  o.text = &json;
  ASSERT_TRUE(console::exportResults(listed, "json", o));
  EXPECT_EQ(r.out, json) << "the same four updates as the captured listing";

  r = box.Run({"-list-updates", "-export=csv"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n"
            "apt,demo-kept,1.0,2.0,moderate,,,0\n"
            "apt,demo-sec,1:1.2.3-1,1:1.2.3-1+deb12u1,important,,,0\n"
            "apt,demo-tool,1.0,2.0,moderate,,,0\n"
            "apt,libdemo1,1.0,1.1,important,,,0\n");
}

}  // namespace
}  // namespace norvane::testing
