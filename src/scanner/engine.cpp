#include "scanner/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/json.h"
#include "common/text.h"

namespace norvane::scanner {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Percent-encodes what would change the meaning of a URL path (query and fragment marks,
// percent signs, spaces, controls, non-ASCII); image names keep their "/", ":" and "@".
std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::strchr("-._~/:@!$&'()*+,;=", c) != nullptr;
    if (plain && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct ParsedHost {
  std::string unix_socket;  // set for unix://
  std::string authority;    // host:port for TCP
  std::string base_path;
  bool force_tls = false;  // https://
};

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::atoi(std::string(p).c_str());
  return n >= 1 && n <= 65535;
}

Result<ParsedHost> ParseHost(const std::string& host, bool tls) {
  auto bad = [&] { return Fail(fmt::format("unable to parse docker host `{}`", host)); };
  size_t sep = host.find("://");
  if (sep == std::string::npos) return bad();
  std::string proto = common::ToLower(host.substr(0, sep));
  std::string rest = host.substr(sep + 3);
  ParsedHost out;
  if (proto == "unix") {
    if (rest.empty() || rest[0] != '/') return bad();
    out.unix_socket = rest;
    return out;
  }
  if (proto != "tcp" && proto != "http" && proto != "https") return bad();
  out.force_tls = proto == "https";
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    out.base_path = rest.substr(slash);
    while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
    for (char c : out.base_path) {
      if (c == '?' || c == '#' || c == '%' || static_cast<unsigned char>(c) <= ' ') return bad();
    }
  }
  if (authority.empty()) return bad();
  for (char c : authority) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(".-_:[]", c) == nullptr) return bad();
  }
  std::string_view hostpart = authority, port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return bad();
    hostpart = std::string_view(authority).substr(0, close + 1);
    std::string_view after = std::string_view(authority).substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
      if (!ValidPort(port)) return bad();
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      if (authority.find(':', colon + 1) != std::string::npos || colon == 0) return bad();
      hostpart = std::string_view(authority).substr(0, colon);
      port = std::string_view(authority).substr(colon + 1);
      if (!ValidPort(port)) return bad();
    }
  }
  // The Docker tools' default ports: 2376 with TLS, 2375 without.
  std::string default_port = (tls || out.force_tls) ? "2376" : "2375";
  out.authority = std::string(hostpart) + ":" + (port.empty() ? default_port : std::string(port));
  return out;
}

Status Readable(const std::string& path, std::string_view what) {
  std::ifstream f(path);
  if (!f) {
    return Fail(fmt::format("could not read {} \"{}\": {}", what, path, std::strerror(errno)));
  }
  return Ok();
}

struct Version {
  long major = 0, minor = 0;
};

Version ParseVersion(std::string_view v) {
  Version out;
  size_t dot = v.find('.');
  auto num = [](std::string_view s) {
    long n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0L;
      n = n * 10 + (c - '0');
      if (n > 1000000) return 0L;
    }
    return n;
  };
  out.major = num(v.substr(0, dot));
  if (dot != std::string_view::npos) out.minor = num(v.substr(dot + 1));
  return out;
}

// The engine's own message for an answer outside 2xx: the "message" of its JSON body, else
// the body text, else the status line.
Error ResponseError(const common::HttpResponse& r) {
  std::string message;
  if (auto j = common::ParseJson(r.body); j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = std::string(common::TrimSpace(r.body));
  if (message.size() > 4096) message = message.substr(0, 4096) + "...";
  if (message.empty()) message = r.status.empty() ? std::to_string(r.status_code) : r.status;
  return Error(fmt::format("Error response from daemon: {}", common::SanitizeUTF8(message)));
}

}  // namespace

EngineConfig EngineConfig::FromEnvironment() {
  EngineConfig c;
  if (std::string h = Env("DOCKER_HOST"); !h.empty()) c.host = h;
  c.api_version = Env("DOCKER_API_VERSION");
  c.tls_verify = !Env("DOCKER_TLS_VERIFY").empty();
  c.cert_path = Env("DOCKER_CERT_PATH");
  return c;
}

int CompareAPIVersions(std::string_view a, std::string_view b) {
  Version x = ParseVersion(a), y = ParseVersion(b);
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  return 0;
}

bool IsAPIVersion(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || v.size() > 16) return false;
  for (size_t i = 0; i < v.size(); i++) {
    if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
  }
  return true;
}

Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body) {
  auto parsed = common::ParseJson(body);
  if (!parsed) return Wrap("failed to decode container list: ", parsed.error());
  if (parsed->is_null()) return std::vector<ContainerSummary>{};
  if (!parsed->is_array()) {
    return Fail("failed to decode container list: json: cannot unmarshal " +
                std::string(parsed->is_object() ? "object" : parsed->type_name()) +
                " into value of type []Container");
  }
  std::vector<ContainerSummary> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    ContainerSummary c;
    if (auto st = model::FromJson(element, c); !st)
      return Wrap("failed to decode container list: ", st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<ImageInspect> decodeImageInspect(std::string_view body) {
  auto image = model::FromJsonText<ImageInspect>(body);
  if (!image) return Wrap("failed to decode image inspection: ", image.error());
  return image;
}

Result<std::unique_ptr<EngineClient>> EngineClient::New(const EngineConfig& config) {
  // "v1.41" is taken as 1.41, as the Docker tools do.
  std::string fixed = config.api_version;
  if (!fixed.empty() && fixed[0] == 'v') fixed.erase(0, 1);
  if (!config.api_version.empty() && !IsAPIVersion(fixed)) {
    return Fail(fmt::format("invalid API version `{}`", config.api_version));
  }
  bool tls = config.tls_verify || !config.cert_path.empty();
  auto parsed = ParseHost(config.host, tls);
  if (!parsed) return std::unexpected(parsed.error());

  common::HttpOptions options;
  options.timeout = config.timeout;
  options.max_body = config.max_body;
  options.follow_redirects = false;
  std::string base_url;
  if (!parsed->unix_socket.empty()) {
    options.unix_socket = parsed->unix_socket;
    base_url = "http://localhost";
  } else {
    // TLS is used, and the engine's certificate checked, whenever a certificate folder is
    // named or verification is asked for; there is no unverified TLS.
    tls = tls || parsed->force_tls;
    base_url = (tls ? "https://" : "http://") + parsed->authority;
    if (tls && !config.cert_path.empty()) {
      options.ca_file = config.cert_path + "/ca.pem";
      options.cert_file = config.cert_path + "/cert.pem";
      options.key_file = config.cert_path + "/key.pem";
      if (auto st = Readable(options.ca_file, "CA certificate"); !st) return std::unexpected(st.error());
      if (auto st = Readable(options.cert_file, "client certificate"); !st)
        return std::unexpected(st.error());
      if (auto st = Readable(options.key_file, "client key"); !st) return std::unexpected(st.error());
    }
  }
  return std::unique_ptr<EngineClient>(
      new EngineClient(config.host, base_url, parsed->base_path, fixed, options));
}

EngineClient::EngineClient(std::string host, std::string base_url, std::string base_path,
                           std::string fixed_version, common::HttpOptions options)
    : host_(std::move(host)),
      base_url_(std::move(base_url)),
      base_path_(std::move(base_path)),
      fixed_version_(std::move(fixed_version)),
      timeout_(options.timeout),
      http_(std::move(options)) {}

EngineClient::~EngineClient() = default;

std::string EngineClient::APIVersion() const {
  if (!fixed_version_.empty()) return fixed_version_;
  std::lock_guard lock(mu_);
  return negotiated_;
}

Result<common::HttpResponse> EngineClient::get(const Context& ctx, const std::string& path) {
  if (ctx.Expired()) return Fail(kDeadlineExceeded);
  common::HttpRequest req;
  req.url = base_url_ + base_path_ + path;
  req.timeout = ctx.RequestTimeout(timeout_);
  return http_.Do(req);
}

Status EngineClient::Ping(const Context& ctx) {
  auto r = get(ctx, "/_ping");
  if (!r) return std::unexpected(r.error());
  if (r->status_code < 200 || r->status_code > 299) return std::unexpected(ResponseError(*r));
  if (fixed_version_.empty()) {
    std::string version(kEngineFallbackAPIVersion);
    if (auto h = r->Header("Api-Version"); h && IsAPIVersion(common::TrimSpace(*h))) {
      version = std::string(common::TrimSpace(*h));
    }
    if (CompareAPIVersions(version, kEngineMaxAPIVersion) > 0) version = std::string(kEngineMaxAPIVersion);
    std::lock_guard lock(mu_);
    negotiated_ = version;
  }
  return Ok();
}

Result<std::string> EngineClient::versionedPath(const Context& ctx, std::string_view path) {
  std::string version = APIVersion();
  if (version.empty()) {
    if (auto st = Ping(ctx); !st) return std::unexpected(st.error());
    version = APIVersion();
  }
  return "/v" + version + std::string(path);
}

Result<std::vector<ContainerSummary>> EngineClient::ContainerList(const Context& ctx) {
  auto path = versionedPath(ctx, "/containers/json?all=1");
  if (!path) return std::unexpected(path.error());
  auto r = get(ctx, *path);
  if (!r) return std::unexpected(r.error());
  if (r->status_code < 200 || r->status_code > 299) return std::unexpected(ResponseError(*r));
  return decodeContainerList(r->body);
}

Result<ImageInspect> EngineClient::ImageInspectWithName(const Context& ctx, std::string_view name) {
  if (name.empty()) return Fail("image name is empty");
  auto path = versionedPath(ctx, "/images/" + EscapePath(name) + "/json");
  if (!path) return std::unexpected(path.error());
  auto r = get(ctx, *path);
  if (!r) return std::unexpected(r.error());
  if (r->status_code < 200 || r->status_code > 299) return std::unexpected(ResponseError(*r));
  return decodeImageInspect(r->body);
}

}  // namespace norvane::scanner
