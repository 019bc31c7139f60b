/*
 * Drives the client over HTTP against a fake server and checks both directions: the exact requests
 * it sends and what each kind of answer does to it. The client carries state between calls, namely
 * the access token, replaced by Register and RenewToken, and the rapid polling flag with its end
 * time, set by GetCommands. The usual pattern is to push an answer for an endpoint, make the call,
 * and fetch the recorded request with WaitFor. Several tests keep one client through a row of bad
 * answers to show that none of them changes this state.
 */
#include "client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/version.h"
#include "support/fake_server.h"
#include "support/test_util.h"

namespace norvane::client {
namespace {

using common::DumpJson;
using norvane::testing::Answer;
using norvane::testing::Endpoint;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::FakeServer;
using norvane::testing::IsOk;

// The same text is written out in the expected paths and bodies below, so changing the identity
// here means changing it there too.
const common::UUID kAgent = *common::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(Client, CheckInWithMetricsIsAGetWithAJsonBody) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  SystemMetrics m{.MemoryPercent = 42.5, .Version = kAgentVersion, .PendingAcknowledgments = {"c1"}};
  ASSERT_THAT(c->GetCommands(kAgent, m), IsOk());
  ASSERT_THAT(c->GetCommands(kAgent, std::nullopt), IsOk());

  // The number picks the first or second request recorded for the endpoint, in the order of the
  // two calls above.
  auto with = s.WaitFor(Endpoint::Commands, 1);
  auto without = s.WaitFor(Endpoint::Commands, 2);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->method, "GET");
  EXPECT_EQ(with->path, "/api/v1/agents/0f8fad5b-d9cb-469f-a165-70867728950e/commands");
  // The metrics travel in the body of the GET, so nothing may leak into the query string.
  EXPECT_EQ(with->query, "");
  EXPECT_EQ(with->Header("Content-Type"), "application/json");
  EXPECT_EQ(with->body, DumpJson(ToJson(m)));
  EXPECT_EQ(with->Header("Authorization"), "Bearer tok");
  EXPECT_EQ(with->Header("User-Agent"), kUserAgent);

  EXPECT_EQ(without->method, "GET");
  EXPECT_EQ(without->body, "");
  EXPECT_FALSE(without->Header("Content-Type").has_value());
  // A request without a body may leave the length out or state it as 0. Both are accepted.
  EXPECT_EQ(without->Header("Content-Length").value_or("0"), "0");
  EXPECT_EQ(without->Header("Authorization"), "Bearer tok");
}

TEST(Client, RegisterPresentsOnlyALongTokenAsTheEnrolmentToken) {
  // The two lengths sit on either side of the limit: a token of 40 characters is not presented as
  // an enrolment token, one of 41 is.
  const std::string t40(40, 'a'), t41(41, 'b');
  struct Case {
    const char* why;
    std::string token;
    std::string callerToken;
    std::optional<std::string> header;
    std::optional<std::string> bodyToken;
  };
  // Read each row as the client's token, the token the caller put in the request, then the header
  // and the body value that must arrive. In the second row the 40-character token is ignored and
  // "mine" goes out untouched; in the fourth the long token goes out in the header and overwrites
  // "mine" in the body.
  const Case kCases[] = {
      {"40 characters: sent nowhere", t40, "", std::nullopt, std::nullopt},
      {"40 characters: the caller's token stays", t40, "mine", std::nullopt, "mine"},
      {"41 characters: header and body", t41, "", "Bearer " + t41, t41},
      {"41 characters replace the caller's token", t41, "mine", "Bearer " + t41, t41},
      {"empty token", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeServer s;
    auto client = NewClient(s.URL(), c.token);
    RegisterRequest req{
        .Hostname = "h", .RegistrationToken = c.callerToken, .Metadata = {{"cpu_cores", "4"}}};
    auto r = client->Register(req);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->AgentID, s.agent_id);
    EXPECT_EQ(r->RefreshToken, s.refresh_token);
    // The settings in the answer are loosely typed JSON values, and this number is read as a
    // double.
    EXPECT_EQ(r->Config.at("check_in_interval").get<double>(), 300.0);
    EXPECT_EQ(client->GetToken(), s.token) << "the access token replaces the enrolment token";

    auto got = s.WaitFor(Endpoint::Register);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->path, "/api/v1/agents/register");
    EXPECT_EQ(got->Header("Authorization"), c.header);
    EXPECT_EQ(got->Header("Content-Type"), "application/json");
    auto sent = got->As<RegisterRequest>();
    ASSERT_THAT(sent, IsOk());
    // Asks the raw JSON whether the key is there at all. The decoded record could not tell, as an
    // absent key and an empty text both read as "".
    EXPECT_EQ(got->json.contains("registration_token"), c.bodyToken.has_value());
    EXPECT_EQ(sent->RegistrationToken, c.bodyToken.value_or(""));
    EXPECT_EQ(sent->Metadata.at("cpu_cores"), "4");
  }
}

TEST(Client, RenewTokenNeverSendsAuthorization) {
  FakeServer s;
  // The client does hold a token here, so the missing Authorization header below is a decision of
  // RenewToken and not a lack of anything to send.
  auto c = NewClient(s.URL(), "expired-access-token");
  ASSERT_THAT(c->RenewToken(kAgent, "refresh"), IsOk());
  EXPECT_EQ(c->GetToken(), s.renewed_token);
  auto got = s.WaitFor(Endpoint::Renew);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Header("Authorization").has_value());
  // Compared as text, which fixes the order of the two keys as well.
  EXPECT_EQ(got->body, R"({"agent_id":"0f8fad5b-d9cb-469f-a165-70867728950e","refresh_token":"refresh"})");
}

// Each operation, run once against the server, with the words of its error.
struct Operation {
  // The tests loop over these entries to hold all seven calls to the same rules. run reduces each
  // call to a Status, so results of different types can be compared alike.
  const char* name;
  Endpoint endpoint;
  const char* words;
  std::function<Status(Client&)> run;
};

std::vector<Operation> Operations() {
  return {
      {"Register", Endpoint::Register, "registration failed",
       [](Client& c) -> Status {
         // Register and GetCommands return a value on success. It is dropped here and only the
         // error is passed on.
         auto r = c.Register({});
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"RenewToken", Endpoint::Renew, "token renewal failed",
       [](Client& c) { return c.RenewToken(kAgent, "r"); }},
      {"GetCommands", Endpoint::Commands, "failed to get commands",
       [](Client& c) -> Status {
         auto r = c.GetCommands(kAgent, SystemMetrics{});
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"ReportUpdates", Endpoint::Updates, "failed to report updates",
       [](Client& c) { return c.ReportUpdates(kAgent, {}); }},
      {"ReportDependencies", Endpoint::Dependencies, "failed to report dependencies",
       [](Client& c) { return c.ReportDependencies(kAgent, {}); }},
      {"ReportSystemInfo", Endpoint::SystemInfo, "failed to report system info",
       [](Client& c) { return c.ReportSystemInfo(kAgent, {}); }},
      {"ReportLog", Endpoint::Logs, "failed to report log",
       [](Client& c) { return c.ReportLog(kAgent, {}); }},
  };
}

TEST(Client, OnlyTheSuccessStatusesSucceed) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  for (const Operation& op : Operations()) {
    // Seven operations with four statuses make 28 combinations, and a single one succeeds. 201 and
    // 204 are errors although HTTP counts them as successes.
    for (int status : {201, 204, 404, 500}) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(status));
      // The answers to Register/Renew/Commands must decode when they succeed.
      s.Push(op.endpoint, {.status = status, .body = status == 204 ? "" : "{}"});
      Status st = op.run(*c);
      // A 404 for the system information is taken as a server that does not know the endpoint,
      // which is not held against the report.
      bool success = status == 404 && op.endpoint == Endpoint::SystemInfo;
      if (success) {
        EXPECT_THAT(st, IsOk());
      } else {
        // With no body the message still ends in the separator, for example "failed to report log:
        // 204 No Content - ".
        std::string body = status == 204 ? "" : "{}";
        if (op.endpoint == Endpoint::Register) {
          // Registration's error is the one line an operator reads: the address and the answer.
          EXPECT_THAT(st, ErrorIs(fmt::format("the server at {}/api/v1/agents/register answered {} {} - {}",
                                              s.URL(), status, common::StatusPhrase(status), body)));
          continue;
        }
        EXPECT_THAT(
            st, ErrorIs(fmt::format("{}: {} {} - {}", op.words, status, common::StatusPhrase(status), body)));
      }
    }
  }
}

TEST(Client, ErrorTextsCarryTheStatusLineAndTheBodyBoundedAndEscaped) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  // The line break and the tab must come out as \x0a and \x09, so that text from a server cannot
  // begin a line of its own in a log and pass for an entry. The quotes and the stray byte 0xff are
  // left as they are.
  const std::string body = "{\"error\":\"token expired\"}\n2001/02/03 04:05:06 forged\t\xff";
  s.Push(Endpoint::Commands, {.status = 401, .body = body});
  auto r = c->GetCommands(kAgent, std::nullopt);
  EXPECT_THAT(r, ErrorIs("failed to get commands: 401 Unauthorized - {\"error\":\"token expired\"}\\x0a"
                         "2001/02/03 04:05:06 forged\\x09\xff"));
  ASSERT_FALSE(r);
  // The code is attached to the error as well as written in its text, so callers can decide on the
  // number without parsing the message.
  ASSERT_NE(r.error().find<common::HttpStatus>(), nullptr);
  EXPECT_EQ(r.error().find<common::HttpStatus>()->code, 401);
  // An error page of 1 MB: its first 4 KiB and the count of the rest.
  s.Push(Endpoint::Commands, {.status = 500, .body = std::string(4096, 'a') + std::string(1u << 20, 'b')});
  // The first 4096 bytes are exactly the run of a's, so one byte more or less would let a b in or
  // lose an a. The rest is reported as a count, 1048576.
  EXPECT_THAT(c->GetCommands(kAgent, std::nullopt),
              ErrorIs("failed to get commands: 500 Internal Server Error - " + std::string(4096, 'a') +
                      "... (" + std::to_string(1u << 20) + " more bytes)"));
  // The server's own reason phrase appears in the message in place of the standard one for 403.
  s.Push(Endpoint::Logs, {.status = 403, .body = "no", .reason = "Agent Revoked"});
  EXPECT_THAT(c->ReportLog(kAgent, {}), ErrorIs("failed to report log: 403 Agent Revoked - no"));
}

TEST(Client, RapidPollingFollowsOnlyAParsableEnd) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  const Command scan{.ID = "c1", .Type = "scan_updates"};

  s.Push(Endpoint::Commands,
         FakeServer::Commands({scan}, {}, RapidPollingConfig{true, "2026-05-06T07:08:09.5Z"}));
  auto r = c->GetCommands(kAgent, std::nullopt);
  ASSERT_THAT(r, IsOk());
  // The flag and the end time are taken over together from this valid answer. The cases below
  // start from this state and have to leave both values alone.
  EXPECT_TRUE(c->RapidPollingEnabled);
  EXPECT_EQ(c->RapidPollingUntil, *common::ParseRFC3339("2026-05-06T07:08:09.5Z"));

  struct Case {
    const char* why;
    std::string body;
  };
  // The first two cases say enabled is false, and yet the flag must stay true: without an end time
  // that parses, the whole rapid_polling part is passed over. Missing and null parts are treated
  // the same way.
  const Case kCases[] = {
      {"until is not RFC 3339",
       R"({"commands":[{"id":"c1"}],"rapid_polling":{"enabled":false,"until":"tomorrow"}})"},
      {"until is empty", R"({"commands":[{"id":"c1"}],"rapid_polling":{"enabled":false}})"},
      {"no rapid_polling", R"({"commands":[{"id":"c1"}]})"},
      {"rapid_polling is null", R"({"commands":[{"id":"c1"}],"rapid_polling":null})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.why);
    s.Push(Endpoint::Commands, {.body = k.body});
    auto again = c->GetCommands(kAgent, std::nullopt);
    ASSERT_THAT(again, IsOk());
    // A bad rapid_polling part must not cost the agent its commands.
    ASSERT_EQ(again->Commands.size(), 1u) << "the commands are returned all the same";
    EXPECT_TRUE(c->RapidPollingEnabled);
    EXPECT_EQ(c->RapidPollingUntil, *common::ParseRFC3339("2026-05-06T07:08:09.5Z"));
  }
}

TEST(Client, MissingListsReadAsEmpty) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  // An absent list and a null one both have to read as an empty list, not as a decoding error.
  for (const char* body : {"{}", R"({"commands":null,"acknowledged_ids":null})"}) {
    SCOPED_TRACE(body);
    s.Push(Endpoint::Commands, {.body = body});
    auto r = c->GetCommands(kAgent, std::nullopt);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->Commands.empty());
    EXPECT_TRUE(r->AcknowledgedIDs.empty());
    EXPECT_FALSE(r->RapidPolling.has_value());
  }
  // The counterpart with real entries, which shows that the empty lists above are not simply what
  // the client always returns.
  s.Push(Endpoint::Commands, FakeServer::Commands({}, {"a", "b"}));
  auto acked = c->GetCommands(kAgent, std::nullopt);
  ASSERT_THAT(acked, IsOk());
  EXPECT_EQ(acked->AcknowledgedIDs, (std::vector<std::string>{"a", "b"}));
}

TEST(Client, BaseAddressIsUsedAsGiven) {
  FakeServer s;
  // The path is appended to the address without tidying up: an address ending in a slash gives a
  // path that starts with two, and a path prefix is kept in front of /api.
  auto slash = NewClient(s.URL() + "/", "tok");
  ASSERT_THAT(slash->ReportLog(kAgent, {.CommandID = "c"}), IsOk());
  auto prefixed = NewClient(s.URL() + "/prefix", "tok");
  ASSERT_TRUE(prefixed->Register({}).has_value());
  auto logs = s.WaitFor(Endpoint::Logs);
  auto reg = s.WaitFor(Endpoint::Register);
  ASSERT_TRUE(logs && reg);
  EXPECT_EQ(logs->path, "//api/v1/agents/0f8fad5b-d9cb-469f-a165-70867728950e/logs");
  EXPECT_EQ(reg->path, "/prefix/api/v1/agents/register");
}

TEST(Client, ReportsSendTheirRecords) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  // The values are given by position, in the order of the keys in the expected log body below: the
  // 0 is the exit code and the 3 the duration in seconds.
  LogReport log{"c1", "reboot", "success", "out", "", 0, 3};
  ASSERT_THAT(c->ReportLog(kAgent, log), IsOk());
  // All nine digits of the fraction are in use, so a loss of precision on the way to the server
  // would show.
  UpdateReport updates{"s1",
                       *common::ParseRFC3339("2026-01-02T03:04:05.123456789Z"),
                       {UpdateReportItem{.PackageType = "apt", .PackageName = "vim"}}};
  ASSERT_THAT(c->ReportUpdates(kAgent, updates), IsOk());
  DependencyReport deps{"vim", "apt", {}, "u1", std::nullopt};
  ASSERT_THAT(c->ReportDependencies(kAgent, deps), IsOk());
  ASSERT_THAT(c->ReportSystemInfo(kAgent, {.CPUModel = "cpu"}), IsOk());

  struct Case {
    Endpoint endpoint;
    const char* tail;
    std::string body;
  };
  // The log body is spelled out in full and so pins down the format itself. The other three are
  // compared with ToJson of the same record, which shows that the record was sent whole and
  // unaltered.
  const Case kCases[] = {
      {Endpoint::Logs, "/logs",
       R"({"command_id":"c1","action":"reboot","result":"success","stdout":"out","stderr":"","exit_code":0,"duration_seconds":3})"},
      {Endpoint::Updates, "/updates", DumpJson(ToJson(updates))},
      {Endpoint::Dependencies, "/dependencies", DumpJson(ToJson(deps))},
      {Endpoint::SystemInfo, "/system-info", DumpJson(ToJson(SystemInfoReport{.CPUModel = "cpu"}))},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.tail);
    auto got = s.WaitFor(k.endpoint);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->path, std::string("/api/v1/agents/0f8fad5b-d9cb-469f-a165-70867728950e") + k.tail);
    EXPECT_EQ(got->Header("Authorization"), "Bearer tok");
    EXPECT_EQ(got->Header("Content-Type"), "application/json");
    EXPECT_EQ(got->body, k.body);
  }
  // Looks for the timestamp with its nanoseconds in the body. The comparison above could not show
  // a loss of them, because both of its sides come from ToJson. Asking for the request a second
  // time is possible because WaitFor does not use it up.
  EXPECT_NE(s.WaitFor(Endpoint::Updates)
                ->body.find("\"timestamp\":\"" + common::FormatRFC3339Nano(updates.Timestamp) + "\""),
            std::string::npos);
}

TEST(Client, TransportFailuresAreReturnedAsTheyAre) {
  FakeServer s;
  // The client gives up after 200 ms and the answer is held back for 2000 ms, a margin wide enough
  // for a slow test machine.
  auto c = NewClient(s.URL(), "tok", std::chrono::milliseconds(200));
  s.Push(Endpoint::Commands, {.body = "{}", .delay = std::chrono::milliseconds(2000)});
  auto slow = c->GetCommands(kAgent, std::nullopt);
  const std::string url = s.URL() + "/api/v1/agents/0f8fad5b-d9cb-469f-a165-70867728950e/commands";
  EXPECT_THAT(slow, ErrorHasSubstr("Get \"" + url + "\": "));
  // The words of the operation are put in front only when the server has answered with a status. A
  // failure below that level keeps its own text, with method and address.
  EXPECT_THAT(slow, ::testing::Not(ErrorHasSubstr("failed to get commands")));

  s.Stop();
  EXPECT_THAT(c->RenewToken(kAgent, "r"), ErrorHasSubstr("Post \"" + s.URL() + "/api/v1/agents/renew\": "));
  // A renewal that never reached the server must not cost the client the token it has.
  EXPECT_EQ(c->GetToken(), "tok");
  // The client was made before the stop and is not rebuilt, so a broken connection must not leave
  // it unusable.
  ASSERT_TRUE(s.Restart());
  EXPECT_THAT(c->GetCommands(kAgent, std::nullopt), IsOk())
      << "the same client works once the server is back";
}

TEST(Client, BadAnswersAreErrorValuesAndChangeNothing) {
  FakeServer s;
  auto c = NewClient(s.URL(), "old-token");
  // Sets the polling state to known values first; otherwise a bad answer that changed it could go
  // unnoticed.
  s.Push(Endpoint::Commands, FakeServer::Commands({}, {}, RapidPollingConfig{true, "2026-05-06T07:08:09Z"}));
  ASSERT_THAT(c->GetCommands(kAgent, std::nullopt), IsOk());

  struct Case {
    const char* why;
    std::string body;
    const char* error;
  };
  // The body with wrong types also carries a well-formed rapid_polling part that says false and
  // 2030. Since the commands beside it cannot be decoded, the answer has to be dropped as a whole
  // and that part must not be applied. The last body is 16 bytes over 64 MiB and is refused for
  // its size.
  const Case kCases[] = {
      {"not JSON", "<html>502 Bad Gateway</html>", "invalid JSON"},
      {"empty 200 body", "", "invalid JSON"},
      {"truncated", R"({"token":"new)", "invalid JSON"},
      {"wrong shape: a list", R"(["new"])", "cannot unmarshal array"},
      {"wrong shape: a number for a text",
       R"({"token":5,"agent_id":"0f8fad5b-d9cb-469f-a165-70867728950e","commands":[{"id":1}],)"
       R"("rapid_polling":{"enabled":false,"until":"2030-01-01T00:00:00Z"}})",
       "cannot unmarshal number"},
      {"huge body", std::string((64u << 20) + 16, ' '), "response body too large"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.why);
    // Each body is queued for three endpoints, because the three calls below decode different
    // records from it and must all refuse it.
    s.Push(Endpoint::Register, {.body = k.body});
    s.Push(Endpoint::Renew, {.body = k.body});
    s.Push(Endpoint::Commands, {.body = k.body});
    EXPECT_THAT(c->Register({}), ErrorHasSubstr(k.error));
    EXPECT_THAT(c->RenewToken(kAgent, "r"), ErrorHasSubstr(k.error));
    EXPECT_THAT(c->GetCommands(kAgent, std::nullopt), ErrorHasSubstr(k.error));
    EXPECT_EQ(c->GetToken(), "old-token");
    EXPECT_TRUE(c->RapidPollingEnabled);
    EXPECT_EQ(c->RapidPollingUntil, *common::ParseRFC3339("2026-05-06T07:08:09Z"));
  }
}

TEST(Client, AnswersWithoutIdentityOrTokenAreErrors) {
  // A 200 answer that would leave the agent without an identity or an access token is refused,
  // and the client keeps the token it had.
  FakeServer s;
  auto c = NewClient(s.URL(), "old-token");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* why;
    Endpoint endpoint;
    std::string body;
    const char* error;
  };
  // The empty object lacks both fields in a registration, and the error names agent_id, so the
  // identity is checked before the token. A null token counts as missing, while a number is an
  // error of type, reported while the answer is being decoded.
  const Case kCases[] = {
      {"renewal: empty object", Endpoint::Renew, "{}",
       "token renewal failed: the answer holds no access token"},
      {"renewal: empty token", Endpoint::Renew, R"({"token": ""})",
       "token renewal failed: the answer holds no access token"},
      {"renewal: null token", Endpoint::Renew, R"({"token": null})",
       "token renewal failed: the answer holds no access token"},
      {"renewal: token of the wrong type", Endpoint::Renew, R"({"token": 42})", "cannot unmarshal number"},
      {"registration: empty object", Endpoint::Register, "{}",
       "registration failed: the answer holds no agent_id"},
      {"registration: all-zero identity", Endpoint::Register,
       R"({"agent_id": "00000000-0000-0000-0000-000000000000", "token": "t", "refresh_token": "r"})",
       "registration failed: the answer holds no agent_id"},
      {"registration: empty token", Endpoint::Register,
       R"({"agent_id": ")" + id + R"(", "token": "", "refresh_token": "r"})",
       "registration failed: the answer holds no access token"},
      {"registration: null token", Endpoint::Register, R"({"agent_id": ")" + id + R"(", "token": null})",
       "registration failed: the answer holds no access token"},
      {"registration: identity that is not a UUID", Endpoint::Register, R"({"agent_id": "", "token": "t"})",
       "invalid UUID"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.why);
    s.Push(k.endpoint, {.body = k.body});
    // Sends the case to the call that reads the queued answer. The other call would be given the
    // server's default answer and succeed.
    if (k.endpoint == Endpoint::Renew) {
      EXPECT_THAT(c->RenewToken(kAgent, "r"), ErrorHasSubstr(k.error));
    } else {
      EXPECT_THAT(c->Register({}), ErrorHasSubstr(k.error));
    }
    EXPECT_EQ(c->GetToken(), "old-token");
  }
}

TEST(Client, InvalidUTF8NeverBreaksARequestOrAnAnswer) {
  FakeServer s;
  auto c = NewClient(s.URL(), "tok");
  // In a text the agent sends: replaced, so the body stays valid JSON.
  ASSERT_THAT(c->ReportLog(kAgent, {.CommandID = "c", .Stdout = "bad \xc3\x28 byte"}), IsOk());
  auto got = s.WaitFor(Endpoint::Logs);
  ASSERT_TRUE(got);
  // Byte 0xC3 opens a two-byte sequence, but 0x28, an opening bracket, cannot continue it. Only
  // the first byte is replaced by U+FFFD, three bytes in UTF-8, and the bracket is kept.
  EXPECT_TRUE(got->json_ok);
  EXPECT_EQ(got->json["stdout"], "bad \xEF\xBF\xBD( byte");
  // In an answer's text: read as U+FFFD, as the fixed form reads it.
  s.Push(Endpoint::Renew, {.body = "{\"token\":\"t\xff\"}"});
  // The stray byte does not turn the renewal into a failure: the token is stored as the letter t
  // followed by the three bytes of U+FFFD.
  ASSERT_THAT(c->RenewToken(kAgent, "r"), IsOk());
  EXPECT_EQ(c->GetToken(), "t\xEF\xBF\xBD");
}

}  // namespace
}  // namespace norvane::client
