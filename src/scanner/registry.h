// RegistryClient tells the image scanner which digest an image tag has now in its registry
// (Docker Registry HTTP API v2). It splits the image name into registry and repository, gets an
// anonymous pull token from the Docker Hub token service when the registry is Docker Hub, asks
// for the tag's manifest, and keeps each answer for 5 minutes in its manifestCache, so repeated
// scans within that time send no request. Another registry that wants a token even for public
// images (a 401 with a Bearer challenge) gets one anonymous token from the token service its
// challenge names, and one more try. It never sends credentials of its own.
//
// The manifest is asked for with one Accept header listing the Docker v2 manifest and manifest
// list types and the OCI manifest and index types, so the registry answers with the very
// manifest an engine pulls, and its Docker-Content-Digest is what the engine records in the
// image's RepoDigests. A HEAD is sent first (Docker Hub does not count it as a pull); the GET
// follows only when the HEAD's answer is not 200 or carries no digest header, and the GET's
// answer decides the outcome.
//
// Owned by one DockerScanner and living as long as it. Safe for use from several threads: an
// abandoned scan may still be running while a new one starts; the cache has its own
// reader/writer lock and the HTTP client serialises its requests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/http.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "model/fields.h"
#include "scanner/context.h"

namespace norvane::scanner {

inline constexpr std::chrono::minutes kManifestCacheTTL{5};
inline constexpr const char* kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.oci.image.index.v1+json";

// Which digest a registry gave: the manifest's own (the Docker-Content-Digest header, comparable
// with RepoDigests) or, when the registry sent no header, the image configuration digest from
// the manifest body (comparable with the image identifier).
enum class DigestKind { Manifest, Config };

struct RemoteDigest {
  std::string Digest;  // empty: none
  DigestKind Kind = DigestKind::Manifest;
};

// The token service's answer. Only the two texts are used; an "issued_at" that is not an
// RFC 3339 time makes the whole answer undecodable.
struct DockerHubTokenResponse {
  std::string Token;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  common::Time IssuedAt{};
};

// A manifest body; only the config digest is used, unknown keys are ignored.
struct ManifestResponse {
  struct ConfigDescriptor {
    std::string Digest;
  };
  int64_t SchemaVersion = 0;
  std::string MediaType;
  ConfigDescriptor Config;
};

}  // namespace norvane::scanner

// The registry's keys of the two answers (model/fields.h: matched without regard to case).
namespace norvane::model {

template <>
struct Table<scanner::DockerHubTokenResponse> {
  using R = scanner::DockerHubTokenResponse;
  static constexpr const char* kName = "DockerHubTokenResponse";
  static constexpr std::tuple kFields{
      Field{"token", &R::Token},
      Field{"access_token", &R::AccessToken},
      Field{"expires_in", &R::ExpiresIn},
      Field{"issued_at", &R::IssuedAt},
  };
};

template <>
struct Table<scanner::ManifestResponse::ConfigDescriptor> {
  using R = scanner::ManifestResponse::ConfigDescriptor;
  static constexpr const char* kName = "ManifestResponse.Config";
  static constexpr std::tuple kFields{Field{"digest", &R::Digest}};
};

template <>
struct Table<scanner::ManifestResponse> {
  using R = scanner::ManifestResponse;
  static constexpr const char* kName = "ManifestResponse";
  static constexpr std::tuple kFields{
      Field{"schemaVersion", &R::SchemaVersion},
      Field{"mediaType", &R::MediaType},
      Field{"config", &R::Config},
  };
};

}  // namespace norvane::model

namespace norvane::scanner {

// A registry's "WWW-Authenticate: Bearer realm=...,service=...,scope=..." challenge: where its
// own token service is, and what to ask it for.
struct BearerChallenge {
  std::string Realm;
  std::string Service;  // empty: not given
  std::string Scope;    // empty: not given
};

// The Bearer challenge of one WWW-Authenticate value (scheme matched without regard to case,
// parameters as token=token or token="quoted \"text\"", separated by commas); nothing for
// another scheme, a value that does not parse, or one without a realm.
std::optional<BearerChallenge> parseBearerChallenge(std::string_view header);

Result<DockerHubTokenResponse> decodeDockerHubTokenResponse(std::string_view body);
Result<ManifestResponse> decodeManifestResponse(std::string_view body);

// Whether a text is a content digest: an algorithm (lower-case letters and digits, in components
// joined by "+", ".", "_" or "-"), ":", and an encoded part of letters, digits, "=", "_" and "-"
// ("sha256:6f14a9de..."). A registry's digest that is not one is refused, never stored or shown.
bool IsDigest(std::string_view text);

struct cacheEntry {
  RemoteDigest digest;
  common::Time expiresAt;
};

// Remote digests by "registry/repository:tag". Readers share the lock; set and the removal of
// a stale entry take it exclusively. Entries leave only when a lookup finds them stale.
class manifestCache {
 public:
  explicit manifestCache(common::Clock clock = common::SystemClock()) : clock_(std::move(clock)) {}
  // The cached digest, or an empty one when there is none or it is stale (a stale entry is
  // removed).
  RemoteDigest get(const std::string& key);
  void set(const std::string& key, RemoteDigest digest, std::chrono::nanoseconds ttl);
  size_t size() const;

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, cacheEntry> entries;
  common::Clock clock_;
};

struct RegistryOptions {
  // Docker Hub's names. Image names under "docker.io", "index.docker.io" or this host are
  // Docker Hub images.
  std::string hub_registry = "registry-1.docker.io";
  std::string hub_token_url = "https://auth.docker.io/token";
  std::string hub_service = "registry.docker.io";
  // Scheme of manifest requests. Always "https" in the agent; tests of local fake registries
  // set "http".
  std::string scheme = "https";
  std::chrono::milliseconds timeout{30000};  // total limit per request
  size_t max_body = 16u << 20;
  common::Clock clock = common::SystemClock();  // the cache's clock
  // The configuration's proxy; absent: the environment's. The trust store is always the system's.
  std::optional<common::HttpProxy> proxy;
};

class RegistryClient {
 public:
  explicit RegistryClient(RegistryOptions options = {});

  // The digest the registry gives now for image (without tag) and tag; cached for 5 minutes.
  // Errors: "failed to get auth token: %w", "failed to fetch manifest: %w". Failures are
  // never cached.
  Result<RemoteDigest> GetRemoteDigest(const Context& ctx, const std::string& imageName,
                                       const std::string& tag);

  // Registry and repository of an image name without tag. Docker Hub images (one word, a
  // first part without "." or ":", or a first part naming Docker Hub) get hub_registry, and a
  // one-word repository gets "library/" in front.
  std::pair<std::string, std::string> parseImageName(std::string_view imageName) const;
  // A Docker Hub token for hub_registry; an empty token and no error for any other registry.
  Result<std::string> getAuthToken(const Context& ctx, const std::string& registry,
                                   const std::string& repository);
  // An anonymous pull token for one repository: "token", else "access_token" (may be empty).
  // Errors: the transport's, "failed to decode token response: %w",
  // "auth request failed with status %d: %s".
  Result<std::string> getDockerHubToken(const Context& ctx, const std::string& repository);
  // A registry other than Docker Hub that answers an anonymous request with 401 and a Bearer
  // challenge gets one more try with an anonymous token of its own token service
  // (getChallengeToken).
  // Errors: the transport's, "rate limited by registry (429 Too Many Requests)",
  // "unauthorized: authentication failed for %s/%s:%s", "failed to decode manifest: %w",
  // "manifest does not contain a config digest", "manifest request failed with status %d: %s".
  Result<RemoteDigest> fetchManifestDigest(const Context& ctx, const std::string& registry,
                                           const std::string& repository, const std::string& tag,
                                           const std::string& token);

  // An anonymous token from the challenge's realm: a GET with the challenge's service and scope
  // (scope "repository:REPOSITORY:pull" when the challenge gives none) and no credential of any
  // kind. The realm must be an https address without user information (an http one only where
  // the client itself speaks http to registries, as tests of local fakes do). Errors:
  // "token realm %s is not an https address", "token realm %s holds user information", the
  // transport's, "token request failed with status %d: %s", "failed to decode token response: %w",
  // "token service at %s gave no token".
  Result<std::string> getChallengeToken(const Context& ctx, const BearerChallenge& challenge,
                                        const std::string& repository);

  manifestCache& cache() { return cache_; }
  const RegistryOptions& options() const { return options_; }

 private:
  Result<common::HttpResponse> send(const Context& ctx, common::HttpRequest request);
  // The HEAD's answer when it settles the lookup (200 with a digest, or a 401 with a Bearer
  // challenge), else the GET's.
  Result<common::HttpResponse> manifestAnswer(const Context& ctx, common::HttpRequest request);

  RegistryOptions options_;
  common::HttpClient httpClient;
  manifestCache cache_;
};

}  // namespace norvane::scanner
