// DockerScanner finds containers whose image tag has moved on in its registry. It lists every
// container through the engine's API, inspects each distinct image name once, asks its
// RegistryClient for the tag's current digest and reports one "docker_image" item per image
// whose digest differs from what the engine pulled.
//
// Compared digests are of one kind: the registry's manifest digest (Docker-Content-Digest)
// against the image's RepoDigests entries of the same registry and repository, which the
// engine recorded at pull time; when the registry sends no digest header, the manifest's config
// digest against the image identifier. An image with no RepoDigests entry for its repository
// was never pulled from there: it is not looked up and gives no item.
//
// The check-in loop keeps one scanner (and so one manifest cache) for the life of the process;
// the local scan makes one per run. Scan may run on an abandoned task while a new Scan starts:
// the only state they share is the manifest cache, which has its own lock. Engine calls are
// bounded (5 s for the ping of IsAvailable, 30 s for each call of Scan); registry requests
// by the registry client's 30 s limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/update_item.h"
#include "scanner/context.h"
#include "scanner/engine.h"
#include "scanner/registry.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

struct DockerScannerOptions {
  RegistryOptions registry;
  std::optional<EngineConfig> engine;  // absent: from the Docker tools' environment variables
  std::chrono::milliseconds ping_timeout{5000};
  std::chrono::milliseconds call_timeout{30000};
};

// What the engine knows of one image: its identifier and the manifest digests it recorded for
// the repository being checked.
struct LocalImage {
  std::string ID;
  std::vector<std::string> RepoDigests;  // full digests ("sha256:..."), of one repository
};

struct UpdateCheck {
  bool HasUpdate = false;
  std::string RemoteDigest;  // empty when the registry lookup failed
  std::string LocalDigest;   // the local digest it was compared with
};

class DockerScanner : public Scanner {
 public:
  DockerScanner(std::unique_ptr<EngineClient> client, std::unique_ptr<RegistryClient> registryClient,
                std::chrono::milliseconds pingTimeout = std::chrono::seconds(5),
                std::chrono::milliseconds callTimeout = std::chrono::seconds(30));

  // A `docker` program on PATH (never run: it only shows the engine is installed) and an
  // engine that answers a ping within 5 s.
  bool IsAvailable() override;
  // The items in the order of the container list. Errors: "failed to list containers: %w".
  // Images that cannot be inspected are skipped; registry failures print
  // "Warning: Failed to check registry for %s:%s: %v" on standard output and count as up to date.
  Result<std::vector<model::UpdateReportItem>> Scan() override;

  // Asks the registry for baseName:tag and compares (see above). On a registry failure it
  // prints the warning line and answers no update.
  UpdateCheck checkForUpdate(const Context& ctx, const std::string& baseName, const std::string& tag,
                             const LocalImage& local);

  RegistryClient& registryClient() { return *registryClient_; }

  void SetWarningSink(const std::function<void(std::string_view)>& sink) override { warn_ = sink; }

 private:
  std::unique_ptr<EngineClient> client;
  std::unique_ptr<RegistryClient> registryClient_;
  std::chrono::milliseconds pingTimeout_, callTimeout_;
  std::function<void(std::string_view)> warn_;  // empty: standard output
};

// Base name and tag of an image name: the tag follows the last ":" when it comes after the last
// "/", else the tag is "latest" and the base name the whole name.
std::pair<std::string, std::string> splitImageTag(const std::string& imageName);
// "sha256:" + 64 hex gives its first 12 hex digits; anything else that has no ":" or a second
// part shorter than 12 gives "unknown".
std::string shortDigest(const std::string& digest);

// The engine client from the environment and a registry client with an empty cache. Fails when
// the environment names an engine address or certificates that cannot be used.
Result<std::shared_ptr<DockerScanner>> NewDockerScanner();
Result<std::shared_ptr<DockerScanner>> NewDockerScanner(DockerScannerOptions options);
// The host's scanner: the engine from the environment, the registry lookups through `proxy`
// (absent: the environment's proxies; the trust store is always the system's). Null when it
// cannot be created; the failure is not reported.
std::shared_ptr<DockerScanner> HostDockerScanner(const std::optional<common::HttpProxy>& proxy);

}  // namespace norvane::scanner
