// Registration of the host with the management server: the host is described, the enrolment
// token presented, and the identity, access token, refresh token and check-in interval that the
// server hands out are stored in the configuration and saved.
#pragma once

#include <map>
#include <string>

#include "agent/env.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace norvane::config {
struct Config;
}
namespace norvane::host {
struct SystemInfo;
}

namespace norvane::agent {

// Ok when serverURL can be registered with: not empty ("no server URL: give -server URL or set
// NORVANE_SERVER_URL") and an http:// or https:// address ("server URL %s does not begin with
// http:// or https://: give -server URL or set NORVANE_SERVER_URL", password redacted).
Status CheckServerURL(const std::string& serverURL);

// Registers with the server at serverURL (the "server" option, else NORVANE_SERVER_URL; never the
// server the configuration file names), after CheckServerURL. The enrolment token is
// cfg.RegistrationToken. On success cfg holds the server address, the identity, both tokens and
// the check-in interval, no longer the enrolment token, and is saved to the configuration path;
// the result is that of the save. A failed request leaves cfg unchanged and is returned as it is.
Status registerAgent(config::Config& cfg, const std::string& serverURL);

// The same with its surroundings from env: where the configuration is saved (ConfigPath), how the
// host is described (DescribeHost), what time it is (Now) and the client (NewClient).
Status registerAgent(config::Config& cfg, const std::string& serverURL, const AgentEnv& env);

// The metadata sent with the request, each key only under its condition: "installation_time"
// (always), "cpu_model", "cpu_cores", "memory_total", "processes", "uptime", and "disk_mount",
// "disk_total", "disk_used" of the first disk.
std::map<std::string, std::string> registrationMetadata(const host::SystemInfo& info, common::Time now);

}  // namespace norvane::agent
