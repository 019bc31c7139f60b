#include "support/registered_agent.h"

namespace norvane::testing {

config::Config RegisteredConfig(const std::string& serverURL, const std::string& token,
                                const std::string& refreshToken) {
  config::Config c = config::getDefaultConfig();
  c.ServerURL = serverURL;
  c.AgentID = *common::UUID::Parse(kTestAgentID);
  c.Token = token;
  c.RefreshToken = refreshToken;
  return c;
}

}  // namespace norvane::testing
