#include "client/wire.h"

#include <utility>

namespace norvane::client {

using common::JsonFields;
using common::OrderedJson;

namespace {

OrderedJson StringList(const std::vector<std::string>& v) { return common::StringListJson(v); }

// A status made from a reader, after it has filled its record.
Status Done(const JsonFields& f) { return f.status(); }

}  // namespace

OrderedJson AnyMapJson(const AnyMap& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) common::AppendMember(o, k, v);
  return o;
}

OrderedJson AnyValue(const OrderedJson& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(AnyValue(item));
    return a;
  }
  if (v.is_object()) {
    OrderedJson o = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) common::AppendMember(o, it.key(), AnyValue(it.value()));
    return o;
  }
  return v;
}

void ReadAnyMap(JsonFields& fields, std::string_view key, AnyMap& out) {
  const OrderedJson* v = fields.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return fields.TypeError(key, *v, "map[string]interface {}");
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = AnyValue(it.value());
}

Result<OrderedJson> ParseFirstJsonValue(std::string_view body) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t start = 0;
  while (start < body.size() && is_space(body[start])) start++;
  if (start == body.size()) return Fail("invalid JSON: empty body");
  // Find where the first value ends, so that whatever follows it is ignored. When the value
  // never closes, the whole rest goes to the parser, which reports what is wrong with it.
  size_t end = body.size();
  char first = body[start];
  if (first == '{' || first == '[' || first == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = start; i < body.size(); i++) {
      char c = body[i];
      if (in_string) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            end = i + 1;
            break;
          }
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // stray closer: let the parser say so
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  } else {
    for (size_t i = start; i < body.size(); i++) {
      char c = body[i];
      if (is_space(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"') {
        end = i;
        break;
      }
    }
  }
  return common::ParseJson(body.substr(start, end - start));
}

// ---- writers ----

OrderedJson ToJson(const UpdateReportItem& r) {
  OrderedJson j = OrderedJson::object();
  j["package_type"] = r.PackageType;
  j["package_name"] = r.PackageName;
  j["package_description"] = r.PackageDescription;
  j["current_version"] = r.CurrentVersion;
  j["available_version"] = r.AvailableVersion;
  j["severity"] = r.Severity;
  j["cve_list"] = common::OptionalStringListJson(r.CVEList);
  j["kb_id"] = r.KBID;
  j["repository_source"] = r.RepositorySource;
  j["size_bytes"] = r.SizeBytes;
  j["metadata"] = AnyMapJson(r.Metadata);
  return j;
}

OrderedJson ToJson(const RegisterRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["hostname"] = r.Hostname;
  j["os_type"] = r.OSType;
  j["os_version"] = r.OSVersion;
  j["os_architecture"] = r.OSArchitecture;
  j["agent_version"] = r.AgentVersion;
  if (!r.RegistrationToken.empty()) j["registration_token"] = r.RegistrationToken;
  j["metadata"] = common::StringMapJson(r.Metadata);
  return j;
}

OrderedJson ToJson(const RegisterResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["agent_id"] = r.AgentID.String();
  j["token"] = r.Token;
  j["refresh_token"] = r.RefreshToken;
  j["config"] = AnyMapJson(r.Config);
  return j;
}

OrderedJson ToJson(const TokenRenewalRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["agent_id"] = r.AgentID.String();
  j["refresh_token"] = r.RefreshToken;
  return j;
}

OrderedJson ToJson(const TokenRenewalResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["token"] = r.Token;
  return j;
}

OrderedJson ToJson(const SystemMetrics& r) {
  OrderedJson j = OrderedJson::object();
  const auto number = [&](const char* key, double v) {
    if (v != 0) j[key] = v;
  };
  number("cpu_percent", r.CPUPercent);
  number("memory_percent", r.MemoryPercent);
  number("memory_used_gb", r.MemoryUsedGB);
  number("memory_total_gb", r.MemoryTotalGB);
  number("disk_used_gb", r.DiskUsedGB);
  number("disk_total_gb", r.DiskTotalGB);
  number("disk_percent", r.DiskPercent);
  if (!r.Uptime.empty()) j["uptime"] = r.Uptime;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.Metadata.empty()) j["metadata"] = AnyMapJson(r.Metadata);
  if (!r.PendingAcknowledgments.empty()) j["pending_acknowledgments"] = StringList(r.PendingAcknowledgments);
  return j;
}

OrderedJson ToJson(const RapidPollingConfig& r) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = r.Enabled;
  j["until"] = r.Until;
  return j;
}

OrderedJson ToJson(const Command& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["type"] = r.Type;
  j["params"] = AnyMapJson(r.Params);
  return j;
}

OrderedJson ToJson(const CommandsResponse& r) {
  OrderedJson j = OrderedJson::object();
  OrderedJson commands = OrderedJson::array();
  for (const auto& c : r.Commands) commands.push_back(ToJson(c));
  j["commands"] = std::move(commands);
  if (r.RapidPolling) j["rapid_polling"] = ToJson(*r.RapidPolling);
  if (!r.AcknowledgedIDs.empty()) j["acknowledged_ids"] = StringList(r.AcknowledgedIDs);
  return j;
}

OrderedJson ToJson(const UpdateReport& r) {
  OrderedJson j = OrderedJson::object();
  j["command_id"] = r.CommandID;
  j["timestamp"] = common::TimeJson(r.Timestamp);
  OrderedJson updates = OrderedJson::array();
  for (const auto& u : r.Updates) updates.push_back(ToJson(u));
  j["updates"] = std::move(updates);
  return j;
}

OrderedJson ToJson(const InstallResult& r) {
  OrderedJson j = OrderedJson::object();
  j["success"] = r.Success;
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
  if (!r.Stdout.empty()) j["stdout"] = r.Stdout;
  if (!r.Stderr.empty()) j["stderr"] = r.Stderr;
  j["exit_code"] = r.ExitCode;
  j["duration_seconds"] = r.DurationSeconds;
  if (!r.Action.empty()) j["action"] = r.Action;
  if (!r.PackagesInstalled.empty()) j["packages_installed"] = StringList(r.PackagesInstalled);
  if (!r.ContainersUpdated.empty()) j["containers_updated"] = StringList(r.ContainersUpdated);
  if (!r.Dependencies.empty()) j["dependencies"] = StringList(r.Dependencies);
  j["is_dry_run"] = r.IsDryRun;
  return j;
}

OrderedJson ToJson(const DependencyReport& r) {
  OrderedJson j = OrderedJson::object();
  j["package_name"] = r.PackageName;
  j["package_type"] = r.PackageType;
  j["dependencies"] = StringList(r.Dependencies);
  j["update_id"] = r.UpdateID;
  if (r.DryRunResult) j["dry_run_result"] = ToJson(*r.DryRunResult);
  return j;
}

OrderedJson ToJson(const SystemInfoReport& r) {
  OrderedJson j = OrderedJson::object();
  j["timestamp"] = common::TimeJson(r.Timestamp);
  if (!r.CPUModel.empty()) j["cpu_model"] = r.CPUModel;
  if (r.CPUCores != 0) j["cpu_cores"] = r.CPUCores;
  if (r.CPUThreads != 0) j["cpu_threads"] = r.CPUThreads;
  if (r.MemoryTotal != 0) j["memory_total"] = r.MemoryTotal;
  if (r.DiskTotal != 0) j["disk_total"] = r.DiskTotal;
  if (r.DiskUsed != 0) j["disk_used"] = r.DiskUsed;
  if (!r.IPAddress.empty()) j["ip_address"] = r.IPAddress;
  if (r.Processes != 0) j["processes"] = r.Processes;
  if (!r.Uptime.empty()) j["uptime"] = r.Uptime;
  if (!r.Metadata.empty()) j["metadata"] = AnyMapJson(r.Metadata);
  return j;
}

OrderedJson ToJson(const LogReport& r) {
  OrderedJson j = OrderedJson::object();
  j["command_id"] = r.CommandID;
  j["action"] = r.Action;
  j["result"] = r.Result;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["exit_code"] = r.ExitCode;
  j["duration_seconds"] = r.DurationSeconds;
  return j;
}

// ---- readers ----

namespace {

void Fill(JsonFields& f, UpdateReportItem& out) {
  f.Read("package_type", out.PackageType);
  f.Read("package_name", out.PackageName);
  f.Read("package_description", out.PackageDescription);
  f.Read("current_version", out.CurrentVersion);
  f.Read("available_version", out.AvailableVersion);
  f.Read("severity", out.Severity);
  f.Read("cve_list", out.CVEList);
  f.Read("kb_id", out.KBID);
  f.Read("repository_source", out.RepositorySource);
  f.Read("size_bytes", out.SizeBytes);
  ReadAnyMap(f, "metadata", out.Metadata);
}

void Fill(JsonFields& f, RapidPollingConfig& out) {
  f.Read("enabled", out.Enabled);
  f.Read("until", out.Until);
}

void Fill(JsonFields& f, Command& out) {
  f.Read("id", out.ID);
  f.Read("type", out.Type);
  ReadAnyMap(f, "params", out.Params);
}

void Fill(JsonFields& f, InstallResult& out) {
  f.Read("success", out.Success);
  f.Read("error_message", out.ErrorMessage);
  f.Read("stdout", out.Stdout);
  f.Read("stderr", out.Stderr);
  f.Read("exit_code", out.ExitCode);
  f.Read("duration_seconds", out.DurationSeconds);
  f.Read("action", out.Action);
  f.Read("packages_installed", out.PackagesInstalled);
  f.Read("containers_updated", out.ContainersUpdated);
  f.Read("dependencies", out.Dependencies);
  f.Read("is_dry_run", out.IsDryRun);
}

// A list of records under `key`: null empties it, a missing key leaves it.
template <class T>
void ReadList(JsonFields& f, std::string_view key, const char* record, std::vector<T>& out) {
  const OrderedJson* v = f.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return f.TypeError(key, *v, std::string("[]") + record);
  out.assign(v->size(), T{});
  f.Objects(key, record, [&](JsonFields& item, size_t i) { Fill(item, out[i]); });
}

}  // namespace

Status FromJson(const OrderedJson& j, UpdateReportItem& out) {
  JsonFields f(j, "UpdateReportItem");
  Fill(f, out);
  return Done(f);
}

Status FromJson(const OrderedJson& j, RegisterRequest& out) {
  JsonFields f(j, "RegisterRequest");
  f.Read("hostname", out.Hostname);
  f.Read("os_type", out.OSType);
  f.Read("os_version", out.OSVersion);
  f.Read("os_architecture", out.OSArchitecture);
  f.Read("agent_version", out.AgentVersion);
  f.Read("registration_token", out.RegistrationToken);
  f.Read("metadata", out.Metadata);
  return Done(f);
}

Status FromJson(const OrderedJson& j, RegisterResponse& out) {
  JsonFields f(j, "RegisterResponse");
  f.Read("agent_id", out.AgentID);
  f.Read("token", out.Token);
  f.Read("refresh_token", out.RefreshToken);
  ReadAnyMap(f, "config", out.Config);
  return Done(f);
}

Status FromJson(const OrderedJson& j, TokenRenewalRequest& out) {
  JsonFields f(j, "TokenRenewalRequest");
  f.Read("agent_id", out.AgentID);
  f.Read("refresh_token", out.RefreshToken);
  return Done(f);
}

Status FromJson(const OrderedJson& j, TokenRenewalResponse& out) {
  JsonFields f(j, "TokenRenewalResponse");
  f.Read("token", out.Token);
  return Done(f);
}

Status FromJson(const OrderedJson& j, SystemMetrics& out) {
  JsonFields f(j, "SystemMetrics");
  f.Read("cpu_percent", out.CPUPercent);
  f.Read("memory_percent", out.MemoryPercent);
  f.Read("memory_used_gb", out.MemoryUsedGB);
  f.Read("memory_total_gb", out.MemoryTotalGB);
  f.Read("disk_used_gb", out.DiskUsedGB);
  f.Read("disk_total_gb", out.DiskTotalGB);
  f.Read("disk_percent", out.DiskPercent);
  f.Read("uptime", out.Uptime);
  f.Read("version", out.Version);
  ReadAnyMap(f, "metadata", out.Metadata);
  f.Read("pending_acknowledgments", out.PendingAcknowledgments);
  return Done(f);
}

Status FromJson(const OrderedJson& j, RapidPollingConfig& out) {
  JsonFields f(j, "RapidPollingConfig");
  Fill(f, out);
  return Done(f);
}

Status FromJson(const OrderedJson& j, Command& out) {
  JsonFields f(j, "Command");
  Fill(f, out);
  return Done(f);
}

Status FromJson(const OrderedJson& j, CommandsResponse& out) {
  JsonFields f(j, "CommandsResponse");
  ReadList(f, "commands", "Command", out.Commands);
  if (const OrderedJson* rp = f.Find("rapid_polling"); rp != nullptr && rp->is_null()) out.RapidPolling.reset();
  f.Object("rapid_polling", "RapidPollingConfig", [&](JsonFields& nested) {
    if (!out.RapidPolling) out.RapidPolling.emplace();
    Fill(nested, *out.RapidPolling);
  });
  f.Read("acknowledged_ids", out.AcknowledgedIDs);
  return Done(f);
}

Status FromJson(const OrderedJson& j, UpdateReport& out) {
  JsonFields f(j, "UpdateReport");
  f.Read("command_id", out.CommandID);
  f.Read("timestamp", out.Timestamp);
  ReadList(f, "updates", "UpdateReportItem", out.Updates);
  return Done(f);
}

Status FromJson(const OrderedJson& j, InstallResult& out) {
  JsonFields f(j, "InstallResult");
  Fill(f, out);
  return Done(f);
}

Status FromJson(const OrderedJson& j, DependencyReport& out) {
  JsonFields f(j, "DependencyReport");
  f.Read("package_name", out.PackageName);
  f.Read("package_type", out.PackageType);
  f.Read("dependencies", out.Dependencies);
  f.Read("update_id", out.UpdateID);
  if (const OrderedJson* d = f.Find("dry_run_result"); d != nullptr && d->is_null()) out.DryRunResult.reset();
  f.Object("dry_run_result", "InstallResult", [&](JsonFields& nested) {
    if (!out.DryRunResult) out.DryRunResult.emplace();
    Fill(nested, *out.DryRunResult);
  });
  return Done(f);
}

Status FromJson(const OrderedJson& j, SystemInfoReport& out) {
  JsonFields f(j, "SystemInfoReport");
  f.Read("timestamp", out.Timestamp);
  f.Read("cpu_model", out.CPUModel);
  f.Read("cpu_cores", out.CPUCores);
  f.Read("cpu_threads", out.CPUThreads);
  f.Read("memory_total", out.MemoryTotal);
  f.Read("disk_total", out.DiskTotal);
  f.Read("disk_used", out.DiskUsed);
  f.Read("ip_address", out.IPAddress);
  f.Read("processes", out.Processes);
  f.Read("uptime", out.Uptime);
  ReadAnyMap(f, "metadata", out.Metadata);
  return Done(f);
}

Status FromJson(const OrderedJson& j, LogReport& out) {
  JsonFields f(j, "LogReport");
  f.Read("command_id", out.CommandID);
  f.Read("action", out.Action);
  f.Read("result", out.Result);
  f.Read("stdout", out.Stdout);
  f.Read("stderr", out.Stderr);
  f.Read("exit_code", out.ExitCode);
  f.Read("duration_seconds", out.DurationSeconds);
  return Done(f);
}

}  // namespace norvane::client
