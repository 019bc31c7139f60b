#include "agent/token_renewal.h"

#include <fmt/format.h>

#include "client/client.h"
#include "common/http.h"
#include "common/log.h"
#include "config/config.h"

namespace norvane::agent {

Result<std::shared_ptr<client::Client>> renewTokenIfNeeded(const std::shared_ptr<client::Client>& apiClient,
                                                           config::Config& cfg, const Error* err,
                                                           const AgentEnv& env) {
  // The client's errors carry the answer's status code: a 401 renews whatever the reason phrase
  // says ("UNAUTHORIZED", "Token expired", none). An error that carries no code is judged by
  // the status line in its text.
  if (err == nullptr) return apiClient;
  if (const auto* status = err->find<common::HttpStatus>()) {
    if (status->code != 401) return apiClient;
  } else if (err->message().find("401 Unauthorized") == std::string::npos) {
    return apiClient;
  }

  log::Line("🔄 Access token expired - attempting renewal with refresh token...");
  if (cfg.RefreshToken.empty()) {
    log::Line("❌ No refresh token available - re-registration required");
    return Fail("refresh token missing - please re-register agent");
  }

  // The expired access token must not accompany the renewal: a client of its own, with none.
  std::shared_ptr<client::Client> renewed = env.NewClient(cfg.ServerURL, "");
  if (auto st = renewed->RenewToken(cfg.AgentID, cfg.RefreshToken); !st) {
    log::Linef("❌ Refresh token renewal failed: {}", st.error().message());
    // Only a server that refused the refresh token calls for a new registration; an outage, a
    // 5xx or a network error passes, and the renewal is tried again.
    const auto* status = st.error().find<common::HttpStatus>();
    if (status != nullptr && (status->code == 401 || status->code == 403)) {
      log::Line("💡 Refresh token may be expired (>90 days) - re-registration required");
      return Fail(Error(
          fmt::format("refresh token renewal failed: {} - please re-register agent", st.error().message()),
          st.error()));
    }
    log::Line(
        "💡 The server could not renew the token now - renewal will be tried again at the next check-in");
    return Fail(Error(
        fmt::format("refresh token renewal failed: {} - renewal will be tried again", st.error().message()),
        st.error()));
  }

  cfg.Token = renewed->GetToken();
  if (auto saved = cfg.Save(env.ConfigPath()); !saved) {
    log::Linef("⚠️  Warning: Failed to save renewed access token: {}", saved.error().message());
  }
  log::Linef("✅ Access token renewed successfully - agent ID maintained: {}", cfg.AgentID.String());
  return renewed;
}

}  // namespace norvane::agent
