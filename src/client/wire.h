// The records the agent exchanges with the management server, and their JSON forms.
//
// Writing: ToJson(record) builds the record field by field in declaration order as OrderedJson;
// keys marked "left out when empty" are not written when the value is false, zero, an empty text,
// an empty list or map, or an absent nested record; every other key is always written (an absent
// list as null). Instants are RFC 3339 with the local offset and up to nine fractional digits;
// UUIDs their canonical text. Write the wire text with common::DumpJson(ToJson(r)).
//
// Reading: FromJson(json, record) fills a record with the agent's reading rules (keys matched
// without regard to case, unknown keys ignored, a missing key leaves the field alone, a value of
// the wrong type is an error for the whole decode). Numbers read into an AnyMap become doubles.
// Decode<T>(body) reads the first JSON value of an answer body into a fresh T; it never throws.
// Readers exist for every record (the answers the agent reads, and the requests, which the
// tests' fake server reads).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "common/uuid.h"

namespace norvane::client {

// A map of text to any JSON value; written with its keys in byte order.
using AnyMap = std::map<std::string, common::OrderedJson>;

// One available update, produced by every scanner, stored by the local cache and printed by the
// console. No key is left out of its JSON form.
struct UpdateReportItem {
  std::string PackageType{};  // "apt", "dnf", "docker_image"
  std::string PackageName{};
  std::string PackageDescription{};
  std::string CurrentVersion{};
  std::string AvailableVersion{};
  std::string Severity{};
  std::optional<std::vector<std::string>> CVEList{};  // null when the scanner gives none
  std::string KBID{};
  std::string RepositorySource{};
  int64_t SizeBytes = 0;
  AnyMap Metadata{};
};

// Body of Client::Register.
struct RegisterRequest {
  std::string Hostname{};           // "hostname"
  std::string OSType{};             // "os_type"
  std::string OSVersion{};          // "os_version"
  std::string OSArchitecture{};     // "os_architecture"
  std::string AgentVersion{};       // "agent_version"
  std::string RegistrationToken{};  // "registration_token", left out when empty
  std::map<std::string, std::string> Metadata{};  // "metadata"
};

// Answer of Client::Register.
struct RegisterResponse {
  common::UUID AgentID{};      // "agent_id"
  std::string Token{};         // "token"
  std::string RefreshToken{};  // "refresh_token"
  AnyMap Config{};             // "config"; "check_in_interval" is read from it
};

// Body of Client::RenewToken.
struct TokenRenewalRequest {
  common::UUID AgentID{};      // "agent_id"
  std::string RefreshToken{};  // "refresh_token"
};

// Answer of Client::RenewToken.
struct TokenRenewalResponse {
  std::string Token{};  // "token"
};

// Body of a check-in; every key is left out when empty.
struct SystemMetrics {
  double CPUPercent = 0;     // "cpu_percent" (never measured, so never written)
  double MemoryPercent = 0;  // "memory_percent"
  double MemoryUsedGB = 0;   // "memory_used_gb"
  double MemoryTotalGB = 0;  // "memory_total_gb"
  double DiskUsedGB = 0;     // "disk_used_gb"
  double DiskTotalGB = 0;    // "disk_total_gb"
  double DiskPercent = 0;    // "disk_percent"
  std::string Uptime{};        // "uptime"
  std::string Version{};       // "version"
  AnyMap Metadata{};           // "metadata"
  std::vector<std::string> PendingAcknowledgments{};  // "pending_acknowledgments"
};

// The server's rapid-polling order.
struct RapidPollingConfig {
  bool Enabled = false;  // "enabled"
  std::string Until{};     // "until": RFC 3339 text, parsed by the client
};

// One command of a check-in answer.
struct Command {
  std::string ID{};    // "id"
  std::string Type{};  // "type"
  AnyMap Params{};     // "params" (numbers are doubles)
};

// Answer of a check-in.
struct CommandsResponse {
  std::vector<Command> Commands{};                   // "commands"
  std::optional<RapidPollingConfig> RapidPolling{};  // "rapid_polling", left out when absent
  std::vector<std::string> AcknowledgedIDs{};        // "acknowledged_ids", left out when empty
};

// Body of Client::ReportUpdates.
struct UpdateReport {
  std::string CommandID{};                  // "command_id"
  common::Time Timestamp{};               // "timestamp"
  std::vector<UpdateReportItem> Updates{};  // "updates", always written ([] when empty)
};

// Wire copy of an installer's outcome (mirrors installer::InstallResult key for key).
struct InstallResult {
  bool Success = false;                        // "success"
  std::string ErrorMessage{};                    // "error_message", left out when empty
  std::string Stdout{};                          // "stdout", left out when empty
  std::string Stderr{};                          // "stderr", left out when empty
  int ExitCode = 0;                            // "exit_code"
  int DurationSeconds = 0;                     // "duration_seconds"
  std::string Action{};                          // "action", left out when empty
  std::vector<std::string> PackagesInstalled{};  // "packages_installed", left out when empty
  std::vector<std::string> ContainersUpdated{};  // "containers_updated", left out when empty
  std::vector<std::string> Dependencies{};       // "dependencies", left out when empty
  bool IsDryRun = false;                       // "is_dry_run"
};

// Body of Client::ReportDependencies.
struct DependencyReport {
  std::string PackageName{};                    // "package_name"
  std::string PackageType{};                    // "package_type"
  std::vector<std::string> Dependencies{};      // "dependencies", always a list ([] when none)
  std::string UpdateID{};                       // "update_id"
  std::optional<InstallResult> DryRunResult{};  // "dry_run_result", left out when absent
};

// Body of Client::ReportSystemInfo.
struct SystemInfoReport {
  common::Time Timestamp{};  // "timestamp"
  std::string CPUModel{};      // "cpu_model", left out when empty (so are all below)
  int CPUCores = 0;          // "cpu_cores"
  int CPUThreads = 0;        // "cpu_threads"
  uint64_t MemoryTotal = 0;  // "memory_total", bytes
  uint64_t DiskTotal = 0;    // "disk_total", bytes
  uint64_t DiskUsed = 0;     // "disk_used", bytes
  std::string IPAddress{};     // "ip_address"
  int Processes = 0;         // "processes"
  std::string Uptime{};        // "uptime"
  AnyMap Metadata{};           // "metadata"
};

// The result of one command, sent by Client::ReportLog; every key is always written.
struct LogReport {
  std::string CommandID{};    // "command_id"
  std::string Action{};       // "action"
  std::string Result{};       // "result"
  std::string Stdout{};       // "stdout"
  std::string Stderr{};       // "stderr"
  int ExitCode = 0;         // "exit_code"
  int DurationSeconds = 0;  // "duration_seconds"
};

common::OrderedJson ToJson(const UpdateReportItem& r);
common::OrderedJson ToJson(const RegisterRequest& r);
common::OrderedJson ToJson(const RegisterResponse& r);
common::OrderedJson ToJson(const TokenRenewalRequest& r);
common::OrderedJson ToJson(const TokenRenewalResponse& r);
common::OrderedJson ToJson(const SystemMetrics& r);
common::OrderedJson ToJson(const RapidPollingConfig& r);
common::OrderedJson ToJson(const Command& r);
common::OrderedJson ToJson(const CommandsResponse& r);
common::OrderedJson ToJson(const UpdateReport& r);
common::OrderedJson ToJson(const InstallResult& r);
common::OrderedJson ToJson(const DependencyReport& r);
common::OrderedJson ToJson(const SystemInfoReport& r);
common::OrderedJson ToJson(const LogReport& r);
// An AnyMap as a JSON object (keys in byte order).
common::OrderedJson AnyMapJson(const AnyMap& m);

// Fills `out` from `j`; an error names the first field of the wrong type. Fields read before and
// after that field are still filled, as the platform does.
Status FromJson(const common::OrderedJson& j, UpdateReportItem& out);
Status FromJson(const common::OrderedJson& j, RegisterRequest& out);
Status FromJson(const common::OrderedJson& j, RegisterResponse& out);
Status FromJson(const common::OrderedJson& j, TokenRenewalRequest& out);
Status FromJson(const common::OrderedJson& j, TokenRenewalResponse& out);
Status FromJson(const common::OrderedJson& j, SystemMetrics& out);
Status FromJson(const common::OrderedJson& j, RapidPollingConfig& out);
Status FromJson(const common::OrderedJson& j, Command& out);
Status FromJson(const common::OrderedJson& j, CommandsResponse& out);
Status FromJson(const common::OrderedJson& j, UpdateReport& out);
Status FromJson(const common::OrderedJson& j, InstallResult& out);
Status FromJson(const common::OrderedJson& j, DependencyReport& out);
Status FromJson(const common::OrderedJson& j, SystemInfoReport& out);
Status FromJson(const common::OrderedJson& j, LogReport& out);

// Reads an "any value" map: null or a missing key leaves `out` empty; numbers become doubles.
void ReadAnyMap(common::JsonFields& fields, std::string_view key, AnyMap& out);
// A copy of `v` with every number turned into a double (how "any value" numbers are read).
common::OrderedJson AnyValue(const common::OrderedJson& v);

// The first JSON value of `body` (what follows it is ignored, as a streaming decode does);
// an empty body, invalid JSON or a value of the wrong shape is an error.
Result<common::OrderedJson> ParseFirstJsonValue(std::string_view body);

template <class T>
Result<T> Decode(std::string_view body) {
  auto j = ParseFirstJsonValue(body);
  if (!j) return Fail(j.error());
  T out{};
  if (auto st = FromJson(*j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace norvane::client
