// EngineClient speaks the Docker Engine API (dockerd, or podman's compatible service) over a
// unix socket or TCP, with the settings the Docker tools read from the environment:
//   DOCKER_HOST         unix:///path or tcp://host:port (also http:// and https://);
//                       unix:///var/run/docker.sock when unset
//   DOCKER_API_VERSION  a fixed API version ("1.41"); no negotiation then
//   DOCKER_TLS_VERIFY   when not empty, TCP connections use TLS and check the engine's
//                       certificate
//   DOCKER_CERT_PATH    folder with ca.pem (trust), cert.pem and key.pem (client certificate);
//                       TCP connections use TLS with verification whenever it is set
// Without DOCKER_API_VERSION the version is negotiated: every successful ping sets it to the
// lower of the engine's "Api-Version" answer header and kEngineMaxAPIVersion (1.24 when the
// engine sends none), and every versioned call starts with "/vX.Y"; a versioned call made
// before any ping pings first.
//
// Only the operations the image scanner needs are here: ping, the container list and image
// inspection. Each call is bounded by its context's deadline and by the client's own limit.
// Safe for use from several threads (requests on one client are serialised).
//
// Errors: transport failures keep the HTTP client's text (`Get "http://...": reason`); an
// engine answer outside 2xx reads "Error response from daemon: <the engine's message>"; an
// answer that is not the expected JSON reads "failed to decode <what>: <reason>".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "model/fields.h"
#include "scanner/context.h"

namespace norvane::scanner {

// The newest API version this client speaks. Engines from Docker 29 on refuse versions below
// 1.44, so this must stay recent; negotiation picks the engine's own when it is lower.
inline constexpr std::string_view kEngineMaxAPIVersion = "1.51";
// The version assumed when an engine's ping carries no "Api-Version" header.
inline constexpr std::string_view kEngineFallbackAPIVersion = "1.24";
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct EngineConfig {
  std::string host = std::string(kDefaultDockerHost);  // DOCKER_HOST form
  std::string api_version;                             // fixed version; empty: negotiate
  bool tls_verify = false;
  std::string cert_path;
  std::chrono::milliseconds timeout{30000};  // each request's own limit
  size_t max_body = 64u << 20;               // a larger answer is an error

  // The settings from DOCKER_HOST, DOCKER_API_VERSION, DOCKER_TLS_VERIFY and DOCKER_CERT_PATH.
  static EngineConfig FromEnvironment();
};

// One entry of the container list (the fields the scanner uses).
struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
};

// The image inspection answer (the fields the scanner uses).
struct ImageInspect {
  std::string ID;
  std::string Created;  // as the engine wrote it
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;  // "registry/repository@sha256:..."
};

}  // namespace norvane::scanner

// The engine's keys of the two answers (model/fields.h: matched without regard to case).
namespace norvane::model {

template <>
struct Table<scanner::ContainerSummary> {
  using R = scanner::ContainerSummary;
  static constexpr const char* kName = "Container";
  static constexpr std::tuple kFields{
      Field{"Id", &R::ID},
      Field{"Names", &R::Names},
      Field{"Image", &R::Image},
      Field{"State", &R::State},
  };
};

template <>
struct Table<scanner::ImageInspect> {
  using R = scanner::ImageInspect;
  static constexpr const char* kName = "ImageInspect";
  static constexpr std::tuple kFields{
      Field{"Id", &R::ID},
      Field{"Created", &R::Created},
      Field{"RepoTags", &R::RepoTags},
      Field{"RepoDigests", &R::RepoDigests},
  };
};

}  // namespace norvane::model

namespace norvane::scanner {

// "1.41" < "1.9" is false: versions compare by number, part by part. Texts that are not
// versions compare as 0.
int CompareAPIVersions(std::string_view a, std::string_view b);
// Whether the text is a version of the form digits "." digits.
bool IsAPIVersion(std::string_view v);

// Decoders of the engine's answers; exposed for tests.
Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body);
Result<ImageInspect> decodeImageInspect(std::string_view body);

class EngineClient {
 public:
  // Errors: "unable to parse docker host `X`" for a DOCKER_HOST that is not unix:// or a TCP
  // address; "invalid API version `X`" for a fixed version that is not X.Y; "could not read
  // CA certificate \"path\": reason" (and likewise for cert.pem and key.pem) when a certificate
  // folder is named but its files cannot be read.
  static Result<std::unique_ptr<EngineClient>> New(const EngineConfig& config);
  static Result<std::unique_ptr<EngineClient>> FromEnvironment() {
    return New(EngineConfig::FromEnvironment());
  }

  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // GET /_ping; succeeds on a 2xx answer, and then (re)negotiates the version.
  Status Ping(const Context& ctx);
  // GET /vX.Y/containers/json?all=1: running and stopped containers, no sizes, no filters.
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx);
  // GET /vX.Y/images/<name>/json.
  Result<ImageInspect> ImageInspectWithName(const Context& ctx, std::string_view name);

  // The version in use: the fixed one, the negotiated one, or "" before the first ping.
  std::string APIVersion() const;
  const std::string& Host() const { return host_; }

 private:
  EngineClient(std::string host, std::string base_url, std::string base_path, std::string fixed_version,
               common::HttpOptions options);
  Result<common::HttpResponse> get(const Context& ctx, const std::string& path);
  Result<std::string> versionedPath(const Context& ctx, std::string_view path);

  std::string host_;
  std::string base_url_;   // "http://localhost" for a socket, "http(s)://host:port" for TCP
  std::string base_path_;  // a path prefix from DOCKER_HOST, usually ""
  std::string fixed_version_;
  std::chrono::milliseconds timeout_;
  common::HttpClient http_;
  mutable std::mutex mu_;
  std::string negotiated_;  // guarded by mu_
};

}  // namespace norvane::scanner
