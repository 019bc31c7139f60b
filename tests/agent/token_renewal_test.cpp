/*
 * Exercises renewTokenIfNeeded, which takes the error of the last check-in and either hands back
 * the client it was given or trades the refresh token for a new access token. A successful renewal
 * shows in four places: the returned client, cfg, the saved configuration file and the log. The
 * tests look at these together, because a failure must leave the old token in force. Each test
 * points configPath into a temporary folder and starts LogCapture before the call, so that the
 * lines it checks come from that call.
 */
#include "agent/token_renewal.h"

#include "client/client.h"
#include "common/files.h"
#include "config/config.h"
#include "support/fake_server.h"
#include "support/registered_agent.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using norvane::testing::Endpoint;
using norvane::testing::ErrorIs;
using norvane::testing::FakeServer;
using norvane::testing::LogCapture;
using norvane::testing::TempDir;

// An agent whose access token is about to be replaced.
config::Config RegisteredConfig(const std::string& serverURL) {
  // The name testing is found as norvane::testing here, because lookup reaches the enclosing
  // norvane namespace before the global one. That is why gtest's own namespace is written
  // ::testing in this file. The fixed token text lets the tests tell whether cfg was changed.
  return testing::RegisteredConfig(serverURL, "access-token-old");
}

TEST(TokenRenewal, OtherFailuresReturnTheSameClientAndLogNothing) {
  TempDir dir;
  AgentEnv env;
  env.configPath = dir.File("config.json");
  // No fake server runs in this test. A renewal tried by mistake would meet a refused connection
  // and come back as an error, which the ASSERT_TRUE below would catch.
  config::Config cfg = RegisteredConfig("http://127.0.0.1:9");
  std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
  struct Case {
    const char* why;
    std::optional<Error> err;
  };
  // These errors are bare texts with no status attached. The later tests start a renewal with a
  // text that contains "401 Unauthorized"; the last case here shows that the match is sensitive to
  // case.
  const Case kCases[] = {
      {"no error", std::nullopt},
      {"connection refused",
       Error("Get \"http://127.0.0.1:9/api/v1/agents/x/commands\": Connection refused")},
      {"another status", Error("failed to get commands: 500 Internal Server Error - boom")},
      {"a lower-case 401 text is not the status line", Error("failed to get commands: 401 unauthorized - x")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    LogCapture logs;
    // The check-in error travels as a pointer, and null means that the check-in succeeded.
    auto got = renewTokenIfNeeded(original, cfg, c.err ? &*c.err : nullptr, env);
    ASSERT_TRUE(got);
    // Compares the pointers, so an equal but newly made client would not pass.
    EXPECT_EQ(*got, original);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
  }
  EXPECT_FALSE(common::FileExists(env.configPath));
}

// The decision rests on the status code of the check-in's answer, not on its reason phrase.
TEST(TokenRenewal, DecidesByTheStatusCodeOfTheCheckInAnswer) {
  struct Case {
    const char* why;
    int status;
    const char* reason;
    bool renews;
  };
  // The second and third cases renew although their text lacks "401 Unauthorized", and the last
  // one does not although its text holds "Unauthorized". Both follow from the code alone.
  const Case kCases[] = {
      {"the standard phrase", 401, "", true},
      {"a phrase in capitals", 401, "UNAUTHORIZED", true},
      {"a phrase of the server's own", 401, "Token Expired", true},
      {"another code with the phrase of a 401", 403, "Unauthorized", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // A new server for each case lets the count of renewal requests start from zero.
    FakeServer server;
    TempDir dir;
    AgentEnv env;
    env.configPath = dir.File("config.json");
    config::Config cfg = RegisteredConfig(server.URL());
    // An empty reason leaves the choice of phrase to the server, which then sends the standard
    // one. The expected text below makes the same switch.
    server.Push(Endpoint::Commands, {.status = c.status, .body = "no", .reason = c.reason});
    std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
    // The error comes from a real call instead of being written by hand, so it carries the status
    // as the agent would see it. checkIn must stay alive until the renewal returns, since only its
    // address is passed on.
    auto checkIn = original->GetCommands(cfg.AgentID, std::nullopt);
    ASSERT_FALSE(checkIn);
    // The error text still carries the status line as sent.
    EXPECT_THAT(checkIn.error().message(), ::testing::HasSubstr(std::to_string(c.status) + " " +
                                                                (*c.reason ? c.reason : "Unauthorized")));
    LogCapture logs;
    auto got = renewTokenIfNeeded(original, cfg, &checkIn.error(), env);
    ASSERT_TRUE(got) << got.error().message();
    // A different pointer means a new client was made, so this and the request count below must
    // agree on whether a renewal took place.
    EXPECT_EQ(*got != original, c.renews);
    EXPECT_EQ(server.Count(Endpoint::Renew), c.renews ? 1u : 0u);
  }
}

TEST(TokenRenewal, MissingRefreshTokenFailsWithoutContactingTheServer) {
  TempDir dir;
  AgentEnv env;
  env.configPath = dir.File("config.json");
  int made = 0;
  // Replaces the client factory with one that counts its calls. A count of 0 at the end shows that
  // the missing refresh token was noticed before a client for the renewal was even built.
  env.newClient = [&](const std::string& url, const std::string& token) {
    made++;
    return client::NewClient(url, token);
  };
  config::Config cfg = RegisteredConfig("http://127.0.0.1:9");
  cfg.RefreshToken.clear();
  std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
  LogCapture logs;
  Error unauthorized("failed to get commands: 401 Unauthorized - token expired");
  // The text has no "refresh token renewal failed" prefix, unlike the failures further down,
  // because nothing was attempted.
  EXPECT_THAT(renewTokenIfNeeded(original, cfg, &unauthorized, env),
              ErrorIs("refresh token missing - please re-register agent"));
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(logs.Contains("🔄 Access token expired - attempting renewal with refresh token..."));
  EXPECT_TRUE(logs.Contains("❌ No refresh token available - re-registration required"));
  EXPECT_EQ(cfg.Token, "access-token-old");
}

TEST(TokenRenewal, RenewsWithTheRefreshTokenStoresAndSavesTheNewToken) {
  FakeServer server;
  TempDir dir;
  AgentEnv env;
  // The etc folder does not exist yet in the temporary folder, so saving has to create it first.
  env.configPath = dir.File("etc/config.json");
  config::Config cfg = RegisteredConfig(server.URL());
  std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
  LogCapture logs;
  Error unauthorized("failed to get commands: 401 Unauthorized - token expired");
  auto got = renewTokenIfNeeded(original, cfg, &unauthorized, env);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_NE(*got, original);
  EXPECT_EQ((*got)->GetToken(), server.renewed_token);
  // The old client is left as it was and goes on holding the expired token, so a caller has to
  // switch to the returned one.
  EXPECT_EQ(original->GetToken(), "access-token-old");
  EXPECT_EQ(cfg.Token, server.renewed_token);

  auto req = server.WaitFor(Endpoint::Renew);
  ASSERT_TRUE(req);
  // The expired access token must not go along; the refresh token in the body is what proves the
  // agent's identity.
  EXPECT_EQ(req->Header("Authorization"), std::nullopt);
  EXPECT_EQ(req->json["agent_id"], "8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f");
  EXPECT_EQ(req->json["refresh_token"], "refresh-token-1");

  // Read back from the file rather than from cfg, to show what the agent would find after a
  // restart: the new access token beside the unchanged refresh token and identity.
  auto saved = config::loadFromFile(env.configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, server.renewed_token);
  EXPECT_EQ(saved->RefreshToken, "refresh-token-1");
  EXPECT_EQ(saved->AgentID, cfg.AgentID);
  EXPECT_TRUE(logs.Contains(
      "✅ Access token renewed successfully - agent ID maintained: 8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f"));
  // Neither token may end up in the log, even though the success line names the agent.
  EXPECT_FALSE(logs.Contains(server.renewed_token));
  EXPECT_FALSE(logs.Contains("refresh-token-1"));
}

TEST(TokenRenewal, AnswerWithoutATokenIsAFailedRenewal) {
  FakeServer server;
  TempDir dir;
  AgentEnv env;
  env.configPath = dir.File("config.json");
  const config::Config stored = RegisteredConfig(server.URL());
  // Saved beforehand so that there is a file a failed renewal could damage. Its bytes are kept and
  // compared after each answer.
  ASSERT_TRUE(stored.Save(env.configPath));
  const std::string before = norvane::testing::ReadFileOrDie(env.configPath);
  Error unauthorized("failed to get commands: 401 Unauthorized - token expired");
  for (const char* body : {"{}", R"({"token": ""})", R"({"token": null})"}) {
    SCOPED_TRACE(body);
    server.Push(Endpoint::Renew, {.body = body});
    // A fresh copy in each pass, so a change made by one answer could not hide in the next
    // comparison.
    config::Config cfg = stored;
    std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
    LogCapture logs;
    EXPECT_THAT(renewTokenIfNeeded(original, cfg, &unauthorized, env),
                ErrorIs("refresh token renewal failed: token renewal failed: the answer holds no access token"
                        " - renewal will be tried again"));
    // Compares the whole configuration, not just the token.
    EXPECT_EQ(cfg, stored) << "token, refresh token and identity stay";
    EXPECT_EQ(norvane::testing::ReadFileOrDie(env.configPath), before);
    EXPECT_TRUE(logs.Contains(
        "❌ Refresh token renewal failed: token renewal failed: the answer holds no access token"));
  }
}

TEST(TokenRenewal, OnlyARefusedRefreshTokenAsksForANewRegistration) {
  FakeServer server;
  TempDir dir;
  AgentEnv env;
  env.configPath = dir.File("config.json");
  Error unauthorized("failed to get commands: 401 Unauthorized - token expired");
  // The rule the cases spell out: 401 and 403 are a verdict on the refresh token, so only a new
  // registration helps. The 5xx answers and a missing answer say nothing about it, so the token is
  // kept and tried again.
  struct Case {
    const char* why;
    int status;  // 0: the server is gone
    bool reRegister;
  };
  const Case kCases[] = {
      {"refused: unauthorized", 401, true},      {"refused: forbidden", 403, true},
      {"a server error passes", 500, false},     {"a blip of the server passes", 503, false},
      {"a gateway time-out passes", 504, false}, {"no answer at all passes", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Status 0 points the agent at a port where this test runs no server.
    config::Config cfg = RegisteredConfig(c.status == 0 ? "http://127.0.0.1:9" : server.URL());
    // Queued only when the server will be asked, since an answer nobody fetches would be left
    // waiting.
    if (c.status != 0) server.Push(Endpoint::Renew, {.status = c.status, .body = "nope"});
    std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
    LogCapture logs;
    auto got = renewTokenIfNeeded(original, cfg, &unauthorized, env);
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    EXPECT_TRUE(text.starts_with("refresh token renewal failed: ")) << text;
    // Exactly one of the two endings may appear, and the log must give the same advice as the
    // error.
    EXPECT_EQ(text.ends_with(" - please re-register agent"), c.reRegister) << text;
    EXPECT_EQ(text.ends_with(" - renewal will be tried again"), !c.reRegister) << text;
    EXPECT_EQ(logs.Contains("re-registration required"), c.reRegister) << logs.Text();
    EXPECT_EQ(logs.Contains("renewal will be tried again at the next check-in"), !c.reRegister);
    EXPECT_EQ(cfg.Token, "access-token-old");
  }
}

TEST(TokenRenewal, RejectedRenewalAndFailedSave) {
  FakeServer server;
  TempDir dir;
  Error unauthorized("failed to get commands: 401 Unauthorized - token expired");
  {
    SCOPED_TRACE("the server refuses the refresh token");
    // A default answer, unlike a pushed one, stays in force until it is cleared.
    server.SetDefault(Endpoint::Renew, {.status = 401, .body = "refresh token expired"});
    AgentEnv env;
    env.configPath = dir.File("etc/config.json");
    config::Config cfg = RegisteredConfig(server.URL());
    std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
    LogCapture logs;
    EXPECT_THAT(
        renewTokenIfNeeded(original, cfg, &unauthorized, env),
        ErrorIs("refresh token renewal failed: token renewal failed: 401 Unauthorized - refresh token "
                "expired - please re-register agent"));
    EXPECT_EQ(cfg.Token, "access-token-old");
    // A refused renewal must stop before the saving step, so neither the file nor its etc folder
    // is expected.
    EXPECT_FALSE(common::FileExists(env.configPath));
    EXPECT_TRUE(logs.Contains("❌ Refresh token renewal failed: token renewal failed: 401 Unauthorized"));
    EXPECT_TRUE(logs.Contains("💡 Refresh token may be expired (>90 days) - re-registration required"));
    // The next block uses the same server and needs its normal renewal answer, so the refusal has
    // to be withdrawn here.
    server.ClearDefault(Endpoint::Renew);
  }
  {
    SCOPED_TRACE("the new token cannot be saved: kept in memory, a warning");
    // A plain file stands where the configuration folder would have to be, so creating the folder
    // fails whatever rights the user running the tests has.
    dir.Write("blocker", "not a folder");
    AgentEnv env;
    env.configPath = dir.File("blocker/config.json");
    config::Config cfg = RegisteredConfig(server.URL());
    std::shared_ptr<client::Client> original = client::NewClient(cfg.ServerURL, cfg.Token);
    LogCapture logs;
    auto got = renewTokenIfNeeded(original, cfg, &unauthorized, env);
    // Still a success: the server has already issued the new token, and both the client and cfg
    // hold it for as long as the process runs. Failing here would throw away a token that works.
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->GetToken(), server.renewed_token);
    EXPECT_EQ(cfg.Token, server.renewed_token);
    EXPECT_TRUE(
        logs.Contains("⚠️  Warning: Failed to save renewed access token: failed to create config directory: "))
        << logs.Text();
  }
}

}  // namespace
}  // namespace norvane::agent
