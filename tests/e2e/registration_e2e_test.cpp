// -register with the real binary in the sandbox, against the fake management server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/cli.h"
#include "config/config.h"
#include "support/fake_server.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The token is 54 characters long, 6 for the prefix and 48 for the run of k, so a search for it in
// the output or in the saved file cannot hit other text by chance.
const std::string kEnrolmentToken = "enrol-" + std::string(48, 'k');

// GoogleTest builds a new fixture for each test, so every test starts with its own server and its
// own sandbox folders. Within one test both are shared: queued answers, request counts and the
// saved file carry over from one run of the agent to the next, and several tests rely on that.
class RegistrationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised here also keeps the test body from running, so no test meets a sandbox that
    // cannot start.
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    server_.agent_id = *common::UUID::Parse("6f1c2a3b-0000-4000-8000-00000000000a");
    box_.options.timeout = std::chrono::seconds(60);
  }
  SandboxResult Register(std::vector<std::string> extra = {}) {
    // The extra options come after the fixed ones, so a test can add modes or a file but cannot
    // leave out the server or the token. Tests that need them left out call the sandbox directly.
    std::vector<std::string> args = {"-register", "-server", server_.URL(), "-token", kEnrolmentToken};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args);
  }
  // The file is read and decoded anew on each call, so the result shows the last run and has to be
  // checked before its fields are used.
  Result<config::Config> Saved() const { return config::DecodeConfig(box_.ReadConfig()); }
  // No secret may show up in anything the agent printed.
  void ExpectNoTokens(const SandboxResult& r) const {
    // The secrets must not be empty: an empty text is found in every output and would fail the
    // check. Both the token given on the command line and the two handed out by the server are
    // covered.
    for (const std::string& secret : {kEnrolmentToken, server_.token, server_.refresh_token}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    }
  }
  FakeServer server_;
  Sandbox box_;
};

TEST_F(RegistrationE2E, WritesIdentityTokensAndIntervalMode0600) {
  // The file starts with one setting and a mode that lets others read it, so the run has to do
  // both: keep what it does not own and narrow the mode.
  box_.WriteConfig(R"({"display_name": "kept"})", 0644);
  SandboxResult r = Register();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  ExpectNoTokens(r);

  auto saved = Saved();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ServerURL, server_.URL());
  EXPECT_EQ(saved->AgentID, server_.agent_id);
  EXPECT_EQ(saved->Token, server_.token);
  EXPECT_EQ(saved->RefreshToken, server_.refresh_token);
  EXPECT_EQ(saved->RegistrationToken, "");
  EXPECT_EQ(box_.ReadConfig().find(kEnrolmentToken), std::string::npos) << "the enrolment token is not kept";
  EXPECT_EQ(saved->CheckInInterval, 300);
  EXPECT_EQ(saved->DisplayName, "kept");
  struct stat st {};
  ASSERT_EQ(::stat(box_.ConfigPath().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the twelve permission bits, so setuid,
  // setgid and sticky have to be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file was 0644; the tokens must not stay readable";

  // The expected banner is built from the file just read, so the output must agree with what was
  // saved, and anything else on standard output fails the comparison.
  EXPECT_EQ(r.out, agent::RegistrationBanner(*saved));

  auto req = server_.WaitFor(Endpoint::Register);
  ASSERT_TRUE(req);
  // A missing header becomes an empty text, which fails the comparison instead of reading an
  // absent value.
  EXPECT_EQ(req->Header("Authorization").value_or(""), "Bearer " + kEnrolmentToken);
  EXPECT_TRUE(req->json["metadata"].contains("installation_time")) << req->body;
}

TEST_F(RegistrationE2E, RegisterWinsOverTheOtherModes) {
  SandboxResult r = Register({"-scan", "-status", "-list-updates"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(r.out, agent::RegistrationBanner(*saved)) << "nothing but the banner: no scan, no status";
}

TEST_F(RegistrationE2E, IntervalRules) {
  struct Case {
    const char* why;
    common::OrderedJson config;
    int64_t stored;
  };
  // The fraction is cut, not rounded, as 45.9 would otherwise give 46. A number sent as text is
  // not converted: "90" gives 300, not 90.
  const Case kCases[] = {
      {"45.9 is stored as 45", {{"check_in_interval", 45.9}}, 45},
      {"missing gives 300", common::OrderedJson::object(), 300},
      {"text gives 300", {{"check_in_interval", "90"}}, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // One answer is queued for each registration. The file is not reset between cases, so the
    // missing interval meets a stored 45 and must still end at 300: the old value is not carried
    // over.
    server_.Push(Endpoint::Register, FakeServer::Json({{"agent_id", server_.agent_id.String()},
                                                       {"token", server_.token},
                                                       {"refresh_token", server_.refresh_token},
                                                       {"config", c.config}}));
    SandboxResult r = Register();
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    auto saved = Saved();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->CheckInInterval, c.stored);
    EXPECT_THAT(r.out, HasSubstr("⏱️  Check-in Interval: " + std::to_string(c.stored) + "s\n"));
  }
}

TEST_F(RegistrationE2E, IntervalOutsideTheValidRangeIsSavedAtTheNearestBoundAndTheNextStartRuns) {
  struct Case {
    const char* why;
    double given;
    int64_t stored;
  };
  // An interval that is a number but out of range is moved to the nearer bound, 10 to 30 and 1e8
  // to 3600, unlike a missing or textual one, which becomes 300.
  const Case kCases[] = {{"below the minimum", 10, 30}, {"far above the maximum", 1e8, 3600}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.Push(Endpoint::Register, FakeServer::Json({{"agent_id", server_.agent_id.String()},
                                                       {"token", server_.token},
                                                       {"refresh_token", server_.refresh_token},
                                                       {"config", {{"check_in_interval", c.given}}}}));
    SandboxResult r = Register();
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr("from the server is outside 30 to 3600 seconds; " +
                                 std::to_string(c.stored) + " is saved"));
    EXPECT_EQ(Saved()->CheckInInterval, c.stored);
    // The loop starts with the file (its banner comes before the first wait).
    SandboxedProcess agent = box_.Start({});
    EXPECT_TRUE(agent.WaitForStderr("CHECK-IN INTERVAL: " + std::to_string(c.stored) + "s", 10s))
        << agent.Stderr();
    // The loop does not end by itself. It is stopped and waited for before the next case
    // registers, because both use the same config file.
    agent.Kill();
    agent.Wait();
  }
}

TEST_F(RegistrationE2E, AnswerWithoutIdentityOrTokenFailsAndLeavesTheFileAsItWas) {
  // A host registered earlier must keep its identity when a later registration goes wrong.
  ASSERT_EQ(Register().exit_code, 0);
  const std::string before = box_.ReadConfig();
  struct Case {
    const char* why;
    common::OrderedJson answer;
    const char* reason;
  };
  // The second answer carries an agent_id other than the registered one, ending in ff instead of
  // 0a. Saving the identity before the token is checked would therefore change the file and show
  // up in the comparison.
  const Case kCases[] = {
      {"empty answer", common::OrderedJson::object(),
       "Registration failed:registration failed: the answer holds no agent_id"},
      {"empty token",
       {{"agent_id", "6f1c2a3b-0000-4000-8000-0000000000ff"}, {"token", ""}, {"refresh_token", "r"}},
       "Registration failed:registration failed: the answer holds no access token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.Push(Endpoint::Register, FakeServer::Json(c.answer));
    SandboxResult r = Register();
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_EQ(r.out, "") << "no success banner";
    EXPECT_EQ(box_.ReadConfig(), before);
  }
}

TEST_F(RegistrationE2E, WithoutServerOptionSaysHowToGiveOne) {
  // A server named by the file is not used for registration; one named by NORVANE_SERVER_URL is.
  const std::string file = "{\"server_url\": \"" + server_.URL() + "\"}";
  box_.WriteConfig(file);
  // Register() would add -server, so the agent is started directly.
  SandboxResult r = box_.Run({"-register", "-token", kEnrolmentToken});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // MatchesRegex has to match the whole text, so standard error holds exactly this one line: a
  // date of 10 characters, a time of 8 and the message.
  EXPECT_THAT(r.err,
              MatchesRegex("[0-9/]{10} [0-9:]{8} Registration failed:no server URL: give -server URL or "
                           "set NORVANE_SERVER_URL\n"));
  EXPECT_EQ(r.out, "");
  ExpectNoTokens(r);
  EXPECT_EQ(server_.Count(Endpoint::Register), 0u);
  EXPECT_EQ(box_.ReadConfig(), file) << "the file is left alone";

  // The file still names the same server, so the variable alone makes the difference. The count
  // started at 0 and must now be 1.
  box_.options.env = {{"NORVANE_SERVER_URL", server_.URL()}};
  r = box_.Run({"-register", "-token", kEnrolmentToken});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(server_.Count(Endpoint::Register), 1u);
}

TEST_F(RegistrationE2E, ServerRefusalIsOneLineWithTheAddressAndLeavesNoFile) {
  server_.Push(Endpoint::Register, {.status = 404, .body = "404 page not found"});
  SandboxResult r = Register();
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // The leading group lets other lines come first, while the match of the whole text makes the
  // refusal the last line.
  EXPECT_THAT(r.err,
              MatchesRegex("(.|\n)*[0-9/]{10} [0-9:]{8} Registration failed:the server at " + server_.URL() +
                           "/api/v1/agents/register answered 404 Not Found - 404 page not found\n"));
  // Leaving out the first letter counts both spellings, so a message wrapped as "Registration
  // failed:registration failed:" would count as 2.
  EXPECT_EQ(Occurrences(r.err, "egistration failed"), 1u) << r.err;
  // The sandbox started without a config file, so a refused registration must not create one.
  EXPECT_FALSE(std::filesystem::exists(box_.ConfigPath()));
  ExpectNoTokens(r);
}

TEST_F(RegistrationE2E, ConfigReadElsewhereIsSavedThere) {
  // The other file lives in the state folder, which the sandbox binds to a folder of the test:
  // binding over a system folder could hide the agent binary itself (the build tree may be anywhere).
  const std::string other = box_.var() + "/other.json";
  { std::ofstream(other) << R"({"organization": "from-other"})"; }
  // This is the path as the agent sees it inside the sandbox; the test reads the same file through
  // the folder bound there.
  SandboxResult r = Register({"-config", "/var/lib/tallyhaven/other.json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto saved = config::DecodeConfig(ReadFileOrDie(other));
  ASSERT_TRUE(saved) << saved.error().message();
  // The kept organization shows that the other file was read before it was written, not just
  // replaced.
  EXPECT_EQ(saved->Organization, "from-other");
  EXPECT_EQ(saved->AgentID, server_.agent_id);
  EXPECT_FALSE(std::filesystem::exists(box_.ConfigPath())) << "the default path is not written";
}

}  // namespace
}  // namespace norvane::testing
