// The real binary in the sandbox behind the fronts real servers sit behind: redirecting fronts,
// a private certificate authority, a self-signed server, a server that requires a client
// certificate, a proxy that wants credentials (for the loop and the local scan's registry
// lookups alike), a server that floods its error pages and one that writes control characters
// into what the agent logs.
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "common/process.h"
#include "config/config.h"
#include "support/container_peers.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/tls_server.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEnrolmentToken = "enrolment-token-0123456789-0123456789-0123456789";

// A sandbox whose agent sees neither the test's proxies nor another trust store.
void Clean(Sandbox& box) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    box.options.env[v] = "";
  }
  box.options.timeout = 60s;
}

// Makes `front` answer every endpoint with a redirect of `status` to the same path at `target`.
void RedirectEverything(FakeServer& front, const std::string& target, int status) {
  for (Endpoint e : {Endpoint::Register, Endpoint::Renew, Endpoint::Commands, Endpoint::Updates,
                     Endpoint::Dependencies, Endpoint::SystemInfo, Endpoint::Logs}) {
    front.SetHandler(e, [target, status](const RecordedRequest& r) {
      return Answer{.status = status, .headers = {{"Location", target + r.path}}};
    });
  }
}

// Makes `front` pass the requests of `e` on to `server` and hand its answer back, as a reverse
// proxy does: a request whose body carries a token follows no redirect to another origin.
void Forward(FakeServer& front, Endpoint e, const FakeServer& server) {
  front.SetHandler(e, [port = server.port()](const RecordedRequest& r) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers headers;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") headers.emplace(name, value);
    }
    auto res = c.Post(r.path, headers, r.body, "application/json");
    if (!res) return Answer{.status = 502, .body = "upstream unreachable"};
    return Answer{.status = res->status, .body = res->body};
  });
}

TEST(NetworkE2E, RedirectingFrontKeepsTheTokenAndA401RenewsWhateverItsPhrase) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server, front;
  RedirectEverything(front, server.URL(), 308);
  Forward(front, Endpoint::Register, server);
  Forward(front, Endpoint::Renew, server);
  StandIns tools;
  tools.Add("shutdown", "");
  Sandbox box;
  Clean(box);
  box.options.timeout = 120s;

  SandboxResult reg = box.Run({"-register", "-server", front.URL(), "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  auto registration = server.WaitFor(Endpoint::Register);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->Header("Authorization"), std::string("Bearer ") + kEnrolmentToken);

  // Only the current access token is let in. The first check-in is refused with a phrase in
  // capitals: one renewal; the retry brings a heartbeat (short pauses) and a command whose type
  // holds a line feed and a forged log line.
  server.RequireToken(server.token);
  server.Push(Endpoint::Commands, {.status = 401, .body = "expired", .reason = "UNAUTHORIZED"});
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "hb-1", .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}},
                   {.ID = "forged-1", .Type = "scan_updates\n2001/02/03 04:05:06 FORGED line"}}));
  SandboxedProcess agent = box.Start({});
  const std::string ok = "Check-in successful";
  ASSERT_TRUE(WaitForCount(agent, ok, 3, 110s)) << agent.Stderr();
  agent.Kill();
  SandboxResult done = agent.Wait();

  EXPECT_EQ(server.Count(Endpoint::Renew), 1u) << "one renewal for the 401, none in the later cycles";
  for (const RecordedRequest& r : server.Requests()) {
    if (r.endpoint == Endpoint::Register || r.endpoint == Endpoint::Renew) continue;
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(r.Header("Authorization").has_value()) << "the bearer token followed the redirect";
  }
  EXPECT_GE(front.Count(Endpoint::Commands), 3u) << "every check-in went through the front";
  auto saved = config::DecodeConfig(box.ReadConfig());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerURL, front.URL());
  EXPECT_EQ(saved->Token, server.RequiredToken()) << "the renewed token, which the server now requires";

  // No line of the output begins with the forged stamp; the line feed shows escaped.
  const std::string everything = done.out + "\n" + done.err;
  EXPECT_THAT("\n" + everything, Not(HasSubstr("\n2001/02/03 04:05:06 FORGED")));
  EXPECT_THAT(done.err, HasSubstr("scan_updates\\x0a2001/02/03 04:05:06 FORGED line"));
}

TEST(NetworkE2E, ARedirectToAnotherOriginGetsNeitherTokenNorBody) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server, front;
  std::string elsewhere = server.URL();
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  RedirectEverything(front, elsewhere, 307);
  Sandbox box;
  Clean(box);
  SandboxResult reg = box.Run({"-register", "-server", front.URL(), "-token", kEnrolmentToken});
  EXPECT_EQ(reg.exit_code, 1) << Describe(reg);
  EXPECT_THAT(reg.err, HasSubstr("Registration failed:Post \"" + front.URL() +
                                 "/api/v1/agents/register\": refused a "
                                 "redirect to \"" +
                                 elsewhere +
                                 "/api/v1/agents/register\": the request carries a "
                                 "credential, which stays with its origin"));
  EXPECT_EQ(server.Count(Endpoint::Register), 0u) << "the enrolment token went nowhere else";
  EXPECT_FALSE(std::filesystem::exists(box.ConfigPath()));
}

// A password in the server's address shows in no output and no log line of registration, the
// loop's start, a failed check-in or -status; the plain http address gets its warning each time.
TEST(NetworkE2E, APasswordInTheServerAddressIsNeverShown) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  std::string url = server.URL();
  url.insert(url.find("127.0.0.1"), "operator:pa55word@");
  Sandbox box;
  Clean(box);
  const std::string clear =
      "is reached over plain http: the enrolment, access and refresh tokens travel in clear";
  std::string everything;
  SandboxResult reg = box.Run({"-register", "-server", url, "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  EXPECT_THAT(reg.out, HasSubstr("Server: http://operator:xxxxx@127.0.0.1:"));
  EXPECT_THAT(reg.err, HasSubstr(clear));
  everything += reg.out + reg.err;

  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(agent.WaitForStderr("Check-in successful", 60s)) << agent.Stderr();
  server.Stop();  // the next check-ins fail
  agent.Kill(SIGHUP);
  SandboxResult ran = agent.Wait();
  SandboxedProcess failing = box.Start({});
  EXPECT_TRUE(failing.WaitForStderr("Check-in unsuccessful", 60s)) << failing.Stderr();
  failing.Kill();
  SandboxResult failed = failing.Wait();
  EXPECT_THAT(ran.err, HasSubstr(clear)) << "the warning at every start";
  everything += ran.out + ran.err + failed.out + failed.err;
  SandboxResult status = box.Run({"-status"});
  everything += status.out + status.err;
  EXPECT_THAT(everything, HasSubstr("operator:xxxxx@"));
  EXPECT_THAT(everything, Not(HasSubstr("pa55word"))) << everything;
}

TEST(NetworkE2E, PrivateAuthorityInsecureModeAndUnreadableFiles) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir certs;
  if (!MakeCertificates(certs)) GTEST_SKIP() << "openssl is missing";
  const std::string warning = "TLS certificate verification is disabled for the management server";
  {
    SCOPED_TRACE("a certificate of the test's authority, trusted through tls.ca_file");
    TlsServer server(certs.File("server.pem"), certs.File("server.key"));
    Sandbox box;
    Clean(box);
    box.WriteConfig(R"({"tls": {"ca_file": ")" + certs.File("ca.pem") + R"("}})");
    SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", "short"});
    EXPECT_EQ(reg.exit_code, 0) << Describe(reg);
    EXPECT_EQ(server.registrations(), 1);
    EXPECT_THAT(reg.err, Not(HasSubstr(warning)));

    SCOPED_TRACE("without it the server is refused");
    Sandbox plain;
    Clean(plain);
    SandboxResult refused = plain.Run({"-register", "-server", server.URL(), "-token", "short"});
    EXPECT_EQ(refused.exit_code, 1) << Describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("Registration failed:"));
    EXPECT_EQ(server.registrations(), 1);
  }
  {
    SCOPED_TRACE("a self-signed server: refused, unless certificate checks are off, with a warning");
    TlsServer server(certs.File("self.pem"), certs.File("self.key"));
    Sandbox box;
    Clean(box);
    SandboxResult refused = box.Run({"-register", "-server", server.URL(), "-token", "short"});
    EXPECT_EQ(refused.exit_code, 1) << Describe(refused);
    EXPECT_EQ(server.registrations(), 0);

    SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", "short", "-insecure-tls"});
    EXPECT_EQ(reg.exit_code, 0) << Describe(reg);
    EXPECT_THAT(reg.err, HasSubstr(warning));
    EXPECT_EQ(server.registrations(), 1);
    auto saved = config::DecodeConfig(box.ReadConfig());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->TLS.InsecureSkipVerify);

    // The saved setting holds for the loop: the warning again at its start.
    SandboxedProcess agent = box.Start({});
    EXPECT_TRUE(agent.WaitForStderr(warning, 20s)) << agent.Stderr();
    agent.Kill();
    agent.Wait();
  }
  {
    SCOPED_TRACE("an unreadable file is an error at the start that names it");
    Sandbox box;
    Clean(box);
    const std::string missing = certs.File("missing-ca.pem");
    box.WriteConfig(R"({"tls": {"ca_file": ")" + missing + R"("}})");
    SandboxResult reg = box.Run({"-register", "-server", "https://127.0.0.1:9", "-token", "short"});
    EXPECT_EQ(reg.exit_code, 1) << Describe(reg);
    EXPECT_THAT(reg.err, HasSubstr("Registration failed:cannot read tls ca_file " + missing));
  }
}

// A TLS server that sends a registration (308) to another host and a renewal (307) to a plain
// http listener: neither body, each holding a token, goes anywhere, and the agent says why.
TEST(NetworkE2E, ATokenInABodyNeverLeavesItsOriginOrItsScheme) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir certs;
  if (!MakeCertificates(certs)) GTEST_SKIP() << "openssl is missing";
  TlsServer server(certs.File("server.pem"), certs.File("server.key"));
  TlsServer other(certs.File("server.pem"), certs.File("server.key"));  // "localhost" is in its certificate
  FakeServer plain;
  std::string other_host = other.URL();
  other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
  Sandbox box;
  Clean(box);
  box.WriteConfig(R"({"tls": {"ca_file": ")" + certs.File("ca.pem") + R"("}})");

  server.RedirectRegistration(other_host + "/api/v1/agents/register");
  SandboxResult moved = box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken});
  EXPECT_EQ(moved.exit_code, 1) << Describe(moved);
  EXPECT_THAT(moved.err, HasSubstr("refused a redirect to \"" + other_host +
                                   "/api/v1/agents/register\": the request carries a credential"));
  EXPECT_EQ(other.registrations(), 0) << "the enrolment token reached another host";

  server.RedirectRegistration("");
  ASSERT_EQ(box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken}).exit_code, 0);
  server.RefuseCheckIns(true);
  server.RedirectRenewal(plain.URL() + "/api/v1/agents/renew");
  SandboxedProcess agent = box.Start({});
  const std::string refused = "refused a redirect from https to \"" + plain.URL() +
                              "/api/v1/agents/renew\": it would send the request in clear";
  EXPECT_TRUE(agent.WaitForStderr(refused, 60s)) << agent.Stderr();
  agent.Kill();
  agent.Wait();
  EXPECT_TRUE(plain.Requests().empty()) << "the refresh token went out in clear";
  auto saved = config::DecodeConfig(box.ReadConfig());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, "tls-access") << "no token of another endpoint was taken";
  EXPECT_EQ(saved->RefreshToken, "tls-refresh");
}

TEST(NetworkE2E, AServerThatRequiresAClientCertificate) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir certs;
  if (!MakeCertificates(certs)) GTEST_SKIP() << "openssl is missing";
  TlsServer server(certs.File("server.pem"), certs.File("server.key"), certs.File("ca.pem"));
  const auto tls = [&](const std::string& cert, const std::string& key) {
    std::string j = R"({"tls": {"ca_file": ")" + certs.File("ca.pem") + '"';
    if (!cert.empty())
      j += R"(, "cert_file": ")" + certs.File(cert) + R"(", "key_file": ")" + certs.File(key) + '"';
    return j + "}}";
  };
  struct Case {
    const char* why;
    const char* cert;
    const char* key;
  };
  const Case kRefused[] = {
      {"no client certificate", "", ""},
      {"a certificate the server's authority did not sign", "self.pem", "self.key"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.why);
    Sandbox box;
    Clean(box);
    box.WriteConfig(tls(c.cert, c.key));
    SandboxResult refused = box.Run({"-register", "-server", server.URL(), "-token", "short"});
    EXPECT_EQ(refused.exit_code, 1) << Describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("Registration failed:"));
    EXPECT_THAT(refused.err, HasSubstr("it may require a client certificate that it trusts"));
  }
  EXPECT_EQ(server.registrations(), 0);

  // With the authority's client certificate, registration and the loop's check-ins get through.
  Sandbox box;
  Clean(box);
  box.WriteConfig(tls("client.pem", "client.key"));
  SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", "short"});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  EXPECT_EQ(server.registrations(), 1);
  SandboxedProcess agent = box.Start({});
  EXPECT_TRUE(agent.WaitForStderr("Check-in successful", 45s)) << agent.Stderr();
  agent.Kill();
  agent.Wait();
  EXPECT_GE(server.check_ins(), 1);
}

TEST(NetworkE2E, AConfiguredProxyCarriesTheRequests) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // The fake server stands for the proxy: it takes requests in absolute form, records them and
  // answers them, so a host name that resolves nowhere is reached. It refuses tunnels (CONNECT).
  FakeServer proxy;
  Sandbox box;
  Clean(box);
  const std::string password = "pr0xy-s3cret-Pa55";
  const std::string credentials = "cHJveHktdXNlcjpwcjB4eS1zM2NyZXQtUGE1NQ==";  // proxy-user:<password>
  box.WriteConfig(R"({"proxy": {"enabled": true, "http": ")" + proxy.URL() + R"(", "https": ")" +
                  proxy.URL() + R"(", "username": "proxy-user", "password": ")" + password + R"("}})");
  SandboxResult reg =
      box.Run({"-register", "-server", "http://updates.norvane.invalid", "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);
  auto registration = proxy.WaitFor(Endpoint::Register);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->path, "http://updates.norvane.invalid/api/v1/agents/register");
  EXPECT_EQ(registration->Header("Authorization"), std::string("Bearer ") + kEnrolmentToken);

  // The registry lookups of a scan take the same way: an image of a registry that resolves
  // nowhere is looked up through the proxy (its tunnel refused, the lookup is a warning). The
  // engine is a fake on loopback, which no proxy serves.
  const std::string image = "registry.norvane.invalid/team/app:1.0";
  FakeEngine engine;
  engine.SetContainers(R"([{"Id":"c0ffee000001","Names":["/app-1"],"Image":")" + image +
                       R"(","State":"running","Status":"Up 2 hours"}])");
  engine.SetImage(image, R"({"Id":"sha256:)" + std::string(64, '1') +
                             R"(","RepoDigests":["registry.norvane.invalid/team/app@sha256:)" +
                             std::string(64, 'a') + R"("],"Created":"2024-01-01T00:00:00Z"})");
  StandIns tools;
  tools.Add("docker", "");
  tools.IsolatePath();
  box.options.env["DOCKER_HOST"] = engine.Host();
  const auto tunnels = [&proxy] {
    size_t n = 0;
    for (const RecordedRequest& r : proxy.Requests()) {
      if (r.method != "CONNECT") continue;
      n++;
      EXPECT_EQ(r.path, "registry.norvane.invalid:443");
    }
    return n;
  };
  const std::string warning = "Warning: Failed to check registry for registry.norvane.invalid/team/app:1.0";

  // The loop's check-ins, and the scan the server orders there.
  proxy.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "scan-1", .Type = "scan_updates"}}));
  SandboxedProcess agent = box.Start({});
  EXPECT_TRUE(agent.WaitForStdout(warning, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Kill();
  SandboxResult loop = agent.Wait();
  EXPECT_THAT(loop.err, HasSubstr("Check-in successful"));
  EXPECT_GE(proxy.Count(Endpoint::Commands), 1u);
  const size_t loopTunnels = tunnels();
  EXPECT_GE(loopTunnels, 1u) << "the loop's registry lookup reached the proxy";

  // So do the local scan's.
  SandboxResult scan = box.Run({"-scan"});
  EXPECT_EQ(scan.exit_code, 0) << Describe(scan);
  EXPECT_THAT(scan.out, HasSubstr(warning));
  EXPECT_GT(tunnels(), loopTunnels) << "the local scan's registry lookup reached the proxy";

  // Every request the proxy saw carried the credentials, which no output shows.
  for (const RecordedRequest& r : proxy.Requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.Header("Proxy-Authorization"), "Basic " + credentials);
  }
  for (const SandboxResult* r : {&reg, &loop, &scan}) {
    for (const std::string* text : {&r->out, &r->err}) {
      EXPECT_THAT(*text, Not(HasSubstr(password)));
      EXPECT_THAT(*text, Not(HasSubstr(credentials)));
    }
  }
}

TEST(NetworkE2E, AFloodingErrorPageLeavesTheOutputSmall) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  StandIns tools;
  tools.Add("shutdown", "");
  Sandbox box;
  Clean(box);
  SandboxResult reg = box.Run({"-register", "-server", server.URL(), "-token", kEnrolmentToken});
  ASSERT_EQ(reg.exit_code, 0) << Describe(reg);

  // A heartbeat first, for short pauses; then every answer is a 500 with 20 MB of text.
  const Answer flood{.status = 500, .body = std::string(20u << 20, 'E'), .content_type = "text/html"};
  server.Push(Endpoint::Commands,
              FakeServer::Commands(
                  {{.ID = "hb-1", .Type = "enable_heartbeat", .Params = {{"duration_minutes", 30.0}}}}));
  for (Endpoint e : {Endpoint::Commands, Endpoint::Logs, Endpoint::SystemInfo, Endpoint::Renew}) {
    server.SetDefault(e, flood);
  }
  SandboxedProcess agent = box.Start({});
  ASSERT_TRUE(WaitForCount(agent, "Check-in unsuccessful", 3, 110s)) << agent.Stderr().substr(0, 4096);
  agent.Kill();
  SandboxResult done = agent.Wait();
  EXPECT_LT(done.out.size() + done.err.size(), 1u << 20);
  EXPECT_THAT(done.err, HasSubstr("more bytes)"));
}

}  // namespace
}  // namespace norvane::testing
