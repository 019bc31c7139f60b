#include "scanner/registry.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace norvane::scanner {
namespace {

// Percent-encodes everything but unreserved characters and those in `keep`, so that a
// repository or tag taken from an image name cannot change what the URL asks for.
std::string Escape(std::string_view s, const char* keep) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~", c) != nullptr) ||
        (c != 0 && std::strchr(keep, c))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A registry is host[:port]; anything else (user information, paths, spaces) would send the
// request elsewhere than the image name says.
bool ValidRegistryHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && std::strchr(".-_:[]", c) == nullptr) return false;
  }
  return true;
}

bool IsHubAlias(std::string_view host, const RegistryOptions& o) {
  return common::EqualFold(host, "docker.io") || common::EqualFold(host, "index.docker.io") ||
         common::EqualFold(host, "registry-1.docker.io") || common::EqualFold(host, o.hub_registry);
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) n++;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted text after its opening quote, up to the closing one; nothing when it is not closed.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

std::string ManifestHeaderDigest(const common::HttpResponse& r) {
  auto h = r.Header("Docker-Content-Digest");
  return h ? std::string(common::TrimSpace(*h)) : std::string();
}

}  // namespace

std::optional<BearerChallenge> parseBearerChallenge(std::string_view header) {
  SkipBlanks(header);
  if (!common::EqualFold(TakeToken(header), "bearer")) return std::nullopt;
  BearerChallenge c;
  for (;;) {
    SkipBlanks(header);
    while (!header.empty() && header.front() == ',') {
      header.remove_prefix(1);
      SkipBlanks(header);
    }
    if (header.empty()) break;
    const std::string name = common::ToLower(TakeToken(header));
    SkipBlanks(header);
    if (name.empty() || header.empty() || header.front() != '=') return std::nullopt;
    header.remove_prefix(1);
    SkipBlanks(header);
    std::string value;
    if (!header.empty() && header.front() == '"') {
      header.remove_prefix(1);
      auto quoted = TakeQuoted(header);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(TakeToken(header));
    }
    if (name == "realm") {
      c.Realm = std::move(value);
    } else if (name == "service") {
      c.Service = std::move(value);
    } else if (name == "scope") {
      c.Scope = std::move(value);
    }
    SkipBlanks(header);
    if (!header.empty() && header.front() != ',') return std::nullopt;
  }
  if (c.Realm.empty()) return std::nullopt;
  return c;
}

// The first Bearer challenge among an answer's WWW-Authenticate headers.
static std::optional<BearerChallenge> ChallengeOf(const common::HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (!common::EqualFold(name, "WWW-Authenticate")) continue;
    if (auto c = parseBearerChallenge(value)) return c;
  }
  return std::nullopt;
}

Result<DockerHubTokenResponse> decodeDockerHubTokenResponse(std::string_view body) {
  return model::FromJsonText<DockerHubTokenResponse>(body);
}

Result<ManifestResponse> decodeManifestResponse(std::string_view body) {
  return model::FromJsonText<ManifestResponse>(body);
}

RemoteDigest manifestCache::get(const std::string& key) {
  common::Time expires;
  {
    std::shared_lock lock(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return {};
    if (clock_() <= it->second.expiresAt) return it->second.digest;
    expires = it->second.expiresAt;
  }
  // Stale: remove it under the exclusive lock, unless a set() replaced it in between.
  std::unique_lock lock(mu);
  auto it = entries.find(key);
  if (it != entries.end() && it->second.expiresAt == expires) entries.erase(it);
  return {};
}

void manifestCache::set(const std::string& key, RemoteDigest digest, std::chrono::nanoseconds ttl) {
  common::Time expires = clock_() + std::chrono::duration_cast<common::Time::duration>(ttl);
  std::unique_lock lock(mu);
  entries[key] = cacheEntry{std::move(digest), expires};
}

size_t manifestCache::size() const {
  std::shared_lock lock(mu);
  return entries.size();
}

static common::HttpOptions RegistryHttpOptions(const RegistryOptions& o) {
  common::HttpOptions h;
  h.timeout = o.timeout;
  h.max_body = o.max_body;
  h.proxy = o.proxy;
  return h;
}

RegistryClient::RegistryClient(RegistryOptions options)
    : options_(std::move(options)), httpClient(RegistryHttpOptions(options_)), cache_(options_.clock) {}

std::pair<std::string, std::string> RegistryClient::parseImageName(std::string_view imageName) const {
  std::vector<std::string_view> parts = common::Split(imageName, "/");
  if (parts.size() >= 2 && parts[0].find_first_of(".:") != std::string_view::npos) {
    std::string registry(parts[0]);
    std::string repository(imageName.substr(parts[0].size() + 1));
    // Docker Hub written with its own names ("docker.io/nginx", "index.docker.io/library/x",
    // which podman always records) is Docker Hub: its registry host, with a token, and the
    // "library/" namespace for one-word repositories.
    if (IsHubAlias(registry, options_)) {
      registry = options_.hub_registry;
      if (repository.find('/') == std::string::npos) repository = "library/" + repository;
    }
    return {registry, repository};
  }
  if (parts.size() == 1) return {options_.hub_registry, "library/" + std::string(imageName)};
  return {options_.hub_registry, std::string(imageName)};
}

Result<common::HttpResponse> RegistryClient::send(const Context& ctx, common::HttpRequest request) {
  if (ctx.Expired()) return Fail(kDeadlineExceeded);
  request.timeout = ctx.RequestTimeout(options_.timeout);
  return httpClient.Do(request);
}

Result<RemoteDigest> RegistryClient::GetRemoteDigest(const Context& ctx, const std::string& imageName,
                                                     const std::string& tag) {
  auto [registry, repository] = parseImageName(imageName);
  std::string key = fmt::format("{}/{}:{}", registry, repository, tag);
  if (RemoteDigest cached = cache_.get(key); !cached.Digest.empty()) return cached;

  auto token = getAuthToken(ctx, registry, repository);
  if (!token) return Wrap("failed to get auth token: ", token.error());
  auto digest = fetchManifestDigest(ctx, registry, repository, tag, *token);
  if (!digest) return Wrap("failed to fetch manifest: ", digest.error());
  cache_.set(key, *digest, kManifestCacheTTL);
  return *digest;
}

Result<std::string> RegistryClient::getAuthToken(const Context& ctx, const std::string& registry,
                                                 const std::string& repository) {
  if (registry == options_.hub_registry) return getDockerHubToken(ctx, repository);
  return std::string();
}

Result<std::string> RegistryClient::getDockerHubToken(const Context& ctx, const std::string& repository) {
  common::HttpRequest req;
  req.url = fmt::format("{}?service={}&scope=repository:{}:pull", options_.hub_token_url,
                        Escape(options_.hub_service, ""), Escape(repository, "/"));
  auto r = send(ctx, std::move(req));
  if (!r) return std::unexpected(r.error());
  if (r->status_code != 200) {
    return Fail(fmt::format("auth request failed with status {}: {}", r->status_code, r->body));
  }
  auto decoded = decodeDockerHubTokenResponse(r->body);
  if (!decoded) return Wrap("failed to decode token response: ", decoded.error());
  return decoded->Token.empty() ? decoded->AccessToken : decoded->Token;
}

bool IsDigest(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool after_separator = true;  // a component must start the algorithm and follow each separator
  for (char c : text.substr(0, colon)) {
    if (lower_alnum(c)) {
      after_separator = false;
    } else if (std::strchr("+._-", c) != nullptr && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  if (after_separator) return false;
  for (char c : text.substr(colon + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '=' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<std::string> RegistryClient::getChallengeToken(const Context& ctx, const BearerChallenge& challenge,
                                                      const std::string& repository) {
  const std::string realm = common::ToLower(challenge.Realm);
  const bool https = realm.starts_with("https://");
  // Plain http only where this client speaks it to registries anyway (tests of local fakes).
  if (!https && !(options_.scheme == "http" && realm.starts_with("http://"))) {
    return Fail(
        fmt::format("token realm {} is not an https address", common::EscapeControl(challenge.Realm)));
  }
  const size_t hostStart = challenge.Realm.find("://") + 3;
  const size_t hostEnd = challenge.Realm.find_first_of("/?#", hostStart);
  if (challenge.Realm.substr(hostStart, hostEnd - hostStart).find('@') != std::string::npos) {
    // user:password@ in the realm would have the transport send a credential.
    return Fail(fmt::format("token realm {} holds user information", common::RedactedURL(challenge.Realm)));
  }
  const std::string scope =
      challenge.Scope.empty() ? fmt::format("repository:{}:pull", repository) : challenge.Scope;
  common::HttpRequest req;
  req.url = challenge.Realm;
  req.url += challenge.Realm.find('?') == std::string::npos ? '?' : '&';
  if (!challenge.Service.empty()) req.url += "service=" + Escape(challenge.Service, "") + "&";
  req.url += "scope=" + Escape(scope, ":/");
  auto r = send(ctx, std::move(req));
  if (!r) return std::unexpected(r.error());
  if (r->status_code != 200) {
    return Fail(
        fmt::format("token request failed with status {}: {}", r->status_code, common::BoundedText(r->body)));
  }
  auto decoded = decodeDockerHubTokenResponse(r->body);
  if (!decoded) return Wrap("failed to decode token response: ", decoded.error());
  std::string token = decoded->Token.empty() ? decoded->AccessToken : decoded->Token;
  if (token.empty()) {
    return Fail(fmt::format("token service at {} gave no token", common::RedactedURL(challenge.Realm)));
  }
  return token;
}

Result<common::HttpResponse> RegistryClient::manifestAnswer(const Context& ctx, common::HttpRequest req) {
  // HEAD first: it carries the same digest header and is not counted as a pull. A HEAD that
  // asks for a token is answered by the GET alike, so the challenge is taken from it at once.
  req.method = "HEAD";
  auto head = send(ctx, req);
  if (!head) return std::unexpected(head.error());
  if (head->status_code == 200 && !ManifestHeaderDigest(*head).empty()) return head;
  if (head->status_code == 401 && ChallengeOf(*head)) return head;
  req.method = "GET";
  return send(ctx, req);
}

Result<RemoteDigest> RegistryClient::fetchManifestDigest(const Context& ctx, const std::string& registry,
                                                         const std::string& repository,
                                                         const std::string& tag, const std::string& token) {
  if (!ValidRegistryHost(registry)) return Fail(fmt::format("invalid registry host \"{}\"", registry));
  common::HttpRequest req;
  req.url = fmt::format("{}://{}/v2/{}/manifests/{}", options_.scheme, registry, Escape(repository, "/"),
                        Escape(tag, ""));
  req.headers.emplace_back("Accept", kManifestAccept);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  const auto notADigest = [](std::string_view where, const std::string& d) {
    return Fail(
        fmt::format("the registry's {} \"{}\" is not a content digest", where, common::BoundedText(d, 256)));
  };

  auto r = manifestAnswer(ctx, req);
  if (!r) return std::unexpected(r.error());
  // A registry with a token service of its own wants a token even for a public image: one
  // anonymous token, one more try. Docker Hub's token came from its own service already.
  if (r->status_code == 401 && token.empty() && registry != options_.hub_registry) {
    if (auto challenge = ChallengeOf(*r)) {
      auto anonymous = getChallengeToken(ctx, *challenge, repository);
      if (!anonymous) return Wrap("failed to get auth token: ", anonymous.error());
      req.headers.emplace_back("Authorization", "Bearer " + *anonymous);
      r = manifestAnswer(ctx, req);
      if (!r) return std::unexpected(r.error());
    }
  }
  switch (r->status_code) {
    case 429:
      return Fail("rate limited by registry (429 Too Many Requests)");
    case 401:
      return Fail(fmt::format("unauthorized: authentication failed for {}/{}:{}", registry, repository, tag));
    case 200: {
      if (std::string d = ManifestHeaderDigest(*r); !d.empty()) {
        if (!IsDigest(d)) return notADigest("Docker-Content-Digest", d);
        return RemoteDigest{d, DigestKind::Manifest};
      }
      auto manifest = decodeManifestResponse(r->body);
      if (!manifest) return Wrap("failed to decode manifest: ", manifest.error());
      if (manifest->Config.Digest.empty()) return Fail("manifest does not contain a config digest");
      if (!IsDigest(manifest->Config.Digest)) return notADigest("config digest", manifest->Config.Digest);
      return RemoteDigest{manifest->Config.Digest, DigestKind::Config};
    }
    default:
      return Fail(fmt::format("manifest request failed with status {}: {}", r->status_code,
                              common::BoundedText(r->body)));
  }
}

}  // namespace norvane::scanner
