// registerAgent against the fake management server: the request, the stored answer, failures.
#include "agent/registration.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/files.h"
#include "common/timefmt.h"
#include "common/version.h"
#include "config/config.h"
#include "host/system_info.h"
#include "support/fake_server.h"
#include "support/fake_time.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using norvane::testing::Endpoint;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;
using norvane::testing::LogCapture;
using norvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A host with every figure that the metadata can carry. It has two disks so that the request shows
// which one is reported: the first, "/", and not "/data".
host::SystemInfo SampleHost() {
  host::SystemInfo info;
  info.Hostname = "web-1";
  info.OSType = "linux";
  info.OSVersion = "Debian GNU/Linux 12 (bookworm)";
  info.OSArchitecture = "amd64";
  info.AgentVersion = kAgentVersion;
  info.CPUInfo.ModelName = "Test CPU @ 2.00GHz";
  info.CPUInfo.Cores = 8;
  info.MemoryInfo.Total = 16777216000;
  info.RunningProcesses = 213;
  info.Uptime = "3 days, 4 hours";
  host::DiskInfo root;
  root.Mountpoint = "/";
  root.Total = 1000;
  root.Used = 250;
  host::DiskInfo data;
  data.Mountpoint = "/data";
  info.DiskInfo = {root, data};
  return info;
}

// Gives each test a fresh fake server, a default configuration and an environment whose config
// path, host description and clock are under the test's control. registerAgent changes the
// configuration passed to it and writes it to env_.configPath, so tests look at both.
class Registration : public ::testing::Test {
 protected:
  Registration() {
    server_.agent_id = *common::UUID::Parse("6f1c2a3b-0000-4000-8000-00000000000a");
    cfg_ = config::getDefaultConfig();
    env_.configPath = dir_.File("etc/config.json");
    // Reads host_ when it is called, not when it is set up, and notes the version it was given. It
    // captures this, so env_ must not be used beyond the fixture's life.
    env_.systemInfo = [this](const std::string& version) -> Result<host::SystemInfo> {
      seen_version_ = version;
      return host_;
    };
    // A fixed clock lets the tests work out installation_time with env_.Now() and compare it
    // exactly.
    env_.time = std::make_shared<testing::FakeTime>(*common::ParseRFC3339("2026-12-21T08:17:17Z"));
  }
  FakeServer server_;
  TempDir dir_;
  config::Config cfg_;
  AgentEnv env_;
  host::SystemInfo host_ = SampleHost();
  std::string seen_version_;
};

TEST_F(Registration, SendsTheHostAndStoresTheAnswer) {
  cfg_.RegistrationToken = std::string(48, 'e');  // an enrolment token
  // The .invalid domain is reserved and never resolves, so success shows that the URL passed as an
  // argument was used. That URL must also replace this one in the configuration.
  cfg_.ServerURL = "http://configured.invalid";
  ASSERT_THAT(registerAgent(cfg_, server_.URL(), env_), IsOk());
  EXPECT_EQ(seen_version_, kAgentVersion);

  auto req = server_.WaitFor(Endpoint::Register);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization").value_or(""), "Bearer " + std::string(48, 'e'));
  const auto& j = req->json;
  EXPECT_EQ(j["hostname"], "web-1");
  EXPECT_EQ(j["os_type"], "linux");
  EXPECT_EQ(j["os_version"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(j["os_architecture"], "amd64");
  EXPECT_EQ(j["agent_version"], kAgentVersion);
  // The values are text even where they are numbers: 8 cores become "8". The comparison covers the
  // whole object, so an additional key fails the test just as a missing one does.
  common::OrderedJson expectedMeta = {{"cpu_cores", "8"},
                                      {"cpu_model", "Test CPU @ 2.00GHz"},
                                      {"disk_mount", "/"},
                                      {"disk_total", "1000"},
                                      {"disk_used", "250"},
                                      {"installation_time", common::FormatRFC3339(env_.Now())},
                                      {"memory_total", "16777216000"},
                                      {"processes", "213"},
                                      {"uptime", "3 days, 4 hours"}};
  EXPECT_EQ(j["metadata"], expectedMeta);

  EXPECT_EQ(cfg_.ServerURL, server_.URL());
  EXPECT_EQ(cfg_.AgentID, server_.agent_id);
  EXPECT_EQ(cfg_.Token, server_.token);
  EXPECT_EQ(cfg_.RefreshToken, server_.refresh_token);
  EXPECT_EQ(cfg_.CheckInInterval, 300);
  EXPECT_EQ(cfg_.RegistrationToken, "") << "the enrolment token is not kept";

  // Saved at once, 0600, and loadable as it is.
  struct stat st {};
  ASSERT_EQ(::stat(env_.configPath.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits besides the permissions. The file holds
  // the access and refresh tokens, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = config::Load(env_.configPath);
  ASSERT_THAT(back, IsOk());
  // Compares the whole configuration, so a value that is lost or altered between saving and
  // loading shows up here.
  EXPECT_EQ(*back, cfg_);
  EXPECT_TRUE(back->IsRegistered());
}

TEST_F(Registration, MetadataKeysOnlyUnderTheirConditions) {
  // Unknown facts are left out rather than sent as "0" or empty text; installation_time is the one
  // key that needs no condition.
  host::SystemInfo bare;  // nothing known: no disks, zero figures, empty texts
  auto m = registrationMetadata(bare, env_.Now());
  EXPECT_EQ(m,
            (std::map<std::string, std::string>{{"installation_time", common::FormatRFC3339(env_.Now())}}));
  host::SystemInfo one_disk;
  one_disk.DiskInfo.resize(1);  // an entry with zero figures still counts
  m = registrationMetadata(one_disk, env_.Now());
  // at() throws when the key is absent, whereas operator[] would insert an empty string and make
  // this check pass.
  EXPECT_EQ(m.at("disk_mount"), "");
  EXPECT_EQ(m.at("disk_total"), "0");
  EXPECT_EQ(m.at("disk_used"), "0");
}

// Covers the values that are taken without a warning: numbers from 30 to 3600, both included, and
// anything that is not a number, which counts as missing and leaves 300. The text "60" is not
// parsed, and true is not read as 1.
TEST_F(Registration, CheckInIntervalFromTheSettings) {
  struct Case {
    const char* why;
    common::OrderedJson config;  // the answer's "config"
    int64_t stored;
  };
  const Case kCases[] = {
      {"whole number", {{"check_in_interval", 120}}, 120},
      {"fraction cut towards zero", {{"check_in_interval", 45.9}}, 45},
      {"the bounds themselves", {{"check_in_interval", 30}}, 30},
      {"the upper bound", {{"check_in_interval", 3600}}, 3600},
      {"missing", common::OrderedJson::object(), 300},
      {"text", {{"check_in_interval", "60"}}, 300},
      {"boolean", {{"check_in_interval", true}}, 300},
      {"null", {{"check_in_interval", nullptr}}, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Queues the answer for the one registration this case makes, so the cases do not get each
    // other's answers.
    server_.Push(Endpoint::Register, FakeServer::Json({{"agent_id", "6f1c2a3b-0000-4000-8000-00000000000b"},
                                                       {"token", "t"},
                                                       {"refresh_token", "r"},
                                                       {"config", c.config}}));
    // Starts from the defaults each time; otherwise the 120 of the first case could pass for the
    // result of a later one.
    config::Config cfg = config::getDefaultConfig();
    LogCapture log;
    ASSERT_THAT(registerAgent(cfg, server_.URL(), env_), IsOk());
    EXPECT_EQ(cfg.CheckInInterval, c.stored);
    EXPECT_FALSE(log.Contains("check-in interval")) << log.Text();
  }
}

TEST_F(Registration, IntervalOutsideTheValidRangeIsBroughtToTheNearestBound) {
  // The saved file must be one the next start accepts; the adjustment is logged.
  struct Case {
    const char* why;
    double given;
    int64_t stored;
    const char* logged;
  };
  // The fraction is cut before the range is checked: 29.9 becomes 29, is logged as 29 and saved as
  // 30. The value 1e300 fits no integer type, and converting it would be undefined behaviour in
  // C++, so the bounds have to be applied while it is still a double.
  const Case kCases[] = {
      {"below the minimum", 10, 30,
       "Warning: check-in interval 10 from the server is outside 30 to 3600 seconds; "
       "30 is saved"},
      {"29.9 cuts to 29, below", 29.9, 30, "interval 29 from the server"},
      {"zero", 0, 30, "interval 0 from"},
      {"negative", -5, 30, "interval -5 from"},
      {"just above", 3601, 3600, "3600 is saved"},
      {"far above", 1e8, 3600, "interval 1e+08 from the server"},
      {"beyond any integer", 1e300, 3600, "3600 is saved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.Push(Endpoint::Register, FakeServer::Json({{"agent_id", "6f1c2a3b-0000-4000-8000-00000000000b"},
                                                       {"token", "t"},
                                                       {"refresh_token", "r"},
                                                       {"config", {{"check_in_interval", c.given}}}}));
    config::Config cfg = config::getDefaultConfig();
    LogCapture log;
    ASSERT_THAT(registerAgent(cfg, server_.URL(), env_), IsOk());
    EXPECT_EQ(cfg.CheckInInterval, c.stored);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // Reads the file as the next start would. Each case overwrites it, so the interval found is
    // the one just saved.
    auto next = config::Load(env_.configPath);
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->CheckInInterval, c.stored);
  }
}

TEST_F(Registration, FailuresSayWhatToDoAndChangeNothing) {
  cfg_.ServerURL = server_.URL();  // the configured server is not used without the option
  cfg_.RegistrationToken = std::string(48, 'e');
  // registerAgent works on the caller's configuration, so this copy is what shows that a failure
  // left it alone. The same cfg_ then serves all the cases.
  const config::Config before = cfg_;
  const std::string base = server_.URL();  // http://127.0.0.1:PORT
  const std::string hostPort = base.substr(std::string("http://").size());
  struct Case {
    const char* why;
    std::string server;
    std::optional<norvane::testing::Answer> answer;  // none: nothing may be sent
    std::string error;
  };
  const Case kCases[] = {
      {"no server at all", "", std::nullopt, "no server URL: give -server URL or set NORVANE_SERVER_URL"},
      {"no scheme", hostPort, std::nullopt,
       "server URL " + hostPort +
           " does not begin with http:// or https://: give -server URL or set NORVANE_SERVER_URL"},
      {"another scheme, password redacted", "ftp://u:secret@" + hostPort, std::nullopt,
       "server URL ftp://u:xxxxx@" + hostPort +
           " does not begin with http:// or https://: give -server URL or set NORVANE_SERVER_URL"},
      {"a wrong path answered 404: the address and the status, once", base + "/wrong",
       norvane::testing::Answer{.status = 404, .body = "404 page not found"},
       "the server at " + base + "/wrong/api/v1/agents/register answered 404 Not Found - 404 page not found"},
      {"a refusal, the password of the address redacted", "http://op:secret@" + hostPort,
       norvane::testing::Answer{.status = 403, .body = "bad token"},
       "the server at http://op:xxxxx@" + hostPort +
           "/api/v1/agents/register answered 403 Forbidden - bad token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const size_t sent = server_.Count(Endpoint::Register);
    if (c.answer) server_.Push(Endpoint::Register, *c.answer);
    EXPECT_THAT(registerAgent(cfg_, c.server, env_), ErrorIs(c.error));
    // The server counts over all the cases, hence the difference: no request for a bad URL, and
    // exactly one for a refusal, which is therefore not tried again.
    EXPECT_EQ(server_.Count(Endpoint::Register), sent + (c.answer ? 1 : 0));
    EXPECT_EQ(cfg_, before);
    EXPECT_FALSE(std::filesystem::exists(env_.configPath));
  }
}

TEST_F(Registration, AnswerWithoutIdentityOrTokenFailsAndWritesNothing) {
  // An earlier registration's file must survive a broken answer byte for byte.
  config::Config earlier = config::getDefaultConfig();
  earlier.AgentID = *common::UUID::Parse("6f1c2a3b-0000-4000-8000-0000000000ee");
  earlier.Token = "earlier-token";
  earlier.RefreshToken = "earlier-refresh";
  ASSERT_THAT(common::MkdirAll(dir_.File("etc")), IsOk());
  ASSERT_THAT(earlier.Save(env_.configPath), IsOk());
  const std::string before = norvane::testing::ReadFileOrDie(env_.configPath);
  struct Case {
    const char* why;
    common::OrderedJson answer;
    const char* error;
  };
  // The second case has a valid agent_id, so it gets past the first check and shows that an empty
  // token counts as none.
  const Case kCases[] = {
      {"empty object", common::OrderedJson::object(), "registration failed: the answer holds no agent_id"},
      {"empty token",
       {{"agent_id", server_.agent_id.String()}, {"token", ""}, {"refresh_token", "r"}},
       "registration failed: the answer holds no access token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.Push(Endpoint::Register, FakeServer::Json(c.answer));
    // A copy for each case, so that earlier remains the reference for what must not have changed.
    config::Config cfg = earlier;
    EXPECT_THAT(registerAgent(cfg, server_.URL(), env_), ErrorHasSubstr(c.error));
    EXPECT_EQ(cfg, earlier);
    EXPECT_EQ(norvane::testing::ReadFileOrDie(env_.configPath), before);
  }
}

TEST_F(Registration, HostDescriptionFailureFallsBackToTheMinimalOne) {
  // Replaces the fixture's host description with one that fails; registration is expected to
  // succeed all the same, with a warning in the log.
  env_.systemInfo = [](const std::string&) -> Result<host::SystemInfo> { return Fail("no facts"); };
  LogCapture log;
  ASSERT_THAT(registerAgent(cfg_, server_.URL(), env_), IsOk());
  EXPECT_TRUE(log.Contains("Warning: Failed to get detailed system info: no facts")) << log.Text();
  auto req = server_.WaitFor(Endpoint::Register);
  ASSERT_TRUE(req);
  // Only installation_time is left, since the minimal description has no processor, memory or disk
  // figures to send.
  EXPECT_EQ(req->json["metadata"].size(), 1u) << req->body;
  EXPECT_TRUE(req->json["metadata"].contains("installation_time"));
  EXPECT_EQ(req->json["os_type"], "linux");
  EXPECT_EQ(req->json["agent_version"], kAgentVersion);
  // The architecture depends on the machine that runs the test, so it is only required not to be
  // empty.
  EXPECT_FALSE(req->json["os_architecture"].get<std::string>().empty());
}

TEST_F(Registration, SaveFailureIsReturned) {
  // A regular file where a directory is needed makes creating the directory fail even for root,
  // whom missing permissions would not stop.
  dir_.Write("blocker", "");
  env_.configPath = dir_.File("blocker/config.json");
  EXPECT_THAT(registerAgent(cfg_, server_.URL(), env_),
              ErrorHasSubstr("failed to create config directory: "));
  // Saving comes after the server's answer, so the request has already been sent when the error is
  // returned.
  EXPECT_EQ(server_.Count(Endpoint::Register), 1u);
}

}  // namespace
}  // namespace norvane::agent
