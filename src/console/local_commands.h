// The operator's local commands: scan, status, list-updates.
#pragma once

#include <string>

#include "common/error.h"

namespace norvane::config {
struct Config;
}

namespace norvane::console {

Status handleScanCommand(config::Config& cfg, const std::string& exportFormat);
// configPath: the file the configuration was read from (the -config option or the fixed path).
Status handleStatusCommand(config::Config& cfg, const std::string& configPath);
Status handleListUpdatesCommand(config::Config& cfg, const std::string& exportFormat);

}  // namespace norvane::console
