// FakeServer: a stand-in management server for tests, on 127.0.0.1 and a free port.
//
//   FakeServer server;                                   // listening once constructed
//   auto c = client::NewClient(server.URL(), "tok");     // base address "http://127.0.0.1:<port>"
//   server.Push(Endpoint::Commands, FakeServer::Commands({{.ID = "c1", .Type = "scan_updates"}}));
//   server.Push(Endpoint::Commands, {.status = 401, .body = "expired"});   // next check-in only
//   server.SetDefault(Endpoint::Logs, {.status = 500});                  // every later log report
//   ... run the code under test ...
//   auto req = server.WaitFor(Endpoint::Logs);           // first log report, waits up to 5 s
//   ASSERT_TRUE(req);  EXPECT_EQ(req->json["result"], "success");
//   auto report = req->As<client::LogReport>();          // decoded with the agent's own readers
//   server.Stop(); ...; server.Restart();                // gone, then back on the same port
//
// Endpoints are recognised by the end of the path, so a base address with a path prefix or a
// trailing "/" (which gives "//api/...") still reaches them: register, renew, and the
// agent-scoped commands, updates, dependencies, system-info and logs. Any other path answers 404.
//
// Answers: for each request the server takes, in order, the endpoint's handler (SetHandler),
// else the oldest pushed one-shot answer (Push), else the endpoint's sticky default (SetDefault),
// else the built-in default: register gives agent_id/token/refresh_token (the public fields
// below) and config {"check_in_interval": 300}; renew gives {"token": renewed_token}; a check-in
// gives {"commands": []} (plus "acknowledged_ids" when AutoAcknowledge is on); the reports give
// 200 with "{}". With RequireToken set, agent-scoped endpoints answer "401 Unauthorized" to any
// other bearer token, and a default renewal makes the token it hands out the required one.
//
// Every request is recorded before it is answered (so a delayed answer can be waited for).
// The server speaks HTTP/1.1 with keep-alive itself, because the packaged cpp-httplib drops the
// body of a GET, and the check-in is a GET with a JSON body. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/wire.h"
#include "common/json.h"

namespace norvane::testing {

enum class Endpoint { Register, Renew, Commands, Updates, Dependencies, SystemInfo, Logs, Other };
const char* EndpointName(Endpoint e);

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Other;
  std::string method{};    // "GET", "POST"
  std::string path{};      // as sent, without the query
  std::string query{};     // after "?", or empty
  std::string agent_id{};  // the path segment of agent-scoped endpoints, as sent
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool has_body = false;       // a Content-Length was sent (even "0") or the body is not empty
  common::OrderedJson json{};  // the parsed body; null when empty or not JSON
  bool json_ok = false;        // the body parsed as JSON
  std::chrono::steady_clock::time_point at{};

  // The first header of that name (any case), or absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The body decoded as a wire record with the agent's readers.
  template <class T>
  Result<T> As() const {
    return client::Decode<T>(body);
  }
};

struct Answer {
  int status = 200;
  std::string body{};
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by Stop)
  std::string reason{};                // reason phrase; empty: the standard one
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string content_type = "application/json";
  bool drop = false;  // close the connection without answering
};

class FakeServer {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  FakeServer();  // listens at once; a failure to listen fails the test (ADD_FAILURE)
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>", no trailing slash
  int port() const { return port_; }

  // ---- scripting ----
  void Push(Endpoint e, Answer a);         // one-shot, first in first out
  void SetDefault(Endpoint e, Answer a);   // sticky, after the one-shots are used up
  void ClearDefault(Endpoint e);           // back to the built-in default
  void SetHandler(Endpoint e, Handler h);  // decides every answer of the endpoint; nullptr removes it
  void RequireToken(std::string token);    // empty: any bearer token is accepted
  std::string RequiredToken() const;
  // Check-in answers by default acknowledge every pending identifier whose log report arrived.
  void AutoAcknowledge(bool on);

  // Answers made from wire records.
  static Answer Json(const common::OrderedJson& j, int status = 200);
  static Answer Commands(std::vector<client::Command> commands, std::vector<std::string> acknowledged = {},
                         std::optional<client::RapidPollingConfig> rapid = std::nullopt);

  // What the built-in register answer hands out (change them before the request).
  common::UUID agent_id{};
  std::string token = "access-token-from-fake-server";
  std::string refresh_token = "refresh-token-from-fake-server";
  std::string renewed_token = "renewed-token-from-fake-server";
  int check_in_interval = 300;

  // ---- records ----
  std::vector<RecordedRequest> Requests() const;            // every request, in arrival order
  std::vector<RecordedRequest> Requests(Endpoint e) const;  // those of one endpoint
  size_t Count(Endpoint e) const;
  // The n-th request (1-based) to the endpoint, waiting up to `timeout` for it to arrive.
  std::optional<RecordedRequest> WaitFor(Endpoint e, size_t n = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void ClearRequests();

  // ---- life ----
  // Closes the listener and every open connection; requests then fail to connect. Idempotent.
  void Stop();
  // Listens again on the same port (records and scripts are kept). Returns false when the port
  // could not be taken again.
  bool Restart();
  bool running() const;

 private:
  bool Listen(int port);
  void AcceptLoop(int listen_fd);
  void Serve(int fd);
  Answer Choose(const RecordedRequest& req);
  Answer BuiltIn(const RecordedRequest& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int port_ = 0;
  int listen_fd_ = -1;
  bool stopping_ = false;
  std::thread acceptor_{};
  std::vector<std::thread> connections_{};
  std::set<int> open_fds_{};

  std::map<Endpoint, std::vector<Answer>> pushed_{};
  std::map<Endpoint, Answer> defaults_{};
  std::map<Endpoint, Handler> handlers_{};
  std::string required_token_{};
  bool auto_ack_ = false;
  int renewals_ = 0;
  std::vector<RecordedRequest> requests_{};
};

}  // namespace norvane::testing
