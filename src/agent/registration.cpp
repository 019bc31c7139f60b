#include "agent/registration.h"

namespace norvane::agent {

Status registerAgent(config::Config&, const std::string&) { return Fail("registration is not built yet"); }

}  // namespace norvane::agent
