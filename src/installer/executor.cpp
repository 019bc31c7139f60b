#include "installer/executor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "common/process.h"
#include "common/text.h"

namespace norvane::installer {

const std::map<std::string, std::vector<std::string>>& AllowedCommands() {
  static const std::map<std::string, std::vector<std::string>> kAllowed = {
      {"apt-get", {"update", "install", "upgrade"}},
      {"dnf", {"refresh", "makecache", "install", "upgrade"}},
      {"docker", {"pull", "image", "manifest"}},
  };
  return kAllowed;
}

bool contains(const std::vector<std::string>& slice, std::string_view item) {
  return std::find(slice.begin(), slice.end(), item) != slice.end();
}

int getExitCode(const Error& err) {
  if (const auto* exit = err.find<common::ExitStatus>()) return exit->code;
  return 1;
}

namespace {

// The argument that turns on a dangerous apt flag, or nullptr. apt reads "--flag=value" as the
// same switch (apt-get accepts --allow-unauthenticated=true), so that spelling is refused too.
const std::string* findDangerousFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag || (common::HasPrefix(a, flag) && a.size() > flag.size() && a[flag.size()] == '=')) return &a;
  }
  return nullptr;
}

}  // namespace

Status SecureCommandExecutor::validateCommand(const std::string& baseCmd, const std::vector<std::string>& args) const {
  if (args.empty()) return Fail(fmt::format("no arguments provided for command: {}", baseCmd));
  const auto& allowed = AllowedCommands();
  auto entry = allowed.find(baseCmd);
  if (entry == allowed.end()) return Fail(fmt::format("command not allowed: {}", baseCmd));
  if (!contains(entry->second, args[0])) return Fail(fmt::format("command not allowed: {} {}", baseCmd, args[0]));
  if (baseCmd == "apt-get") return validateAPTCommand(args);
  if (baseCmd == "dnf") return validateDNFCommand(args);
  if (baseCmd == "docker") return validateDockerCommand(args);
  return Ok();
}

Status SecureCommandExecutor::validateAPTCommand(const std::vector<std::string>& args) const {
  const std::string& sub = args.at(0);
  const bool yes = contains(args, "-y") || contains(args, "--yes");
  if (sub == "install") {
    if (!yes) return Fail("apt-get install must include -y or --yes flag");
    for (std::string_view flag : {"--allow-unauthenticated", "--allow-insecure-repositories"}) {
      if (const std::string* found = findDangerousFlag(args, flag)) {
        return Fail(fmt::format("dangerous flag not allowed: {}", *found));
      }
    }
  } else if (sub == "upgrade") {
    if (!yes) return Fail("apt-get upgrade must include -y or --yes flag");
  }
  return Ok();
}

Status SecureCommandExecutor::validateDNFCommand(const std::vector<std::string>& args) const {
  const std::string& sub = args.at(0);
  const bool yes = contains(args, "-y");
  if (sub == "install") {
    // A trial run resolves the transaction and declines it (or only downloads).
    if (contains(args, "--assumeno") || contains(args, "--downloadonly")) return Ok();
    if (!yes) return Fail("dnf install must include -y flag");
  } else if (sub == "refresh") {
    if (!yes) return Fail("dnf refresh must include -y flag");
  } else if (sub == "upgrade") {
    if (!yes) return Fail("dnf upgrade must include -y flag");
  }
  return Ok();
}

Status SecureCommandExecutor::validateDockerCommand(const std::vector<std::string>& args) const {
  const std::string& sub = args.at(0);
  if (sub == "pull") {
    if (args.size() < 2) return Fail("docker pull requires an image name");
    const std::string& image = args[1];
    if (image.find("..") != std::string::npos || common::HasPrefix(image, "-")) {
      return Fail(fmt::format("invalid docker image name: {}", image));
    }
  } else if (sub == "image" || sub == "manifest") {
    if (args.size() < 2) return Fail(fmt::format("docker {} requires a subcommand", sub));
    if (args[1] != "inspect") return Fail(fmt::format("docker {} subcommand not allowed: {}", sub, args[1]));
    if (args.size() < 3) return Fail(fmt::format("docker {} inspect requires an image name", sub));
  }
  return Ok();
}

InstallOutcome SecureCommandExecutor::ExecuteCommand(const std::string& baseCmd,
                                                     const std::vector<std::string>& args) const {
  InstallResult result;
  if (auto valid = validateCommand(baseCmd, args); !valid) {
    result.ErrorMessage = fmt::format("Command validation failed: {}", valid.error().message());
    return {std::move(result), Wrap("command validation failed: ", valid.error())};
  }
  auto path = common::LookPath(baseCmd);
  if (!path) {
    result.ErrorMessage = fmt::format("Command not found: {}", baseCmd);
    return {std::move(result), Wrap("command not found: ", path.error())};
  }

  // Written before the child starts and flushed, so the line is out even if the agent dies
  // while the tool runs.
  fmt::print("[AUDIT] Executing command: sudo {} {}\n", *path, fmt::join(args, " "));
  std::fflush(stdout);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.push_back("sudo");
  argv.push_back(*path);
  argv.insert(argv.end(), args.begin(), args.end());
  // apt-get and dnf print the English headings the installers read only under the C locale;
  // sudo keeps the locale variables by default, and LANGUAGE is removed before it sees it.
  const bool packageTool = baseCmd == "apt-get" || baseCmd == "dnf";
  common::ProcessOptions options =
      packageTool ? common::PackageToolOptions(common::Capture::Combined) : common::ProcessOptions{};
  options.capture = common::Capture::Combined;
  common::ProcessResult run = common::RunProcess(argv, options);

  result.Stdout = std::move(run.output);
  if (!run.status) {
    result.ErrorMessage = fmt::format("Command execution failed: {}", run.status.error().message());
    result.ExitCode = getExitCode(run.status.error());
    return {std::move(result), Fail(run.status.error())};
  }
  result.Success = true;
  return {std::move(result), Ok()};
}

}  // namespace norvane::installer
