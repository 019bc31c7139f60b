/*
 * Builds the fixed values that tests and the RegisteredAgent fixture start from: a registered
 * configuration, commands with their parameters, and sample host metrics.
 */
#include "support/registered_agent.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace norvane::testing {

config::Config RegisteredConfig(const std::string& serverURL, const std::string& token,
                                const std::string& refreshToken) {
  config::Config c = config::getDefaultConfig();
  c.ServerURL = serverURL;
  // The parse result is dereferenced at once, so kTestAgentID must stay a well-formed UUID.
  c.AgentID = *common::UUID::Parse(kTestAgentID);
  c.Token = token;
  c.RefreshToken = refreshToken;
  return c;
}

client::Command Cmd(std::string id, client::AnyMap params) {
  return client::Command{.ID = std::move(id), .Params = std::move(params)};
}

client::AnyMap ParamsFrom(const char* json) {
  client::AnyMap map;
  auto j = common::ParseJson(json);
  EXPECT_TRUE(j) << json;
  // EXPECT_TRUE records a failure without returning, so the loop needs its own guard.
  if (j) {
    for (auto& [k, v] : j->items()) map[k] = client::AnyValue(v);
  }
  return map;
}

host::LightweightMetrics SampleMetrics() {
  host::LightweightMetrics m;
  m.MemoryPercent = 12.5;
  m.MemoryUsedGB = 3;
  m.MemoryTotalGB = 24;
  m.DiskUsedGB = 16;
  m.DiskTotalGB = 252;
  m.DiskPercent = 6.3;
  m.Uptime = "up 13 minutes";
  return m;
}

}  // namespace norvane::testing
