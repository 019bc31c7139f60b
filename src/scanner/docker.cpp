#include "scanner/docker.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"

namespace norvane::scanner {
namespace {

std::string First12(const std::string& s) { return s.substr(0, 12); }

}  // namespace

std::pair<std::string, std::string> splitImageTag(const std::string& imageName) {
  size_t colon = imageName.rfind(':');
  size_t slash = imageName.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {imageName.substr(0, colon), imageName.substr(colon + 1)};
  }
  return {imageName, "latest"};
}

std::string shortDigest(const std::string& digest) {
  if (digest.size() > 7) {
    size_t colon = digest.find(':');
    if (colon != std::string::npos && digest.size() - colon - 1 >= 12) return digest.substr(colon + 1, 12);
  }
  return "unknown";
}

DockerScanner::DockerScanner(std::unique_ptr<EngineClient> client,
                             std::unique_ptr<RegistryClient> registryClient,
                             std::chrono::milliseconds pingTimeout, std::chrono::milliseconds callTimeout)
    : client(std::move(client)),
      registryClient_(std::move(registryClient)),
      pingTimeout_(pingTimeout),
      callTimeout_(callTimeout) {}

bool DockerScanner::IsAvailable() {
  if (!common::LookPath("docker") || client == nullptr) return false;
  return client->Ping(Context::WithTimeout(pingTimeout_)).has_value();
}

UpdateCheck DockerScanner::checkForUpdate(const Context& ctx, const std::string& baseName,
                                          const std::string& tag, const LocalImage& local) {
  auto remote = registryClient_->GetRemoteDigest(ctx, baseName, tag);
  if (!remote) {
    // The names come from the engine and the reason from the registry: escaped, so that the line
    // stays one line and inert on a terminal.
    std::string line =
        fmt::format("Warning: Failed to check registry for {}:{}: {}\n", common::EscapeControl(baseName),
                    common::EscapeControl(tag), common::EscapeControl(remote.error().message()));
    if (warn_) {
      warn_(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return {};
  }
  UpdateCheck check;
  check.RemoteDigest = remote->Digest;
  if (remote->Kind == DigestKind::Config) {
    // No digest header: the registry gave the config digest, which is what the image
    // identifier is.
    check.LocalDigest = local.ID;
    check.HasUpdate = local.ID != remote->Digest;
    return check;
  }
  for (const std::string& d : local.RepoDigests) {
    if (d == remote->Digest) {
      check.LocalDigest = d;
      return check;
    }
  }
  check.LocalDigest = local.RepoDigests.empty() ? std::string() : local.RepoDigests.front();
  check.HasUpdate = true;
  return check;
}

Result<std::vector<model::UpdateReportItem>> DockerScanner::Scan() {
  if (client == nullptr) return Fail("failed to list containers: no engine client");
  auto containers = client->ContainerList(Context::WithTimeout(callTimeout_));
  if (!containers) return Wrap("failed to list containers: ", containers.error());

  std::vector<model::UpdateReportItem> items;
  std::set<std::string> handled;
  for (const ContainerSummary& c : *containers) {
    // Each image name once, for the first container that uses it; a failed inspection is not
    // retried for later containers of the same name.
    if (!handled.insert(c.Image).second) continue;
    auto image = client->ImageInspectWithName(Context::WithTimeout(callTimeout_), c.Image);
    if (!image) continue;

    auto [baseName, tag] = splitImageTag(c.Image);
    // The manifest digests the engine recorded for this repository. A name that is an image
    // identifier ("sha256:...", after a local retag) or pinned by digest ("repo@sha256:...")
    // matches none of them, and neither does an image built or loaded locally: nothing to ask.
    auto wanted = registryClient_->parseImageName(baseName);
    LocalImage local{image->ID, {}};
    for (const std::string& entry : image->RepoDigests) {
      size_t at = entry.rfind('@');
      if (at == std::string::npos) continue;
      if (registryClient_->parseImageName(std::string_view(entry).substr(0, at)) == wanted) {
        local.RepoDigests.push_back(entry.substr(at + 1));
      }
    }
    if (local.RepoDigests.empty()) continue;

    UpdateCheck check = checkForUpdate(Context::Background(), baseName, tag, local);
    if (!check.HasUpdate) continue;

    model::UpdateReportItem item;
    item.PackageType = "docker_image";
    item.PackageName = c.Image;
    item.PackageDescription = "Container: " + fmt::format("{}", fmt::join(c.Names, ", "));
    item.CurrentVersion = First12(image->ID);
    item.AvailableVersion = shortDigest(check.RemoteDigest);
    item.Severity = "moderate";
    item.RepositorySource = baseName;
    item.SizeBytes = 0;
    item.Metadata["container_id"] = First12(c.ID);
    item.Metadata["container_names"] = common::StringListJson(c.Names);
    item.Metadata["container_state"] = c.State;
    item.Metadata["image_created"] = image->Created;
    item.Metadata["local_full_digest"] = check.LocalDigest;
    item.Metadata["remote_digest"] = check.RemoteDigest;
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::shared_ptr<DockerScanner>> NewDockerScanner(DockerScannerOptions options) {
  auto engine = EngineClient::New(options.engine ? *options.engine : EngineConfig::FromEnvironment());
  if (!engine) return std::unexpected(engine.error());
  auto registry = std::make_unique<RegistryClient>(std::move(options.registry));
  return std::make_shared<DockerScanner>(std::move(*engine), std::move(registry), options.ping_timeout,
                                         options.call_timeout);
}

Result<std::shared_ptr<DockerScanner>> NewDockerScanner() { return NewDockerScanner(DockerScannerOptions{}); }

std::shared_ptr<DockerScanner> HostDockerScanner(const std::optional<common::HttpProxy>& proxy) {
  DockerScannerOptions options;
  options.registry.proxy = proxy;
  if (auto docker = NewDockerScanner(std::move(options))) return *docker;
  return nullptr;
}

}  // namespace norvane::scanner
