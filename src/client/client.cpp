#include "client/client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "common/files.h"
#include "common/text.h"
#include "common/version.h"

namespace norvane::client {
namespace {

// A token longer than this is an enrolment token that registration presents.
constexpr size_t kEnrolmentTokenMinLength = 41;

// The body is the server's text: bounded and escaped, so that an error page of any size makes
// one short line wherever the error is shown.
Error StatusError(const char* words, const common::HttpResponse& resp) {
  return Error(
      fmt::format("{}: {} - {}", words, common::EscapeControl(resp.status), common::BoundedText(resp.body)),
      std::make_shared<const common::HttpStatus>(resp.status_code, resp.Header("Retry-After").value_or("")));
}

// Reads an answer into a record. The body is released once it is parsed, before the record is
// filled, so that a large answer is never held three times over (text, document and record).
template <class T>
Result<T> DecodeAnswer(common::HttpResponse& resp) {
  auto j = ParseFirstJsonValue(resp.body);
  std::string().swap(resp.body);
  if (!j) return Fail(j.error());
  T out{};
  if (auto st = FromJson(*j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace

static common::HttpOptions ClientHttpOptions(std::chrono::milliseconds timeout,
                                             const common::ConnectionSettings& c) {
  return common::HttpOptions{.timeout = timeout,
                             .user_agent = kUserAgent,
                             .extra_ca_file = c.ca_file,
                             .cert_file = c.cert_file,
                             .key_file = c.key_file,
                             .insecure_skip_verify = c.insecure_skip_verify,
                             .proxy = c.proxy,
                             .refuse_https_to_http = true};
}

Status CheckConnectionFiles(const common::ConnectionSettings& c) {
  for (auto [name, path] : {std::pair{"ca_file", &c.ca_file}, std::pair{"cert_file", &c.cert_file},
                            std::pair{"key_file", &c.key_file}}) {
    if (path->empty()) continue;
    if (auto read = common::ReadFile(*path, 16u << 20); !read) {
      return Fail(
          Error(fmt::format("cannot read tls {} {}: {}", name, *path, read.error().message()), read.error()));
    }
  }
  return Ok();
}

std::vector<std::string> ConnectionWarnings(const std::string& serverURL, const common::ConnectionSettings& c,
                                            bool checkKeyFile) {
  std::vector<std::string> lines;
  if (c.insecure_skip_verify) lines.emplace_back(kInsecureTLSWarning);
  if (common::ToLower(serverURL.substr(0, 7)) == "http://") {
    lines.push_back(
        fmt::format("⚠️  WARNING: the management server {} is reached over plain http: the "
                    "enrolment, access and refresh tokens travel in clear",
                    common::RedactedURL(serverURL)));
  }
  struct stat st {};
  if (checkKeyFile && !c.key_file.empty() && ::stat(c.key_file.c_str(), &st) == 0 &&
      (st.st_mode & 077) != 0) {
    lines.push_back(
        fmt::format("⚠️  WARNING: the client key file {} is readable by other accounts (mode {:04o}); "
                    "make it 0600",
                    c.key_file, st.st_mode & 07777));
  }
  return lines;
}

Client::Client(std::string baseURL_, std::string token_, std::chrono::milliseconds timeout,
               const common::ConnectionSettings& connection)
    : baseURL(std::move(baseURL_)), token(std::move(token_)), http(ClientHttpOptions(timeout, connection)) {}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string token, std::chrono::milliseconds timeout,
                                  const common::ConnectionSettings& connection) {
  return std::make_unique<Client>(std::move(baseURL), std::move(token), timeout, connection);
}

std::string Client::GetToken() const {
  std::lock_guard lock(tokenMu);
  return token;
}

void Client::SetToken(std::string t) {
  std::lock_guard lock(tokenMu);
  token = std::move(t);
}

std::string Client::agentURL(const common::UUID& agentID, const char* tail) const {
  return baseURL + "/api/v1/agents/" + agentID.String() + tail;
}

Result<common::HttpResponse> Client::send(const char* method, const std::string& url,
                                          std::optional<std::string> body, bool authorize, bool paged,
                                          bool credentialBody) {
  common::HttpRequest req{
      .method = method, .url = url, .paged_body = paged, .same_origin_only = credentialBody};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // Sent whatever the token holds: the server judges it.
  if (authorize) req.headers.emplace_back("Authorization", "Bearer " + GetToken());
  req.body = std::move(body);
  return http.Do(req);
}

Result<RegisterResponse> Client::Register(RegisterRequest req) {
  std::string current = GetToken();
  bool enrolment = current.size() >= kEnrolmentTokenMinLength;
  if (enrolment) req.RegistrationToken = current;
  const std::string url = baseURL + "/api/v1/agents/register";
  auto resp =
      send("POST", url, common::DumpJson(ToJson(req)), enrolment, /*paged=*/false, /*credentialBody=*/true);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) {
    // The one line an operator sees: which address answered and how (a wrong path or port shows
    // as a 404 there), under the caller's "Registration failed:".
    return Fail(Error(fmt::format("the server at {} answered {} - {}", common::RedactedURL(url),
                                  common::EscapeControl(resp->status), common::BoundedText(resp->body)),
                      std::make_shared<const common::HttpStatus>(resp->status_code)));
  }
  auto answer = DecodeAnswer<RegisterResponse>(*resp);
  if (!answer) return Fail(answer.error());
  // Storing such an answer would replace a working identity with none.
  if (answer->AgentID.IsZero()) return Fail("registration failed: the answer holds no agent_id");
  if (answer->Token.empty()) return Fail("registration failed: the answer holds no access token");
  SetToken(answer->Token);
  return answer;
}

Status Client::RenewToken(const common::UUID& agentID, const std::string& refreshToken) {
  TokenRenewalRequest body{agentID, refreshToken};
  auto resp = send("POST", baseURL + "/api/v1/agents/renew", common::DumpJson(ToJson(body)), false,
                   /*paged=*/false, /*credentialBody=*/true);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(StatusError("token renewal failed", *resp));
  auto answer = DecodeAnswer<TokenRenewalResponse>(*resp);
  if (!answer) return Fail(answer.error());
  // An empty token would be saved over the working one and every later check-in refused.
  if (answer->Token.empty()) return Fail("token renewal failed: the answer holds no access token");
  SetToken(answer->Token);
  return Ok();
}

Result<CommandsResponse> Client::GetCommands(const common::UUID& agentID,
                                             const std::optional<SystemMetrics>& metrics) {
  std::optional<std::string> body;
  if (metrics) body = common::DumpJson(ToJson(*metrics));
  // The answer can be tens of megabytes: it arrives in pages of its own, which are given back as
  // the decoder reads past them, so that the body and the commands made from it are not both held.
  auto resp = send("GET", agentURL(agentID, "/commands"), std::move(body), true, /*paged=*/true);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) {
    if (!resp->paged_body.empty()) resp->body = std::string(resp->paged_body.view());
    return Fail(StatusError("failed to get commands", *resp));
  }
  common::PageBuffer& pages = resp->paged_body;
  auto answer = DecodeCommandsResponse(pages.view(), [&](size_t offset) { pages.Release(offset); });
  pages.Clear();
  if (!answer) return Fail(answer.error());
  if (const auto& polling = answer->RapidPolling) {
    // An end that does not parse is ignored: the fields keep their values.
    if (auto until = common::ParseRFC3339(polling->Until)) {
      RapidPollingEnabled = polling->Enabled;
      RapidPollingUntil = *until;
    }
  }
  return answer;
}

Status Client::report(const char* tail, const char* words, const common::UUID& agentID,
                      const common::OrderedJson& body, bool accept404) {
  auto resp = send("POST", agentURL(agentID, tail), common::DumpJson(body), true);
  if (!resp) return Fail(resp.error());
  if (resp->status_code == 200 || (accept404 && resp->status_code == 404)) return Ok();
  return Fail(StatusError(words, *resp));
}

Status Client::ReportUpdates(const common::UUID& agentID, const UpdateReport& r) {
  return report("/updates", "failed to report updates", agentID, ToJson(r), false);
}

Status Client::ReportUpdatesText(const common::UUID& agentID, std::string body) {
  auto resp = send("POST", agentURL(agentID, "/updates"), std::move(body), true);
  if (!resp) return Fail(resp.error());
  if (resp->status_code == 200) return Ok();
  return Fail(StatusError("failed to report updates", *resp));
}

Status Client::ReportDependencies(const common::UUID& agentID, const DependencyReport& r) {
  return report("/dependencies", "failed to report dependencies", agentID, ToJson(r), false);
}

Status Client::ReportSystemInfo(const common::UUID& agentID, const SystemInfoReport& r) {
  return report("/system-info", "failed to report system info", agentID, ToJson(r), true);
}

Status Client::ReportLog(const common::UUID& agentID, const LogReport& r) {
  return report("/logs", "failed to report log", agentID, ToJson(r), false);
}

}  // namespace norvane::client
