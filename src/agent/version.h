#pragma once

namespace norvane::agent {
// The agent's version, shown by -version and reported to the server.
inline constexpr const char* kAgentVersion = "0.1.19";
}  // namespace norvane::agent
