// The program behind main: parse the options, answer the version query, load the configuration
// and run exactly one mode: registration, local scan, status, list of updates, or the check-in
// loop.
#include "agent/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/registration.h"
#include "agent/runtime.h"
#include "client/client.h"
#include "common/log.h"
#include "common/version.h"
#include "config/config.h"
#include "console/local_commands.h"

namespace norvane::agent {
namespace {

void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Fatal messages built from a prefix and an error join them with no space in between.
[[noreturn]] void FatalWith(const char* prefix, const Error& err) {
  log::Fatal(std::string(prefix) + err.message());
}

// The server a registration contacts: the "server" option, else NORVANE_SERVER_URL. The file's
// server_url is not one: registering is choosing the server.
std::string RegistrationServer(const agent::CommandLine& cl) {
  if (!cl.Server.empty()) return cl.Server;
  const char* env = std::getenv("NORVANE_SERVER_URL");
  return env == nullptr ? std::string() : std::string(env);
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const AgentEnv& base) {
  agent::ParseOutcome parsed = agent::ParseCommandLine(args);
  if (!parsed.flags) {
    std::fwrite(parsed.stderr_text.data(), 1, parsed.stderr_text.size(), stderr);
    return parsed.exit_code;
  }
  const agent::CommandLine& cl = *parsed.flags;

  // The version query needs nothing else, not even a readable configuration.
  if (cl.Version) {
    PrintOut(fmt::format("Norvane Agent v{}\nSelf-hosted update management platform\n", kAgentVersion));
    return 0;
  }

  const config::CLIFlags flags = agent::ToCLIFlags(cl);
  auto loaded = config::Load(agent::ConfigPath(cl), &flags);
  if (!loaded) FatalWith("Failed to load configuration:", loaded.error());
  config::Config& cfg = *loaded;
  // The level of the file, NORVANE_LOG_LEVEL or -log-level, validated by Load.
  log::SetLevel(cfg.Logging.Level);
  // Every save (registration, token renewal, heartbeat, the end of rapid polling) goes to the file
  // that was loaded.
  agent::AgentEnv env = base;
  env.configPath = agent::ConfigPath(cl);
  // The proxy and TLS settings of every connection to the management server.
  env.connection = std::make_shared<const common::ConnectionSettings>(config::ConnectionSettingsFrom(cfg));

  // The files of the "tls" section are read when a connection is made; an unreadable one is
  // named at the start, before anything is sent, rather than on every check-in.
  const auto checkTLSFiles = [&](const char* prefix) {
    if (auto files = client::CheckConnectionFiles(config::ConnectionSettingsFrom(cfg)); !files) {
      FatalWith(prefix, files.error());
    }
  };

  if (cl.Register) {
    checkTLSFiles("Registration failed:");
    if (auto s = agent::registerAgent(cfg, RegistrationServer(cl), env); !s) {
      FatalWith("Registration failed:", s.error());
    }
    PrintOut(agent::RegistrationBanner(cfg));
    return 0;
  }
  if (cl.Scan) {
    if (auto s = console::handleScanCommand(cfg, cl.Export, env.WallClock()); !s)
      FatalWith("Scan failed:", s.error());
    return 0;
  }
  if (cl.Status) {
    if (auto s = console::handleStatusCommand(cfg, agent::ConfigPath(cl), env.WallClock()); !s) {
      FatalWith("Status command failed:", s.error());
    }
    return 0;
  }
  if (cl.ListUpdates) {
    if (auto s = console::handleListUpdatesCommand(cfg, cl.Export, env.WallClock()); !s)
      FatalWith("List updates failed:", s.error());
    return 0;
  }
  if (!cfg.IsRegistered()) {
    // A registered host whose file this account may not read is not an unregistered one: saying
    // so would send the operator to register it a second time, under a new identity.
    const std::string path = agent::ConfigPath(cl);
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      log::Fatalf(
          "cannot read the configuration file {}: {} (it holds the identity, written 0600 for the account "
          "that registered the host: run the agent as that account, or give this one read access)",
          path, std::strerror(errno));
    }
    log::Fatal("Agent not registered. Run with -register flag first.");
  }
  checkTLSFiles("Failed to load configuration:");
  agent::runAgent(cfg, env);
}

}  // namespace norvane::agent
