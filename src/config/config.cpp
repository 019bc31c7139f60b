/*
 * Builds the agent's settings from layers, checks them and stores them as JSON. Each layer is a
 * whole Config in which a zero or empty field means "not set", and mergeConfig copies the set
 * fields over the layer below. Load runs the layers in order and validates only the result.
 * EncodeConfig and DecodeConfig are a pair with the same key names, so a new field needs a line in
 * both, and one in mergeConfig to survive Load. ConnectionSettingsFrom hands the proxy and TLS
 * parts to the HTTP code.
 */
#include "config/config.h"

#include <cstdlib>

#include "common/files.h"
#include "common/log.h"

namespace norvane::config {

using namespace std::chrono_literals;
using common::JsonFields;
using common::OrderedJson;

// A section is zero when it equals a value-initialised one. mergeConfig relies on this to tell an
// absent section from a set one, so a section that differs in a single field counts as set.
bool NetworkConfig::IsZero() const { return *this == NetworkConfig{}; }
bool ProxyConfig::IsZero() const { return *this == ProxyConfig{}; }
bool TLSConfig::IsZero() const { return *this == TLSConfig{}; }
bool LoggingConfig::IsZero() const { return *this == LoggingConfig{}; }

// Both parts are needed: an identity without an access token still leads to registration.
bool Config::IsRegistered() const { return !AgentID.IsZero() && !Token.empty(); }
bool Config::NeedsRegistration() const { return !IsRegistered(); }
bool Config::HasRegistrationToken() const { return !RegistrationToken.empty(); }

// The bottom layer of Load. It passes validateConfig as it stands, but holds no identity and no
// token, so an agent running on it alone still needs registration.
Config getDefaultConfig() {
  Config c;
  c.ServerURL = "http://localhost:8080";
  c.CheckInInterval = 300;
  c.Network = {.Timeout = 30s, .RetryCount = 3, .RetryDelay = 5s, .MaxIdleConn = 10};
  c.Logging = {.Level = "info", .File = "", .MaxSize = 100, .MaxBackups = 3, .MaxAge = 28};
  c.Tags = std::vector<std::string>{};
  c.Subsystems = GetDefaultSubsystemsConfig();
  c.InstallTimeout = kDefaultInstallTimeout;
  return c;
}

namespace {

// Leaving the key out loses nothing, because DecodeConfig starts from empty strings.
void PutIfNotEmpty(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// Keys are inserted in the order they should appear in the file. The text contains the tokens and
// the proxy password in the clear, so it should not be logged.
std::string EncodeConfig(const Config& c) {
  OrderedJson j = OrderedJson::object();
  j["server_url"] = c.ServerURL;
  PutIfNotEmpty(j, "registration_token", c.RegistrationToken);
  j["agent_id"] = c.AgentID.String();
  j["token"] = c.Token;
  j["refresh_token"] = c.RefreshToken;
  j["check_in_interval"] = c.CheckInInterval;
  j["rapid_polling_enabled"] = c.RapidPollingEnabled;
  j["rapid_polling_until"] = common::TimeJson(c.RapidPollingUntil);

  OrderedJson network = OrderedJson::object();
  network["timeout"] = common::DurationJson(c.Network.Timeout);
  network["retry_count"] = c.Network.RetryCount;
  network["retry_delay"] = common::DurationJson(c.Network.RetryDelay);
  network["max_idle_conn"] = c.Network.MaxIdleConn;
  j["network"] = std::move(network);

  OrderedJson proxy = OrderedJson::object();
  proxy["enabled"] = c.Proxy.Enabled;
  PutIfNotEmpty(proxy, "http", c.Proxy.HTTP);
  PutIfNotEmpty(proxy, "https", c.Proxy.HTTPS);
  PutIfNotEmpty(proxy, "no_proxy", c.Proxy.NoProxy);
  PutIfNotEmpty(proxy, "username", c.Proxy.Username);
  PutIfNotEmpty(proxy, "password", c.Proxy.Password);
  j["proxy"] = std::move(proxy);

  OrderedJson tls = OrderedJson::object();
  tls["insecure_skip_verify"] = c.TLS.InsecureSkipVerify;
  PutIfNotEmpty(tls, "cert_file", c.TLS.CertFile);
  PutIfNotEmpty(tls, "key_file", c.TLS.KeyFile);
  PutIfNotEmpty(tls, "ca_file", c.TLS.CAFile);
  j["tls"] = std::move(tls);

  OrderedJson logging = OrderedJson::object();
  logging["level"] = c.Logging.Level;
  PutIfNotEmpty(logging, "file", c.Logging.File);
  logging["max_size"] = c.Logging.MaxSize;
  logging["max_backups"] = c.Logging.MaxBackups;
  logging["max_age"] = c.Logging.MaxAge;
  j["logging"] = std::move(logging);

  // An empty list is not written, so after a save and a reload of the file it comes back as absent
  // (nullopt) rather than as present and empty.
  if (c.Tags && !c.Tags->empty()) j["tags"] = common::StringListJson(*c.Tags);
  if (!c.Metadata.empty()) j["metadata"] = common::StringMapJson(c.Metadata);
  PutIfNotEmpty(j, "display_name", c.DisplayName);
  PutIfNotEmpty(j, "organization", c.Organization);
  j["subsystems"] = SubsystemsToJson(c.Subsystems);
  j["install_timeout"] = common::DurationJson(c.InstallTimeout);
  return common::DumpJson(j, 2);
}

// The reads are not checked one by one: the reader keeps the outcome, and status() is tested once
// at the end. On an error the partly filled Config is dropped, so a caller gets a whole record or
// none.
Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = common::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  Config c;
  JsonFields f(*parsed, "Config");
  f.Read("server_url", c.ServerURL);
  f.Read("registration_token", c.RegistrationToken);
  f.Read("agent_id", c.AgentID);
  f.Read("token", c.Token);
  f.Read("refresh_token", c.RefreshToken);
  f.Read("check_in_interval", c.CheckInInterval);
  f.Read("rapid_polling_enabled", c.RapidPollingEnabled);
  f.Read("rapid_polling_until", c.RapidPollingUntil);
  f.Object("network", "NetworkConfig", [&](JsonFields& n) {
    n.Read("timeout", c.Network.Timeout);
    n.Read("retry_count", c.Network.RetryCount);
    n.Read("retry_delay", c.Network.RetryDelay);
    n.Read("max_idle_conn", c.Network.MaxIdleConn);
  });
  f.Object("proxy", "ProxyConfig", [&](JsonFields& p) {
    p.Read("enabled", c.Proxy.Enabled);
    p.Read("http", c.Proxy.HTTP);
    p.Read("https", c.Proxy.HTTPS);
    p.Read("no_proxy", c.Proxy.NoProxy);
    p.Read("username", c.Proxy.Username);
    p.Read("password", c.Proxy.Password);
  });
  f.Object("tls", "TLSConfig", [&](JsonFields& t) {
    t.Read("insecure_skip_verify", c.TLS.InsecureSkipVerify);
    t.Read("cert_file", c.TLS.CertFile);
    t.Read("key_file", c.TLS.KeyFile);
    t.Read("ca_file", c.TLS.CAFile);
  });
  f.Object("logging", "LoggingConfig", [&](JsonFields& l) {
    l.Read("level", c.Logging.Level);
    l.Read("file", c.Logging.File);
    l.Read("max_size", c.Logging.MaxSize);
    l.Read("max_backups", c.Logging.MaxBackups);
    l.Read("max_age", c.Logging.MaxAge);
  });
  f.Read("tags", c.Tags);
  f.Read("metadata", c.Metadata);
  f.Read("display_name", c.DisplayName);
  f.Read("organization", c.Organization);
  f.Object("subsystems", "SubsystemsConfig", [&](JsonFields& s) { ReadSubsystems(s, c.Subsystems); });
  f.Read("install_timeout", c.InstallTimeout);
  if (auto s = f.status(); !s) return Fail(s.error());
  return c;
}

// Writes the record as it is in memory. Values that came from the environment or the command line
// are not told apart from the file's own, so a Save makes them part of the file.
Status Config::Save(const std::string& configPath) const {
  // Encoding cannot fail: texts with invalid UTF-8 are written with U+FFFD in their place.
  const std::string data = EncodeConfig(*this);
  // The folder has to exist before the atomic write, which puts its temporary file there.
  if (auto s = common::MkdirAll(common::DirName(configPath), 0755); !s) {
    return Wrap("failed to create config directory: ", s.error());
  }
  // The file holds the access and refresh tokens: it is 0600 whatever an older file had, and it is
  // replaced by rename so that a crash mid-save never leaves a truncated file behind.
  if (auto s = common::WriteFileAtomic(configPath, data, 0600); !s) {
    return Wrap("failed to write config: ", s.error());
  }
  return Ok();
}

Result<Config> loadFromFile(const std::string& configPath) {
  if (auto s = common::MkdirAll(common::DirName(configPath), 0755); !s) {
    return Wrap("failed to create config directory: ", s.error());
  }
  auto data = common::ReadFile(configPath, kMaxConfigFileBytes);
  if (!data) {
    // A missing file is the normal first start, not an error, so Load prints no warning for it.
    // Other read failures are passed on with their reason.
    if (common::IsNotExist(data.error())) return getDefaultConfig();
    return Wrap("failed to read config: ", data.error());
  }
  auto c = DecodeConfig(*data);
  if (!c) return Wrap("failed to parse config: ", c.error());
  return c;
}

namespace {

// An unset variable and one set to the empty text look the same to the callers, so a variable
// cannot be used to clear a setting.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Starts from an all-zero Config, not from the defaults: a default put in here would count as set
// and override the file when Load merges this layer.
Config loadFromEnv() {
  Config c;
  if (auto v = Env("NORVANE_SERVER_URL"); !v.empty()) c.ServerURL = v;
  if (auto v = Env("NORVANE_REGISTRATION_TOKEN"); !v.empty()) c.RegistrationToken = v;
  if (auto v = Env("NORVANE_HTTP_PROXY"); !v.empty()) {
    // Naming a proxy also switches it on. The section is then non-zero, so the merge takes it in
    // place of the file's whole proxy section, user name and password included.
    c.Proxy.Enabled = true;
    c.Proxy.HTTP = v;
  }
  if (auto v = Env("NORVANE_HTTPS_PROXY"); !v.empty()) {
    c.Proxy.Enabled = true;
    c.Proxy.HTTPS = v;
  }
  if (auto v = Env("NORVANE_NO_PROXY"); !v.empty()) c.Proxy.NoProxy = v;
  if (auto v = Env("NORVANE_LOG_LEVEL"); !v.empty()) {
    // Only the level is set. As the merge replaces the section whole, the log file name and the
    // size, backup and age limits become empty or zero.
    c.Logging = LoggingConfig{};
    c.Logging.Level = v;
  }
  if (auto v = Env("NORVANE_ORGANIZATION"); !v.empty()) c.Organization = v;
  if (auto v = Env("NORVANE_DISPLAY_NAME"); !v.empty()) c.DisplayName = v;
  return c;
}

Config loadFromFlags(const CLIFlags& flags) {
  Config c;
  if (!flags.ServerURL.empty()) c.ServerURL = flags.ServerURL;
  if (!flags.RegistrationToken.empty()) c.RegistrationToken = flags.RegistrationToken;
  // The bypass list counts only together with an HTTP or HTTPS proxy; given alone it is ignored.
  if (!flags.ProxyHTTP.empty() || !flags.ProxyHTTPS.empty()) {
    c.Proxy = ProxyConfig{};
    c.Proxy.Enabled = true;
    c.Proxy.HTTP = flags.ProxyHTTP;
    c.Proxy.HTTPS = flags.ProxyHTTPS;
    c.Proxy.NoProxy = flags.ProxyNoProxy;
  }
  if (!flags.LogLevel.empty()) {
    c.Logging = LoggingConfig{};
    c.Logging.Level = flags.LogLevel;
  }
  // Tags stays nullopt when no tag was given, so that the merge keeps the list from the layers
  // below.
  if (!flags.Tags.empty()) c.Tags = flags.Tags;
  if (!flags.Organization.empty()) c.Organization = flags.Organization;
  if (!flags.DisplayName.empty()) c.DisplayName = flags.DisplayName;
  // The merged section replaces the one from the file, so the certificate, key and CA paths set
  // there no longer apply.
  if (flags.InsecureTLS) {
    c.TLS = TLSConfig{};
    c.TLS.InsecureSkipVerify = true;
  }
  return c;
}

// Copies what source has set over target. Since zero and empty mean "not set", a higher layer can
// replace most values but cannot reset them to zero or empty.
void mergeConfig(Config& target, const Config& source) {
  if (!source.ServerURL.empty()) target.ServerURL = source.ServerURL;
  if (!source.RegistrationToken.empty()) target.RegistrationToken = source.RegistrationToken;
  if (source.CheckInInterval != 0) target.CheckInInterval = source.CheckInInterval;
  if (!source.AgentID.IsZero()) target.AgentID = source.AgentID;
  if (!source.Token.empty()) target.Token = source.Token;
  if (!source.RefreshToken.empty()) target.RefreshToken = source.RefreshToken;
  // The nested sections are replaced whole, never field by field.
  if (!source.Network.IsZero()) target.Network = source.Network;
  if (!source.Proxy.IsZero()) target.Proxy = source.Proxy;
  if (!source.TLS.IsZero()) target.TLS = source.TLS;
  if (!source.Logging.IsZero()) target.Logging = source.Logging;
  // Tests presence, not content: an empty list in the file does clear the target's tags.
  if (source.Tags) target.Tags = source.Tags;
  // Metadata is joined key by key: target {a:1, b:2} with source {b:3} gives {a:1, b:3}. No key is
  // ever removed.
  for (const auto& [k, v] : source.Metadata) target.Metadata[k] = v;
  if (!source.DisplayName.empty()) target.DisplayName = source.DisplayName;
  if (!source.Organization.empty()) target.Organization = source.Organization;
  // Taken whatever its value: the environment layer, always merged, thereby switches rapid polling
  // off at every start, while a stored end instant stays.
  target.RapidPollingEnabled = source.RapidPollingEnabled;
  if (!common::IsZero(source.RapidPollingUntil)) target.RapidPollingUntil = source.RapidPollingUntil;
  if (!source.Subsystems.IsZero()) target.Subsystems = source.Subsystems;
  if (source.InstallTimeout != 0ns) target.InstallTimeout = source.InstallTimeout;
}

Status validateConfig(const Config& c) {
  if (c.ServerURL.empty()) return Fail("server_url is required");
  // Both interval limits are themselves accepted: 30 and 3600 pass, 29 and 3601 fail.
  if (c.CheckInInterval < kMinCheckInInterval) return Fail("check_in_interval must be at least 30 seconds");
  if (c.CheckInInterval > kMaxCheckInInterval)
    return Fail("check_in_interval cannot exceed 3600 seconds (1 hour)");
  // Sections are merged whole, so a file whose network section holds only retry_count leaves the
  // timeout at 0 and is refused here.
  if (c.Network.Timeout <= 0ns) return Fail("network timeout must be positive");
  if (c.Network.RetryCount < 0 || c.Network.RetryCount > 10)
    return Fail("retry_count must be between 0 and 10");
  if (c.InstallTimeout <= 0ns) return Fail("install_timeout must be positive");
  // The match is exact, so "INFO" is refused. An empty level is allowed, which is what a file's
  // logging section without a level leaves behind.
  if (const std::string& level = c.Logging.Level;
      !level.empty() && level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail("invalid log level: " + level);
  }
  return Ok();
}

namespace {

// The JSON reader quotes the text it stopped at ("...; last read: '\"abc'"), which may be part of
// a token: the warning keeps only the reason.
std::string WithoutQuotedInput(std::string reason) {
  // Cuts from the marker to the end: "syntax error; last read: 'abc'" becomes "syntax error". A
  // reason without the marker is returned unchanged.
  if (size_t at = reason.find("; last read:"); at != std::string::npos) reason.resize(at);
  return reason;
}

}  // namespace

Result<Config> Load(const std::string& configPath, const CLIFlags* cliFlags) {
  Config cfg = getDefaultConfig();
  // Whatever went wrong with the file (unreadable, not JSON, a wrong type) it is skipped, and the
  // operator told why: the agent then runs on defaults and may report itself not registered.
  if (auto file = loadFromFile(configPath)) {
    mergeConfig(cfg, *file);
  } else {
    log::Linef("Warning: configuration file {} ignored: {}", configPath,
               WithoutQuotedInput(file.error().message()));
  }
  // This merge runs even when no variable is set, and the flags come after it so that they win
  // over the environment.
  mergeConfig(cfg, loadFromEnv());
  if (cliFlags != nullptr) mergeConfig(cfg, loadFromFlags(*cliFlags));
  // Only the final result is checked, so a higher layer can mend a lower one: a bad log level in
  // the file passes if the command line gives a valid one. A value still bad here fails the whole
  // Load, with no return to the defaults.
  if (auto s = validateConfig(cfg); !s) return Wrap("invalid configuration: ", s.error());
  return cfg;
}

common::ConnectionSettings ConnectionSettingsFrom(const Config& cfg) {
  common::ConnectionSettings c;
  // With the proxy disabled its addresses may still be filled in, but they are not passed on and
  // c.proxy keeps its initial value.
  if (cfg.Proxy.Enabled) {
    c.proxy = common::HttpProxy{.http = cfg.Proxy.HTTP,
                                .https = cfg.Proxy.HTTPS,
                                .no_proxy = cfg.Proxy.NoProxy,
                                .username = cfg.Proxy.Username,
                                .password = cfg.Proxy.Password};
  }
  // The TLS settings are passed on whether or not a proxy is used. Nothing from the network
  // section, such as its timeout, is carried over here.
  c.ca_file = cfg.TLS.CAFile;
  c.cert_file = cfg.TLS.CertFile;
  c.key_file = cfg.TLS.KeyFile;
  c.insecure_skip_verify = cfg.TLS.InsecureSkipVerify;
  return c;
}

}  // namespace norvane::config
