#include "agent/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "agent/check_in_metrics.h"
#include "agent/install_commands.h"
#include "agent/install_jobs.h"
#include "agent/instance_lock.h"
#include "agent/reporting.h"
#include "agent/system_report.h"
#include "agent/token_renewal.h"
#include "client/client.h"
#include "common/files.h"
#include "common/http.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/process.h"
#include "common/text.h"
#include "common/version.h"
#include "config/config.h"
#include "console/check_in_record.h"
#include "delivery/ack_tracker.h"
#include "delivery/circuit_breaker.h"
#include "delivery/outbox.h"
#include "host/metrics.h"

namespace norvane::agent {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kRapidPollingInterval = 5;
// The longest command id the loop runs a command for.
constexpr size_t kMaxCommandIDLength = 256;
constexpr auto kSystemInfoEvery = 1h;

}  // namespace

// ---- polling interval

std::optional<std::chrono::nanoseconds> RapidPollingDeadline::Left(const config::Config& cfg,
                                                                   const AgentEnv& env) {
  if (!cfg.RapidPollingEnabled) return std::nullopt;
  const common::SteadyTime now = env.SteadyNow();
  if (!taken_ || cfg.RapidPollingUntil != from_) {
    // Taken once: from here on only the steady clock counts.
    taken_ = true;
    from_ = cfg.RapidPollingUntil;
    deadline_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(from_ - env.Now());
  }
  if (now >= deadline_) return std::nullopt;
  return deadline_ - now;
}

int64_t getCurrentPollingInterval(config::Config& cfg, const AgentEnv& env, RapidPollingDeadline* rapid) {
  if (cfg.RapidPollingEnabled) {
    RapidPollingDeadline once;
    if ((rapid != nullptr ? *rapid : once).Left(cfg, env)) return kRapidPollingInterval;
    // The period is over (an end instant reached exactly counts as over).
    cfg.RapidPollingEnabled = false;
    cfg.RapidPollingUntil = common::kZeroTime;
    if (auto saved = cfg.Save(env.ConfigPath()); !saved) {
      log::Linef("Warning: Failed to cleanup expired rapid polling mode: {}", saved.error().message());
    }
  }
  return cfg.CheckInInterval;
}

std::chrono::milliseconds PauseAfterCycle(int64_t pollingSeconds, int64_t normalSeconds, bool rapid,
                                          int failures, std::optional<std::chrono::seconds> retryAfter,
                                          double random) {
  using Ms = std::chrono::milliseconds;
  random = std::clamp(random, 0.0, 1.0);
  const double polling = static_cast<double>(std::max<int64_t>(pollingSeconds, 1)) * 1000.0;
  double ms;
  if (failures <= 0) {
    ms = polling * (0.75 + 0.5 * random);
  } else {
    const double limit = rapid
                             ? static_cast<double>(std::max<int64_t>(normalSeconds, pollingSeconds)) * 1000.0
                             : polling * 4.0;
    const double cap = std::min(limit, polling * std::ldexp(1.0, std::min(failures, 30)));
    ms = cap * random;
  }
  Ms pause(static_cast<int64_t>(ms));
  if (retryAfter) pause = std::max<Ms>(pause, std::min<Ms>(*retryAfter, kMaxRetryAfter));
  return pause;
}

// ---- the runtime

AgentRuntime::AgentRuntime(config::Config& cfg, RuntimeOptions options)
    : cfg_(cfg), options_(std::move(options)) {
  const std::string rule(66, '=');
  log::Linef("🚩 Norvane Agent v{} starting...\n", kAgentVersion);
  log::Line(rule);
  log::Linef("📋 AGENT ID: {}", cfg_.AgentID.String());
  log::Linef("🌐 SERVER: {}", common::RedactedURL(cfg_.ServerURL));
  log::Linef("⏱️  CHECK-IN INTERVAL: {}s", cfg_.CheckInInterval);
  log::Line(rule);
  log::Line("💡 Tip: Use this Agent ID to identify this agent in the web UI");
  log::Line("");

  const common::Clock clock = options_.env.WallClock();
  const auto& connection = options_.env.connection;
  for (const std::string& line : client::ConnectionWarnings(
           cfg_.ServerURL, connection ? *connection : common::ConnectionSettings{}, /*checkKeyFile=*/true)) {
    log::Line(line);
  }
  apiClient_ = options_.env.NewClient(cfg_.ServerURL, cfg_.Token);
  families_ = family::MakeScannerFamilies(
      options_.scanners ? options_.scanners()
                        : family::HostScanners(connection ? connection->proxy : std::nullopt),
      cfg_.Subsystems, options_.env.time);

  ackTracker_ = delivery::NewTracker(options_.env.StatePath(), clock, options_.env.MonotonicClock());
  if (auto loaded = ackTracker_->Load(); !loaded) {
    log::Linef("Warning: Failed to load pending acknowledgments: {}", loaded.error().message());
  } else if (size_t n = ackTracker_->GetPending().size(); n > 0) {
    log::Linef("Loaded {} pending command acknowledgments from previous session", n);
  }
  outbox_ = std::make_unique<delivery::Outbox>(options_.env.StatePath());
  if (auto loaded = outbox_->Load(); !loaded) {
    log::Linef("Warning: Failed to load the reports kept for delivery: {}", loaded.error().message());
  } else if (size_t n = outbox_->Count(); n > 0) {
    log::Linef("Loaded {} report(s) kept for delivery from previous session", n);
  }

  installs_ = std::make_unique<InstallJobs>(options_.env.StatePath(), clock);
  if (size_t running = installs_->Load(); running > 0) {
    log::Linef("{} installation(s) of an earlier start still running; their outcome will be reported",
               running);
  }

  if (options_.cleanupEvery > 0ms) {
    // The first period is counted from here, before the task runs, so that time moved by a test
    // right after construction is not lost.
    const common::SteadyTime first = options_.env.SteadyNow() + options_.cleanupEvery;
    cleanupTask_ = std::thread([this, first] { cleanupLoop(first); });
  }
}

AgentRuntime::~AgentRuntime() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleanupTask_.joinable()) cleanupTask_.join();
}

void AgentRuntime::cleanupLoop(common::SteadyTime next) {
  // Every period counted from the task's start; the stop flag ends it at once.
  const AgentEnv& env = options_.env;
  std::unique_lock lock(stopMu_);
  while (!stopping_) {
    if (env.AwaitWithDeadline(lock, stopCv_, next, [this] { return stopping_; })) break;
    next += options_.cleanupEvery;
    lock.unlock();
    // Nothing may escape this thread: an exception here would end the process.
    try {
      if (int removed = ackTracker_->Cleanup(); removed > 0) {
        log::Linef("Cleaned up {} stale acknowledgments", removed);
        if (auto saved = ackTracker_->Save(); !saved) {
          log::Linef("Warning: Failed to save acknowledgments after cleanup: {}", saved.error().message());
        }
      }
    } catch (...) {
      log::Linef("Warning: acknowledgment clean-up failed: {}", CurrentExceptionText());
    }
    lock.lock();
  }
}

bool AgentRuntime::sleepUnlessStopped(std::chrono::nanoseconds span) {
  std::unique_lock lock(stopMu_);
  return options_.env.Time().SleepUnless(lock, stopCv_, span, [this] { return stopping_; });
}

bool AgentRuntime::waitFor(std::chrono::nanoseconds span) {
  const AgentEnv& env = options_.env;
  const common::SteadyTime end = env.SteadyNow() + span;
  // While an install runs on beyond its command (or beyond the agent that started it), its end
  // is looked for every few seconds, so that its outcome reaches the server soon after.
  constexpr auto kInstallLook = 2s;
  if (installs_->Owed()) reportFinishedInstalls(Context());
  while (installs_->AnyRunning()) {
    const auto left = end - env.SteadyNow();
    if (left <= 0s) return StopRequested();
    if (sleepUnlessStopped(std::min<std::chrono::nanoseconds>(left, kInstallLook))) return true;
    reportFinishedInstalls(Context());
  }
  const auto left = end - env.SteadyNow();
  return left > 0s ? sleepUnlessStopped(left) : StopRequested();
}

void AgentRuntime::RequestStop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

bool AgentRuntime::StopRequested() const {
  std::lock_guard lock(stopMu_);
  return stopping_;
}

void AgentRuntime::pause() {
  const int64_t seconds = getCurrentPollingInterval(cfg_, options_.env, &rapid_);
  const bool rapid = cfg_.RapidPollingEnabled;
  const common::SteadyTime now = options_.env.SteadyNow();
  std::optional<std::chrono::seconds> retryAfter;
  if (checkInNotBefore_ && *checkInNotBefore_ > now) {
    retryAfter = std::chrono::ceil<std::chrono::seconds>(*checkInNotBefore_ - now);
  }
  const auto wait =
      PauseAfterCycle(seconds, cfg_.CheckInInterval, rapid, failedCycles_, retryAfter, options_.env.Random());
  (void)waitFor(wait);
}

void AgentRuntime::noteRetryAfter(const Error& error, std::optional<common::SteadyTime>& until) {
  const auto* status = error.find<common::HttpStatus>();
  if (status == nullptr || (status->code != 429 && status->code != 503) || status->retry_after.empty())
    return;
  auto wait = common::ParseRetryAfter(status->retry_after, options_.env.Now());
  if (!wait) return;
  const auto capped = std::min<std::chrono::seconds>(*wait, kMaxRetryAfter);
  until = options_.env.SteadyNow() + capped;
  log::Linef("The server asks to wait {}s before the next try (Retry-After: {})", capped.count(),
             common::EscapeControl(status->retry_after));
}

void AgentRuntime::RunCycle() {
  try {
    runCycle();
  } catch (...) {
    // A fault in a part of the cycle must not end the loop; the cycle ends with its pause.
    log::Linef("Check-in cycle failed: {}", CurrentExceptionText());
    try {
      common::ReleaseFreedMemory();
      if (!StopRequested()) pause();
    } catch (...) {
      log::Linef("Check-in pause failed: {}", CurrentExceptionText());
    }
  }
}

void AgentRuntime::RunForever() {
  while (!StopRequested()) RunCycle();
}

// The check-in with one renewal and retry on 401. False when the cycle failed (logged).
bool AgentRuntime::checkIn(client::CommandsResponse& out,
                           const std::optional<client::SystemMetrics>& metrics) {
  auto answer = apiClient_->GetCommands(cfg_.AgentID, metrics);
  if (!answer) {
    noteRetryAfter(answer.error(), checkInNotBefore_);
    auto renewed = renewTokenIfNeeded(apiClient_, cfg_, &answer.error(), options_.env);
    if (!renewed) {
      noteRetryAfter(renewed.error(), checkInNotBefore_);
      log::Linef("Check-in unsuccessful and token renewal failed: {}\n", renewed.error().message());
      return false;
    }
    if (*renewed == apiClient_) {
      log::Linef("Check-in unsuccessful: {}\n", answer.error().message());
      return false;
    }
    log::Line("🔄 Retrying check-in with renewed token...");
    apiClient_ = *renewed;
    answer = apiClient_->GetCommands(cfg_.AgentID, metrics);
    if (!answer) {
      noteRetryAfter(answer.error(), checkInNotBefore_);
      log::Linef("Check-in unsuccessful even after token renewal: {}\n", answer.error().message());
      return false;
    }
  }
  out = std::move(*answer);
  return true;
}

// The kept reports at the pace of the backlog, unless the server asked to hold them off.
void AgentRuntime::resendKept() {
  if (outbox_->Count() == 0) {
    (void)resendPace_.NextRound(0);
    return;
  }
  if (resendNotBefore_ && options_.env.SteadyNow() < *resendNotBefore_) return;
  resendNotBefore_.reset();
  const size_t pace = resendPace_.NextRound(outbox_->Count());
  ResendOutcome round = resendKeptReports(Context(), pace);
  if (round.stoppedBy) noteRetryAfter(*round.stoppedBy, resendNotBefore_);
}

void AgentRuntime::runCycle() {
  if (firstCycle_) {
    // Only the first cycle starts with the random wait (0 to 29 s): later ones are spread by
    // their pauses.
    firstCycle_ = false;
    if (waitFor(std::chrono::seconds(options_.env.Jitter()))) return;
  }
  ReportSystemInfoWhenDue();
  if (StopRequested()) return;

  log::Linef("Checking in with server... (Agent v{})", kAgentVersion);
  {
    // The answer lives in this block only: it is gone, with whatever it held, before the pause.
    client::CommandsResponse answer;
    if (!checkIn(answer, CurrentMetrics())) {
      failedCycles_++;
      if (!StopRequested()) pause();
      return;
    }
    // The first success returns to the normal cadence.
    failedCycles_ = 0;
    checkInNotBefore_.reset();

    RecordAnswer(answer);
    RunCommands(answer);
  }
  // Once the answer and its commands are gone: what they freed (a large answer, a scan, an
  // install's output) goes back to the system before the pause, not hours later.
  common::ReleaseFreedMemory();
  if (!StopRequested()) pause();
}

void AgentRuntime::ReportSystemInfoWhenDue() {
  // Due on the steady clock: a wall clock stepped back must not hold the report off for hours.
  // An installation that left a reboot pending makes it due at once.
  if (lastSystemInfoUpdate_ && !systemInfoDue_ &&
      options_.env.SteadyNow() - *lastSystemInfoUpdate_ < kSystemInfoEvery) {
    return;
  }
  log::Line("Updating detailed system information...");
  Status reported = reportSystemInfo(*apiClient_, cfg_, options_.env);
  if (!reported) {
    log::Linef("Failed to report system info: {}\n", reported.error().message());
  } else {
    log::Line("✓ System information updated\n");
    lastSystemInfoUpdate_ = options_.env.SteadyNow();
    systemInfoDue_ = false;
  }
}

std::optional<client::SystemMetrics> AgentRuntime::CurrentMetrics() {
  auto light = options_.env.Metrics();
  if (!light) return std::nullopt;
  client::SystemMetrics m = CheckInMetrics(*light);
  if (cfg_.RapidPollingEnabled) {
    if (auto left = rapid_.Left(cfg_, options_.env)) {
      m.Metadata["rapid_polling_enabled"] = true;
      m.Metadata["rapid_polling_until"] = common::FormatRFC3339(cfg_.RapidPollingUntil);
      m.Metadata["rapid_polling_duration_minutes"] =
          std::chrono::duration_cast<std::chrono::minutes>(*left).count();
    } else {
      cfg_.RapidPollingEnabled = false;
      cfg_.RapidPollingUntil = common::kZeroTime;
    }
  }
  m.PendingAcknowledgments = ackTracker_->GetPending();
  return m;
}

void AgentRuntime::RecordAnswer(const client::CommandsResponse& answer) {
  // The local status command tells from this record whether the loop is alive.
  if (auto recorded = console::RecordCheckIn(options_.env.StatePath(), options_.env.Now()); !recorded) {
    log::Linef("Warning: {}", recorded.error().message());
  }

  if (!answer.AcknowledgedIDs.empty()) {
    ackTracker_->Acknowledge(answer.AcknowledgedIDs);
    log::Linef("Server acknowledged {} command result(s)", answer.AcknowledgedIDs.size());
    if (auto saved = ackTracker_->Save(); !saved) {
      log::Linef("Warning: Failed to save acknowledgment state: {}", saved.error().message());
    }
  }

  if (answer.Commands.empty()) {
    log::Line("Check-in successful - no new commands");
  } else {
    log::Linef("Check-in successful - received {} command(s)", answer.Commands.size());
  }
}

void AgentRuntime::RunCommands(const client::CommandsResponse& answer) {
  // The server answers again: what it could not take earlier goes first, before new results.
  resendKept();
  reportFinishedInstalls(Context());
  for (const client::Command& command : answer.Commands) {
    // A stop leaves the rest for the server to send again: their results were never made.
    if (StopRequested()) return;
    if (command.ID.size() > kMaxCommandIDLength) {
      // Never run, so never reported or tracked: an id of any length would cost every later
      // check-in and tracker save its size.
      log::Linef("Refused a {} command whose id is {} bytes long (at most {}): {}...", command.Type,
                 command.ID.size(), kMaxCommandIDLength, common::BoundedText(command.ID, 64));
      continue;
    }
    log::Linef("Processing command: {} ({})\n", command.Type, command.ID);
    DispatchCommand(Context(), command);
  }
}

CommandContext AgentRuntime::Context() {
  return CommandContext{*apiClient_,   cfg_,       *ackTracker_,    options_.env,
                        outbox_.get(), &families_, installs_.get(), &systemInfoDue_};
}

// ---- the process's loop

namespace {

// The signals that stop the loop, blocked in every thread and taken by one thread alone.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// How long a stop waits for the loop's next safe point before the process ends anyway: past
// it the loop waits for something that cannot be cut short (an install, which runs on).
constexpr auto kStopGrace = 1500ms;

[[noreturn]] void ExitStopped() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void runAgent(config::Config& cfg, const AgentEnv& env) {
  // Before any thread starts, so that every thread inherits the mask and only the stop thread
  // takes the signals.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Before anything else: a second loop must not touch the files of the first.
  // A loop that cannot take the lock does not run: it ends with a status that the service
  // manager answers with a later start, so a lock held for a while only delays the service.
  auto lock = InstanceLock::Acquire(env.LockDir());
  if (!lock) {
    if (lock.error().find<AlreadyRunning>() != nullptr)
      log::Fatal(lock.error().message(), kExitLockUnavailable);
    log::Fatal("cannot take the agent lock: " + lock.error().message(), kExitLockUnavailable);
  }
  // Leftovers of a save interrupted by a crash hold what the files hold (the tokens, say); only
  // the lock holder writes these files, so none of them belongs to a save in progress.
  (void)common::RemoveLeftoverTemps(env.ConfigPath());
  (void)common::RemoveLeftoverTemps(env.StatePath() + "/pending_acks.json");
  // A registered loop never presents the enrolment token; held in memory it would be written back
  // by the next save (a token renewal), from an older file or the environment.
  cfg.RegistrationToken.clear();
  AgentEnv connected = env;
  if (!connected.connection) {
    connected.connection =
        std::make_shared<const common::ConnectionSettings>(config::ConnectionSettingsFrom(cfg));
  }
  auto runtime = std::make_shared<AgentRuntime>(cfg, RuntimeOptions{.env = connected});
  auto childrenEnded = std::make_shared<std::atomic<bool>>(false);
  // A signal that came during the start waits, blocked, for this thread.
  std::thread([runtime, childrenEnded, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    // Nothing may escape this thread; whatever happens, the process ends.
    try {
      log::Linef("Stopping the agent ({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
      runtime->RequestStop();
      common::CancelAllRequests();
      (void)common::EndStoppableChildren(500ms);
      childrenEnded->store(true);
      std::this_thread::sleep_for(kStopGrace);
    } catch (...) {
    }
    ExitStopped();
  }).detach();
  runtime->RunForever();
  // The loop stopped at a safe point; the scan's children go before the process does.
  for (int i = 0; i < 100 && !childrenEnded->load(); i++) std::this_thread::sleep_for(10ms);
  ExitStopped();
}

}  // namespace norvane::agent
