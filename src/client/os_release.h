// A minimal description of the operating system, for registration when the full host
// description cannot be gathered. Never fails: missing facts fall back to fixed values.
#pragma once

#include <string>
#include <string_view>

#include "common/platform.h"

namespace norvane::client {

struct DetectedSystem {
  std::string osType;     // always "linux"
  std::string osVersion;  // parseOSRelease of the file, or "" when it cannot be read
  std::string osArch;     // the architecture the agent was built for: "amd64", "arm64", ...
};

// Reads the os-release file at `osReleasePath`. Use as `auto [osType, osVersion, osArch] = ...`.
DetectedSystem DetectSystem(const std::string& osReleasePath = "/etc/os-release");

// The distribution text of an os-release file: PRETTY_NAME when set; else the capitalised ID and
// VERSION_ID ("Debian 12"), or the ID alone; "Linux" when there is no ID. Values lose every
// leading and trailing double quote; nothing else is trimmed; a later line wins.
std::string parseOSRelease(std::string_view contents);

// The architecture the agent was built for (common/platform.h).
using common::BuildArchitecture;

}  // namespace norvane::client
