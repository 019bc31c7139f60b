// The records the agent exchanges with the management server, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace norvane::client {

// A map of text to any JSON value; written with its keys in byte order.
using AnyMap = std::map<std::string, common::OrderedJson>;

// One available update, produced by every scanner, stored by the local cache and printed by the
// console. No key is left out of its JSON form.
struct UpdateReportItem {
  std::string PackageType;  // "apt", "dnf", "docker_image"
  std::string PackageName;
  std::string PackageDescription;
  std::string CurrentVersion;
  std::string AvailableVersion;
  std::string Severity;
  std::optional<std::vector<std::string>> CVEList;  // null when the scanner gives none
  std::string KBID;
  std::string RepositorySource;
  int64_t SizeBytes = 0;
  AnyMap Metadata;
};

}  // namespace norvane::client
