// The agent configuration: where the management server is, the identity and credentials that
// registration gives the agent, the check-in interval, the rapid-polling state, the scanner
// settings, and network, proxy, TLS, logging and labelling settings carried in the file.
//
// Load builds one Config from the built-in defaults, the JSON file, the NORVANE_* environment
// variables and the command-line options (in that order of increasing weight) and validates it.
// There is one Config per process: the entry point owns it and passes it by reference; only the
// check-in loop's thread (and the entry point before it) reads and changes it, so it has no lock.
// Registration, token renewal and the heartbeat commands change it in place and write it back
// with Save, to the file that was loaded (kDefaultConfigPath unless another was named).
//
// File encodings: spans are integer nanoseconds, instants RFC 3339 text with the zone offset and
// up to nine fractional digits, the agent identity the canonical UUID text. Keys are matched
// without regard to letter case; unknown keys are ignored; a value of the wrong type anywhere makes
// the whole file unreadable, and Load then ignores the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "common/uuid.h"
#include "config/subsystems.h"

namespace norvane::config {

// The file read, and written by every Save, when no other is named (common/paths.h).
inline constexpr const char* kDefaultConfigPath = common::kConfigFile;

// Integers are 64-bit throughout, as the file's integers are.
struct NetworkConfig {
  std::chrono::nanoseconds Timeout{0};     // "timeout"
  int64_t RetryCount = 0;                  // "retry_count"
  std::chrono::nanoseconds RetryDelay{0};  // "retry_delay"
  int64_t MaxIdleConn = 0;                 // "max_idle_conn"

  bool IsZero() const;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct ProxyConfig {
  bool Enabled = false;  // "enabled", always written; the texts below are left out when empty
  std::string HTTP;      // "http"
  std::string HTTPS;     // "https"
  std::string NoProxy;   // "no_proxy": comma-separated hosts that bypass the proxy
  std::string Username;  // "username"
  std::string Password;  // "password"

  bool IsZero() const;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct TLSConfig {
  bool InsecureSkipVerify = false;  // "insecure_skip_verify", always written
  std::string CertFile;             // "cert_file", left out when empty
  std::string KeyFile;              // "key_file", left out when empty
  std::string CAFile;               // "ca_file", left out when empty

  bool IsZero() const;
  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

// Stored and saved, not applied: the logger has no levels and no file.
struct LoggingConfig {
  std::string Level;       // "level"
  std::string File;        // "file", left out when empty
  int64_t MaxSize = 0;     // "max_size"
  int64_t MaxBackups = 0;  // "max_backups"
  int64_t MaxAge = 0;      // "max_age"

  bool IsZero() const;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// A value-initialised Config is the all-zero record that loadFromFile decodes into; the defaults
// come from getDefaultConfig. Fields in the order they are written to the file.
struct Config {
  std::string ServerURL;             // "server_url"
  std::string RegistrationToken;     // "registration_token", left out when empty
  common::UUID AgentID;              // "agent_id"; all zero: no identity yet
  std::string Token;                 // "token": the access token
  std::string RefreshToken;          // "refresh_token"
  int64_t CheckInInterval = 0;       // "check_in_interval", seconds
  bool RapidPollingEnabled = false;  // "rapid_polling_enabled"
  common::Time RapidPollingUntil{};  // "rapid_polling_until"; kZeroTime: none
  NetworkConfig Network;             // "network"
  ProxyConfig Proxy;                 // "proxy"
  TLSConfig TLS;                     // "tls"
  LoggingConfig Logging;             // "logging"
  // "tags", left out when empty. Absent (nullopt) and empty differ only in a merge: a present list
  // replaces the target's even when it is empty; the file's empty array is present, a missing key
  // is not.
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, std::string> Metadata;  // "metadata", left out when empty
  std::string DisplayName;                      // "display_name", left out when empty
  std::string Organization;                     // "organization", left out when empty
  SubsystemsConfig Subsystems;                  // "subsystems"
  // "install_timeout": how long the loop waits for one package tool run of an install; a run
  // still going then is left running (never killed) and its outcome reported when it ends.
  std::chrono::nanoseconds InstallTimeout{0};

  // Writes the record to configPath (see the .cpp for the steps). The file is replaced whole
  // through a temporary file in the same folder, flushed and renamed, so a crash or a full disk
  // leaves the old file intact; a file that cannot be renamed over (bind-mounted on its own, or
  // on another file system) is rewritten in place. It gets mode 0600, as it holds the tokens. Errors:
  // "failed to marshal config: ...", "failed to create config directory: ...",
  // "failed to write config: ...".
  Status Save(const std::string& configPath) const;

  // True when the agent has an identity (AgentID not all zero) and an access token.
  bool IsRegistered() const;
  // Rule of this record: registration is needed exactly when the agent is not registered
  // (no identity or no access token), whatever enrolment token it holds.
  bool NeedsRegistration() const;
  // True when an enrolment token is at hand (RegistrationToken not empty).
  bool HasRegistrationToken() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The command-line settings that the entry point hands to Load. An empty text, an empty list and
// false each mean that the option was not given.
struct CLIFlags {
  std::string ServerURL;
  std::string RegistrationToken;
  std::string ProxyHTTP;
  std::string ProxyHTTPS;
  std::string ProxyNoProxy;
  std::string LogLevel;
  std::string ConfigFile;  // chooses the file to read; not read by Load
  std::vector<std::string> Tags;
  std::string Organization;
  std::string DisplayName;
  bool InsecureTLS = false;
};

// Builds, merges and validates: defaults, then the file at configPath (any failure to read or
// decode it drops the file layer, with one warning line naming the file and the reason), then the
// environment, then cliFlags when given.
// A record that fails validation gives "invalid configuration: <reason>" and no record. Every
// Load ends with RapidPollingEnabled false.
Result<Config> Load(const std::string& configPath, const CLIFlags* cliFlags = nullptr);

// The steps of Load, each usable alone.
Config getDefaultConfig();
// Creates the file's folder (0755, with parents) on every call; a missing file gives the defaults.
// Errors: "failed to create config directory: ...", "failed to read config: ...",
// "failed to parse config: ...". Files over kMaxConfigFileBytes are refused as unreadable.
Result<Config> loadFromFile(const std::string& configPath);
Config loadFromEnv();
Config loadFromFlags(const CLIFlags& flags);
void mergeConfig(Config& target, const Config& source);
// The first of: "server_url is required", "check_in_interval must be at least 30 seconds",
// "check_in_interval cannot exceed 3600 seconds (1 hour)", "network timeout must be positive",
// "install_timeout must be positive",
// "retry_count must be between 0 and 10", "invalid log level: <level>".
Status validateConfig(const Config& config);

inline constexpr size_t kMaxConfigFileBytes = 4u << 20;

inline constexpr std::chrono::nanoseconds kDefaultInstallTimeout = std::chrono::hours(1);

// The check-in intervals, in seconds, that validateConfig accepts.
inline constexpr int64_t kMinCheckInInterval = 30;
inline constexpr int64_t kMaxCheckInInterval = 3600;

// The file's JSON form: two-space indent, no line break at the end.
std::string EncodeConfig(const Config& config);
// Decodes into an all-zero Config (no defaults underneath). Errors are the JSON reader's.
Result<Config> DecodeConfig(std::string_view text);

// The connection settings of a configuration: its proxy section when enabled, and its TLS section.
common::ConnectionSettings ConnectionSettingsFrom(const Config& cfg);

}  // namespace norvane::config
