// The agent's check-in loop.
#pragma once

namespace norvane::config {
struct Config;
}

namespace norvane::agent {

// Runs the check-in loop for ever.
[[noreturn]] void runAgent(config::Config& cfg);

}  // namespace norvane::agent
