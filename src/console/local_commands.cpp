#include "console/local_commands.h"

namespace norvane::console {

Status handleScanCommand(config::Config&, const std::string&) { return Fail("the local scan is not built yet"); }
Status handleStatusCommand(config::Config&) { return Fail("the status command is not built yet"); }
Status handleListUpdatesCommand(config::Config&, const std::string&) {
  return Fail("the list-updates command is not built yet");
}

}  // namespace norvane::console
