/*
 * Checks the record of the last scan: its JSON text on disk, how it is read back, and the methods
 * that change it in memory. The file tests drive Save and Load on paths inside a fresh temporary
 * folder and compare bytes, permission bits and error prefixes. The record tests pass a clock made
 * from a local variable, so that ages can be moved by exact amounts. The time zone is shared by
 * the whole process, so tests that compare written instants set it first.
 */
#include "console/local_cache.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>

#include "support/test_util.h"

namespace norvane::console {
namespace {

using namespace std::chrono_literals;
using common::Time;
using model::UpdateReportItem;
using testing::ErrorHasSubstr;
using testing::ErrorIs;
using testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;

// The third argument overwrites an existing TZ, and tzset makes the C library take up the new
// value. The old zone is not restored, so a test must not rely on the zone it happens to start
// with.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Dereferences the parse result unchecked, so it is meant for valid literals.
Time At(const char* rfc3339) { return *common::ParseRFC3339(rfc3339); }

// Returns -1 when stat fails, which equals no real mode, so a missing file fails the comparison.
// The setuid, setgid and sticky bits are kept in the result.
int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Leaves the description, CVE list, KB id and size unset, so the expected text shows how defaults
// are written: empty strings, null for the list and 0 for the size.
UpdateReportItem AptItem() {
  UpdateReportItem i;
  i.PackageType = "apt";
  i.PackageName = "libdemo1";
  i.CurrentVersion = "1.0";
  i.AvailableVersion = "1.1";
  i.Severity = "important";
  i.RepositorySource = "demo-security,demo-updates";
  i.Metadata["architecture"] = "amd64";
  return i;
}

// Fills what the apt item leaves out. The metadata mixes an array, an integer and a fraction, to
// show that values keep their JSON type, and the description holds characters that must not be
// escaped.
UpdateReportItem DockerItem() {
  UpdateReportItem i;
  i.PackageType = "docker_image";
  i.PackageName = "registry.local/app:1.0";
  i.PackageDescription = "tag <moved> & rebuilt";
  i.CurrentVersion = "sha256:aaaa";
  i.AvailableVersion = "sha256:bbbb";
  i.Severity = "moderate";
  i.CVEList = std::vector<std::string>{"CVE-2024-1", "CVE-2024-2"};
  i.KBID = "KB1";
  i.SizeBytes = 1536;
  i.Metadata["containers"] = common::OrderedJson::array({"web", "worker"});
  i.Metadata["count"] = 2;
  i.Metadata["ratio"] = 0.5;
  return i;
}

// Goes round twice: save and compare bytes, load and compare fields, then save the loaded record
// and compare the bytes again.
TEST(LocalCacheFile, SavesTheExactFormAndLoadsItBack) {
  SetZone("XYZ-2");  // a fixed zone two hours east of UTC, no zone data needed
  TempDir dir;
  const std::string path = dir.File("state/last_scan.json");  // the folder is made on save

  LocalCache c;
  // The offset matches the zone set above, so the text comes back unchanged. The half second must
  // stay ".5", without padding zeros.
  c.LastScanTime = At("2026-03-01T10:00:00.5+02:00");
  c.LastCheckIn = At("2026-03-01T09:59:00+02:00");
  // Upper-case input, expected in lower case in the file.
  c.AgentID = *UUID::Parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  c.ServerURL = "http://server.test:8080";
  c.Updates = {AptItem(), DockerItem()};
  // Set by hand because the list was assigned directly; UpdateScanResults is what keeps the count
  // in step with the list.
  c.UpdateCount = 2;
  c.AgentStatus = "online";
  ASSERT_THAT(c.Save(path), IsOk());

  const std::string want = R"({
  "last_scan_time": "2026-03-01T10:00:00.5+02:00",
  "last_check_in": "2026-03-01T09:59:00+02:00",
  "agent_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
  "server_url": "http://server.test:8080",
  "update_count": 2,
  "updates": [
    {
      "package_type": "apt",
      "package_name": "libdemo1",
      "package_description": "",
      "current_version": "1.0",
      "available_version": "1.1",
      "severity": "important",
      "cve_list": null,
      "kb_id": "",
      "repository_source": "demo-security,demo-updates",
      "size_bytes": 0,
      "metadata": {
        "architecture": "amd64"
      }
    },
    {
      "package_type": "docker_image",
      "package_name": "registry.local/app:1.0",
      "package_description": "tag <moved> & rebuilt",
      "current_version": "sha256:aaaa",
      "available_version": "sha256:bbbb",
      "severity": "moderate",
      "cve_list": [
        "CVE-2024-1",
        "CVE-2024-2"
      ],
      "kb_id": "KB1",
      "repository_source": "",
      "size_bytes": 1536,
      "metadata": {
        "containers": [
          "web",
          "worker"
        ],
        "count": 2,
        "ratio": 0.5
      }
    }
  ],
  "agent_status": "online"
})";
  EXPECT_EQ(testing::ReadFileOrDie(path), want);
  // The file is open to its owner alone, while the folder made by Save can be listed by others.
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(dir.File("state")), 0755);

  auto back = Load(path);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->LastScanTime, c.LastScanTime);
  EXPECT_EQ(back->LastCheckIn, c.LastCheckIn);
  EXPECT_EQ(back->AgentID, c.AgentID);
  EXPECT_EQ(back->ServerURL, c.ServerURL);
  EXPECT_EQ(back->UpdateCount, 2);
  EXPECT_EQ(back->AgentStatus, "online");
  // Has to stop the test on a mismatch, since the loop below indexes both lists up to 2.
  ASSERT_EQ(back->Updates.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    const UpdateReportItem& a = c.Updates[k];
    const UpdateReportItem& b = back->Updates[k];
    SCOPED_TRACE(a.PackageName);
    EXPECT_EQ(b.PackageType, a.PackageType);
    EXPECT_EQ(b.PackageName, a.PackageName);
    EXPECT_EQ(b.PackageDescription, a.PackageDescription);
    EXPECT_EQ(b.CurrentVersion, a.CurrentVersion);
    EXPECT_EQ(b.AvailableVersion, a.AvailableVersion);
    EXPECT_EQ(b.Severity, a.Severity);
    EXPECT_EQ(b.CVEList, a.CVEList);
    EXPECT_EQ(b.KBID, a.KBID);
    EXPECT_EQ(b.RepositorySource, a.RepositorySource);
    EXPECT_EQ(b.SizeBytes, a.SizeBytes);
    ASSERT_EQ(b.Metadata.size(), a.Metadata.size());
    // Equal sizes were checked just before, so finding each saved key with its value also rules
    // out extra keys in the loaded map.
    for (const auto& [key, value] : a.Metadata) EXPECT_EQ(b.Metadata.at(key), value) << key;
  }
  // Saving what was loaded gives the same bytes.
  ASSERT_THAT(back->Save(path), IsOk());
  EXPECT_EQ(testing::ReadFileOrDie(path), want);
}

// Pins the empty forms: an unset instant is written as year 1 in UTC, and an empty list as null,
// not as [].
TEST(LocalCacheFile, EmptyRecordHasZeroInstantsAndNullUpdates) {
  SetZone("UTC");
  TempDir dir;
  ASSERT_THAT(LocalCache{}.Save(dir.File("last_scan.json")), IsOk());
  EXPECT_EQ(testing::ReadFileOrDie(dir.File("last_scan.json")), R"({
  "last_scan_time": "0001-01-01T00:00:00Z",
  "last_check_in": "0001-01-01T00:00:00Z",
  "agent_id": "00000000-0000-0000-0000-000000000000",
  "server_url": "",
  "update_count": 0,
  "updates": null,
  "agent_status": ""
})");
}

// Neither the file nor its folder exists, and Load still succeeds. Callers therefore cannot tell a
// host that was never scanned from an empty record by looking for an error.
TEST(LocalCacheFile, MissingFileIsAnEmptyRecord) {
  TempDir dir;
  auto c = Load(dir.File("nothing/last_scan.json"));
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(common::IsZero(c->LastScanTime));
  EXPECT_TRUE(c->AgentID.IsZero());
  EXPECT_TRUE(c->Updates.empty());
  EXPECT_EQ(c->UpdateCount, 0);
  EXPECT_EQ(c->AgentStatus, "");
}

TEST(LocalCacheFile, ReadingRules) {
  SetZone("UTC");
  TempDir dir;
  // Keys in another letter case, an unknown key, a missing key, a later duplicate winning.
  auto c = Load(dir.Write("a.json", R"({"LAST_CHECK_IN": "2026-01-02T03:04:05Z", "Server_URL": "old",
      "server_url": "http://s", "extra": {"x": [1]}, "updates": null, "update_count": 0})"));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->LastCheckIn, At("2026-01-02T03:04:05Z"));
  // Both "Server_URL" and "server_url" match this field when letter case is ignored; the second
  // one read replaces "old".
  EXPECT_EQ(c->ServerURL, "http://s");
  EXPECT_TRUE(common::IsZero(c->LastScanTime));
  EXPECT_TRUE(c->Updates.empty());
  EXPECT_EQ(c->AgentStatus, "");

  // A JSON null document is an empty record, as is an empty object.
  EXPECT_THAT(Load(dir.Write("b.json", "null")), IsOk());
  EXPECT_THAT(Load(dir.Write("c.json", "{}")), IsOk());
}

// An empty file is an error, unlike a missing one. The other cases cover broken JSON, values of
// the wrong type at the top level and inside an update, and well-formed strings that are no valid
// id or instant.
TEST(LocalCacheFile, BadFilesAreParseErrors) {
  struct Case {
    const char* why;
    const char* content;
  };
  const Case kCases[] = {
      {"empty file", ""},
      {"not JSON", "last_scan_time=yesterday"},
      {"truncated by an interrupted write",
       R"({"last_scan_time": "2026-01-02T03:04:05Z", "updates": [{"package_na)"},
      {"a list at the top", "[]"},
      {"count written as text", R"({"update_count": "3"})"},
      {"count with a fraction", R"({"update_count": 1.5})"},
      {"updates as an object", R"({"updates": {"package_name": "x"}})"},
      {"an update that is a number", R"({"updates": [3]})"},
      {"size as text inside an update", R"({"updates": [{"size_bytes": "12"}]})"},
      {"metadata as a list", R"({"updates": [{"metadata": ["a"]}]})"},
      {"cve list of numbers", R"({"updates": [{"cve_list": [1]}]})"},
      {"agent id not a UUID", R"({"agent_id": "host-7"})"},
      {"agent id empty", R"({"agent_id": ""})"},
      {"scan time not RFC 3339", R"({"last_scan_time": "2026-01-02 03:04:05"})"},
      {"status as a boolean", R"({"agent_status": true})"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto got = Load(dir.Write("last_scan.json", c.content));
    // Leaves the test at the first case that loads, because the next line may ask for the error
    // only when there is one.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("failed to parse cache file: "));
  }
}

// Reading a folder fails for root as well, so the test does not depend on the account that runs
// it.
TEST(LocalCacheFile, UnreadableFileIsAReadError) {
  TempDir dir;
  ::mkdir(dir.File("last_scan.json").c_str(), 0755);  // a folder where the file belongs
  auto got = Load(dir.File("last_scan.json"));
  EXPECT_THAT(got,
              ErrorIs("failed to read cache file: read " + dir.File("last_scan.json") + ": is a directory"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().cause(), nullptr);  // the cause stays available
}

TEST(LocalCacheFile, SaveFailures) {
  TempDir dir;
  // A file stands where the folder must be made.
  dir.Write("blocked", "x");
  // The missing folder "sub" would have to be made beneath a plain file, so the failure comes from
  // the folder step and not from the write.
  EXPECT_THAT(LocalCache{}.Save(dir.File("blocked/sub/last_scan.json")),
              ErrorHasSubstr("failed to create cache directory: mkdir "));
  // The target cannot be replaced (a folder stands there; root ignores permission bits, so this is
  // how a test can make the write itself fail).
  ::mkdir(dir.File("last_scan.json").c_str(), 0755);
  EXPECT_THAT(LocalCache{}.Save(dir.File("last_scan.json")), ErrorHasSubstr("failed to write cache file: "));
}

TEST(LocalCacheFile, SaveTightensAnExistingFileToOwnerOnly) {
  TempDir dir;
  const std::string path = dir.Write("last_scan.json", "{}", 0644);
  ASSERT_THAT(LocalCache{}.Save(path), IsOk());
  EXPECT_EQ(FileMode(path), 0600);
}

TEST(LocalCacheRecord, ScanResultsIdentityAndAge) {
  Time now = At("2026-03-01T10:00:00Z");
  // Captures the variable by reference, so changing now later moves the time the record sees.
  common::Clock clock = [&] { return now; };

  LocalCache c;
  c.LastCheckIn = At("2026-02-01T00:00:00Z");
  c.UpdateScanResults({AptItem(), DockerItem()}, clock);
  EXPECT_EQ(c.LastScanTime, now);
  EXPECT_EQ(c.UpdateCount, 2);
  EXPECT_EQ(c.Updates.size(), 2u);
  EXPECT_EQ(c.LastCheckIn, At("2026-02-01T00:00:00Z"));  // never touched here

  // Storing the identity also sets the status to "online", as the check below shows;
  // SetAgentStatus then overrides it.
  c.SetAgentInfo(*UUID::Parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), "http://s");
  EXPECT_EQ(c.AgentID.String(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(c.ServerURL, "http://s");
  EXPECT_EQ(c.AgentStatus, "online");
  c.SetAgentStatus("offline");
  EXPECT_EQ(c.AgentStatus, "offline");

  // The limit is exclusive: an age of exactly 24 hours is still fresh, and one nanosecond more is
  // expired.
  EXPECT_FALSE(c.IsExpired(24h, clock));
  now += 24h;
  EXPECT_FALSE(c.IsExpired(24h, clock)) << "exactly the span is not expired";
  now += 1ns;
  EXPECT_TRUE(c.IsExpired(24h, clock));
  EXPECT_TRUE(LocalCache{}.IsExpired(24h)) << "never scanned";

  // Ages of more than 292 years do not fit a nanosecond count: they saturate, as the zero
  // instant's does, instead of wrapping round to "not expired".
  LocalCache ancient;
  // About 326 years before the clock. A signed 64-bit nanosecond count ends near 292 years, so a
  // wrapped difference would come out negative and look fresh.
  ancient.LastScanTime = At("1700-01-01T00:00:00Z");
  EXPECT_TRUE(ancient.IsExpired(24h, clock));
  LocalCache future;
  future.LastScanTime = At("2250-01-01T00:00:00Z");
  // The scan lies 560 years ahead of this clock. A wrapped difference would come out at about plus
  // 24 years and look expired, so the negative side has to saturate too.
  const common::Clock past = [] { return At("1690-01-01T00:00:00Z"); };
  EXPECT_FALSE(future.IsExpired(24h, past));

  // An empty result replaces the earlier list instead of being ignored, and the count goes back to
  // 0.
  c.UpdateScanResults({}, clock);
  EXPECT_EQ(c.UpdateCount, 0);
  EXPECT_TRUE(c.Updates.empty());
}

TEST(LocalCacheRecord, PathOfThisHost) { EXPECT_EQ(GetCachePath(), "/var/lib/tallyhaven/last_scan.json"); }

}  // namespace
}  // namespace norvane::console
