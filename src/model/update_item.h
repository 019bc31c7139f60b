// One available update: produced by every scanner, sent to the server in an update report,
// stored by the local cache and printed or exported by the console. No key is left out of its
// JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/fields.h"

namespace norvane::model {

struct UpdateReportItem {
  std::string PackageType{};  // "apt", "dnf", "docker_image"
  std::string PackageName{};
  std::string PackageDescription{};
  std::string CurrentVersion{};
  std::string AvailableVersion{};
  std::string Severity{};
  std::optional<std::vector<std::string>> CVEList{};  // null when the scanner gives none
  std::string KBID{};
  std::string RepositorySource{};
  int64_t SizeBytes = 0;
  AnyMap Metadata{};
};

template <>
struct Table<UpdateReportItem> {
  using R = UpdateReportItem;
  static constexpr const char* kName = "UpdateReportItem";
  static constexpr std::tuple kFields{
      Field{"package_type", &R::PackageType},
      Field{"package_name", &R::PackageName},
      Field{"package_description", &R::PackageDescription},
      Field{"current_version", &R::CurrentVersion},
      Field{"available_version", &R::AvailableVersion},
      Field{"severity", &R::Severity},
      Field{"cve_list", &R::CVEList},
      Field{"kb_id", &R::KBID},
      Field{"repository_source", &R::RepositorySource},
      Field{"size_bytes", &R::SizeBytes},
      Field{"metadata", &R::Metadata},
  };
};

}  // namespace norvane::model
