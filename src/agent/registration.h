// Registration of the host with the management server.
#pragma once

#include <string>

#include "common/error.h"

namespace norvane::config {
struct Config;
}

namespace norvane::agent {

// Registers with the server at serverURL (or the configured one when empty), stores the
// identity and tokens in cfg and saves it to the default configuration path.
Status registerAgent(config::Config& cfg, const std::string& serverURL);

}  // namespace norvane::agent
