// The single gate through which the APT and DNF installers run a package-manager command with
// elevated rights. A command is checked against a fixed allow-list and a few rules per tool,
// located on PATH, announced by one audit line on standard output and run as
// "sudo <absolute path> <arguments>" (apt-get and dpkg as "sudo DEBIAN_FRONTEND=noninteractive
// <path> <arguments>") with an empty standard input and standard output and
// standard error captured together. The agent's account must be allowed to run apt-get,
// apt-mark, dpkg, dnf and docker through sudo without a password (packaging/sudoers.norvane-agent).
//
// Any number of threads may call it at once; each call blocks until the child ends or, with a
// runner, until the runner gives up waiting. Without a runner there is no time limit and no limit
// on the captured output beyond the process runner's own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "installer/installer.h"

namespace norvane::installer {

// Command name (bare, no folder) -> the subcommands allowed as its first argument, in table
// order: apt-get (update, install, upgrade), apt-mark (auto), dpkg (--configure), dnf (refresh,
// makecache, install, upgrade), docker (pull, image, manifest). Built once, on first use, and never changed.
const std::map<std::string, std::vector<std::string>>& AllowedCommands();

// The variable set on sudo's command line for every apt-get command, so that debconf asks nothing.
extern const std::string_view kAptNonInteractive;

// Whether some element of the list (the subcommand included) equals the item, as a whole.
bool contains(const std::vector<std::string>& slice, std::string_view item);

// The exit code for a failed run: the child's exit status; -1 when a signal ended it or its end
// is unknown; 1 for any other failure (sudo missing, failing to start).
int getExitCode(const Error& err);

// Whether the command runs dpkg or rpm to change the installed packages (apt-get install or
// upgrade without a simulation flag, dnf install or upgrade with -y): such a run must never be
// killed half-way, whatever happens to the caller.
bool ChangesPackages(const std::string& baseCmd, const std::vector<std::string>& args);

class SecureCommandExecutor {
 public:
  // Without a runner, each command runs through common::RunProcess with no time limit.
  explicit SecureCommandExecutor(CommandRunner runner = {});

  // Validates, locates, audits and runs the command. The result is always set. Outcomes:
  //   refused:   ErrorMessage "Command validation failed: %v", error "command validation failed: %w"
  //   not found: ErrorMessage "Command not found: %s",          error "command not found: %w"
  //   failed:    ErrorMessage "Command execution failed: %v",   the run error itself
  //              ("exit status 100", "signal: killed", or the start failure), with the output
  //   success:   Success true, the output, no error.
  // The audit line "[AUDIT] Executing command: sudo PATH ARGS" is written only for the last two.
  // Stdout holds everything the child wrote; Stderr stays empty; ExitCode is 0 unless it ran and
  // failed. The other fields are left for the installers.
  InstallOutcome ExecuteCommand(const std::string& baseCmd, const std::vector<std::string>& args) const;

  // The checks common to all commands, then the tool's own rules; the first failing check
  // decides. All comparisons are exact and compare whole arguments ("-yq" holds no "-y").
  Status validateCommand(const std::string& baseCmd, const std::vector<std::string>& args) const;
  // The per-tool rules; args[0] is the subcommand. apt-get also takes "-o" only as
  // "-o Dpkg::Options::=--force-confdef", "-o Dpkg::Options::=--force-confold" or
  // "-o DPkg::Lock::Timeout=N" (one to five digits) with install or upgrade ("apt-get option not
  // allowed: -o VALUE" otherwise); "-oX", "--option=X", a short-flag bundle holding o or c, and
  // -c/--config-file are refused as "apt-get option not allowed: ARG". The other arguments of an
  // install (and of apt-mark, dnf install and dnf upgrade) must each be one package name in the
  // tool's grammar (CheckPackageName: `refused package name "NAME": ...`); update and upgrade
  // take none.
  Status validateAPTCommand(const std::vector<std::string>& args) const;
  Status validateDNFCommand(const std::vector<std::string>& args) const;
  Status validateDockerCommand(const std::vector<std::string>& args) const;
  // apt-mark: only "auto" and package names (no option at all).
  Status validateAPTMarkCommand(const std::vector<std::string>& args) const;
  // dpkg: exactly "--configure -a --force-confdef --force-confold" (the repair of an interrupted
  // dpkg), else "dpkg command not allowed: ARGS".
  Status validateDpkgCommand(const std::vector<std::string>& args) const;

 private:
  CommandRunner runner_;
};

}  // namespace norvane::installer
