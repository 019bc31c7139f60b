#include "agent/reporting.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "client/client.h"
#include "common/http.h"
#include "common/log.h"
#include "config/config.h"
#include "delivery/ack_tracker.h"

namespace norvane::agent {
namespace {

void addToTracker(delivery::Tracker& ackTracker, const std::string& commandID) {
  // Recorded before the send: if the agent stops mid-request, the identifier is still pending
  // after the restart and the server can tell whether it has the result.
  ackTracker.Add(commandID);
  if (auto saved = ackTracker.Save(); !saved) {
    log::Linef("Warning: Failed to save acknowledgment for command {}: {}", commandID,
               saved.error().message());
  }
}

// The send of a kept report: its body decoded into its record, sent the way it was first sent.
// A body that does not decode is an error.
Result<std::function<Status()>> resendOf(const CommandContext& ctx, delivery::ReportType type,
                                         const common::OrderedJson& body) {
  client::Client& api = ctx.apiClient;
  const common::UUID agent = ctx.cfg.AgentID;
  auto decoded = [&]<class Record>(Record record, auto send) -> Result<std::function<Status()>> {
    if (auto st = client::FromJson(body, record); !st) return Fail(st.error());
    return std::function<Status()>(
        [&api, agent, record = std::move(record), send] { return send(api, agent, record); });
  };
  switch (type) {
    case delivery::ReportType::Log:
      return decoded(client::LogReport{}, [](client::Client& c, const common::UUID& id,
                                             const client::LogReport& r) { return c.ReportLog(id, r); });
    case delivery::ReportType::Updates:
      return decoded(client::UpdateReport{},
                     [](client::Client& c, const common::UUID& id, const client::UpdateReport& r) {
                       return c.ReportUpdates(id, r);
                     });
    case delivery::ReportType::Dependencies:
      return decoded(client::DependencyReport{},
                     [](client::Client& c, const common::UUID& id, const client::DependencyReport& r) {
                       return c.ReportDependencies(id, r);
                     });
  }
  return Fail("unknown report type");
}

}  // namespace

bool mayPassLater(const Error& sendError) {
  const common::HttpStatus* status = sendError.find<common::HttpStatus>();
  if (status == nullptr) return true;  // no answer came
  const int code = status->code;
  if (code < 400 || code >= 500) return true;
  return code == 401 || code == 408 || code == 429;
}

Delivery deliverReport(const CommandContext& ctx, delivery::ReportType type, const std::string& commandID,
                       const common::OrderedJson& body, const std::function<Status()>& send) {
  return deliverReportText(ctx, type, commandID, ctx.outbox != nullptr ? common::DumpJson(body) : "", send);
}

Delivery deliverReportText(const CommandContext& ctx, delivery::ReportType type, const std::string& commandID,
                           std::string_view body, const std::function<Status()>& send) {
  const std::string_view typeName = delivery::ReportTypeName(type);
  Delivery d;
  // Kept before the first send: a kill or a crash during the send (which may last the whole
  // request time limit) must not lose the report.
  const bool waitsBehind = ctx.outbox != nullptr && ctx.outbox->Holds(commandID);
  std::optional<uint64_t> kept;
  if (ctx.outbox != nullptr) {
    // The bound waits for the send: a report delivered at once drops no older one.
    if (auto put = ctx.outbox->PutText(type, commandID, ctx.env.Now(), body, /*boundNow=*/false); put) {
      kept = *put;
    } else {
      log::Linef("Warning: Failed to keep the {} report of command {} for delivery: {}", typeName, commandID,
                 put.error().message());
    }
  }
  auto keptLine = [&] {
    d.kept = true;
    ctx.outbox->ApplyBound();
    log::Linef("Kept the {} report of command {} for delivery ({} waiting)", typeName, commandID,
               ctx.outbox->Count());
  };
  auto removeKept = [&](std::string_view what) {
    if (!kept) return;
    if (auto removed = ctx.outbox->Remove(*kept); !removed) {
      // Forgotten all the same: this process does not send it again.
      log::Linef("Warning: Failed to remove a {} report from the outbox: {}", what,
                 removed.error().message());
    }
  };
  // A report that could not be kept goes now even out of its command's order: sent late beats lost.
  if (waitsBehind && kept) {
    d.status =
        Fail(fmt::format("not sent yet: an earlier report of command {} waits for delivery", commandID));
    keptLine();
    return d;
  }
  d.attempted = true;
  d.status = send();
  if (d.status) {
    removeKept("delivered");
    return d;
  }
  if (!mayPassLater(d.status.error())) {
    log::Linef("The server refused the {} report of command {}; it is not kept: {}", typeName, commandID,
               d.status.error().message());
    removeKept("refused");
    return d;
  }
  if (kept) keptLine();
  return d;
}

std::string deliveryNote(std::string_view what, const Delivery& delivery) {
  if (delivery.status) return "";
  return fmt::format("{} {}: {}", what, delivery.kept ? "kept for delivery" : "not delivered",
                     delivery.status.error().message());
}

Status reportLogWithAck(client::Client& apiClient, const config::Config& cfg, delivery::Tracker& ackTracker,
                        const client::LogReport& logReport) {
  addToTracker(ackTracker, logReport.CommandID);
  if (auto sent = apiClient.ReportLog(cfg.AgentID, logReport); !sent) {
    ackTracker.IncrementRetry(logReport.CommandID);
    return sent;
  }
  return Ok();
}

Status reportLogWithAck(const CommandContext& ctx, const client::LogReport& logReport) {
  addToTracker(ctx.ackTracker, logReport.CommandID);
  Delivery d = deliverReport(ctx, delivery::ReportType::Log, logReport.CommandID, client::ToJson(logReport),
                             [&] { return ctx.apiClient.ReportLog(ctx.cfg.AgentID, logReport); });
  if (!d.status && d.attempted) ctx.ackTracker.IncrementRetry(logReport.CommandID);
  return std::move(d.status);
}

size_t ResendPace::NextRound(size_t kept) {
  if (kept == 0) {
    pace_ = kMinPerCycle;
    return 0;
  }
  pace_ = std::clamp(std::max(pace_, (kept + kDrainCycles - 1) / kDrainCycles), kMinPerCycle, kMaxPerCycle);
  return pace_;
}

ResendOutcome resendKeptReports(const CommandContext& ctx, size_t maxReports) {
  ResendOutcome out;
  if (ctx.outbox == nullptr) return out;
  delivery::Outbox& outbox = *ctx.outbox;
  size_t tried = 0;
  bool removed = false;
  for (const delivery::KeptReport& kept : outbox.List()) {
    if (tried >= maxReports) break;
    const std::string_view typeName = delivery::ReportTypeName(kept.Type);
    auto body = outbox.Read(kept.Sequence);
    if (!body) {
      // Set aside or gone: nothing left to send.
      log::Linef("Warning: Skipped the kept {} report of command {}: {}", typeName, kept.CommandID,
                 body.error().message());
      continue;
    }
    auto send = resendOf(ctx, kept.Type, *body);
    if (!send) {
      outbox.SetAside(kept.Sequence, fmt::format("not a {} report: {}", typeName, send.error().message()));
      continue;
    }
    tried++;
    const Status sent = (*send)();
    if (sent) {
      out.delivered++;
      removed = true;
      if (auto gone = outbox.Remove(kept.Sequence); !gone) {
        // Forgotten all the same: this process never sends it again; a restart may, once.
        log::Linef("Warning: Failed to remove a delivered report from the outbox: {}",
                   gone.error().message());
      }
      continue;
    }
    if (kept.Type == delivery::ReportType::Log) {
      // Counted so that the tracker's failure limit applies to results that never get through.
      ctx.ackTracker.IncrementRetry(kept.CommandID);
      if (auto saved = ctx.ackTracker.Save(); !saved) {
        log::Linef("Warning: Failed to save acknowledgment state: {}", saved.error().message());
      }
    }
    if (mayPassLater(sent.error())) {
      log::Linef("Delivery of kept reports stopped at the {} report of command {} ({} waiting): {}", typeName,
                 kept.CommandID, outbox.Count(), sent.error().message());
      out.stoppedBy = sent.error();
      break;
    }
    log::Linef("The server refused the kept {} report of command {}; it is not sent again: {}", typeName,
               kept.CommandID, sent.error().message());
    removed = true;
    if (auto gone = outbox.Remove(kept.Sequence); !gone) {
      log::Linef("Warning: Failed to remove a refused report from the outbox: {}", gone.error().message());
    }
  }
  // One flush for the whole round: a removal lost to a crash only sends that report once more.
  if (removed) outbox.Flush();
  if (out.delivered > 0) log::Linef("Delivered {} kept report(s)", out.delivered);
  out.left = outbox.Count();
  return out;
}

}  // namespace norvane::agent
