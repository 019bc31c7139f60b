// RunProgram is the whole program behind main(): the options, the version query, the
// configuration and the one mode they choose. It returns the exit status of a mode that ends, and
// never returns from the check-in loop; fatal errors exit 1 from inside (log::Fatal).
//
// `base` is the environment every mode starts from (the configuration path and the connection
// settings are filled in from the options); main() passes the real one. The end-to-end tests'
// build of the agent passes one without the random wait before the first check-in and is otherwise
// this same program.
#pragma once

#include <string>
#include <vector>

#include "agent/env.h"

namespace norvane::agent {

int RunProgram(const std::vector<std::string>& args, const AgentEnv& base);

}  // namespace norvane::agent
