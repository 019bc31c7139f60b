// Client is the agent's only way of talking to the management server: one operation per
// endpoint, each a single request and a single answer (no retry, queue or cache; retrying is the
// callers' business).
//
// Every request goes to baseURL + path (nothing escaped or normalised: a base address ending in
// "/" gives "//api/..."), carries "User-Agent: norvane-agent/<version>", a compact JSON body with
// "Content-Type: application/json" when there is one, and "Authorization: Bearer <token>" where
// the endpoint wants it. Errors: a status other than the endpoint's success statuses gives the
// operation's message with the status line as the server sent it ("401 Unauthorized") and the
// answer body ("failed to get commands: 401 Unauthorized - <body>"), of which at most 4 KiB are
// kept ("... (N more bytes)"), control characters escaped; it carries a common::HttpStatus with
// the code. A transport failure
// (no connection, the time limit, TLS) or an answer that does not decode is returned as it is,
// and then no state changes.
//
// Redirects: none is followed from https to http, for any request; registration and renewal,
// whose bodies carry a token, follow none to another origin (scheme, host, port). Either is a
// failed request whose error names the target, its password redacted.
//
// Ownership and threads: the owner keeps the client (the check-in loop holds it in a
// std::shared_ptr, which a scan task may share, and replaces it after a token renewal). Requests on one
// client are serialised by its HTTP client and the token is guarded, but
// RapidPollingEnabled/RapidPollingUntil are plain fields for the thread that calls GetCommands.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/wire.h"
#include "common/error.h"
#include "common/http.h"
#include "common/timefmt.h"
#include "common/uuid.h"

namespace norvane::client {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

// Every file the settings name (CA, certificate, key) can be read; else an error naming the
// first that cannot: "cannot read tls ca_file /etc/ca.pem: open /etc/ca.pem: no such file or directory".
Status CheckConnectionFiles(const common::ConnectionSettings& settings);

// The one warning printed wherever insecure settings are put to use.
inline constexpr const char* kInsecureTLSWarning =
    "⚠️  WARNING: TLS certificate verification is disabled for the management server (insecure_skip_verify); "
    "its identity is not checked";

// The warning lines for a connection to serverURL made with these settings, where they are
// weak: certificate checks off (kInsecureTLSWarning); a plain http:// server, to which the
// enrolment, access and refresh tokens travel in clear; and, with `checkKeyFile`, a client key
// file that group or other accounts may read. The address shows redacted.
std::vector<std::string> ConnectionWarnings(const std::string& serverURL,
                                            const common::ConnectionSettings& settings, bool checkKeyFile);

class Client {
 public:
  // `timeout` is the total limit of each request (connect, send, wait, read the body).
  Client(std::string baseURL, std::string token, std::chrono::milliseconds timeout = kDefaultRequestTimeout,
         const common::ConnectionSettings& connection = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST {base}/api/v1/agents/register, success 200. A token of more than 40 characters is the
  // enrolment token: it replaces req.RegistrationToken and goes into "Authorization"; a shorter
  // one is sent nowhere. On success the answer's access token becomes the client's token.
  // Error for another status: "the server at <URL, password redacted> answered <status> - <body>"
  // (its cause holds the code); a 200 answer without a non-zero "agent_id"
  // or without a non-empty "token" is "registration failed: the answer holds no agent_id" or
  // "... no access token" (the client's token then stays).
  Result<RegisterResponse> Register(RegisterRequest req);

  // POST {base}/api/v1/agents/renew, never with "Authorization", success 200; the new access
  // token becomes the client's token. Error: "token renewal failed: <status> - <body>"; a 200
  // answer without a non-empty "token" is "token renewal failed: the answer holds no access token".
  Status RenewToken(const common::UUID& agentID, const std::string& refreshToken);

  // The check-in: GET {base}/api/v1/agents/{id}/commands with the metrics as a JSON body, or a
  // bodiless GET without them; success 200. When the answer's rapid_polling has an "until" that
  // parses as RFC 3339, RapidPollingEnabled/RapidPollingUntil take its values; otherwise they
  // stay. Error: "failed to get commands: <status> - <body>".
  Result<CommandsResponse> GetCommands(const common::UUID& agentID,
                                       const std::optional<SystemMetrics>& metrics);

  // POST {base}/api/v1/agents/{id}/updates, success 200, answer not read.
  // Error: "failed to report updates: <status> - <body>".
  Status ReportUpdates(const common::UUID& agentID, const UpdateReport& report);
  // The same with the report's wire text made already (UpdateReportText).
  Status ReportUpdatesText(const common::UUID& agentID, std::string body);
  // POST {base}/api/v1/agents/{id}/dependencies, success 200.
  // Error: "failed to report dependencies: <status> - <body>".
  Status ReportDependencies(const common::UUID& agentID, const DependencyReport& report);
  // POST {base}/api/v1/agents/{id}/system-info, success 200 and 404 (a server without the
  // endpoint). Error: "failed to report system info: <status> - <body>".
  Status ReportSystemInfo(const common::UUID& agentID, const SystemInfoReport& report);
  // POST {base}/api/v1/agents/{id}/logs with the LogReport, success 200.
  // Error: "failed to report log: <status> - <body>".
  Status ReportLog(const common::UUID& agentID, const LogReport& report);

  std::string GetToken() const;
  void SetToken(std::string token);
  const std::string& BaseURL() const { return baseURL; }

  // The last rapid-polling order that a check-in answer carried.
  bool RapidPollingEnabled = false;
  common::Time RapidPollingUntil{};

 private:
  // Sends one request; a transport failure is returned as it is. `paged`: a 2xx body arrives in
  // HttpResponse::paged_body. `credentialBody`: the body holds a token, so no redirect may take it
  // to another origin.
  Result<common::HttpResponse> send(const char* method, const std::string& url,
                                    std::optional<std::string> body, bool authorize, bool paged = false,
                                    bool credentialBody = false);
  std::string agentURL(const common::UUID& agentID, const char* tail) const;
  Status report(const char* tail, const char* words, const common::UUID& agentID,
                const common::OrderedJson& body, bool accept404);

  std::string baseURL;
  mutable std::mutex tokenMu;
  std::string token;
  common::HttpClient http;
};

// A client for baseURL with the given access token, a fresh HTTP client and rapid polling off.
std::unique_ptr<Client> NewClient(std::string baseURL, std::string token,
                                  std::chrono::milliseconds timeout = kDefaultRequestTimeout,
                                  const common::ConnectionSettings& connection = {});

}  // namespace norvane::client
