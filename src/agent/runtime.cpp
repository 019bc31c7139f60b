#include "agent/runtime.h"

#include "common/log.h"

namespace norvane::agent {

void runAgent(config::Config&) { log::Fatal("the agent loop is not built yet"); }

}  // namespace norvane::agent
