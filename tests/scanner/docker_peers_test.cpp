// The image scanner against real peers: the distribution registry on 127.0.0.1 with TLS from a
// test CA, podman's API service and dockerd on unix sockets (tests/peers/containers.sh sets
// them up and stops them by PID). The scanner's HTTPS check of the test CA is real: the CA is
// given through SSL_CERT_FILE, and without it every lookup fails.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "scanner/docker.h"
#include "support/container_peers.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using norvane::testing::IsOk;
using norvane::testing::ScopedEnv;
using norvane::testing::StandIns;
using norvane::testing::TempDir;

std::string Script() { return std::string(NORVANE_FIXTURES_DIR) + "/../peers/containers.sh"; }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return std::string(common::TrimSpace(s));
}

std::string Tail(const std::string& text, size_t n = 1500) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Starts the peers below a fresh folder and stops, by their recorded PIDs, whatever was started.
class ContainerPeers {
 public:
  ContainerPeers() : port_(FreePort()) {}
  ~ContainerPeers() {
    common::ProcessOptions o;
    o.capture = common::Capture::None;
    o.timeout = std::chrono::seconds(90);
    common::RunProcess({"bash", Script(), "down", dir_.path()}, o);
    // Anything the script could not stop: by PID, and only if it still is the program it was.
    for (const char* peer : {"dockerd", "podman", "registry"}) {
      std::string pid = ReadTrimmed(dir_.File(std::string("state/") + peer + ".pid"));
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm = ReadTrimmed("/proc/" + pid + "/comm");
      if (comm == peer || (std::string(peer) == "registry" && comm == "docker-registry")) {
        kill(std::stoi(pid), SIGKILL);
      }
    }
  }
  Result<std::string> Up() {
    common::ProcessOptions o;
    o.capture = common::Capture::Combined;
    o.timeout = std::chrono::seconds(240);
    auto r = common::RunProcess({"bash", Script(), "up", dir_.path(), std::to_string(port_)}, o);
    if (!r.status) return Fail(r.status.error().message() + ": " + Tail(r.output));
    return r.output;
  }
  bool IsUp(const std::string& peer) const {
    const std::string status = ReadTrimmed(dir_.File("state/status"));
    for (auto line : common::SplitLines(status)) {
      if (line == peer + " up") return true;
    }
    return false;
  }
  std::string Registry() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Path(const std::string& rel) const { return dir_.File(rel); }
  std::string Digest(const std::string& repo, const char* version) const {
    std::string slug = repo;
    std::replace(slug.begin(), slug.end(), '/', '_');
    return ReadTrimmed(dir_.File("state/digests/" + slug + "." + version));
  }

 private:
  TempDir dir_;
  int port_;
};

struct ScanOutput {
  Result<std::vector<model::UpdateReportItem>> items;
  std::string stdout_text;
};

ScanOutput ScanCapturing(DockerScanner& s) {
  ::testing::internal::CaptureStdout();
  auto items = s.Scan();
  return {std::move(items), ::testing::internal::GetCapturedStdout()};
}

TEST(DockerPeers, RealEnginesAgainstARealRegistry) {
  if (geteuid() != 0) GTEST_SKIP() << "the engines need root";
  for (const char* tool : {"docker-registry", "podman", "runc", "openssl", "curl", "busybox"}) {
    if (!common::LookPath(tool)) GTEST_SKIP() << tool << " is not installed (deps/docker.txt)";
  }
  ContainerPeers peers;
  auto up = peers.Up();
  if (!up) GTEST_SKIP() << "the container peers did not start: " << up.error().message();
  if (!peers.IsUp("registry") || (!peers.IsUp("podman") && !peers.IsUp("docker"))) {
    GTEST_SKIP() << "no engine came up: " << Tail(*up);
  }

  StandIns tools;
  tools.Add("docker", "");  // only looked for, never run
  ScopedEnv version("DOCKER_API_VERSION", std::nullopt), verify("DOCKER_TLS_VERIFY", std::nullopt),
      certs("DOCKER_CERT_PATH", std::nullopt);
  const std::string reg = peers.Registry();
  bool trust_checked = false;

  for (const std::string engine : {"podman", "docker"}) {
    SCOPED_TRACE(engine);
    if (!peers.IsUp(engine)) {
      std::cout << "note: " << engine << " did not come up; scanned the other engine only\n";
      continue;
    }
    ScopedEnv host("DOCKER_HOST", "unix://" + peers.Path(engine + ".sock"));

    if (!trust_checked) {
      // Without the test CA the registry's certificate is refused: every lookup warns.
      ScopedEnv ssl("SSL_CERT_FILE", std::nullopt);
      auto scanner = NewDockerScanner();
      ASSERT_TRUE(scanner.has_value());
      auto out = ScanCapturing(**scanner);
      ASSERT_THAT(out.items, IsOk());
      EXPECT_TRUE(out.items->empty());
      EXPECT_NE(out.stdout_text.find("Warning: Failed to check registry for " + reg + "/demo/app:1.0: "),
                std::string::npos)
          << out.stdout_text;
      EXPECT_EQ(out.stdout_text.find("manifest request failed"), std::string::npos) << out.stdout_text;
      trust_checked = true;
    }

    ScopedEnv ssl("SSL_CERT_FILE", peers.Path("tls/ca.crt"));
    auto scanner = NewDockerScanner();
    ASSERT_TRUE(scanner.has_value());
    ASSERT_TRUE((*scanner)->IsAvailable());
    auto out = ScanCapturing(**scanner);
    ASSERT_THAT(out.items, IsOk());

    // Moved tags are found, including the multi-architecture and OCI ones; demo/static is
    // current; demo/moved's tag was pulled again (docker lists its container by image
    // identifier, podman by the tag, which now names the current image).
    std::set<std::string> names;
    for (const auto& item : *out.items) names.insert(item.PackageName);
    EXPECT_EQ(names, (std::set<std::string>{reg + "/demo/app-oci:1.0", reg + "/demo/app:1.0",
                                            reg + "/demo/multi-oci:1.0", reg + "/demo/multi:1.0"}));
    EXPECT_EQ(out.items->size(), names.size());
    for (const auto& item : *out.items) {
      std::string repo = item.RepositorySource.substr(reg.size() + 1);
      SCOPED_TRACE(repo);
      EXPECT_EQ(item.Metadata.at("remote_digest"), peers.Digest(repo, "2.0"));
      EXPECT_EQ(item.AvailableVersion, peers.Digest(repo, "2.0").substr(7, 12));
      EXPECT_EQ(item.Metadata.at("image_created"), "2024-01-01T00:00:00Z");
      if (engine == "docker") {
        EXPECT_EQ(item.Metadata.at("local_full_digest"), peers.Digest(repo, "1.0"));
      }
    }
    // The deleted tag: one warning, counted as up to date.
    EXPECT_EQ(
        out.stdout_text.rfind("Warning: Failed to check registry for " + reg +
                                  "/demo/gone:1.0: failed to fetch manifest: manifest request failed with "
                                  "status 404: {\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\"",
                              0),
        0u)
        << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("Warning:", 1), std::string::npos) << out.stdout_text;

    // A second scan within 5 minutes answers the same from the cache.
    auto again = ScanCapturing(**scanner);
    ASSERT_THAT(again.items, IsOk());
    EXPECT_EQ(again.items->size(), out.items->size());
  }
}

}  // namespace
}  // namespace norvane::scanner
