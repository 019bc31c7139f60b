// An HTTPS stand-in for the management server, and the certificates of a test authority for it.
//
//   TempDir certs;
//   if (!MakeCertificates(certs)) GTEST_SKIP() << "openssl is missing";
//   TlsServer server(certs.File("server.pem"), certs.File("server.key"));   // on 127.0.0.1
//   ... the agent trusts certs.File("ca.pem") and talks to server.URL() ...
//   EXPECT_GE(server.check_ins(), 1);
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_util.h"

namespace norvane::testing {

// Writes into `dir` a certificate authority of the test (ca.pem, ca.key), a server certificate
// for 127.0.0.1 and localhost signed by it (server.pem, server.key), a client certificate signed by it
// (client.pem, client.key), and a self-signed server certificate (self.pem, self.key); EC keys,
// valid one day. False when the openssl tool fails or is missing.
bool MakeCertificates(const TempDir& dir);

// An HTTPS management server on 127.0.0.1 that answers registrations, renewals and check-ins. With
// `client_ca`, it completes no handshake without a client certificate signed by that authority.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, const std::string& client_ca = "");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int registrations() const { return registrations_; }
  int check_ins() const { return check_ins_; }
  // Where registrations (308) and renewals (307) are sent instead of being answered; empty: answered.
  void RedirectRegistration(std::string to);
  void RedirectRenewal(std::string to);
  // Check-ins answered 401 (so that the agent renews its token) while on.
  void RefuseCheckIns(bool on) { refuse_check_ins_ = on; }

 private:
  std::string Get(const std::string& field) const;
  mutable std::mutex mu_;
  std::string redirect_register_, redirect_renew_;  // guarded by mu_
  std::atomic<bool> refuse_check_ins_{false};
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> registrations_{0};
  std::atomic<int> check_ins_{0};
};

}  // namespace norvane::testing
