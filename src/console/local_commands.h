// The operator's local commands: scan, status, list-updates, with the host's surroundings
// (local_run.h) and the caller's wall clock (the agent passes its time seam's).
#pragma once

#include <string>

#include "common/error.h"
#include "common/timefmt.h"

namespace norvane::config {
struct Config;
}

namespace norvane::console {

Status handleScanCommand(config::Config& cfg, const std::string& exportFormat, const common::Clock& clock);
// configPath: the file the configuration was read from (the -config option or the fixed path).
Status handleStatusCommand(config::Config& cfg, const std::string& configPath, const common::Clock& clock);
Status handleListUpdatesCommand(config::Config& cfg, const std::string& exportFormat,
                                const common::Clock& clock);

}  // namespace norvane::console
