// HttpClient wraps one libcurl easy handle, so connections to a server are reused between
// requests. Every request has a total time limit (connect, send, wait, read the whole body);
// up to 10 redirects are followed (301/302/303 turn a POST into a bodiless GET; 307/308 keep it);
// proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, and
// loopback addresses and localhost never go through a proxy; certificates are checked against
// the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured). Safe for use from several
// threads: requests on one client are serialised.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace norvane::common {

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};  // total limit per request; zero means none
  std::string user_agent;                     // "User-Agent" header, when not empty
  std::string unix_socket;                    // talk HTTP over this unix socket (Docker Engine API)
  std::string ca_file;                        // extra trust: PEM bundle used instead of the system store
  std::string cert_file, key_file;            // client certificate (PEM)
  bool insecure_skip_verify = false;          // never set by the agent's own code paths
  size_t max_body = 64u << 20;                // a larger answer body is an error
  bool follow_redirects = true;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; absent: no body
  // Overrides HttpOptions::timeout for this request when set.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status_code = 0;
  // Code and reason phrase as the server sent them on the status line ("401 Unauthorized");
  // for HTTP/2, which has no reason phrase, the code and the standard phrase.
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  // The first header of that name (names compare without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

// Attached to an error made from an HTTP answer whose status was not a success, so that callers
// decide by the code and not by the reason phrase, which servers and fronts word as they like.
struct HttpStatus : ErrorDetail {
  int code = 0;
  explicit HttpStatus(int c) : code(c) {}
};

// The standard reason phrase of an HTTP status code ("Not Found"), or "" when unknown.
std::string StatusPhrase(int code);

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
