#include "agent/scan_command.h"

#include "common/log.h"

namespace norvane::agent {

Status handleScanUpdates(client::Client&, config::Config&, delivery::Tracker&, std::shared_ptr<scanner::Scanner>,
                         std::shared_ptr<scanner::Scanner>, std::shared_ptr<scanner::Scanner>,
                         std::shared_ptr<scanner::Scanner>, std::shared_ptr<scanner::Scanner>,
                         std::shared_ptr<delivery::CircuitBreaker>, std::shared_ptr<delivery::CircuitBreaker>,
                         std::shared_ptr<delivery::CircuitBreaker>, std::shared_ptr<delivery::CircuitBreaker>,
                         std::shared_ptr<delivery::CircuitBreaker>, const std::string&) {
  log::Line("scan_updates is not built yet");
  return Ok();
}

}  // namespace norvane::agent
