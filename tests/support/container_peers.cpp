#include "support/container_peers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_util.h"

namespace norvane::testing {
namespace {

// Status, headers (names lower-cased) and body of a captured answer ("HTTP/x 200 ...").
struct Capture {
  int status = 0;
  // A header that occurs twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// The head ends at the first CRLF blank line or, if there is none, at the first LF one; skip is
// the length of that separator, 4 or 2. Text without a blank line is all head and leaves the body
// empty.
Capture ParseCapture(const std::string& text) {
  Capture c;
  size_t end = text.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = text.find("\n\n");
    skip = 2;
  }
  std::string head = text.substr(0, end);
  c.body = end == std::string::npos ? std::string() : text.substr(end + skip);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // getline cuts at the newline only, so a CRLF capture leaves a carriage return to drop.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the first space is at index 8 and atoi reads 200 from index 9,
      // stopping at the next space. A first line without a space leaves the status 0.
      if (sp != std::string::npos) c.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    // Only the first colon splits, so a value such as "sha256:ab" stays whole.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Lower-casing lets HTTP/1.1 and HTTP/2 captures be looked up by the same names. tolower is
    // undefined for negative values, hence the cast to unsigned char.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    c.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  return c;
}

}  // namespace

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {}

// Does nothing after a derived destructor has called Stop. Stopping only here would be too late
// for the derived fakes, whose script members are already gone by now.
FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Start() {
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);  // no 40 ms delayed-ACK stall between header and body writes
  // Binding before the thread starts means that port() and Address() are valid as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The server's stop() ends only a server whose loop is already running; one stopped before
  // its thread got that far would listen for ever and its join would hang. So wait for it.
  (void)Eventually([&] { return port_ <= 0 || server_->is_running(); }, std::chrono::seconds(10),
                   std::chrono::milliseconds(1));
}

// The loop does not end by itself, so stop() must come before join(). After the join the thread is
// no longer joinable, which makes a second call harmless.
void FakeHttpServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Handlers call this before Delay, so a request whose client gave up waiting is still counted.
// Headers that were not sent are stored as empty texts.
void FakeHttpServer::Record(const void* request) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  PeerRequest r{req.method,
                req.path,
                req.target,
                req.get_header_value("Accept"),
                req.get_header_value("Authorization"),
                req.get_header_value("Cookie")};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// Call it without holding mu_, or a slow answer would block the setters, the request log and the
// other handlers.
void FakeHttpServer::Delay() const {
  if (long long ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<PeerRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::Count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    // An empty prefix matches every path, and a path shorter than the prefix never matches. The
    // path holds no query; that is in target.
    if ((method.empty() || r.method == method) && r.path.compare(0, prefix.size(), prefix) == 0) n++;
  }
  return n;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

FakeEngine::FakeEngine() {
  // Takes mu_ itself and releases it on return. The mutex is not recursive, so handlers must call
  // this before they take their own lock.
  auto versioned = [this](httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!api_version_.empty()) res.set_header("Api-Version", api_version_);
  };
  server_->Get("/_ping", [this, versioned](const httplib::Request& req, httplib::Response& res) {
    Record(&req);
    Delay();
    versioned(res);
    std::lock_guard lock(mu_);
    res.status = ping_status_;
    res.set_content(ping_body_, "text/plain; charset=utf-8");
  });
  // Any version of digits and dots is accepted; it is not compared with api_version_.
  server_->Get(R"(/v[0-9.]+/containers/json)",
               [this, versioned](const httplib::Request& req, httplib::Response& res) {
                 Record(&req);
                 Delay();
                 versioned(res);
                 std::lock_guard lock(mu_);
                 res.status = containers_status_;
                 res.set_content(containers_, "application/json");
               });
  // The group may contain slashes: /v1.41/images/example/app:1/json looks up "example/app:1".
  server_->Get(R"(/v[0-9.]+/images/(.+)/json)",
               [this, versioned](const httplib::Request& req, httplib::Response& res) {
                 Record(&req);
                 Delay();
                 versioned(res);
                 std::string name = req.matches[1];
                 std::lock_guard lock(mu_);
                 auto it = images_.find(name);
                 if (it == images_.end()) {
                   res.status = 404;
                   res.set_content(R"({"message":"No such image: )" + name + R"("})", "application/json");
                   return;
                 }
                 res.status = it->second.first;
                 res.set_content(it->second.second, "application/json");
               });
  Start();
}

// The handlers use this class's members, so the server has to end before they are destroyed.
FakeEngine::~FakeEngine() { Stop(); }

void FakeEngine::SetApiVersion(std::string v) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(v);
}

void FakeEngine::SetPing(int status, std::string body) {
  std::lock_guard lock(mu_);
  ping_status_ = status;
  ping_body_ = std::move(body);
}

void FakeEngine::SetContainers(std::string body, int status) {
  std::lock_guard lock(mu_);
  containers_ = std::move(body);
  containers_status_ = status;
}

// The name must be exactly what the client puts in the URL; no tag is added. A second call for a
// name replaces its answer.
void FakeEngine::SetImage(const std::string& name, std::string body, int status) {
  std::lock_guard lock(mu_);
  images_[name] = {status, std::move(body)};
}

// The captured headers are dropped; the route sends its own content type.
void FakeEngine::SetImageFromCapture(const std::string& name, const std::string& capture) {
  Capture c = ParseCapture(capture);
  SetImage(name, c.body, c.status);
}

FakeRegistry::FakeRegistry() {
  // httplib also sends HEAD requests to Get routes, so this handler answers both. The last path
  // segment is the tag and the repository may contain slashes: /v2/library/demo/manifests/1.2
  // gives the key "library/demo:1.2".
  server_->Get(R"(/v2/(.+)/manifests/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(&req);
    Delay();
    std::string key = std::string(req.matches[1]) + ":" + std::string(req.matches[2]);
    std::lock_guard lock(mu_);
    // Checked before the lookup, so an unknown manifest also answers 401 until the token is right.
    if (!required_token_.empty() && req.get_header_value("Authorization") != "Bearer " + required_token_) {
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     "Bearer realm=\"http://" + Address() + "/token\",service=\"" + required_service_ +
                         "\",scope=\"repository:" + std::string(req.matches[1]) + ":pull\"");
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                      "application/json");
      return;
    }
    auto it = manifests_.find(key);
    if (it == manifests_.end()) {
      res.status = 404;
      res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
                      "application/json; charset=utf-8");
      return;
    }
    const ManifestAnswer& a = it->second;
    bool head = req.method == "HEAD";
    // With status 200 and head_status 405, a HEAD gets 405 and a GET 200; with head_status unset
    // both get 200.
    res.status = head && a.head_status ? *a.head_status : a.status;
    if (!a.digest.empty() && (!head || a.head_digest)) res.set_header("Docker-Content-Digest", a.digest);
    res.set_content(a.body, a.content_type);
  });
  server_->Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
    Record(&req);
    Delay();
    std::lock_guard lock(mu_);
    // The body is sent as scripted and is not derived from required_token_. For a client to get
    // through, the token in it must equal the one given to RequireToken.
    res.status = token_status_;
    res.set_content(token_body_, "application/json");
  });
  Start();
}

FakeRegistry::~FakeRegistry() { Stop(); }

void FakeRegistry::SetManifest(const std::string& repository, const std::string& tag, ManifestAnswer answer) {
  std::lock_guard lock(mu_);
  manifests_[repository + ":" + tag] = std::move(answer);
}

void FakeRegistry::SetManifestFromCapture(const std::string& repository, const std::string& tag,
                                          const std::string& headers, const std::string& body) {
  Capture c = ParseCapture(headers);
  ManifestAnswer a;
  a.status = c.status;
  // A header missing from the capture gives an empty text: no digest is then sent, and the default
  // content type is replaced by an empty one.
  a.digest = c.headers["docker-content-digest"];
  a.content_type = c.headers["content-type"];
  a.body = body;
  SetManifest(repository, tag, std::move(a));
}

void FakeRegistry::RequireToken(std::string token, std::string service) {
  // An empty token switches the check off again.
  std::lock_guard lock(mu_);
  required_token_ = std::move(token);
  required_service_ = std::move(service);
}

void FakeRegistry::SetToken(int status, std::string body) {
  std::lock_guard lock(mu_);
  token_status_ = status;
  token_body_ = std::move(body);
}

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, which makes the kernel choose a free port; getsockname reads
  // it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The pipe must exist before the thread starts, because its first poll already watches the read
  // end.
  if (pipe(wake_) != 0) std::abort();
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // The wake byte is never read, so the pipe stays readable: a wake-up that breaks the inner
      // loop is seen again here and ends the thread.
      if (fds[1].revents != 0) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted on accept, so a connection that never sends a request counts too.
      connections_++;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Waits at most 2000 ms for each piece of the head. A timeout, a wake-up or a closed peer
        // only ends the reading; the scripted answer is still tried afterwards.
        if (poll(p, 2, 2000) <= 0 || p[1].revents != 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (answer_.empty()) {
        open_.push_back(c);  // never answered; closed by the destructor
        continue;
      }
      size_t off = 0;
      while (off < answer_.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; the default SIGPIPE would end the whole test program.
        ssize_t n = send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  });
}

RawServer::~RawServer() {
  if (write(wake_[1], "x", 1) < 0) {
  }
  // The join comes before the closes: the thread must not poll closed descriptors, and open_ has
  // no lock, so it may be read only once the thread has ended.
  thread_.join();
  for (int c : open_) close(c);
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

}  // namespace norvane::testing
