// HttpClient wraps one libcurl easy handle, so connections to a server are reused between
// requests, also after an hour of silence (kConnectionMaxIdle), with TCP keep-alive; answers may
// come compressed in any encoding the linked libcurl decodes (Accept-Encoding), requests never are. Every
// request has a total time limit (connect, send, wait, read the whole body, all redirects); up to 10
// redirects are followed (301/302/303 turn a request into a bodiless GET; 307/308 keep method and body). The
// credential headers (Authorization, Cookie) follow a redirect only as RedirectKeepsCredential allows;
// proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, and
// loopback addresses and localhost never go through a proxy; certificates are checked against
// the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured; a libcurl built without a
// CA path of its own, as the portable build's is, takes the first of kSystemTrustBundles that
// exists), over TLS 1.2 or later. Safe for use from several
// threads: requests on one client are serialised.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/page_buffer.h"

namespace norvane::common {

// Proxies chosen by the configuration, in place of the environment's: an empty address means no
// proxy for that scheme. Loopback addresses and localhost still never go through a proxy.
struct HttpProxy {
  std::string http, https;  // proxy addresses for http and https targets
  std::string no_proxy;     // comma-separated hosts that bypass the proxy
  std::string username, password;
};

// How the connections to the management server are made: the configured proxy and TLS
// settings. The defaults are the environment's proxies and the system trust store.
struct ConnectionSettings {
  std::optional<HttpProxy> proxy;     // absent: the environment's proxies
  std::string ca_file;                // PEM bundle trusted in addition to the system store
  std::string cert_file, key_file;    // client certificate (PEM)
  bool insecure_skip_verify = false;  // no certificate check of the management server
};

// How long a connection may stay idle and still be used again: beyond the longest check-in
// interval (an hour) and its random wait.
inline constexpr std::chrono::seconds kConnectionMaxIdle{3900};
// TCP keep-alive on every connection: the first probe after this much silence, then one as often.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};  // total limit per request; zero means none
  std::string user_agent;                    // "User-Agent" header, when not empty
  std::string unix_socket;                   // talk HTTP over this unix socket (Docker Engine API)
  std::string ca_file;                       // PEM bundle trusted instead of the system store
  std::string extra_ca_file;                 // PEM bundle trusted in addition to the system store
  std::string cert_file, key_file;           // client certificate (PEM)
  bool insecure_skip_verify = false;         // no certificate check at all
  std::optional<HttpProxy> proxy;            // absent: the environment's proxies
  size_t max_body = 64u << 20;               // a larger answer body is an error
  bool follow_redirects = true;
  // A redirect from https to http ends the request with an error instead of being followed.
  bool refuse_https_to_http = false;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; absent: no body
  // Overrides HttpOptions::timeout for this request when set.
  std::optional<std::chrono::milliseconds> timeout;
  // A final answer with a 2xx status has its body in HttpResponse::paged_body instead of body
  // (for a large body that the caller reads once and gives back as it goes).
  bool paged_body = false;
  // The body carries a credential: a redirect to another origin (scheme, host or port) ends the
  // request with an error instead of sending the body there.
  bool same_origin_only = false;
};

struct HttpResponse {
  int status_code = 0;
  // Code and reason phrase as the server sent them on the status line ("401 Unauthorized");
  // for HTTP/2, which has no reason phrase, the code and the standard phrase.
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  PageBuffer paged_body;  // in place of body, as HttpRequest::paged_body asks
  // The first header of that name (names compare without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

// Attached to an error made from an HTTP answer whose status was not a success, so that callers
// decide by the code and not by the reason phrase, which servers and fronts word as they like.
struct HttpStatus : ErrorDetail {
  int code = 0;
  std::string retry_after;  // the answer's Retry-After header, as sent (empty: none)
  explicit HttpStatus(int c, std::string retryAfter = {}) : code(c), retry_after(std::move(retryAfter)) {}
};

// Where the distributions keep the system's CA bundle, in the order they are tried: Debian and
// Ubuntu, Fedora and RHEL (both paths), SUSE, Alpine.
inline constexpr std::array<const char*, 5> kSystemTrustBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The first of `candidates` that is a file (a symbolic link to one counts), or an error that
// names every path looked for.
Result<std::string> FindTrustBundle(std::span<const char* const> candidates = kSystemTrustBundles);

// How long a Retry-After value asks to wait from `now`: whole seconds ("120"), or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT", and the two older forms HTTP allows); a date already past
// gives zero. Empty for anything else (a negative or unreadable value).
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Ends every request in flight at once and fails every later one ("request cancelled: the agent
// is stopping"), for a stop of the process. Safe from any thread; there is no way back.
void CancelAllRequests();

// The standard reason phrase of an HTTP status code ("Not Found"), or "" when unknown.
std::string StatusPhrase(int code);

// The URL with the password of its user information replaced by "xxxxx" ("https://user:xxxxx@host/"),
// so that a credential never reaches an error text, a banner or a log line; a user name alone is
// replaced the same way ("https://xxxxx@host/"), since it may be a token.
std::string RedactedURL(const std::string& url);

// Whether two absolute URLs have the same origin: scheme, host and port (a default port counts
// as given). A URL that does not parse has no origin.
bool SameOrigin(const std::string& a, const std::string& b);

// Whether a redirect from `from` to `to`, in a chain that began at `original`, keeps the
// credential: the target's host is the original host or a subdomain of it (any port, any scheme),
// and the hop does not go from https to http. An address (not a name) has no subdomains.
bool RedirectKeepsCredential(const std::string& original, const std::string& from, const std::string& to);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (no connection, time limit, TLS failure, body too large) is an error
  // whose text reads like `Post "http://host/path": <reason>`; any HTTP status is a response.
  Result<HttpResponse> Do(const HttpRequest& request);

  const HttpOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::common
