#include "common/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "common/process.h"
#include "support/test_util.h"

namespace norvane::common {
namespace {

using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::IsOk;
using norvane::testing::ScopedEnv;
using norvane::testing::TempDir;

// An httplib server on 127.0.0.1 and a free port, serving until the object goes.
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer() { Stop(); }
  void Start() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
  }
  void Stop() {
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A server that answers every connection with a fixed text, for status lines httplib cannot
// write. Listens on 127.0.0.1 or on a unix socket. Records the last request's head.
class RawServer {
 public:
  RawServer(std::string answer, std::string unix_path = "")
      : answer_(std::move(answer)), unix_path_(unix_path) {
    if (unix_path.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // The head, then as much body as Content-Length announces.
        size_t want = std::string::npos;
        while (got.size() < want) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          size_t end = got.find("\r\n\r\n");
          if (end != std::string::npos && want == std::string::npos) {
            size_t length = 0;
            if (size_t cl = got.find("Content-Length: "); cl != std::string::npos && cl < end) {
              length = std::stoul(got.substr(cl + 16));
            }
            want = end + 4 + length;
          }
        }
        {
          std::lock_guard lock(mu_);
          last_ = got;
        }
        (void)!write(c, answer_.data(), answer_.size());
        close(c);
      }
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::string answer_, unix_path_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

// Every proxy variable unset, so the machine's own settings do not leak into a test.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr}, g{"ALL_PROXY", nullptr},
      h{"all_proxy", nullptr};
};

TEST(Http, SendsTheRequestAndReadsTheFinalAnswer) {
  NoProxyEnv env;
  LocalServer s;
  std::atomic<int> port_seen{-1}, reused{0};
  s.svr.Get("/get", [&](const httplib::Request& req, httplib::Response& res) {
    if (port_seen == req.remote_port) reused++;
    port_seen = req.remote_port;
    res.set_header("X-Reply", "yes");
    res.set_content(
        req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Test") + "|" + req.body,
        "text/plain");
  });
  s.svr.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  s.svr.Get("/head",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
  s.Start();

  HttpClient c(HttpOptions{.user_agent = "norvane-agent/1.2.3"});
  auto r = c.Do({.method = "GET", .url = s.URL("/get"), .headers = {{"X-Test", "1"}}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, "norvane-agent/1.2.3|1|");
  EXPECT_EQ(r->Header("x-reply"), "yes");

  r = c.Do({.method = "GET", .url = s.URL("/get")});
  ASSERT_THAT(r, IsOk());
  EXPECT_GE(reused.load(), 1) << "the connection is reused between requests";

  // Any status is an answer; a POST without a Content-Type gets none from the library.
  r = c.Do({.method = "POST", .url = s.URL("/post"), .body = "raw"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, "401 Unauthorized");
  EXPECT_EQ(r->body, "|raw");

  r = c.Do({.method = "HEAD", .url = s.URL("/head")});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "");
}

// Answers may come compressed in any encoding the linked libcurl decodes; the body reaches the
// caller decoded. The request's own body goes out as it is.
TEST(Http, OffersTheEncodingsItDecodesAndSendsBodiesAsTheyAre) {
  NoProxyEnv env;
  LocalServer s;
  std::mutex mu;
  std::string offered, received;
  const std::string text(200000, 'a');
  s.svr.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      offered = req.get_header_value("Accept-Encoding");
      received = req.get_header_value("Content-Encoding") + "|" + req.body;
    }
    res.set_content(text, "text/plain");
  });
  s.Start();
  HttpClient c(HttpOptions{});
  auto r = c.Do({.method = "POST", .url = s.URL("/report"), .body = R"({"a":1})"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, text);
  EXPECT_TRUE(r->Header("Content-Encoding").has_value()) << "the server compressed its answer";
  std::lock_guard lock(mu);
  EXPECT_THAT(offered, ::testing::HasSubstr("gzip"));
  EXPECT_EQ(received, R"(|{"a":1})");
}

TEST(Http, KeepsTheStatusLineAsSent) {
  NoProxyEnv env;
  struct Case {
    const char* why;
    const char* line;
    const char* status;
  };
  const Case kCases[] = {
      {"reason phrase of the server's own", "HTTP/1.1 401 Token Expired", "401 Token Expired"},
      {"no reason phrase: the standard one", "HTTP/1.1 404", "404 Not Found"},
      {"unknown code without phrase", "HTTP/1.1 599", "599 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    RawServer raw(std::string(c.line) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    HttpClient client;
    auto r = client.Do({.url = raw.URL("/")});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "hi");
  }
}

TEST(Http, SendsAGetWithABody) {
  NoProxyEnv env;
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HttpClient c;
  auto r = c.Do({.method = "GET",
                 .url = raw.URL("/c"),
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"a":1})"});
  ASSERT_THAT(r, IsOk());
  std::string got = raw.last();
  EXPECT_TRUE(got.starts_with("GET /c HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"a\":1}")) << got;
  EXPECT_EQ(got.find("Expect:"), std::string::npos) << got;
}

TEST(Http, FollowsRedirectsAsThePlatformDoes) {
  NoProxyEnv env;
  LocalServer s;
  s.svr.Post("/r302",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 302); });
  s.svr.Post("/r307",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 307); });
  s.svr.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  const auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Final", "1");
    res.set_content(req.method + "|" + req.body, "text/plain");
  };
  s.svr.Get("/target", echo);
  s.svr.Post("/target", echo);
  LocalServer other;
  other.svr.Post("/elsewhere", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  other.Start();
  // The same server under another name ("localhost" for 127.0.0.1) is another host.
  s.svr.Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    std::string url = other.URL("/elsewhere");
    res.set_redirect(url.replace(url.find("127.0.0.1"), 9, "localhost"), 307);
  });
  s.svr.Post("/port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/elsewhere"), 308);
  });
  s.Start();

  HttpClient c;
  auto r = c.Do({.method = "POST", .url = s.URL("/r302"), .body = "data"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "GET|") << "302 turns a POST into a bodiless GET";
  EXPECT_EQ(r->Header("X-Final"), "1") << "headers are those of the final answer";
  EXPECT_FALSE(r->Header("Location").has_value());

  r = c.Do({.method = "POST", .url = s.URL("/r307"), .body = "data"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "POST|data") << "307 keeps method and body";

  EXPECT_THAT(c.Do({.url = s.URL("/loop")}),
              ErrorHasSubstr("Get \"" + s.URL("/loop") + "\": stopped after 10 redirects"));

  // The bearer credential does not follow a redirect to another host; it does to another port.
  r = c.Do({.method = "POST",
            .url = s.URL("/away"),
            .headers = {{"Authorization", "Bearer secret"}},
            .body = "x"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "auth=");
  r = c.Do({.method = "POST",
            .url = s.URL("/port"),
            .headers = {{"Authorization", "Bearer secret"}},
            .body = "x"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "auth=Bearer secret");

  HttpClient no_follow(HttpOptions{.follow_redirects = false});
  r = no_follow.Do({.method = "POST", .url = s.URL("/r302"), .body = "data"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status_code, 302);
}

TEST(Http, PutsASuccessBodyInPagesWhenAsked) {
  NoProxyEnv env;
  LocalServer s;
  const std::string big(3u << 20, 'p');
  s.svr.Get("/big",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/big", 302); });
  s.svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such agent", "text/plain");
  });
  s.Start();

  HttpClient c;
  for (const char* path : {"/big", "/moved"}) {
    SCOPED_TRACE(path);
    auto r = c.Do({.url = s.URL(path), .paged_body = true});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(r->paged_body.view() == big);
  }
  auto r = c.Do({.url = s.URL("/missing"), .paged_body = true});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "no such agent") << "any other status keeps its body as text";
  EXPECT_TRUE(r->paged_body.empty());

  HttpClient small(HttpOptions{.max_body = 1u << 20});
  EXPECT_THAT(small.Do({.url = s.URL("/big"), .paged_body = true}),
              ErrorHasSubstr("http: response body too large (more than 1048576 bytes)"));
}

TEST(Http, RedirectCredentialRule) {
  struct Case {
    const char* why;
    const char* from;
    const char* to;
    bool keeps;
  };
  const Case kCases[] = {
      {"same host, other path", "https://example.com/a", "https://example.com/b", true},
      {"host names compare without case", "https://example.com/a", "https://EXAMPLE.com/b", true},
      {"subdomain", "https://example.com/a", "https://api.example.com/a", true},
      {"deeper subdomain", "https://example.com/a", "https://eu.api.example.com/a", true},
      {"other port", "https://example.com/a", "https://example.com:8443/a", true},
      {"http to https on the same host", "http://example.com/a", "https://example.com/a", true},
      {"http to http on another port", "http://127.0.0.1:8080/a", "http://127.0.0.1:9090/a", true},
      {"https to http on the same host", "https://example.com/a", "http://example.com/a", false},
      {"other host", "https://example.com/a", "https://other.com/a", false},
      {"parent domain", "https://api.example.com/a", "https://example.com/a", false},
      {"a name that only ends like the host", "https://example.com/a", "https://badexample.com/a", false},
      {"an address has no subdomains", "http://1.2.3.4/a", "http://5.1.2.3.4/a", false},
      {"other address", "http://127.0.0.1/a", "http://127.0.0.2/a", false},
      {"user information is not the host", "https://example.com/a", "https://example.com@evil.com/a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RedirectKeepsCredential(c.from, c.from, c.to), c.keeps);
  }
  // Later hops are judged against the first host of the chain.
  EXPECT_FALSE(
      RedirectKeepsCredential("https://example.com/", "https://api.example.com/", "https://other.api.com/"));
  EXPECT_TRUE(
      RedirectKeepsCredential("http://example.com/", "http://a.example.com/", "https://b.example.com/"));
}

TEST(Http, TransportFailuresAreErrorsNamingTheRequest) {
  NoProxyEnv env;
  LocalServer s;
  s.svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  s.svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2048, 'x'), "text/plain");
  });
  s.Start();

  HttpClient c(HttpOptions{.timeout = std::chrono::milliseconds(200), .max_body = 1024});
  EXPECT_THAT(c.Do({.url = s.URL("/slow")}), ErrorHasSubstr("Get \"" + s.URL("/slow") + "\": "));
  EXPECT_THAT(c.Do({.url = s.URL("/big")}), ErrorHasSubstr("response body too large"));
  // A per-request limit overrides the client's.
  EXPECT_THAT(c.Do({.url = s.URL("/slow"), .timeout = std::chrono::milliseconds(3000)}), IsOk());

  HttpClient plain;
  EXPECT_THAT(plain.Do({.method = "POST", .url = "http://127.0.0.1:1/api/v1/agents/register", .body = "{}"}),
              ErrorHasSubstr("Post \"http://127.0.0.1:1/api/v1/agents/register\": "));
  EXPECT_THAT(plain.Do({.url = "ftp://127.0.0.1/x"}), ErrorHasSubstr("unsupported protocol scheme \"ftp\""));
  EXPECT_THAT(plain.Do({.url = "not a url"}), ErrorHasSubstr("Get \"not a url\": "));
  // A client without a base address (registration without a server) names the missing scheme,
  // as does an address written without one.
  EXPECT_THAT(plain.Do({.method = "POST", .url = "/api/v1/agents/register", .body = "{}"}),
              ErrorIs("Post \"/api/v1/agents/register\": unsupported protocol scheme \"\""));
  EXPECT_THAT(plain.Do({.url = "LocalHost:8080/x"}),
              ErrorIs("Get \"LocalHost:8080/x\": unsupported protocol scheme \"localhost\""));
  auto secret = plain.Do({.url = "http://user:hunter2@127.0.0.1:1/"});
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos)
      << "a password never reaches the text";
}

TEST(Http, ParsesRetryAfterInSecondsOrAsADate) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* why;
    const char* value;
    std::optional<seconds> want;
  };
  const Case kCases[] = {
      {"whole seconds", "120", seconds(120)},
      {"blanks around", " 30 ", seconds(30)},
      {"zero", "0", seconds(0)},
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:51:37 GMT", seconds(120)},
      {"RFC 850 date", "Sunday, 06-Nov-94 08:50:37 GMT", seconds(60)},
      {"asctime date", "Sun Nov  6 08:49:47 1994", seconds(10)},
      {"a date already past", "Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},
      {"negative", "-5", std::nullopt},
      {"a fraction", "1.5", std::nullopt},
      {"words", "soon", std::nullopt},
      {"empty", "", std::nullopt},
      {"a date in another zone", "Sun, 06 Nov 1994 08:51:37 CET", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
  EXPECT_GE(*ParseRetryAfter("99999999999999999999", now), seconds(86400)) << "saturates, for the cap";
}

TEST(Http, CancellingEndsARequestInFlightAndRefusesLaterOnes) {
  NoProxyEnv env;
  LocalServer s;
  s.svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    res.set_content("late", "text/plain");
  });
  s.Start();
  // The cancel is for the whole process and for good: checked in a child of its own. The child
  // runs the test anew instead of being forked from a process whose server threads are running:
  // a fork can take a lock held by one of them (the sanitizers' allocator among them) and hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          CancelAllRequests();
        }).detach();
        HttpClient c;
        // Cut short: the server would answer "late" after 3 s.
        auto first = c.Do({.url = s.URL("/slow")});
        auto later = c.Do({.url = s.URL("/slow")});
        const std::string text = "request cancelled: the agent is stopping";
        std::_Exit(!first && first.error().message().ends_with(text) && !later &&
                           later.error().message().ends_with(text)
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Http, ChoosesTheProxyFromTheEnvironment) {
  NoProxyEnv env;
  LocalServer proxy;
  std::atomic<int> proxied{0};
  proxy.svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxied++;
    res.set_content("via proxy " + req.path, "text/plain");
  });
  proxy.Start();
  LocalServer direct;
  direct.svr.Get(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.Start();

  struct Case {
    const char* why;
    const char* var;
    const char* no_proxy;
    std::string url;
    bool via_proxy;
  };
  const Case kCases[] = {
      {"upper-case HTTP_PROXY", "HTTP_PROXY", nullptr, "http://agent-test.invalid/x", true},
      {"lower-case http_proxy", "http_proxy", nullptr, "http://agent-test.invalid/x", true},
      {"loopback never goes through the proxy", "HTTP_PROXY", nullptr, direct.URL("/x"), false},
      {"localhost never goes through the proxy", "HTTP_PROXY", nullptr,
       "http://localhost:" + direct.URL("").substr(std::string("http://127.0.0.1:").size()) + "/x", false},
      {"NO_PROXY names the host", "HTTP_PROXY", "agent-test.invalid", "http://agent-test.invalid/x", false},
      {"HTTPS_PROXY is not used for http", "HTTPS_PROXY", nullptr, direct.URL("/x"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ScopedEnv v(c.var, proxy.URL("").c_str());
    ScopedEnv n("NO_PROXY", c.no_proxy);
    proxied = 0;
    HttpClient client(HttpOptions{.timeout = std::chrono::milliseconds(3000)});
    auto r = client.Do({.url = c.url});
    EXPECT_EQ(proxied.load(), c.via_proxy ? 1 : 0);
    if (c.via_proxy) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->body, "via proxy http://agent-test.invalid/x");
    } else if (c.url.find("invalid") == std::string::npos) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->body, "direct");
    }
  }
}

TEST(Http, TalksOverAUnixSocket) {
  NoProxyEnv env;
  ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:1");  // must not be used for a socket
  TempDir dir;
  std::string path = dir.File("engine.sock");
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK", path);
  HttpClient c(HttpOptions{.unix_socket = path});
  auto r = c.Do({.url = "http://localhost/v1.43/_ping"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "OK");
  EXPECT_NE(raw.last().find("GET /v1.43/_ping HTTP/1.1"), std::string::npos) << raw.last();
}

// A self-signed certificate for 127.0.0.1 (also its own authority), made with openssl.
bool MakeCertificate(const TempDir& dir, const std::string& name) {
  auto r = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       dir.File(name + ".key"), "-out", dir.File(name + ".pem")},
                      {.capture = Capture::None});
  return r.status.has_value();
}

TEST(Http, ChecksCertificatesAndPresentsClientCertificates) {
  NoProxyEnv env;
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
  TempDir dir;
  if (!MakeCertificate(dir, "server") || !MakeCertificate(dir, "client"))
    GTEST_SKIP() << "openssl is missing";
  httplib::SSLServer svr(dir.File("server.pem").c_str(), dir.File("server.key").c_str(),
                         dir.File("client.pem").c_str());
  svr.Get("/tls",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tls";
  const HttpOptions with_client{.cert_file = dir.File("client.pem"), .key_file = dir.File("client.key")};

  {
    SCOPED_TRACE("an unknown authority is refused");
    HttpClient c(with_client);
    EXPECT_THAT(c.Do({.url = url}), ErrorHasSubstr("Get \"" + url + "\": "));
  }
  {
    SCOPED_TRACE("SSL_CERT_FILE adds the authority");
    ScopedEnv trust("SSL_CERT_FILE", dir.File("server.pem").c_str());
    HttpClient c(with_client);
    auto r = c.Do({.url = url});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->body, "secret");
  }
  {
    SCOPED_TRACE("an explicit bundle; no client certificate is refused by the server");
    HttpOptions o = with_client;
    o.ca_file = dir.File("server.pem");
    HttpClient c(o);
    EXPECT_THAT(c.Do({.url = url}), IsOk());
    HttpClient anonymous(HttpOptions{.ca_file = dir.File("server.pem")});
    EXPECT_FALSE(anonymous.Do({.url = url}).has_value());
  }
  svr.stop();
  t.join();
}

// The portable build's libcurl has no CA path of its own: the system's bundle is the first
// candidate that is a file, in the order given; with none, the error names every path tried.
TEST(Http, FindsTheSystemTrustBundle) {
  TempDir dir;
  const std::string debian = dir.File("debian/ca-certificates.crt");
  const std::string fedora = dir.Write("fedora/ca-bundle.crt", "pem");
  const std::string alpine = dir.Write("alpine/cert.pem", "pem");
  const std::string folder = dir.File("fedora");  // a folder, not a bundle
  ASSERT_EQ(::symlink(fedora.c_str(), dir.File("link.pem").c_str()), 0);
  const std::string link = dir.File("link.pem");
  struct Case {
    const char* why;
    std::vector<const char*> candidates;
    std::string want;
  };
  const Case cases[] = {
      {"a missing first location is passed over", {debian.c_str(), fedora.c_str(), alpine.c_str()}, fedora},
      {"the order decides between existing ones", {alpine.c_str(), fedora.c_str()}, alpine},
      {"a folder is not a bundle", {folder.c_str(), alpine.c_str()}, alpine},
      {"a link to a bundle counts (the distributions link it)", {debian.c_str(), link.c_str()}, link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto found = FindTrustBundle(c.candidates);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.want);
  }
  const std::vector<const char*> none = {debian.c_str(), folder.c_str()};
  EXPECT_THAT(FindTrustBundle(none),
              ErrorIs("no system CA bundle found for the certificate checks (looked for " + debian + ", " +
                      folder + "); set SSL_CERT_FILE or tls.ca_file"));
}

TEST(Http, RefusesRedirectsThatWouldTakeACredentialAway) {
  NoProxyEnv env;
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
  TempDir dir;
  if (!MakeCertificate(dir, "server")) GTEST_SKIP() << "openssl is missing";
  std::atomic<int> plain_hits{0};
  LocalServer plain;
  plain.svr.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    plain_hits++;
    res.set_content("{\"token\":\"from-plain\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  plain.Start();
  httplib::SSLServer tls(dir.File("server.pem").c_str(), dir.File("server.key").c_str());
  const int tls_port = tls.bind_to_any_port("127.0.0.1");
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(tls_port);
  std::string clear = plain.URL("/renew");
  clear.insert(clear.find("127.0.0.1"), "user:secret@");
  tls.Post("/renew", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(clear, 307); });
  tls.Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls_base + "/final", 308);
  });
  tls.Post("/final", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("final|" + req.body, "text/plain");
  });
  std::thread t([&] { tls.listen_after_bind(); });
  LocalServer front;
  front.svr.Post("/other-host", [&](const httplib::Request&, httplib::Response& res) {
    std::string url = plain.URL("/register");
    res.set_redirect(url.replace(url.find("127.0.0.1"), 9, "localhost"), 308);
  });
  front.svr.Post("/other-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.URL("/register"), 307);
  });
  front.Start();

  const std::string redacted = "\"http://user:xxxxx@127.0.0.1:" + clear.substr(clear.rfind(':') + 1) + "\"";
  HttpClient server(HttpOptions{.ca_file = dir.File("server.pem"), .refuse_https_to_http = true});
  {
    SCOPED_TRACE("https to http, for any request, names the target without its password");
    EXPECT_THAT(server.Do({.method = "POST", .url = tls_base + "/renew", .body = "{}"}),
                ErrorIs("Post \"" + tls_base + "/renew\": refused a redirect from https to " + redacted +
                        ": it would send the request in clear"));
    EXPECT_THAT(server.Do({.method = "POST", .url = tls_base + "/renew", .same_origin_only = true}),
                ErrorHasSubstr("refused a redirect from https to " + redacted));
  }
  {
    SCOPED_TRACE("a body with a credential stays with its origin");
    for (const char* path : {"/other-host", "/other-port"}) {
      SCOPED_TRACE(path);
      EXPECT_THAT(server.Do({.method = "POST",
                             .url = front.URL(path),
                             .body = "{\"refresh_token\":\"r\"}",
                             .same_origin_only = true}),
                  ErrorHasSubstr("\": the request carries a credential, which stays with its origin"));
    }
    auto same = server.Do({.method = "POST",
                           .url = tls_base + "/moved",
                           .body = "{\"refresh_token\":\"r\"}",
                           .same_origin_only = true});
    ASSERT_THAT(same, IsOk());
    EXPECT_EQ(same->body, "final|{\"refresh_token\":\"r\"}") << "within the origin the redirect is followed";
  }
  EXPECT_EQ(plain_hits.load(), 0) << "nothing reached the other listener";
  {
    SCOPED_TRACE("a client without the rules (a registry's) still follows them");
    HttpClient registry(HttpOptions{.ca_file = dir.File("server.pem")});
    EXPECT_THAT(registry.Do({.method = "POST", .url = tls_base + "/renew", .body = "{}"}), IsOk());
    EXPECT_EQ(plain_hits.load(), 1);
  }
  tls.stop();
  t.join();
}

TEST(Http, OriginsAndRedaction) {
  struct Case {
    const char* why;
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"the same origin, another path", "https://example.com/a", "https://example.com/b?x", true},
      {"a default port counts as given", "https://example.com/a", "https://example.com:443/b", true},
      {"host names compare without case", "http://example.com/", "http://EXAMPLE.com/", true},
      {"another scheme", "http://example.com/", "https://example.com/", false},
      {"another port", "http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"another name for the same address", "http://127.0.0.1/", "http://localhost/", false},
      {"a subdomain", "https://example.com/", "https://api.example.com/", false},
      {"not a URL", "https://example.com/", "::", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same);
  }
  EXPECT_EQ(RedactedURL("https://user:p%40ss@updates.example.com:8443/x"),
            "https://user:xxxxx@updates.example.com:8443/x");
  EXPECT_EQ(RedactedURL("https://tok3n@updates.example.com/"), "https://xxxxx@updates.example.com/")
      << "a user name alone may be a token";
  EXPECT_EQ(RedactedURL("https://updates.example.com/a@b"), "https://updates.example.com/a@b")
      << "an @ in the path is no user information";
}

TEST(Http, StatusPhrases) {
  EXPECT_EQ(StatusPhrase(200), "OK");
  EXPECT_EQ(StatusPhrase(401), "Unauthorized");
  EXPECT_EQ(StatusPhrase(503), "Service Unavailable");
  EXPECT_EQ(StatusPhrase(599), "");
}

}  // namespace
}  // namespace norvane::common
