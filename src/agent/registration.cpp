#include "agent/registration.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "client/client.h"
#include "client/os_release.h"
#include "common/format.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "config/config.h"
#include "host/system_info.h"

namespace norvane::agent {
namespace {

constexpr int64_t kDefaultCheckInInterval = 300;

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The description used when the full one cannot be gathered: name, system and agent version only.
host::SystemInfo MinimalSystemInfo() {
  host::SystemInfo info;
  info.Hostname = HostName();
  auto [osType, osVersion, osArch] = client::DetectSystem();
  info.OSType = osType;
  info.OSVersion = osVersion;
  info.OSArchitecture = osArch;
  info.AgentVersion = kAgentVersion;
  return info;
}

// The server's "check_in_interval" when it is a JSON number, cut towards zero; else the default.
// A value outside what the configuration's validation accepts is brought to the nearest bound
// (and logged): a file saved with it would stop the next start.
int64_t CheckInIntervalFrom(const client::AnyMap& settings) {
  auto it = settings.find("check_in_interval");
  if (it == settings.end() || !it->second.is_number()) return kDefaultCheckInInterval;
  const double v = it->second.get<double>();
  if (std::isnan(v)) return kDefaultCheckInInterval;
  const double cut = std::trunc(v);
  if (cut >= static_cast<double>(config::kMinCheckInInterval) &&
      cut <= static_cast<double>(config::kMaxCheckInInterval)) {
    return static_cast<int64_t>(cut);
  }
  const int64_t bound = cut < static_cast<double>(config::kMinCheckInInterval) ? config::kMinCheckInInterval
                                                                               : config::kMaxCheckInInterval;
  log::Linef("Warning: check-in interval {} from the server is outside {} to {} seconds; {} is saved",
             common::FormatFloat(cut), config::kMinCheckInInterval, config::kMaxCheckInInterval, bound);
  return bound;
}

}  // namespace

std::map<std::string, std::string> registrationMetadata(const host::SystemInfo& info, common::Time now) {
  std::map<std::string, std::string> m;
  m["installation_time"] = common::FormatRFC3339(now);
  if (!info.CPUInfo.ModelName.empty()) m["cpu_model"] = info.CPUInfo.ModelName;
  if (info.CPUInfo.Cores > 0) m["cpu_cores"] = std::to_string(info.CPUInfo.Cores);
  if (info.MemoryInfo.Total != 0) m["memory_total"] = std::to_string(info.MemoryInfo.Total);
  if (info.RunningProcesses > 0) m["processes"] = std::to_string(info.RunningProcesses);
  if (!info.Uptime.empty()) m["uptime"] = info.Uptime;
  if (!info.DiskInfo.empty()) {
    const host::DiskInfo& d = info.DiskInfo.front();
    m["disk_mount"] = d.Mountpoint;
    m["disk_total"] = std::to_string(d.Total);
    m["disk_used"] = std::to_string(d.Used);
  }
  return m;
}

Status registerAgent(config::Config& cfg, const std::string& serverURL) {
  AgentEnv env;
  env.connection = std::make_shared<const common::ConnectionSettings>(config::ConnectionSettingsFrom(cfg));
  return registerAgent(cfg, serverURL, env);
}

Status CheckServerURL(const std::string& serverURL) {
  if (serverURL.empty()) return Fail("no server URL: give -server URL or set NORVANE_SERVER_URL");
  const std::string lower = common::ToLower(serverURL);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail(
        fmt::format("server URL {} does not begin with http:// or https://: give -server URL or set "
                    "NORVANE_SERVER_URL",
                    common::RedactedURL(serverURL)));
  }
  return Ok();
}

Status registerAgent(config::Config& cfg, const std::string& serverURL, const AgentEnv& env) {
  if (auto usable = CheckServerURL(serverURL); !usable) return usable;
  auto described = env.DescribeHost(kAgentVersion);
  host::SystemInfo info;
  if (described) {
    info = std::move(*described);
  } else {
    log::Linef("Warning: Failed to get detailed system info: {}\n", described.error().message());
    info = MinimalSystemInfo();
  }

  for (const std::string& line :
       client::ConnectionWarnings(serverURL, env.connection ? *env.connection : common::ConnectionSettings{},
                                  /*checkKeyFile=*/false)) {
    log::Line(line);
  }
  auto apiClient = env.NewClient(serverURL, cfg.RegistrationToken);

  client::RegisterRequest req;
  req.Hostname = info.Hostname;
  req.OSType = info.OSType;
  req.OSVersion = info.OSVersion;
  req.OSArchitecture = info.OSArchitecture;
  req.AgentVersion = info.AgentVersion;
  // The enrolment token travels as the client's credential; the client decides where it goes.
  req.Metadata = registrationMetadata(info, env.Now());

  auto resp = apiClient->Register(std::move(req));
  if (!resp) return Fail(resp.error());

  cfg.ServerURL = serverURL;
  cfg.AgentID = resp->AgentID;
  cfg.Token = resp->Token;
  cfg.RefreshToken = resp->RefreshToken;
  cfg.CheckInInterval = CheckInIntervalFrom(resp->Config);
  // The enrolment token has done its work: kept in the file it would be a credential that enrols
  // further hosts, on every registered host.
  cfg.RegistrationToken.clear();

  return cfg.Save(env.ConfigPath());
}

}  // namespace norvane::agent
