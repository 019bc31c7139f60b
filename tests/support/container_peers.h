// Stand-ins for the container engine and registries, for the image scanner's tests: a fake
// Docker Engine API and a fake registry (with a token endpoint), both cpp-httplib servers on
// 127.0.0.1 that answer from a script and record every request, and a raw TCP server for
// answers no well-behaved server sends (cut off, never answered).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace norvane::testing {

// A request one of these fakes took (a name of its own: fake_server.h has a RecordedRequest of
// another shape in this namespace, and the two meet in one program).
struct PeerRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as sent
  std::string accept;
  std::string authorization;
  std::string cookie;
};

// The base of both fakes: an httplib server on 127.0.0.1 and a free port, serving on its own
// thread until the object goes.
class FakeHttpServer {
 public:
  FakeHttpServer();
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<PeerRequest> Requests() const;
  // Requests whose method is `method` (any when empty) and whose path starts with `prefix`.
  size_t Count(const std::string& method, const std::string& prefix = "") const;
  void ClearRequests();
  // Every answer waits this long first.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 protected:
  void Start();                      // call at the end of the derived constructor, after the routes
  void Stop();                       // call at the start of the derived destructor
  void Record(const void* request);  // const httplib::Request*
  void Delay() const;
  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;

 private:
  std::vector<PeerRequest> requests_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<long long> delay_ms_{0};
};

// A Docker Engine API: /_ping with an "Api-Version" header, /vX.Y/containers/json and
// /vX.Y/images/<name>/json. Images not set answer 404 as the engine does.
class FakeEngine : public FakeHttpServer {
 public:
  FakeEngine();
  ~FakeEngine() override;
  std::string Host() const { return "tcp://" + Address(); }
  void SetApiVersion(std::string v);  // "" sends no header
  void SetPing(int status, std::string body = "OK");
  void SetContainers(std::string body, int status = 200);
  void SetImage(const std::string& name, std::string body, int status = 200);
  // From a capture "HTTP/1.1 200 OK\r\nheaders...\r\n\r\nbody": status and body.
  void SetImageFromCapture(const std::string& name, const std::string& capture);

 private:
  std::string api_version_ = "1.41";
  int ping_status_ = 200;
  std::string ping_body_ = "OK";
  int containers_status_ = 200;
  std::string containers_ = "[]";
  std::map<std::string, std::pair<int, std::string>> images_;
};

struct ManifestAnswer {
  int status = 200;
  std::string digest;  // Docker-Content-Digest header; none when empty
  std::string body;
  std::string content_type = "application/vnd.docker.distribution.manifest.v2+json";
  // HEAD: status (the GET's when unset) and whether it carries the digest header.
  std::optional<int> head_status;
  bool head_digest = true;
};

// A registry: HEAD/GET /v2/<repository>/manifests/<tag> from a script (unknown ones answer 404
// MANIFEST_UNKNOWN) and GET /token as the Docker Hub token service.
class FakeRegistry : public FakeHttpServer {
 public:
  FakeRegistry();
  ~FakeRegistry() override;
  std::string TokenURL() const { return "http://" + Address() + "/token"; }
  void SetManifest(const std::string& repository, const std::string& tag, ManifestAnswer answer);
  // From captured "NAME.get-accept-ii.headers" (HTTP/2 or 1.1 head) and body texts.
  void SetManifestFromCapture(const std::string& repository, const std::string& tag,
                              const std::string& headers, const std::string& body);
  void SetToken(int status, std::string body);
  // From now on a manifest request without "Authorization: Bearer <token>" is answered 401 with
  // a Bearer challenge naming this fake's own /token as realm, `service`, and the repository's
  // pull scope, as registries with a token service of their own do even for public images.
  void RequireToken(std::string token, std::string service);
  // Requests for manifests and tokens.
  size_t ManifestRequests() const { return Count("", "/v2/"); }
  size_t TokenRequests() const { return Count("GET", "/token"); }

 private:
  std::map<std::string, ManifestAnswer> manifests_;
  int token_status_ = 200;
  std::string required_token_;  // empty: manifests need no token
  std::string required_service_;
  std::string token_body_ = R"({"token":"t0ken"})";
};

// A TCP server on 127.0.0.1 that reads each request's head and then writes `answer` and
// closes, or, when `answer` is empty, writes nothing and keeps the connection open until the
// object goes.
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::vector<int> open_;
  std::thread thread_;
};

}  // namespace norvane::testing
