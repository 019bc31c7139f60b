// The records the agent exchanges with the management server, and their JSON forms.
//
// Each record has one field table (model/fields.h) beside it; ToJson(record) and
// FromJson(json, record) walk it, with the rules written there. Write the wire text with
// common::DumpJson(ToJson(r)). Decode<T>(body) reads the first JSON value of an answer body into
// a fresh T; it never throws. Readers exist for every record (the answers the agent reads, and
// the requests, which the tests' fake server reads). The records that other parts share
// (UpdateReportItem, InstallResult) live in src/model and are named here too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "common/uuid.h"
#include "model/fields.h"
#include "model/install_result.h"
#include "model/update_item.h"

namespace norvane::client {

using model::AnyMap;
using model::AnyMapJson;
using model::AnyValue;
using model::FromJson;
using model::InstallResult;
using model::ReadAnyMap;
using model::ToJson;
using model::UpdateReportItem;

// Each record's keys, in order, are in its table below.

// Body of Client::Register.
struct RegisterRequest {
  std::string Hostname{};
  std::string OSType{};
  std::string OSVersion{};
  std::string OSArchitecture{};
  std::string AgentVersion{};
  std::string RegistrationToken{};  // left out when empty
  std::map<std::string, std::string> Metadata{};
};

// Answer of Client::Register.
struct RegisterResponse {
  common::UUID AgentID{};
  std::string Token{};
  std::string RefreshToken{};
  AnyMap Config{};  // "check_in_interval" is read from it
};

// Body of Client::RenewToken.
struct TokenRenewalRequest {
  common::UUID AgentID{};
  std::string RefreshToken{};
};

// Answer of Client::RenewToken.
struct TokenRenewalResponse {
  std::string Token{};
};

// Body of a check-in; every key is left out when empty.
struct SystemMetrics {
  double CPUPercent = 0;  // never measured, so never written
  double MemoryPercent = 0;
  double MemoryUsedGB = 0;
  double MemoryTotalGB = 0;
  double DiskUsedGB = 0;
  double DiskTotalGB = 0;
  double DiskPercent = 0;
  std::string Uptime{};
  std::string Version{};
  AnyMap Metadata{};
  std::vector<std::string> PendingAcknowledgments{};
};

// The server's rapid-polling order.
struct RapidPollingConfig {
  bool Enabled = false;
  std::string Until{};  // RFC 3339 text, parsed by the client
};

// One command of a check-in answer.
struct Command {
  std::string ID{};
  std::string Type{};
  AnyMap Params{};  // numbers are doubles
};

// Answer of a check-in.
struct CommandsResponse {
  std::vector<Command> Commands{};
  std::optional<RapidPollingConfig> RapidPolling{};  // left out when absent
  std::vector<std::string> AcknowledgedIDs{};        // left out when empty
};

// Body of Client::ReportUpdates.
struct UpdateReport {
  std::string CommandID{};
  common::Time Timestamp{};
  std::vector<UpdateReportItem> Updates{};  // always written ([] when empty)
};

// The wire text of an update report, the same bytes as common::DumpJson(ToJson(r)), made one
// update at a time: a report of 40,000 updates never exists as one JSON tree.
std::string UpdateReportText(const UpdateReport& r);

// Body of Client::ReportDependencies.
struct DependencyReport {
  std::string PackageName{};
  std::string PackageType{};
  std::vector<std::string> Dependencies{};  // always a list ([] when none)
  std::string UpdateID{};
  std::optional<InstallResult> DryRunResult{};  // left out when absent
};

// Body of Client::ReportSystemInfo; every key but "timestamp" is left out when empty.
struct SystemInfoReport {
  common::Time Timestamp{};
  std::string CPUModel{};
  int CPUCores = 0;
  int CPUThreads = 0;
  uint64_t MemoryTotal = 0;  // bytes
  uint64_t DiskTotal = 0;    // bytes
  uint64_t DiskUsed = 0;     // bytes
  std::string IPAddress{};
  int Processes = 0;
  std::string Uptime{};
  bool RebootRequired = false;  // always written, so that a host without a pending reboot says so
  std::string RebootReason{};
  AnyMap Metadata{};
};

// The result of one command, sent by Client::ReportLog; every key is always written.
struct LogReport {
  std::string CommandID{};
  std::string Action{};
  std::string Result{};
  std::string Stdout{};
  std::string Stderr{};
  int ExitCode = 0;
  int DurationSeconds = 0;
};

}  // namespace norvane::client

// ---- the field tables

namespace norvane::model {

template <>
struct Table<client::RegisterRequest> {
  using R = client::RegisterRequest;
  static constexpr const char* kName = "RegisterRequest";
  static constexpr std::tuple kFields{
      Field{"hostname", &R::Hostname},
      Field{"os_type", &R::OSType},
      Field{"os_version", &R::OSVersion},
      Field{"os_architecture", &R::OSArchitecture},
      Field{"agent_version", &R::AgentVersion},
      Field{"registration_token", &R::RegistrationToken, Omit::WhenEmpty},
      Field{"metadata", &R::Metadata},
  };
};

template <>
struct Table<client::RegisterResponse> {
  using R = client::RegisterResponse;
  static constexpr const char* kName = "RegisterResponse";
  static constexpr std::tuple kFields{
      Field{"agent_id", &R::AgentID},
      Field{"token", &R::Token},
      Field{"refresh_token", &R::RefreshToken},
      Field{"config", &R::Config},
  };
};

template <>
struct Table<client::TokenRenewalRequest> {
  using R = client::TokenRenewalRequest;
  static constexpr const char* kName = "TokenRenewalRequest";
  static constexpr std::tuple kFields{
      Field{"agent_id", &R::AgentID},
      Field{"refresh_token", &R::RefreshToken},
  };
};

template <>
struct Table<client::TokenRenewalResponse> {
  using R = client::TokenRenewalResponse;
  static constexpr const char* kName = "TokenRenewalResponse";
  static constexpr std::tuple kFields{
      Field{"token", &R::Token},
  };
};

template <>
struct Table<client::SystemMetrics> {
  using R = client::SystemMetrics;
  static constexpr const char* kName = "SystemMetrics";
  static constexpr std::tuple kFields{
      Field{"cpu_percent", &R::CPUPercent, Omit::WhenEmpty},
      Field{"memory_percent", &R::MemoryPercent, Omit::WhenEmpty},
      Field{"memory_used_gb", &R::MemoryUsedGB, Omit::WhenEmpty},
      Field{"memory_total_gb", &R::MemoryTotalGB, Omit::WhenEmpty},
      Field{"disk_used_gb", &R::DiskUsedGB, Omit::WhenEmpty},
      Field{"disk_total_gb", &R::DiskTotalGB, Omit::WhenEmpty},
      Field{"disk_percent", &R::DiskPercent, Omit::WhenEmpty},
      Field{"uptime", &R::Uptime, Omit::WhenEmpty},
      Field{"version", &R::Version, Omit::WhenEmpty},
      Field{"metadata", &R::Metadata, Omit::WhenEmpty},
      Field{"pending_acknowledgments", &R::PendingAcknowledgments, Omit::WhenEmpty},
  };
};

template <>
struct Table<client::RapidPollingConfig> {
  using R = client::RapidPollingConfig;
  static constexpr const char* kName = "RapidPollingConfig";
  static constexpr std::tuple kFields{
      Field{"enabled", &R::Enabled},
      Field{"until", &R::Until},
  };
};

template <>
struct Table<client::Command> {
  using R = client::Command;
  static constexpr const char* kName = "Command";
  static constexpr std::tuple kFields{
      Field{"id", &R::ID},
      Field{"type", &R::Type},
      Field{"params", &R::Params},
  };
};

template <>
struct Table<client::CommandsResponse> {
  using R = client::CommandsResponse;
  static constexpr const char* kName = "CommandsResponse";
  static constexpr std::tuple kFields{
      Field{"commands", &R::Commands},
      Field{"rapid_polling", &R::RapidPolling, Omit::WhenEmpty},
      Field{"acknowledged_ids", &R::AcknowledgedIDs, Omit::WhenEmpty},
  };
};

template <>
struct Table<client::UpdateReport> {
  using R = client::UpdateReport;
  static constexpr const char* kName = "UpdateReport";
  static constexpr std::tuple kFields{
      Field{"command_id", &R::CommandID},
      Field{"timestamp", &R::Timestamp},
      Field{"updates", &R::Updates},
  };
};

template <>
struct Table<client::DependencyReport> {
  using R = client::DependencyReport;
  static constexpr const char* kName = "DependencyReport";
  static constexpr std::tuple kFields{
      Field{"package_name", &R::PackageName},
      Field{"package_type", &R::PackageType},
      Field{"dependencies", &R::Dependencies},
      Field{"update_id", &R::UpdateID},
      Field{"dry_run_result", &R::DryRunResult, Omit::WhenEmpty},
  };
};

template <>
struct Table<client::SystemInfoReport> {
  using R = client::SystemInfoReport;
  static constexpr const char* kName = "SystemInfoReport";
  static constexpr std::tuple kFields{
      Field{"timestamp", &R::Timestamp},
      Field{"cpu_model", &R::CPUModel, Omit::WhenEmpty},
      Field{"cpu_cores", &R::CPUCores, Omit::WhenEmpty},
      Field{"cpu_threads", &R::CPUThreads, Omit::WhenEmpty},
      Field{"memory_total", &R::MemoryTotal, Omit::WhenEmpty},
      Field{"disk_total", &R::DiskTotal, Omit::WhenEmpty},
      Field{"disk_used", &R::DiskUsed, Omit::WhenEmpty},
      Field{"ip_address", &R::IPAddress, Omit::WhenEmpty},
      Field{"processes", &R::Processes, Omit::WhenEmpty},
      Field{"uptime", &R::Uptime, Omit::WhenEmpty},
      Field{"reboot_required", &R::RebootRequired},
      Field{"reboot_reason", &R::RebootReason, Omit::WhenEmpty},
      Field{"metadata", &R::Metadata, Omit::WhenEmpty},
  };
};

template <>
struct Table<client::LogReport> {
  using R = client::LogReport;
  static constexpr const char* kName = "LogReport";
  static constexpr std::tuple kFields{
      Field{"command_id", &R::CommandID},
      Field{"action", &R::Action},
      Field{"result", &R::Result},
      Field{"stdout", &R::Stdout},
      Field{"stderr", &R::Stderr},
      Field{"exit_code", &R::ExitCode},
      Field{"duration_seconds", &R::DurationSeconds},
  };
};

}  // namespace norvane::model

namespace norvane::client {

// The first JSON value of `body` (what follows it is ignored, as a streaming decode does);
// an empty body, invalid JSON or a value of the wrong shape is an error.
Result<common::OrderedJson> ParseFirstJsonValue(std::string_view body);

// A check-in answer read as Decode does, without ever holding the whole document: each element
// of the "commands" list becomes its record as soon as it is read (the list can be tens of
// megabytes). The result, error included, is the one FromJson gives on ParseFirstJsonValue's
// document. `consumed`, when set, is told every MiB or so how far the body has been read, so that
// the caller can give back what lies behind.
Result<CommandsResponse> DecodeCommandsResponse(std::string_view body,
                                                const std::function<void(size_t)>& consumed = {});

template <class T>
Result<T> Decode(std::string_view body) {
  if constexpr (std::is_same_v<T, CommandsResponse>) {
    return DecodeCommandsResponse(body);
  } else {
    auto j = ParseFirstJsonValue(body);
    if (!j) return Fail(j.error());
    T out{};
    if (auto st = FromJson(*j, out); !st) return Fail(st.error());
    return out;
  }
}

}  // namespace norvane::client
