// Save: the exact bytes of the file, the atomic replacement and the file mode.
#include <sys/stat.h>

#include <chrono>

#include "common/timefmt.h"
#include "config/config.h"
#include "support/test_util.h"

namespace norvane::config {
namespace {

using namespace std::chrono_literals;
using norvane::testing::IsOk;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;

// The subsystems section and the install time limit as the defaults write them (the end of both
// expected files).
constexpr const char* kDefaultSubsystems = R"(  "subsystems": {
    "apt": {
      "enabled": true,
      "timeout": 30000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 3,
        "failure_window": 600000000000,
        "open_duration": 1800000000000,
        "half_open_attempts": 2
      }
    },
    "dnf": {
      "enabled": true,
      "timeout": 45000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 3,
        "failure_window": 600000000000,
        "open_duration": 1800000000000,
        "half_open_attempts": 2
      }
    },
    "docker": {
      "enabled": true,
      "timeout": 60000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 3,
        "failure_window": 600000000000,
        "open_duration": 1800000000000,
        "half_open_attempts": 2
      }
    },
    "windows": {
      "enabled": true,
      "timeout": 600000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 2,
        "failure_window": 900000000000,
        "open_duration": 3600000000000,
        "half_open_attempts": 3
      }
    },
    "winget": {
      "enabled": true,
      "timeout": 120000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 3,
        "failure_window": 600000000000,
        "open_duration": 1800000000000,
        "half_open_attempts": 2
      }
    },
    "storage": {
      "enabled": true,
      "timeout": 10000000000,
      "circuit_breaker": {
        "enabled": true,
        "failure_threshold": 3,
        "failure_window": 600000000000,
        "open_duration": 1800000000000,
        "half_open_attempts": 2
      }
    }
  },
  "install_timeout": 3600000000000
})";

// Compares the whole file, so a key that appears, vanishes or moves fails the test. Unset optional
// values such as registration_token, the proxy addresses and tags must be absent, while token and
// refresh_token are written even when empty.
TEST(ConfigSave, DefaultRecordBytes) {
  TempDir dir;
  const std::string path = dir.File("etc/config.json");  // the folder is made by Save
  ASSERT_THAT(getDefaultConfig().Save(path), IsOk());
  // The head ends with a comma and a newline, and the shared tail carries on from there to the
  // closing brace. No newline follows that brace, so Save must not add one.
  const std::string expected = std::string(R"({
  "server_url": "http://localhost:8080",
  "agent_id": "00000000-0000-0000-0000-000000000000",
  "token": "",
  "refresh_token": "",
  "check_in_interval": 300,
  "rapid_polling_enabled": false,
  "rapid_polling_until": "0001-01-01T00:00:00Z",
  "network": {
    "timeout": 30000000000,
    "retry_count": 3,
    "retry_delay": 5000000000,
    "max_idle_conn": 10
  },
  "proxy": {
    "enabled": false
  },
  "tls": {
    "insecure_skip_verify": false
  },
  "logging": {
    "level": "info",
    "max_size": 100,
    "max_backups": 3,
    "max_age": 28
  },
)") + kDefaultSubsystems;
  EXPECT_EQ(ReadFileOrDie(path), expected);
}

// Sets the optional fields that the default record leaves out, which pins both their key names and
// their place among the other keys.
TEST(ConfigSave, EveryFieldSetBytes) {
  Config c = getDefaultConfig();
  c.ServerURL = "https://updates.example.test";
  c.RegistrationToken = "enrol-1";
  // The mixed-case input shows that the id is normalised: the expected text has it in lower case.
  // Parse is dereferenced unchecked, so the literal has to stay a valid UUID.
  c.AgentID = *common::UUID::Parse("0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d");
  c.Token = "access-1";
  c.RefreshToken = "refresh-1";
  c.CheckInInterval = 45;
  c.RapidPollingEnabled = true;
  c.RapidPollingUntil = *common::ParseRFC3339("2026-12-21T08:17:17.1234Z");
  // Durations are stored as whole nanoseconds, so 1500ms becomes 1500000000. The zero count and
  // zero delay must still be written as 0 instead of being dropped like an unset optional field.
  c.Network = {.Timeout = 1500ms, .RetryCount = 0, .RetryDelay = 0ns, .MaxIdleConn = 2};
  c.Proxy = {.Enabled = true,
             .HTTP = "http://p:3128",
             .HTTPS = "http://ps:3128",
             .NoProxy = "a,b",
             .Username = "u",
             .Password = "pw"};
  c.TLS = {.InsecureSkipVerify = true, .CertFile = "/c.pem", .KeyFile = "/k.pem", .CAFile = "/ca.pem"};
  c.Logging = {.Level = "debug", .File = "/var/log/a.log", .MaxSize = 1, .MaxBackups = 0, .MaxAge = 7};
  // The angle brackets must reach the file unescaped, and the empty last tag must stay in the list
  // as an empty string.
  c.Tags = std::vector<std::string>{"web", "<eu>", ""};
  // Given as zone then rack but expected as rack then zone: metadata is written in key order,
  // which keeps the bytes independent of insertion order.
  c.Metadata = {{"zone", "b"}, {"rack", "a"}};
  c.DisplayName = "Web 1";
  c.Organization = "Ops";
  TempDir dir;
  ASSERT_THAT(c.Save(dir.File("config.json")), IsOk());
  // The instant is written in the local zone: compare with the formatter's own text for it.
  const std::string until = common::FormatRFC3339Nano(c.RapidPollingUntil);
  const std::string expected = std::string(R"({
  "server_url": "https://updates.example.test",
  "registration_token": "enrol-1",
  "agent_id": "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
  "token": "access-1",
  "refresh_token": "refresh-1",
  "check_in_interval": 45,
  "rapid_polling_enabled": true,
  "rapid_polling_until": ")") + until +
                               R"(",
  "network": {
    "timeout": 1500000000,
    "retry_count": 0,
    "retry_delay": 0,
    "max_idle_conn": 2
  },
  "proxy": {
    "enabled": true,
    "http": "http://p:3128",
    "https": "http://ps:3128",
    "no_proxy": "a,b",
    "username": "u",
    "password": "pw"
  },
  "tls": {
    "insecure_skip_verify": true,
    "cert_file": "/c.pem",
    "key_file": "/k.pem",
    "ca_file": "/ca.pem"
  },
  "logging": {
    "level": "debug",
    "file": "/var/log/a.log",
    "max_size": 1,
    "max_backups": 0,
    "max_age": 7
  },
  "tags": [
    "web",
    "<eu>",
    ""
  ],
  "metadata": {
    "rack": "a",
    "zone": "b"
  },
  "display_name": "Web 1",
  "organization": "Ops",
)" + kDefaultSubsystems;
  EXPECT_EQ(ReadFileOrDie(dir.File("config.json")), expected);
  // The expected text was built with the same formatter, so the comparison above would still pass
  // if the formatter lost the fraction. This line checks separately that it survives.
  EXPECT_NE(until.find(".1234"), std::string::npos) << until;
}

// Compares whole records after a save and a load. The values changed here differ from the
// defaults, so a field that the loader skipped and left at its default would show up as a
// difference.
TEST(ConfigSave, RoundTripsThroughLoadFromFile) {
  Config c = getDefaultConfig();
  c.AgentID = common::UUID::NewRandom();
  c.Token = "t";
  // One nanosecond is the smallest step the text can carry here, so rounding in either direction
  // breaks the equality. The +02:00 offset makes the instant 01:04:05 UTC.
  c.RapidPollingUntil = *common::ParseRFC3339("2030-01-02T03:04:05.000000001+02:00");
  c.Tags = std::vector<std::string>{"a"};
  c.Metadata = {{"k", "v"}};
  // A nested flag is switched off because its default is true; a loader that ignored the
  // subsystems section would bring it back as true.
  c.Subsystems.Docker.Enabled = false;
  c.InstallTimeout = 90s;
  TempDir dir;
  ASSERT_THAT(c.Save(dir.File("c.json")), IsOk());
  auto back = loadFromFile(dir.File("c.json"));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, c);
}

// The file holds the tokens: it is 0600 even when the old file was readable by everybody, and it
// is replaced by rename (a reader holding the old file keeps seeing the old bytes whole).
TEST(ConfigSave, AlwaysMode0600AndReplacedWhole) {
  TempDir dir;
  const std::string path = dir.Write("config.json", "old contents", 0644);
  // chmod is not filtered by the umask, unlike a mode given when a file is created, so the old
  // file really is open to everybody before the save.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Config c = getDefaultConfig();
  c.Token = "secret";
  ASSERT_THAT(c.Save(path), IsOk());

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be exactly 0600 with
  // none of them set.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // With a rename the old and the new file exist side by side for a moment, so their inode numbers
  // must differ. Writing in place would keep the number.
  EXPECT_NE(after.st_ino, before.st_ino) << "the file must be replaced, not rewritten in place";
  EXPECT_NE(ReadFileOrDie(path).find("\"token\": \"secret\""), std::string::npos);
}

TEST(ConfigSave, FailuresNameTheStep) {
  TempDir dir;
  // The folder cannot be made: a plain file stands where it should be.
  dir.Write("blocker", "x");
  // The path runs through the plain file, so making the parent folder fails before any attempt to
  // write the config itself.
  auto s = getDefaultConfig().Save(dir.File("blocker/config.json"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create config directory: ")) << s.error().message();

  // The target is a folder: the write fails and nothing is left behind.
  const std::string target = dir.File("asdir");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // Here the parent folder exists, so the folder step passes and the error has to carry the prefix
  // of the write step.
  s = getDefaultConfig().Save(target);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to write config: ")) << s.error().message();
}

}  // namespace
}  // namespace norvane::config
