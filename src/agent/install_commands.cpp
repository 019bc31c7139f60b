#include "agent/install_commands.h"

#include "common/log.h"

namespace norvane::agent {

Status handleInstallUpdates(client::Client&, config::Config&, delivery::Tracker&, const std::string&,
                            const client::AnyMap&) {
  log::Line("install_updates is not built yet");
  return Ok();
}
Status handleDryRunUpdate(client::Client&, config::Config&, delivery::Tracker&, const std::string&,
                          const client::AnyMap&) {
  log::Line("dry_run_update is not built yet");
  return Ok();
}
Status handleConfirmDependencies(client::Client&, config::Config&, delivery::Tracker&, const std::string&,
                                 const client::AnyMap&) {
  log::Line("confirm_dependencies is not built yet");
  return Ok();
}

}  // namespace norvane::agent
