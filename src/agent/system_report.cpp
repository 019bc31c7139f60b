#include "agent/system_report.h"

#include "common/log.h"

namespace norvane::agent {

Status reportSystemInfo(client::Client&, const config::Config&) { return Fail("system report is not built yet"); }

}  // namespace norvane::agent
