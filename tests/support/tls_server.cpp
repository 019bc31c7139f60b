/*
 * Makes short-lived certificates with the openssl tool and runs an HTTPS server on its own thread
 * that answers with canned JSON. The constructor installs the handlers before it binds and
 * listens, and returns only once the server is running. Handlers run on the server's threads while
 * the test changes settings, so the redirect targets are guarded by mu_, and the counters and the
 * 401 switch are atomic.
 */
#include "support/tls_server.h"

#include <chrono>

#include "common/process.h"

namespace norvane::testing {

using namespace std::chrono_literals;

bool MakeCertificates(const TempDir& dir) {
  // $k stays unquoted so that the shell splits it into separate options.
  const std::string script =
      "set -e; cd '" + dir.path() +
      "'; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
      "openssl req -x509 $k -days 1 -subj '/CN=Norvane Test CA' -keyout ca.key -out ca.pem 2>/dev/null\n"
      "openssl req $k -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null\n"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext "
      "-out server.pem 2>/dev/null\n"
      "openssl req $k -subj /CN=norvane-test-agent -keyout client.key -out client.csr 2>/dev/null\n"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem "
      "2>/dev/null\n"
      "openssl req -x509 $k -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout self.key -out self.pem 2>/dev/null\n";
  return common::RunProcess({"/bin/sh", "-c", script}, {.capture = common::Capture::None}).status.has_value();
}

TlsServer::TlsServer(const std::string& cert, const std::string& key, const std::string& client_ca)
    : svr_(cert.c_str(), key.c_str(), client_ca.empty() ? nullptr : client_ca.c_str()) {
  svr_.Post("/api/v1/agents/register", [this](const httplib::Request&, httplib::Response& res) {
    // Returns before the count, so redirected registrations are not in registrations(). Like 307
    // below, 308 makes the client repeat the POST with its body.
    if (std::string to = Get(redirect_register_); !to.empty()) return res.set_redirect(to, 308);
    registrations_++;
    res.set_content(R"({"agent_id":"8a3c2f4e-1b2d-4c5e-9f60-7a8b9c0d1e2f","token":"tls-access",)"
                    R"("refresh_token":"tls-refresh","config":{"check_in_interval":300}})",
                    "application/json");
  });
  svr_.Post("/api/v1/agents/renew", [this](const httplib::Request&, httplib::Response& res) {
    if (std::string to = Get(redirect_renew_); !to.empty()) return res.set_redirect(to, 307);
    res.set_content(R"({"token":"tls-renewed"})", "application/json");
  });
  svr_.Get(R"(/api/v1/agents/[^/]+/commands)", [this](const httplib::Request&, httplib::Response& res) {
    // Counted before the refusal, so check-ins answered 401 are included.
    check_ins_++;
    if (refuse_check_ins_) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"commands":[]})", "application/json");
  });
  // Binding here rather than on the thread means port_ is set before URL() can be called.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  while (!svr_.is_running()) std::this_thread::sleep_for(10ms);
}

std::string TlsServer::Get(const std::string& field) const {
  // Returns a copy, so the handler can use it after the lock is released.
  std::lock_guard lock(mu_);
  return field;
}

void TlsServer::RedirectRegistration(std::string to) {
  std::lock_guard lock(mu_);
  redirect_register_ = std::move(to);
}

void TlsServer::RedirectRenewal(std::string to) {
  std::lock_guard lock(mu_);
  redirect_renew_ = std::move(to);
}

TlsServer::~TlsServer() {
  // Stopping makes listen_after_bind return; without it the join would wait forever.
  svr_.stop();
  thread_.join();
}

}  // namespace norvane::testing
