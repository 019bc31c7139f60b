// The fake management server itself: later tests lean on its scripting and records.
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http.h"
#include "support/test_util.h"

namespace norvane::testing {
namespace {

using common::HttpClient;
using common::HttpRequest;

HttpRequest Get(const std::string& url, std::optional<std::string> body = std::nullopt) {
  return {.method = "GET",
          .url = url,
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

TEST(FakeServer, AnswersFromItsScriptAndRecordsEverything) {
  FakeServer s;
  HttpClient c;
  const std::string commands = s.URL() + "/api/v1/agents/abc/commands";

  auto reg =
      c.Do({.method = "POST", .url = s.URL() + "/api/v1/agents/register", .body = R"({"hostname":"h"})"});
  ASSERT_THAT(reg, IsOk());
  auto rr = client::Decode<client::RegisterResponse>(reg->body);
  ASSERT_THAT(rr, IsOk());
  EXPECT_EQ(rr->AgentID, s.agent_id);
  EXPECT_EQ(rr->Token, s.token);

  s.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "c1", .Type = "reboot"}}));
  s.Push(Endpoint::Commands, {.status = 401, .body = "expired"});
  s.SetDefault(Endpoint::Commands, {.status = 503, .reason = "Busy"});
  auto r1 = c.Do(Get(commands, R"({"version":"1.2.3"})"));
  auto r2 = c.Do(Get(commands));
  auto r3 = c.Do(Get(commands));
  auto r4 = c.Do(Get(commands));
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_NE(r1->body.find("\"c1\""), std::string::npos);
  EXPECT_EQ(r2->status, "401 Unauthorized");
  EXPECT_EQ(r2->body, "expired");
  EXPECT_EQ(r3->status, "503 Busy");
  EXPECT_EQ(r4->status, "503 Busy") << "the default is sticky";
  s.ClearDefault(Endpoint::Commands);
  auto r5 = c.Do(Get(commands));
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->body, R"({"commands":[]})");

  auto first = s.WaitFor(Endpoint::Commands, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "GET");
  EXPECT_EQ(first->agent_id, "abc");
  EXPECT_TRUE(first->json_ok);
  EXPECT_EQ(first->json["version"], "1.2.3");
  EXPECT_EQ(first->Header("content-type"), "application/json");
  auto second = s.WaitFor(Endpoint::Commands, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_body);
  EXPECT_EQ(s.Count(Endpoint::Commands), 5u);
  EXPECT_EQ(s.Requests().size(), 6u);
  EXPECT_FALSE(s.WaitFor(Endpoint::Logs, 1, std::chrono::milliseconds(50)));

  auto other = c.Do({.url = s.URL() + "/nope"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status_code, 404);
  // A trailing slash on the base address still reaches the endpoint.
  auto dbl = c.Do({.method = "POST", .url = s.URL() + "//api/v1/agents/abc/logs", .body = "{}"});
  ASSERT_TRUE(dbl);
  EXPECT_EQ(s.Requests(Endpoint::Logs).at(0).path, "//api/v1/agents/abc/logs");
}

TEST(FakeServer, DelaysHandlersTokensAndRestart) {
  FakeServer s;
  const std::string logs = s.URL() + "/api/v1/agents/abc/logs";

  // A delayed answer is recorded before it is sent.
  s.Push(Endpoint::Logs, {.body = "{}", .delay = std::chrono::milliseconds(300)});
  std::thread t([&] {
    HttpClient c;
    (void)c.Do({.method = "POST", .url = logs, .body = R"({"command_id":"x"})"});
  });
  auto seen = s.WaitFor(Endpoint::Logs, 1, std::chrono::milliseconds(250));
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->As<client::LogReport>()->CommandID, "x");

  s.SetHandler(Endpoint::Updates,
               [](const RecordedRequest& r) { return Answer{.status = 202, .body = r.body}; });
  HttpClient c;
  auto echoed = c.Do({.method = "POST", .url = s.URL() + "/api/v1/agents/abc/updates", .body = "hi"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status_code, 202);
  EXPECT_EQ(echoed->body, "hi");

  s.RequireToken("good");
  const auto commands = [&](const std::string& token) {
    return c.Do(
        {.url = s.URL() + "/api/v1/agents/abc/commands", .headers = {{"Authorization", "Bearer " + token}}});
  };
  EXPECT_EQ(commands("bad")->status_code, 401);
  EXPECT_EQ(commands("good")->status_code, 200);
  auto renewed = c.Do({.method = "POST", .url = s.URL() + "/api/v1/agents/renew", .body = "{}"});
  ASSERT_TRUE(renewed);
  auto token = client::Decode<client::TokenRenewalResponse>(renewed->body);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(s.RequiredToken(), token->Token);
  EXPECT_EQ(commands("good")->status_code, 401);
  EXPECT_EQ(commands(token->Token)->status_code, 200);

  int port = s.port();
  s.Stop();
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(c.Do({.url = s.URL() + "/x"}).has_value()) << "nobody listens";
  ASSERT_TRUE(s.Restart());
  EXPECT_EQ(s.port(), port);
  auto back = c.Do({.url = s.URL() + "/api/v1/agents/abc/commands",
                    .headers = {{"Authorization", "Bearer " + token->Token}}});
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->status_code, 200);
}

TEST(FakeServer, AutoAcknowledgesReportedResults) {
  FakeServer s;
  s.AutoAcknowledge(true);
  HttpClient c;
  ASSERT_TRUE(
      c.Do({.method = "POST", .url = s.URL() + "/api/v1/agents/a/logs", .body = R"({"command_id":"c1"})"}));
  auto r = c.Do(Get(s.URL() + "/api/v1/agents/a/commands", R"({"pending_acknowledgments":["c1","c2"]})"));
  ASSERT_TRUE(r);
  auto cr = client::Decode<client::CommandsResponse>(r->body);
  ASSERT_THAT(cr, IsOk());
  EXPECT_EQ(cr->AcknowledgedIDs, std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace norvane::testing
