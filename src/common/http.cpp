#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "common/files.h"
#include "common/text.h"

namespace norvane::common {
namespace {

std::atomic<bool> g_cancelled{false};
constexpr std::string_view kCancelledText = "request cancelled: the agent is stopping";

bool RequestsCancelled() { return g_cancelled.load(std::memory_order_relaxed); }

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return RequestsCancelled() ? 1 : 0; }

// curl_global_init is not thread-safe by itself; every client goes through here first.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return ok;
}

// The variable's value, the upper-case name first, then the lower-case one.
std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // IPv6 zone
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// "Post", "Get": the method as the error texts name it.
std::string MethodWord(std::string_view method) {
  std::string w = ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// The scheme of a URL in its fixed form: letters, then letters, digits, "+", "-" or ".",
// up to the first ":"; anything else before a ":" (a path, a space) means there is none.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return "";
      continue;
    }
    return c == ':' ? ToLower(url.substr(0, i)) : std::string();
  }
  return "";
}

bool IsIPAddress(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

struct UrlParts {
  std::string scheme, host;  // both in lower case
  std::string port;          // the default one of the scheme when none is given
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<UrlParts> PartsOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &p.scheme}, std::pair{CURLUPART_HOST, &p.host},
                           std::pair{CURLUPART_PORT, &p.port}}) {
    char* text = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(parsed.get(), part, &text, flags) == CURLUE_OK && text != nullptr) {
      *out = ToLower(text);
      curl_free(text);
    }
  }
  return p;
}

// Headers that carry a credential, left out of a redirect the credential may not follow.
bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "Cookie2") ||
         EqualFold(name, "WWW-Authenticate");
}

bool IsRedirectStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct Transfer {
  std::string body;
  bool want_pages = false;  // a 2xx body goes to `pages`
  bool paged = false;       // the answer being read is such a one
  PageBuffer pages;
  size_t max_body = 0;
  bool too_large = false;
  bool no_memory = false;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  const size_t held = t->paged ? t->pages.size() : t->body.size();
  if (t->max_body != 0 && held + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  if (!t->paged) {
    t->body.append(data, n);
  } else if (!t->pages.Append(data, n)) {
    t->no_memory = true;
    return 0;
  }
  return n;
}

// Called once per header line of every answer (redirects, proxy CONNECT and 1xx answers
// included); a status line starts a new answer, so only the final answer's headers remain.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    t->status_line = std::string(line);
    t->headers.clear();
    // "HTTP/1.1 200 OK": the code's first digit.
    const size_t sp = line.find(' ');
    t->paged = t->want_pages && sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '2';
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The whole body is held at once: room for it up front spares the copies of a growing
    // buffer (up to half as much again as the body, for a large answer).
    if (EqualFold(name, "Content-Length")) {
      char* end = nullptr;
      const std::string digits(value);
      unsigned long long length = std::strtoull(digits.c_str(), &end, 10);
      if (end != digits.c_str() && *end == '\0' && (t->max_body == 0 || length <= t->max_body)) {
        if (t->paged) {
          (void)t->pages.Reserve(static_cast<size_t>(length));  // only address space
        } else {
          t->body.reserve(static_cast<size_t>(length));
        }
      }
    }
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

// "401 Unauthorized" from "HTTP/1.1 401 Unauthorized"; the standard phrase when the line has
// none (HTTP/2 status lines never do).
std::string StatusText(const std::string& status_line, int code) {
  std::string_view rest;
  if (size_t sp = status_line.find(' '); sp != std::string::npos)
    rest = std::string_view(status_line).substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view reason;
  if (size_t sp = rest.find(' '); sp != std::string_view::npos) reason = rest.substr(sp + 1);
  if (!reason.empty()) return std::string(rest);
  return fmt::format("{} {}", code, StatusPhrase(code));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string RedactedURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url.substr(0, start) + "xxxxx" + url.substr(at);
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

bool SameOrigin(const std::string& a, const std::string& b) {
  const auto x = PartsOf(a), y = PartsOf(b);
  return x && y && !x->host.empty() && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

bool RedirectKeepsCredential(const std::string& original, const std::string& from, const std::string& to) {
  const auto o = PartsOf(original), f = PartsOf(from), t = PartsOf(to);
  if (!o || !f || !t || o->host.empty() || t->host.empty()) return false;
  if (f->scheme == "https" && t->scheme == "http") return false;
  if (t->host == o->host) return true;
  // A subdomain of a name; an address has none.
  if (IsIPAddress(o->host)) return false;
  return t->host.size() > o->host.size() + 1 && t->host.ends_with(o->host) &&
         t->host[t->host.size() - o->host.size() - 1] == '.';
}

Result<std::string> FindTrustBundle(std::span<const char* const> candidates) {
  for (const char* path : candidates) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return std::string(path);
  }
  std::string looked;
  for (const char* path : candidates) looked += (looked.empty() ? "" : ", ") + std::string(path);
  return Fail(
      fmt::format("no system CA bundle found for the certificate checks (looked for {}); set SSL_CERT_FILE "
                  "or tls.ca_file",
                  looked));
}

std::string StatusPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// One request of a redirect chain, as it goes out.
struct Hop {
  std::string method;  // upper case
  std::string url;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool credentials = true;            // send the credential headers
  const std::string* body = nullptr;  // absent: no body
  bool paged_body = false;            // HttpRequest::paged_body
  std::chrono::milliseconds timeout{0};
};

struct HopResult {
  HttpResponse response;
  std::string redirect_url;  // the absolute target of a redirect answer, or empty
};

// The CA bundle compiled into libcurl, or null when it has none (the portable build's libcurl):
// the system's bundle is then looked for at run time.
const char* BuiltInCaFile(CURL* easy) {
  char* path = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr || *path == '\0')
    return nullptr;
  return path;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;
  CURL* easy = nullptr;
  std::optional<std::string> bundle;  // system store plus HttpOptions::extra_ca_file, once read

  Result<const std::string*> TrustBundle(const HttpOptions& options);
  Result<HopResult> Once(const HttpOptions& options, const Hop& hop);
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (GlobalInit()) impl_->easy = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

// The trust for the management server's connections: a bundle trusted in addition to the system
// store (or to SSL_CERT_FILE), made once per client from both files.
Result<const std::string*> HttpClient::Impl::TrustBundle(const HttpOptions& options_) {
  if (bundle) return &*bundle;
  std::string system;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    system = f;
  } else if (const char* built_in = BuiltInCaFile(easy); built_in != nullptr) {
    system = built_in;
  } else if (auto found = FindTrustBundle()) {
    system = std::move(*found);
  }
  std::string text;
  if (!system.empty()) {
    // A missing system store leaves the extra bundle alone in charge.
    if (auto found = ReadFile(system)) text = std::move(*found);
  }
  auto extra = ReadFile(options_.extra_ca_file);
  if (!extra) return Fail("cannot read CA file: " + extra.error().message());
  text += "\n";
  text += *extra;
  bundle = std::move(text);
  return &*bundle;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::string url = request.url;
  const auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("{} \"{}\": {}", MethodWord(method), RedactedURL(url), reason));
  };

  std::lock_guard lock(impl_->mu);
  if (impl_->easy == nullptr) return fail("cannot initialise the HTTP library");

  // Redirects are followed here, not by libcurl, which decides about the credential by host, port
  // and scheme alike: a front that sends http to https on the same host would lose it.
  Hop hop;
  hop.method = ToLower(method);
  for (char& c : hop.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  hop.url = request.url;
  hop.headers = &request.headers;
  hop.body = request.body ? &*request.body : nullptr;
  hop.paged_body = request.paged_body;
  const std::chrono::milliseconds limit = request.timeout.value_or(options_.timeout);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int redirects = 0;; redirects++) {
    url = hop.url;
    if (limit.count() > 0) {
      hop.timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (hop.timeout.count() <= 0)
        return fail(fmt::format("timed out after {} milliseconds", limit.count()));
    }
    auto r = impl_->Once(options_, hop);
    if (!r) return fail(r.error().message());
    if (!options_.follow_redirects || !IsRedirectStatus(r->response.status_code) || r->redirect_url.empty()) {
      return std::move(r->response);
    }
    if (redirects == 10) return fail("stopped after 10 redirects");
    // A refused hop names its target, redacted, so that the operator sees where the server sent it.
    if (options_.refuse_https_to_http && SchemeOf(hop.url) == "https" &&
        SchemeOf(r->redirect_url) == "http") {
      return fail(fmt::format("refused a redirect from https to \"{}\": it would send the request in clear",
                              EscapeControl(RedactedURL(r->redirect_url))));
    }
    if (request.same_origin_only && !SameOrigin(request.url, r->redirect_url)) {
      return fail(fmt::format(
          "refused a redirect to \"{}\": the request carries a credential, which stays with its origin",
          EscapeControl(RedactedURL(r->redirect_url))));
    }
    const int code = r->response.status_code;
    if (code == 301 || code == 302 || code == 303) {
      // The fixed form: these turn the request into a bodiless GET (a HEAD stays one).
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    if (!RedirectKeepsCredential(request.url, hop.url, r->redirect_url)) hop.credentials = false;
    hop.url = std::move(r->redirect_url);
  }
}

Result<HopResult> HttpClient::Impl::Once(const HttpOptions& options_, const Hop& hop) {
  CURL* h = easy;
  // Only http and https, and the host for the proxy decision. An address without a scheme (a
  // client given no base address) is refused in the fixed words.
  if (const std::string s = SchemeOf(hop.url); s != "http" && s != "https") {
    return Fail(fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  const auto parts = PartsOf(hop.url);
  if (!parts) return Fail("invalid URL");
  const std::string& scheme = parts->scheme;
  const std::string& host = parts->host;
  if (scheme != "http" && scheme != "https")
    return Fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));

  const std::string* trust = nullptr;
  if (!options_.extra_ca_file.empty() && options_.ca_file.empty() && scheme == "https") {
    auto b = TrustBundle(options_);
    if (!b) return Fail(b.error());
    trust = *b;
  }

  // A reset keeps the handle's live connections, TLS sessions and DNS cache.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.max_body = options_.max_body;
  t.want_pages = hop.paged_body;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (RequestsCancelled()) return Fail(std::string(kCancelledText));
  // Called about once a second or more often, also while waiting: a stop ends the wait.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as given
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (hop.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // One connection (and TLS session) across check-ins: libcurl would drop a connection idle for
  // more than 118 s, less than the usual interval, so every check-in would connect and shake hands
  // anew. Keep-alive probes keep the idle connection known to the firewalls and NAT on the way.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kConnectionMaxIdle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveIdle.count()));
  // "": every encoding this libcurl decodes (gzip, deflate, br, zstd as it was built), decoded
  // before the body reaches us, so max_body counts the decoded bytes. Request bodies go as they are.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  // The proxy is chosen here, not by libcurl: it reads http_proxy only in lower case, reads
  // ALL_PROXY too, and would send loopback traffic through a proxy. Configured settings take the
  // place of the environment's.
  std::string proxy, no_proxy;
  if (options_.unix_socket.empty() && !IsLoopbackHost(host)) {
    if (options_.proxy) {
      proxy = scheme == "https" ? options_.proxy->https : options_.proxy->http;
      no_proxy = options_.proxy->no_proxy;
    } else {
      proxy = scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
      no_proxy = EnvAny("NO_PROXY", "no_proxy");
    }
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy at all
  if (!proxy.empty() && !no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!proxy.empty() && options_.proxy && !options_.proxy->username.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options_.proxy->username.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options_.proxy->password.c_str());
  }
  if (!options_.unix_socket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
  // An HTTPS proxy's certificate is checked against the system store, which a libcurl without a
  // compiled-in one must be given.
  if (SchemeOf(proxy) == "https" && BuiltInCaFile(h) == nullptr) {
    auto found = FindTrustBundle();
    if (!found) return Fail(found.error());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, found->c_str());
  }

  // Trust: an explicit bundle in place of the system store, or one in addition to it, else the
  // system store with SSL_CERT_FILE / SSL_CERT_DIR honoured.
  std::string ca_file = options_.ca_file, ca_dir;
  if (ca_file.empty()) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') ca_dir = d;
  }
  if (trust == nullptr && ca_file.empty() && ca_dir.empty() && scheme == "https" &&
      !options_.insecure_skip_verify && BuiltInCaFile(h) == nullptr) {
    auto found = FindTrustBundle();
    if (!found) return Fail(found.error());
    ca_file = std::move(*found);
  }
  if (trust != nullptr) {
    // The bundle stays in this client while the handle lives, so libcurl need not copy it.
    curl_blob blob{const_cast<char*>(trust->data()), trust->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
  // Older protocol versions are refused whatever the host's crypto policy allows.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
  if (!options_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
  if (options_.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Method and body.
  const std::string& upper = hop.method;
  if (upper == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (upper == "POST") {
    // libcurl reads the body during perform: it must outlive the call.
    static const std::string kEmpty;
    const std::string& b = hop.body ? *hop.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
  } else {
    if (hop.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->c_str());
    }
    if (upper != "GET" || hop.body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, upper.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();  // next heads the same list, one entry longer: nothing to free
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : *hop.headers) {
    if (!hop.credentials && IsCredentialHeader(name)) continue;
    if (EqualFold(name, "Content-Type")) {
      if (!hop.body && upper != "POST") continue;  // its body was dropped by a redirect
      has_content_type = true;
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  if ((hop.body || upper == "POST") && !has_content_type) add("Content-Type:");  // no form default
  add("Expect:");                                                                // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && RequestsCancelled()) return Fail(std::string(kCancelledText));
  if (t.too_large) {
    return Fail(fmt::format("http: response body too large (more than {} bytes)", options_.max_body));
  }
  if (t.no_memory) return Fail("out of memory for the response body");
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // A server that wants a client certificate it trusts ends the connection right after the
    // handshake; what libcurl then reports (a failed send, a failed getpeername, an alert) says
    // nothing of certificates.
    curl_off_t handshake = 0;
    if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) && scheme == "https" && t.status_line.empty() &&
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK && handshake > 0) {
      reason +=
          " (the server closed the connection after the TLS handshake: it may require a client "
          "certificate that it trusts)";
    }
    return Fail(reason);
  }

  HopResult out;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  out.response.status_code = static_cast<int>(code);
  out.response.status = StatusText(t.status_line, out.response.status_code);
  out.response.headers = std::move(t.headers);
  out.response.body = std::move(t.body);
  if (t.paged) out.response.paged_body = std::move(t.pages);
  if (IsRedirectStatus(code)) {
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      out.redirect_url = target;
    }
  }
  return out;
}

void CancelAllRequests() { g_cancelled.store(true); }

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    int64_t n = 0;
    for (char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{1} << 40);  // far beyond any cap
    }
    return std::chrono::seconds(n);
  }
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms; always GMT.
  const std::string text(value);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t at = ::timegm(&tm);
    const auto wait = std::chrono::system_clock::from_time_t(at) - now;
    if (wait <= std::chrono::seconds(0)) return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(wait);
  }
  return std::nullopt;
}

}  // namespace norvane::common
