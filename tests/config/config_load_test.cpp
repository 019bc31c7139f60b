// Load and its layers: the file, the environment, the options, the merge rules and validation.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "config/config.h"
#include "support/test_util.h"

namespace norvane::config {
namespace {

using namespace std::chrono_literals;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::IsOk;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Optional;

// ClearEnv unsets exactly these names. A variable that a test sets but that is not listed here
// would stay set for the tests that follow.
constexpr const char* kEnvNames[] = {
    "NORVANE_SERVER_URL", "NORVANE_REGISTRATION_TOKEN", "NORVANE_HTTP_PROXY",   "NORVANE_HTTPS_PROXY",
    "NORVANE_NO_PROXY",   "NORVANE_LOG_LEVEL",          "NORVANE_ORGANIZATION", "NORVANE_DISPLAY_NAME"};

// Every test starts with none of the agent's variables set and leaves none behind.
class ConfigLoad : public ::testing::Test {
 protected:
  // Clearing before the test matters as well as after it, since the shell that starts the tests
  // may have some of these variables set.
  void SetUp() override { ClearEnv(); }
  void TearDown() override { ClearEnv(); }
  // Also called in the middle of a test, to drop one block's variables before the next block sets
  // its own.
  static void ClearEnv() {
    for (const char* n : kEnvNames) ::unsetenv(n);
  }
  // The last argument makes setenv replace a value that is already set.
  static void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

  // Every call uses the same name, so a loop over cases reuses one path, and a test can load the
  // file again through dir_.File("config.json").
  std::string File(const std::string& json) const { return dir_.Write("config.json", json); }
  // Writes the text and loads it in one step. With flags left null, Load runs without the option
  // layer, so only the defaults, the file and the environment count.
  Result<Config> LoadFile(const std::string& json, const CLIFlags* flags = nullptr) const {
    return Load(File(json), flags);
  }
  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // seen by another.
  TempDir dir_;
};

TEST_F(ConfigLoad, MissingFileGivesDefaultsAndMakesTheFolder) {
  // Neither a nor b exists yet, so Load has to create more than one level.
  const std::string path = dir_.File("a/b/config.json");
  auto cfg = Load(path);
  // Stops here on an error, because the following line dereferences the result.
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(*cfg, getDefaultConfig());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ConfigLoad, DefaultsAreTheDocumentedOnes) {
  const Config c = getDefaultConfig();
  EXPECT_EQ(c.ServerURL, "http://localhost:8080");
  EXPECT_TRUE(c.AgentID.IsZero());
  EXPECT_EQ(c.CheckInInterval, 300);
  EXPECT_EQ(c.Network, (NetworkConfig{.Timeout = 30s, .RetryCount = 3, .RetryDelay = 5s, .MaxIdleConn = 10}));
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.MaxSize, 100);
  EXPECT_EQ(c.Logging.MaxBackups, 3);
  EXPECT_EQ(c.Logging.MaxAge, 28);
  // The default list is present but empty. That differs from an absent list, which mergeConfig
  // treats as nothing to take.
  EXPECT_THAT(c.Tags, Optional(::testing::IsEmpty()));
  EXPECT_TRUE(c.Metadata.empty());
  const SubsystemsConfig s = GetDefaultSubsystemsConfig();
  EXPECT_EQ(c.Subsystems, s);
  EXPECT_EQ(s.DNF.Timeout, 45s);
  EXPECT_EQ(s.Winget.Timeout, 2min);
  EXPECT_EQ(s.Storage.Timeout, 10s);
  EXPECT_EQ(s.Windows.Timeout, 10min);
  // Windows and Docker have different breaker values, so both records are compared in full.
  EXPECT_EQ(s.Windows.CircuitBreaker, (CircuitBreakerConfig{.Enabled = true,
                                                            .FailureThreshold = 2,
                                                            .FailureWindow = 15min,
                                                            .OpenDuration = 60min,
                                                            .HalfOpenAttempts = 3}));
  EXPECT_EQ(s.Docker.CircuitBreaker, (CircuitBreakerConfig{.Enabled = true,
                                                           .FailureThreshold = 3,
                                                           .FailureWindow = 10min,
                                                           .OpenDuration = 30min,
                                                           .HalfOpenAttempts = 2}));
}

// Files that cannot be used are ignored as a whole: Load gives defaults + environment + options,
// exactly as with no file, after one warning naming the file. None of them may crash the reader.
TEST_F(ConfigLoad, UnusableFilesAreIgnoredWhole) {
  struct Case {
    const char* why;
    std::string json;
  };
  // Where a case carries server_url, that value is well formed and differs from the default, so a
  // reader that kept the good part of a bad file would fail the comparison. The long integer
  // exceeds even the unsigned 64-bit maximum of 18446744073709551615. In the size case the padding
  // alone equals the limit, and the JSON around it takes the file over.
  const Case kCases[] = {
      {"not JSON", "{\"server_url\": \"http://file\", "},
      {"empty file", ""},
      {"a span written as text", R"({"server_url": "http://file", "network": {"timeout": "30s"}})"},
      {"integer given as text", R"({"server_url": "http://file", "check_in_interval": "300"})"},
      {"fraction where an integer belongs", R"({"server_url": "http://file", "check_in_interval": 45.9})"},
      {"exponent where an integer belongs", R"({"server_url": "http://file", "check_in_interval": 1e3})"},
      {"integer beyond 64 bits",
       R"({"server_url": "http://file", "check_in_interval": 99999999999999999999})"},
      {"empty agent id", R"({"server_url": "http://file", "agent_id": ""})"},
      {"agent id not a UUID", R"({"server_url": "http://file", "agent_id": "agent-7"})"},
      {"instant that is not RFC 3339", R"({"server_url": "http://file", "rapid_polling_until": "tomorrow"})"},
      {"boolean given as number", R"({"server_url": "http://file", "rapid_polling_enabled": 1})"},
      {"tags not a list", R"({"server_url": "http://file", "tags": "a,b"})"},
      {"tag not a text", R"({"server_url": "http://file", "tags": ["a", 2]})"},
      {"metadata value not a text", R"({"server_url": "http://file", "metadata": {"a": 1}})"},
      {"section given as list", R"({"server_url": "http://file", "proxy": []})"},
      {"deep wrong type in a breaker",
       R"({"server_url": "http://file", "subsystems": {"apt": {"circuit_breaker": {"failure_threshold": true}}}})"},
      {"top level is a list", "[{\"server_url\": \"http://file\"}]"},
      {"top level is a text", "\"http://file\""},
      {"nesting far too deep", "{\"server_url\": \"http://file\", \"x\": " + std::string(100000, '[') +
                                   std::string(100000, ']') + "}"},
      {"invalid UTF-8 outside a text", "{\"server_url\": \"http://file\"\xff}"},
      {"file over the size limit", "{\"server_url\": \"http://file\", \"display_name\": \"" +
                                       std::string(kMaxConfigFileBytes, 'x') + "\"}"},
  };
  // One value from the environment and one from the options show that the later layers still apply
  // when the file is dropped.
  SetEnv("NORVANE_ORGANIZATION", "env-org");
  CLIFlags flags;
  flags.DisplayName = "flag-name";
  // Built from the defaults and those two values only, so the comparison also catches any field
  // that leaked in from the file.
  Config expected = getDefaultConfig();
  expected.Organization = "env-org";
  expected.DisplayName = "flag-name";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The reader itself reports an error; it is Load that turns this into a warning and goes on.
    EXPECT_FALSE(loadFromFile(File(c.json)));
    // Created after the direct call above and anew for each case, so the count below covers this
    // one Load alone.
    norvane::testing::LogCapture log;
    auto cfg = LoadFile(c.json, &flags);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(*cfg, expected);
    ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("Warning: configuration file " +
                                                      dir_.File("config.json") + " ignored: "));
  }
}

TEST_F(ConfigLoad, IgnoredFileWarningGivesTheReasonAndNoSecret) {
  struct Case {
    const char* why;
    std::string json;
    const char* reason;
  };
  // The second case ends inside the token's text, where a parser message that quoted its input
  // would reveal it; only the start of the reason is fixed there. The third is a single byte over
  // the limit.
  const Case kCases[] = {
      {"a wrong type names the field", R"({"check_in_interval": "300"})",
       "ignored: failed to parse config: json: cannot unmarshal string into field Config.check_in_interval"},
      {"cut off inside the token", R"({"token": "secret-access-token-0123)",
       "ignored: failed to parse config: "},
      {"over the size limit", std::string(kMaxConfigFileBytes + 1, ' '), "ignored: failed to read config: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    norvane::testing::LogCapture log;
    ASSERT_THAT(LoadFile(c.json), IsOk());
    EXPECT_TRUE(log.Contains(c.reason)) << log.Text();
    // Runs for each case, though only the cut-off one has the token in its file.
    EXPECT_FALSE(log.Contains("secret-access")) << log.Text();
  }
  norvane::testing::LogCapture log;
  ASSERT_THAT(Load(dir_.File("missing.json")), IsOk());
  EXPECT_TRUE(log.Lines().empty()) << "a missing file is the normal first start: " << log.Text();
}

TEST_F(ConfigLoad, FileErrorsNameTheStep) {
  // The three checks cover the three steps that can fail: parsing the text, reading the file and
  // creating its folder.
  EXPECT_THAT(loadFromFile(File("{")), ErrorHasSubstr("failed to parse config: "));
  // Writing a file below dir makes dir a folder, and reading a folder as a file fails.
  dir_.Write("dir/x", "");
  EXPECT_THAT(loadFromFile(dir_.File("dir")), ErrorHasSubstr("failed to read config: "));
  // Here a plain file stands where the parent folder would have to be, so the failure comes from
  // creating the folder, before any reading.
  dir_.Write("plain", "");
  EXPECT_THAT(loadFromFile(dir_.File("plain/config.json")),
              ErrorHasSubstr("failed to create config directory: "));
}

TEST_F(ConfigLoad, InvalidUTF8InsideATextIsReplacedNotFatal) {
  // The byte E9 is é in Latin-1 but is not valid UTF-8 on its own. It becomes U+FFFD, whose UTF-8
  // form is EF BF BD. The same kind of bad byte outside a text makes the whole file unusable.
  auto cfg = LoadFile("{\"display_name\": \"caf\xe9\"}");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->DisplayName, "caf\xEF\xBF\xBD");
}

TEST_F(ConfigLoad, FileValuesAndKeyMatching) {
  // Key names match whatever their case, so SERVER_URL and server_url set the same field. The
  // unknown key with nested content is skipped, and a null is accepted without an error.
  auto cfg = LoadFile(R"({
    "SERVER_URL": "http://first", "server_url": "http://file",
    "Agent_ID": "6F1C2A3B-0000-4000-8000-00000000000A", "token": "tok", "refresh_token": "ref",
    "check_in_interval": 3600, "unknown": {"deep": [1, 2]},
    "rapid_polling_enabled": true, "rapid_polling_until": "2030-01-02T03:04:05.5+01:00",
    "metadata": {"k": "v"}, "display_name": null})");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->ServerURL, "http://file") << "of several matching keys the last wins";
  // The id is given in capitals and printed in lower case, because parsing keeps the value and not
  // the spelling.
  EXPECT_EQ(cfg->AgentID.String(), "6f1c2a3b-0000-4000-8000-00000000000a");
  EXPECT_TRUE(cfg->IsRegistered());
  EXPECT_EQ(cfg->RefreshToken, "ref");
  EXPECT_EQ(cfg->CheckInInterval, 3600);
  EXPECT_FALSE(cfg->RapidPollingEnabled) << "every Load ends with rapid polling off";
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
  EXPECT_EQ(cfg->RapidPollingUntil, *common::ParseRFC3339("2030-01-02T02:04:05.5Z"))
      << "the end instant stays";
  EXPECT_EQ(cfg->Metadata, (std::map<std::string, std::string>{{"k", "v"}}));
}

// The merge rules as Load applies them to the file over the defaults.
TEST_F(ConfigLoad, FileSectionsReplaceWholeOrNotAtAll) {
  // Each case has its own check function, because the cases look at different parts of the loaded
  // configuration.
  struct Case {
    const char* why;
    const char* json;
    std::function<void(const Config&)> check;
  };
  // Spans in the file are whole nanoseconds: 1000000000 is 1s and 5000000000 is 5s. A section with
  // at least one non-zero value replaces the earlier one, and its unset fields become zero instead
  // of keeping their defaults. A section of zeros counts as not given. The merged result must
  // still pass validation, which is why the network case gives a positive timeout.
  const Case kCases[] = {
      {"check_in_interval 0 keeps the default", R"({"check_in_interval": 0})",
       [](const Config& c) { EXPECT_EQ(c.CheckInInterval, 300); }},
      {"all-zero agent id keeps none", R"({"agent_id": "00000000-0000-0000-0000-000000000000"})",
       [](const Config& c) { EXPECT_TRUE(c.AgentID.IsZero()); }},
      {"network with only a timeout replaces the whole record", R"({"network": {"timeout": 1000000000}})",
       [](const Config& c) {
         // The default retry count of 3, the delay of 5s and the 10 idle connections are gone,
         // although the file never mentions them.
         EXPECT_EQ(c.Network,
                   (NetworkConfig{.Timeout = 1s, .RetryCount = 0, .RetryDelay = 0ns, .MaxIdleConn = 0}));
       }},
      {"network of zeros is ignored",
       R"({"network": {"timeout": 0, "retry_count": 0, "retry_delay": 0, "max_idle_conn": 0}})",
       [](const Config& c) { EXPECT_EQ(c.Network, getDefaultConfig().Network); }},
      {"logging with only a file replaces the whole record", R"({"logging": {"file": "/l"}})",
       [](const Config& c) { EXPECT_EQ(c.Logging, (LoggingConfig{.Level = "", .File = "/l"})); }},
      {"proxy and tls taken when anything is set",
       R"({"proxy": {"username": "u"}, "tls": {"ca_file": "/ca"}})",
       [](const Config& c) {
         // A username alone is enough to take the section, and it leaves the proxy disabled
         // because enabled was not given.
         EXPECT_EQ(c.Proxy, (ProxyConfig{.Username = "u"}));
         EXPECT_EQ(c.TLS, (TLSConfig{.CAFile = "/ca"}));
       }},
      {"subsystems with only apt replace all six",
       R"({"subsystems": {"apt": {"enabled": true, "timeout": 5000000000}}})",
       [](const Config& c) {
         EXPECT_EQ(c.Subsystems.APT, (SubsystemConfig{.Enabled = true, .Timeout = 5s}));
         // The five subsystems the file leaves out must be entirely zero, with no default timeout
         // or breaker left in them.
         for (const SubsystemConfig* s : {&c.Subsystems.DNF, &c.Subsystems.Docker, &c.Subsystems.Windows,
                                          &c.Subsystems.Winget, &c.Subsystems.Storage}) {
           EXPECT_TRUE(s->IsZero());
         }
       }},
      {"subsystems with a single deep value still replace all",
       R"({"subsystems": {"storage": {"circuit_breaker": {"half_open_attempts": 1}}}})",
       [](const Config& c) {
         // One number two levels down makes the whole group count as set.
         EXPECT_EQ(c.Subsystems.Storage.CircuitBreaker.HalfOpenAttempts, 1);
         EXPECT_FALSE(c.Subsystems.APT.Enabled);
       }},
      {"subsystems of zeros are ignored", R"({"subsystems": {"apt": {"enabled": false}}})",
       [](const Config& c) { EXPECT_EQ(c.Subsystems, GetDefaultSubsystemsConfig()); }},
      {"tags from the file", R"({"tags": ["a", "b"]})",
       [](const Config& c) { EXPECT_THAT(c.Tags, Optional(ElementsAre("a", "b"))); }},
      {"empty tags array replaces the empty list", R"({"tags": []})",
       [](const Config& c) { EXPECT_THAT(c.Tags, Optional(::testing::IsEmpty())); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto cfg = LoadFile(c.json);
    // A failed load ends the test here, before the check function receives a reference to a value
    // that does not exist.
    ASSERT_THAT(cfg, IsOk());
    c.check(*cfg);
  }
}

TEST_F(ConfigLoad, EnvironmentLayer) {
  // Written once and loaded again in each block, so the blocks differ only in their variables.
  File(R"({"server_url": "http://file", "registration_token": "file-tok",
           "proxy": {"enabled": true, "http": "http://file-proxy", "username": "u"},
           "logging": {"level": "warn", "file": "/l", "max_size": 5, "max_backups": 1, "max_age": 2},
           "organization": "file-org"})");
  {
    SetEnv("NORVANE_NO_PROXY", "localhost,.corp");
    SetEnv("NORVANE_LOG_LEVEL", "debug");
    SetEnv("NORVANE_SERVER_URL", "");  // empty: no effect
    auto cfg = Load(dir_.File("config.json"));
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->ServerURL, "http://file");
    // NO_PROXY alone replaces the file's proxy with a disabled one holding only the bypass list.
    EXPECT_EQ(cfg->Proxy, (ProxyConfig{.Enabled = false, .NoProxy = "localhost,.corp"}));
    // The log level replaces the whole logging section, and it is saved that way.
    EXPECT_EQ(cfg->Logging, (LoggingConfig{.Level = "debug"}));
    ASSERT_THAT(cfg->Save(dir_.File("saved.json")), IsOk());
    // The saved section shows the three numbers as 0 instead of the file's 5, 1 and 2. The empty
    // file path is left out: max_size follows level directly. The match is exact, down to the
    // two-space indentation.
    EXPECT_NE(
        norvane::testing::ReadFileOrDie(dir_.File("saved.json"))
            .find("\"logging\": {\n    \"level\": \"debug\",\n    \"max_size\": 0,\n    \"max_backups\": 0,\n"
                  "    \"max_age\": 0\n  }"),
        std::string::npos);
  }
  // Without this the bypass list and the debug level would still apply in the next block and
  // change its proxy and logging results.
  ClearEnv();
  {
    SetEnv("NORVANE_SERVER_URL", "http://env");
    SetEnv("NORVANE_REGISTRATION_TOKEN", "env-tok");
    SetEnv("NORVANE_HTTPS_PROXY", "http://env-proxy");
    SetEnv("NORVANE_ORGANIZATION", "env-org");
    SetEnv("NORVANE_DISPLAY_NAME", "env-name");
    auto cfg = Load(dir_.File("config.json"));
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->ServerURL, "http://env");
    EXPECT_EQ(cfg->RegistrationToken, "env-tok");
    // Setting a proxy address turns the proxy on, and the file's http address and username are
    // dropped with the old section.
    EXPECT_EQ(cfg->Proxy, (ProxyConfig{.Enabled = true, .HTTPS = "http://env-proxy"}));
    EXPECT_EQ(cfg->Organization, "env-org");
    EXPECT_EQ(cfg->DisplayName, "env-name");
    // No log level variable is set in this block, so the file's logging section stays.
    EXPECT_EQ(cfg->Logging.Level, "warn");
  }
  ClearEnv();
  SetEnv("NORVANE_HTTP_PROXY", "http://p");
  // Calls the environment layer alone, with no file or defaults beneath it.
  EXPECT_EQ(loadFromEnv().Proxy, (ProxyConfig{.Enabled = true, .HTTP = "http://p"}));
  SetEnv("NORVANE_LOG_LEVEL", "verbose");
  // A bad value from the environment is not ignored as a bad file is. It reaches validation after
  // the merge and makes Load fail.
  EXPECT_THAT(Load(dir_.File("config.json")), ErrorIs("invalid configuration: invalid log level: verbose"));
}

TEST_F(ConfigLoad, OptionLayer) {
  File(R"({"server_url": "http://file", "tags": ["from-file"], "tls": {"ca_file": "/ca"},
           "proxy": {"enabled": true, "http": "http://file-proxy", "password": "pw"}})");
  // Stays set for both blocks: the first shows the environment beating the file, the second an
  // option beating the environment.
  SetEnv("NORVANE_SERVER_URL", "http://env");
  {
    CLIFlags f;
    // This differs from the environment layer, where NO_PROXY alone replaces the proxy section.
    f.ProxyNoProxy = "alone";  // no effect without a proxy address
    auto cfg = Load(dir_.File("config.json"), &f);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->ServerURL, "http://env");
    EXPECT_THAT(cfg->Tags, Optional(ElementsAre("from-file"))) << "no tags option: the file's stay";
    EXPECT_EQ(cfg->Proxy.HTTP, "http://file-proxy");
    EXPECT_EQ(cfg->TLS.CAFile, "/ca");
  }
  {
    // Sets options over values that the file or the environment also gives, to show that the
    // option wins.
    CLIFlags f;
    f.ServerURL = "http://flag";
    f.RegistrationToken = "flag-tok";
    f.ProxyHTTP = "http://flag-proxy";
    f.ProxyNoProxy = "nope";
    f.LogLevel = "error";
    // The empty entry is kept, so the list is taken as it stands.
    f.Tags = {"x", ""};
    f.Organization = "o";
    f.DisplayName = "d";
    f.InsecureTLS = true;
    // Load reads the path it is given as its first argument and does not follow this one.
    f.ConfigFile = "/ignored/by/load";
    auto cfg = Load(dir_.File("config.json"), &f);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->ServerURL, "http://flag");
    EXPECT_EQ(cfg->RegistrationToken, "flag-tok");
    // The file's password is missing from the expected record, since the option replaces the whole
    // proxy section.
    EXPECT_EQ(cfg->Proxy, (ProxyConfig{.Enabled = true, .HTTP = "http://flag-proxy", .NoProxy = "nope"}));
    EXPECT_EQ(cfg->Logging, (LoggingConfig{.Level = "error"}));
    EXPECT_THAT(cfg->Tags, Optional(ElementsAre("x", "")));
    EXPECT_EQ(cfg->Organization, "o");
    EXPECT_EQ(cfg->DisplayName, "d");
    EXPECT_EQ(cfg->TLS, (TLSConfig{.InsecureSkipVerify = true}))
        << "the file's CA file is dropped with the section";
  }
}

// Calls mergeConfig directly, because every Load ends with rapid polling off and would hide how
// the merge treats that flag.
TEST(ConfigMerge, TagsMetadataAndRapidPolling) {
  // The target starts with a value in each field under test, so it shows whether a merge keeps,
  // replaces or adds to it.
  Config target = getDefaultConfig();
  target.Tags = std::vector<std::string>{"keep"};
  target.Metadata = {{"a", "1"}, {"b", "2"}};
  target.RapidPollingEnabled = true;
  const common::Time until = *common::ParseRFC3339("2030-01-01T00:00:00Z");
  target.RapidPollingUntil = until;

  Config absent;  // a layer that has nothing: absent tags, no metadata, rapid polling off
  // The first argument is changed in place; the second is the layer laid over it.
  mergeConfig(target, absent);
  EXPECT_THAT(target.Tags, Optional(ElementsAre("keep")));
  EXPECT_EQ(target.Metadata.size(), 2u);
  EXPECT_FALSE(target.RapidPollingEnabled) << "taken whatever its value";
  EXPECT_EQ(target.RapidPollingUntil, until) << "the zero instant is not taken";

  Config present;
  present.Tags = std::vector<std::string>{};
  // Metadata is merged key by key, unlike the sections: a stays, b is overwritten and c is added.
  present.Metadata = {{"b", "two"}, {"c", "3"}};
  present.RapidPollingEnabled = true;
  mergeConfig(target, present);
  EXPECT_THAT(target.Tags, Optional(::testing::IsEmpty())) << "a present empty list replaces";
  EXPECT_EQ(target.Metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
  EXPECT_TRUE(target.RapidPollingEnabled);
}

TEST(ConfigValidate, MessagesInTheirOrder) {
  struct Case {
    const char* why;
    std::function<void(Config&)> change;
    const char* error;  // nullptr: valid
  };
  // Cases that break two rules at once fix the order of the checks: server, interval, timeout,
  // retries, level. The interval limits are inclusive, so 30 and 3600 pass while 29 and 3601 fail.
  // Log levels are compared with their case, so INFO is refused, while an empty level passes. That
  // last rule lets a logging section without a level load from a file.
  const Case kCases[] = {
      {"defaults pass", [](Config&) {}, nullptr},
      {"server first, before a bad interval",
       [](Config& c) {
         c.ServerURL = "";
         c.CheckInInterval = 1;
       },
       "server_url is required"},
      {"interval 29", [](Config& c) { c.CheckInInterval = 29; },
       "check_in_interval must be at least 30 seconds"},
      {"interval 30 passes", [](Config& c) { c.CheckInInterval = 30; }, nullptr},
      {"interval 3600 passes", [](Config& c) { c.CheckInInterval = 3600; }, nullptr},
      {"interval 3601", [](Config& c) { c.CheckInInterval = 3601; },
       "check_in_interval cannot exceed 3600 seconds (1 hour)"},
      {"interval before timeout",
       [](Config& c) {
         c.CheckInInterval = 10;
         c.Network.Timeout = 0s;
       },
       "check_in_interval must be at least 30 seconds"},
      {"zero timeout", [](Config& c) { c.Network.Timeout = 0s; }, "network timeout must be positive"},
      {"negative timeout", [](Config& c) { c.Network.Timeout = -1ns; }, "network timeout must be positive"},
      {"timeout before retries",
       [](Config& c) {
         c.Network.Timeout = 0s;
         c.Network.RetryCount = 11;
       },
       "network timeout must be positive"},
      {"retry -1", [](Config& c) { c.Network.RetryCount = -1; }, "retry_count must be between 0 and 10"},
      {"retry 11", [](Config& c) { c.Network.RetryCount = 11; }, "retry_count must be between 0 and 10"},
      {"retry 0 and 10 pass", [](Config& c) { c.Network.RetryCount = 10; }, nullptr},
      {"retries before level",
       [](Config& c) {
         c.Network.RetryCount = 11;
         c.Logging.Level = "x";
       },
       "retry_count must be between 0 and 10"},
      {"level in capitals", [](Config& c) { c.Logging.Level = "INFO"; }, "invalid log level: INFO"},
      {"empty level passes", [](Config& c) { c.Logging.Level = ""; }, nullptr},
      {"warn passes", [](Config& c) { c.Logging.Level = "warn"; }, nullptr},
      {"install timeout zero", [](Config& c) { c.InstallTimeout = 0s; }, "install_timeout must be positive"},
      {"install timeout negative", [](Config& c) { c.InstallTimeout = -1ns; },
       "install_timeout must be positive"},
      {"install timeout of a second passes", [](Config& c) { c.InstallTimeout = 1s; }, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each case starts from fresh defaults, so a change made by one cannot affect the next.
    Config cfg = getDefaultConfig();
    c.change(cfg);
    if (c.error == nullptr) {
      EXPECT_THAT(validateConfig(cfg), IsOk());
    } else {
      EXPECT_THAT(validateConfig(cfg), ErrorIs(c.error));
    }
  }
}

TEST_F(ConfigLoad, ValidationFailureIsWrapped) {
  // The file is readable and its types are right, so it is not ignored with a warning. Its value
  // of 10 reaches validation, and Load returns an error.
  auto cfg = LoadFile(R"({"check_in_interval": 10})");
  EXPECT_THAT(cfg, ErrorIs("invalid configuration: check_in_interval must be at least 30 seconds"));
  // The original error is kept as the cause, so a caller can get the message without the prefix.
  // The check comes first because the next line dereferences the pointer.
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->message(), "check_in_interval must be at least 30 seconds");
}

TEST(ConfigQueries, RegistrationRules) {
  struct Case {
    const char* why;
    bool id;
    const char* token;
    const char* enrolment;
    bool registered;
  };
  // Being registered takes both an identity and an access token. The second row also has a
  // registration token, which does not make up for the missing access token.
  const Case kCases[] = {
      {"fresh", false, "", "", false},
      {"identity without access token", true, "", "e", false},
      {"access token without identity", false, "t", "", false},
      {"identity and token", true, "t", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Config cfg = getDefaultConfig();
    // Without this the id stays zero, which counts as having no identity.
    if (c.id) cfg.AgentID = common::UUID::NewRandom();
    cfg.Token = c.token;
    cfg.RegistrationToken = c.enrolment;
    EXPECT_EQ(cfg.IsRegistered(), c.registered);
    // The two queries must be exact opposites in every row.
    EXPECT_EQ(cfg.NeedsRegistration(), !c.registered);
    // Depends only on the registration token being non-empty, whether or not the agent is
    // registered.
    EXPECT_EQ(cfg.HasRegistrationToken(), std::string(c.enrolment) != "");
  }
}

}  // namespace
}  // namespace norvane::config
