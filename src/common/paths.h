// The fixed places of the agent on a host. Code that can be tested takes its paths as
// parameters (or from the agent's environment object) and falls back to these.
#pragma once

namespace norvane::common {

// The configuration file, written 0600; every save goes there unless -config named another.
inline constexpr const char* kConfigFile = "/etc/tallyhaven/config.json";
// The agent's state folder: the tracker's "pending_acks.json" and the local console's cache.
inline constexpr const char* kStateDir = "/var/lib/tallyhaven";
// The check-in loop's lock, "agent.lock" inside this folder (0700, the agent's account only). It
// lives apart from the state folder, on the run-time file system, so that emptying, deleting or
// remounting the state folder never lets a second loop start.
inline constexpr const char* kLockDir = "/run/norvane-agent";
// The local console's cache of the last scan, "last_scan.json" inside kStateDir.
inline constexpr const char* kCacheFile = "/var/lib/tallyhaven/last_scan.json";

}  // namespace norvane::common
