// A registered agent for the tests that talk to the fake server: a configuration with an
// identity and tokens, pointed at a FakeServer of its own, a temporary folder and an API client
// for that server. A test fixture derives from it (after ::testing::Test) and adds what it drives.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "config/config.h"
#include "host/metrics.h"
#include "support/fake_server.h"
#include "support/test_util.h"

namespace norvane::testing {

// The identity every registered test agent has.
inline constexpr const char* kTestAgentID = "8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f";

// The default configuration with kTestAgentID, an access token and a refresh token, for the
// server at serverURL.
config::Config RegisteredConfig(const std::string& serverURL, const std::string& token = "access-token-1",
                                const std::string& refreshToken = "refresh-token-1");

// A command's parameters as the check-in decoder gives them, from JSON text (numbers become
// doubles); text that does not parse fails the test and gives an empty map.
client::AnyMap ParamsFrom(const char* json);

// A command of the server, as a handler is given it.
client::Command Cmd(std::string id, client::AnyMap params = {});

// Light metrics of a plausible host, for an environment's metrics source.
host::LightweightMetrics SampleMetrics();

struct RegisteredAgent {
  FakeServer server;
  TempDir dir;
  config::Config cfg = RegisteredConfig(server.URL());
  std::shared_ptr<client::Client> api = client::NewClient(server.URL(), cfg.Token);
};

}  // namespace norvane::testing
