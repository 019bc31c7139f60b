/*
 * Answers HTTP/1.1 requests over plain sockets, with one thread that accepts and one thread for
 * each connection. Serve reads a request and hands it to Choose, which records it and picks a
 * scripted answer or falls back to BuiltIn; Serve then sends the result. Scripts, records and open
 * descriptors are shared between these threads and the test under mu_. cv_ serves two kinds of
 * waiters: WaitFor, woken by each new record, and delayed answers, cut short by Stop. Stop wakes
 * and joins all threads but keeps the port number, scripts and records, so Restart can carry on
 * with them.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/http.h"
#include "common/text.h"

namespace norvane::testing {
namespace {

// Limit of 1,048,576 buffered bytes without the blank line that ends a head; beyond it Serve
// closes the connection.
constexpr size_t kMaxHead = 1 << 20;

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a connection closed by the client into a false result; otherwise SIGPIPE could end the
// whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Classifies a path by its end, and gives the agent segment of agent-scoped endpoints.
Endpoint Classify(std::string_view path, std::string& agent) {
  static constexpr std::string_view kAgents = "/api/v1/agents/";
  if (common::HasSuffix(path, "/api/v1/agents/register")) return Endpoint::Register;
  if (common::HasSuffix(path, "/api/v1/agents/renew")) return Endpoint::Renew;
  const std::pair<std::string_view, Endpoint> scoped[] = {
      {"/commands", Endpoint::Commands},
      {"/updates", Endpoint::Updates},
      {"/dependencies", Endpoint::Dependencies},
      {"/system-info", Endpoint::SystemInfo},
      {"/logs", Endpoint::Logs},
  };
  // For "/base/api/v1/agents/a1/commands" the tail "/commands" leaves "/base/api/v1/agents/a1",
  // and what follows the last kAgents is the segment "a1". `agent` is set only on a match.
  for (const auto& [tail, e] : scoped) {
    if (!common::HasSuffix(path, tail)) continue;
    std::string_view head = path.substr(0, path.size() - tail.size());
    size_t at = head.rfind(kAgents);
    if (at == std::string_view::npos) continue;
    std::string_view segment = head.substr(at + kAgents.size());
    // The segment must be a single one: "/api/v1/agents/a1/x/logs" yields "a1/x" and so ends as
    // Other.
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    agent = std::string(segment);
    return e;
  }
  return Endpoint::Other;
}

// Selects the endpoints for which Choose checks the bearer token. A new enumerator counts as
// agent-scoped unless it is excluded here.
bool AgentScoped(Endpoint e) {
  return e != Endpoint::Register && e != Endpoint::Renew && e != Endpoint::Other;
}

}  // namespace

const char* EndpointName(Endpoint e) {
  // Without a default case the compiler can warn about an enumerator that has no name yet; the
  // return after the switch covers values outside the enum.
  switch (e) {
    case Endpoint::Register:
      return "register";
    case Endpoint::Renew:
      return "renew";
    case Endpoint::Commands:
      return "commands";
    case Endpoint::Updates:
      return "updates";
    case Endpoint::Dependencies:
      return "dependencies";
    case Endpoint::SystemInfo:
      return "system-info";
    case Endpoint::Logs:
      return "logs";
    case Endpoint::Other:
      return "other";
  }
  return "other";
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

FakeServer::FakeServer() {
  agent_id = *common::UUID::Parse("5a1e0c3d-7b2f-4c8e-9d61-3f0a2b4c6d8e");
  // Port 0 lets the kernel pick a free port, which Listen reads back. A failure marks the test as
  // failed, but the object still exists.
  if (!Listen(0)) ADD_FAILURE() << "fake server: cannot listen on 127.0.0.1";
}

// The threads must be joined before the members go: destroying a joinable std::thread ends the
// process.
FakeServer::~FakeServer() { Stop(); }

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool FakeServer::Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  // Lets Restart bind the same port while connections from before Stop still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  {
    // The state is complete before the acceptor starts, so its first look at stopping_ finds
    // false. After a failed bind nothing here has changed, and port_ stays usable for another try.
    std::lock_guard lock(mu_);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
    stopping_ = false;
  }
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
  return true;
}

void FakeServer::AcceptLoop(int listen_fd) {
  for (;;) {
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Neither error concerns the listener: a signal interrupted the call, or the client gave up
      // before it was accepted.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    // Sends small answers at once instead of holding them back to merge with later data.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // A connection accepted while Stop was already running is missing from the set that Stop shut
    // down. Closing it here keeps Stop from waiting for a thread nobody would wake.
    if (stopping_) {
      close(c);
      return;
    }
    open_fds_.insert(c);
    // Registered under the same lock as the descriptor, so Stop sees both or neither. Threads of
    // finished connections stay in the vector until Stop joins them.
    connections_.emplace_back([this, c] { Serve(c); });
  }
}

// A handler must not call this, because it runs on one of the threads that are joined here.
void FakeServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0 && connections_.empty() && !acceptor_.joinable()) return;
    stopping_ = true;
    // shutdown wakes the blocked accept but keeps the descriptor number taken, so it cannot be
    // reused while the acceptor still holds it. The close follows after the joins.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();  // cuts delays short
  // Once the acceptor has ended, connections_ can no longer grow and the swap below takes all
  // threads.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without the lock, because each Serve needs mu_ to remove its descriptor before it ends.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool FakeServer::Restart() {
  Stop();
  return Listen(port_);
}

bool FakeServer::running() const {
  std::lock_guard lock(mu_);
  return listen_fd_ >= 0 && !stopping_;
}

void FakeServer::Serve(int fd) {
  std::string buf;
  char chunk[65536];
  // Appends whatever has arrived to buf; false means that the client closed, Stop shut the socket
  // down, or an error came up.
  const auto fill = [&]() {
    ssize_t n;
    do {
      n = recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };

  for (bool open = true; open;) {
    // The head.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    std::string head = buf.substr(0, end);
    // Bytes after the blank line stay in buf: they are the start of the body or already the next
    // request on the same connection.
    buf.erase(0, end + 4);

    RecordedRequest req;
    auto lines = common::Split(head, "\r\n");
    auto first = common::Split(lines[0], " ");
    // A request line without method, target and version closes the connection with no answer and
    // no record.
    if (first.size() < 3) break;
    req.method = std::string(first[0]);
    std::string target(first[1]);
    // "/x/logs?a=1" is split into the path "/x/logs" and the query "a=1", so Classify can match
    // the end of the path.
    if (size_t q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    std::optional<size_t> length;
    bool close_after = false;
    for (size_t i = 1; i < lines.size(); i++) {
      size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(lines[i].substr(0, colon));
      std::string value(common::TrimSpace(lines[i].substr(colon + 1)));
      if (common::EqualFold(name, "Content-Length")) length = std::strtoull(value.c_str(), nullptr, 10);
      if (common::EqualFold(name, "Connection") && common::EqualFold(value, "close")) close_after = true;
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // Only Content-Length marks a body, for any method, so a GET with a body is read like a POST.
    if (length) {
      while (buf.size() < *length) {
        if (!fill()) {
          open = false;
          break;
        }
      }
      if (!open) break;
      req.body = buf.substr(0, *length);
      buf.erase(0, *length);
    }
    req.has_body = length.has_value() || !req.body.empty();
    req.endpoint = Classify(req.path, req.agent_id);
    if (!req.body.empty()) {
      // A body that is not JSON is no error: the request is still recorded and answered, with
      // json_ok false.
      if (auto j = common::ParseJson(req.body)) {
        req.json = std::move(*j);
        req.json_ok = true;
      }
    }
    req.at = std::chrono::steady_clock::now();

    Answer answer = Choose(req);  // records the request
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // The wait releases mu_, so other connections and the test go on meanwhile. Records of other
      // requests also notify cv_, but the predicate lets only Stop end the delay early.
      cv_.wait_for(lock, answer.delay, [&] { return stopping_; });
      if (stopping_) break;
    }
    if (answer.drop) break;

    std::string reason = answer.reason.empty() ? common::StatusPhrase(answer.status) : answer.reason;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    // Taken from the actual body, since a client on a kept-alive connection finds the end of the
    // answer by it. HEAD gets the same length but no body.
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += answer.body;
    if (!SendAll(fd, out) || close_after) break;
  }
  // Erased and closed under one lock, so Stop cannot shut down a descriptor number that has since
  // been given to something else.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  close(fd);
}

Answer FakeServer::Choose(const RecordedRequest& req) {
  // The handler is copied and called after the lock is released, so it may itself use Push,
  // Requests and the other locking methods.
  Handler handler;
  std::optional<Answer> chosen;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (auto h = handlers_.find(req.endpoint); h != handlers_.end()) handler = h->second;
    // Skipped when a handler is set. A refused request gets 401 before the pushed answers are
    // looked at, so it does not use one up.
    if (!handler && AgentScoped(req.endpoint) && !required_token_.empty() &&
        req.Header("Authorization").value_or("") != "Bearer " + required_token_) {
      chosen = Answer{.status = 401, .body = R"({"error":"invalid or expired token"})"};
    }
    if (!handler && !chosen) {
      // With one pushed 401 and a default of 500, the first request gets 401 and each later one
      // 500.
      if (auto p = pushed_.find(req.endpoint); p != pushed_.end() && !p->second.empty()) {
        chosen = std::move(p->second.front());
        p->second.erase(p->second.begin());
      } else if (auto d = defaults_.find(req.endpoint); d != defaults_.end()) {
        chosen = d->second;
      }
    }
  }
  cv_.notify_all();
  if (handler) return handler(req);
  if (chosen) return *chosen;
  return BuiltIn(req);
}

Answer FakeServer::BuiltIn(const RecordedRequest& req) {
  // mu_ is not recursive, so Choose has to release it before calling this.
  std::lock_guard lock(mu_);
  switch (req.endpoint) {
    case Endpoint::Register: {
      client::RegisterResponse r{
          agent_id, token, refresh_token, {{"check_in_interval", double(check_in_interval)}}};
      return Json(model::ToJson(r));
    }
    case Endpoint::Renew: {
      std::string issued = renewed_token;
      // With a required token, each renewal hands out a new one, renewed_token followed by "-1",
      // then "-2", and from then on the previous token gets 401. Without one, renewed_token goes
      // out unchanged.
      if (!required_token_.empty()) {
        issued = renewed_token + "-" + std::to_string(++renewals_);
        required_token_ = issued;
      }
      return Json(model::ToJson(client::TokenRenewalResponse{issued}));
    }
    case Endpoint::Commands: {
      client::CommandsResponse r;
      if (auto_ack_ && req.json_ok && req.json.is_object() && req.json.contains("pending_acknowledgments") &&
          req.json["pending_acknowledgments"].is_array()) {
        for (const auto& id : req.json["pending_acknowledgments"]) {
          if (!id.is_string()) continue;
          // Looks through the records for a log report with this command_id. An identifier without
          // one is left out of the answer.
          bool logged = std::any_of(requests_.begin(), requests_.end(), [&](const RecordedRequest& r2) {
            return r2.endpoint == Endpoint::Logs && r2.json_ok && r2.json.is_object() &&
                   r2.json.value("command_id", std::string()) == id.get<std::string>();
          });
          if (logged) r.AcknowledgedIDs.push_back(id.get<std::string>());
        }
      }
      return Json(model::ToJson(r));
    }
    case Endpoint::Updates:
    case Endpoint::Dependencies:
    case Endpoint::SystemInfo:
    case Endpoint::Logs:
      return Answer{.status = 200, .body = "{}"};
    case Endpoint::Other:
      break;
  }
  return Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
}

void FakeServer::Push(Endpoint e, Answer a) {
  std::lock_guard lock(mu_);
  pushed_[e].push_back(std::move(a));
}

void FakeServer::SetDefault(Endpoint e, Answer a) {
  std::lock_guard lock(mu_);
  defaults_[e] = std::move(a);
}

void FakeServer::ClearDefault(Endpoint e) {
  std::lock_guard lock(mu_);
  defaults_.erase(e);
}

void FakeServer::SetHandler(Endpoint e, Handler h) {
  std::lock_guard lock(mu_);
  // An empty handler is removed rather than stored, which brings back the pushed and default
  // answers.
  if (h) {
    handlers_[e] = std::move(h);
  } else {
    handlers_.erase(e);
  }
}

void FakeServer::RequireToken(std::string t) {
  std::lock_guard lock(mu_);
  required_token_ = std::move(t);
}

std::string FakeServer::RequiredToken() const {
  std::lock_guard lock(mu_);
  return required_token_;
}

void FakeServer::AutoAcknowledge(bool on) {
  std::lock_guard lock(mu_);
  auto_ack_ = on;
}

Answer FakeServer::Json(const common::OrderedJson& j, int status) {
  return Answer{.status = status, .body = common::DumpJson(j)};
}

Answer FakeServer::Commands(std::vector<client::Command> commands, std::vector<std::string> acknowledged,
                            std::optional<client::RapidPollingConfig> rapid) {
  // The record takes its fields in the order commands, rapid, acknowledged, which differs from the
  // parameters here.
  client::CommandsResponse r{std::move(commands), std::move(rapid), std::move(acknowledged)};
  return Json(model::ToJson(r));
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while further requests are being recorded.
  return requests_;
}

std::vector<RecordedRequest> FakeServer::Requests(Endpoint e) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

size_t FakeServer::Count(Endpoint e) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const RecordedRequest& r) { return r.endpoint == e; }));
}

std::optional<RecordedRequest> FakeServer::WaitFor(Endpoint e, size_t n,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<RecordedRequest> found;
  // The condition is tested before the first wait, so a request that has already arrived is
  // returned at once. With n = 2 the second match is copied out; n = 0 matches nothing and runs
  // into the timeout. On timeout the result is absent.
  cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.endpoint == e && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(mu_);
  // WaitFor counts from 1 again after this, and automatic acknowledgement no longer knows the log
  // reports received before.
  requests_.clear();
}

}  // namespace norvane::testing
