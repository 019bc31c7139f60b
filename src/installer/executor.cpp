#include "installer/executor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "common/process.h"
#include "common/text.h"
#include "installer/package_system.h"

namespace norvane::installer {

const std::string_view kAptNonInteractive = "DEBIAN_FRONTEND=noninteractive";

const std::map<std::string, std::vector<std::string>>& AllowedCommands() {
  static const std::map<std::string, std::vector<std::string>> kAllowed = {
      {"apt-get", {"update", "install", "upgrade"}},
      {"apt-mark", {"auto"}},
      {"dpkg", {"--configure"}},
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
    if (a == flag || (common::HasPrefix(a, flag) && a.size() > flag.size() && a[flag.size()] == '='))
      return &a;
  }
  return nullptr;
}

// The only apt configuration an installation may set: dpkg keeps a locally changed
// configuration file and takes the package's default for every other question, so an upgrade
// never stops at dpkg's prompt. Any other "-o" could switch off apt's checks
// (APT::Get::AllowUnauthenticated) or run a program as root (DPkg::Pre-Invoke), so it is refused,
// and so are the spellings that hide a value in the option's own argument.
constexpr std::string_view kAcceptedAptOptions[] = {"Dpkg::Options::=--force-confdef",
                                                    "Dpkg::Options::=--force-confold"};

// "-oX=Y", "--option=X=Y", a bundle of short flags holding o or c ("-yo", "-cFILE"), and the
// configuration file options, which set any option at all.
bool hidesAptOption(std::string_view a) {
  if (a == "-c" || a == "--config-file" || common::HasPrefix(a, "--config-file=") ||
      common::HasPrefix(a, "--option=")) {
    return true;
  }
  return a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find_first_of("oc", 1) != std::string_view::npos;
}

// The options of an installation or upgrade, and the names of an installation: every argument
// that is not an option must be one package in apt's name grammar (a trailing "-" would remove
// the package, a pattern or glob would pick packages nobody named).
Status checkAptOptions(const std::vector<std::string>& args) {
  const bool installing = args[0] == "install" || args[0] == "upgrade";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--option") {
      if (i + 1 == args.size()) return Fail(fmt::format("apt-get option requires a value: {}", a));
      const std::string& value = args[++i];
      // "-o DPkg::Lock::Timeout=N" in exactly that form: how long to wait for dpkg's lock.
      const bool accepted = std::find(std::begin(kAcceptedAptOptions), std::end(kAcceptedAptOptions),
                                      value) != std::end(kAcceptedAptOptions) ||
                            (a == "-o" && IsLockTimeoutOption(value));
      if (!installing || !accepted) return Fail(fmt::format("apt-get option not allowed: {} {}", a, value));
    } else if (hidesAptOption(a)) {
      return Fail(fmt::format("apt-get option not allowed: {}", a));
    } else if (a.empty() || a[0] != '-') {
      if (args[0] != "install") return Fail(fmt::format("apt-get {} takes no package names: {}", args[0], a));
      if (auto name = CheckPackageName(a, "apt"); !name) return name;
    }
  }
  return Ok();
}

}  // namespace

bool ChangesPackages(const std::string& baseCmd, const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& sub = args[0];
  if (baseCmd == "apt-get") {
    if (sub != "install" && sub != "upgrade" && sub != "dist-upgrade") return false;
    for (std::string_view simulate :
         {"--dry-run", "-s", "--simulate", "--just-print", "--no-act", "--recon"}) {
      if (contains(args, simulate)) return false;
    }
    return true;
  }
  if (baseCmd == "dnf") {
    return (sub == "install" || sub == "upgrade") && contains(args, "-y") && !contains(args, "--assumeno") &&
           !contains(args, "--downloadonly");
  }
  return baseCmd == "dpkg" && contains(args, "--configure");
}

SecureCommandExecutor::SecureCommandExecutor(CommandRunner runner) : runner_(std::move(runner)) {}

Status SecureCommandExecutor::validateCommand(const std::string& baseCmd,
                                              const std::vector<std::string>& args) const {
  if (args.empty()) return Fail(fmt::format("no arguments provided for command: {}", baseCmd));
  const auto& allowed = AllowedCommands();
  auto entry = allowed.find(baseCmd);
  if (entry == allowed.end()) return Fail(fmt::format("command not allowed: {}", baseCmd));
  if (!contains(entry->second, args[0]))
    return Fail(fmt::format("command not allowed: {} {}", baseCmd, args[0]));
  if (baseCmd == "apt-get") return validateAPTCommand(args);
  if (baseCmd == "apt-mark") return validateAPTMarkCommand(args);
  if (baseCmd == "dpkg") return validateDpkgCommand(args);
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
  return checkAptOptions(args);
}

Status SecureCommandExecutor::validateAPTMarkCommand(const std::vector<std::string>& args) const {
  // Only names follow: an option could point apt-mark at another state file (-f) or set any
  // apt configuration (-o).
  if (args.size() < 2) return Fail(fmt::format("apt-mark {} requires a package name", args[0]));
  for (size_t i = 1; i < args.size(); ++i) {
    if (common::HasPrefix(args[i], "-")) return Fail(fmt::format("apt-mark option not allowed: {}", args[i]));
    if (auto name = CheckPackageName(args[i], "apt"); !name) return name;
  }
  return Ok();
}

Status SecureCommandExecutor::validateDpkgCommand(const std::vector<std::string>& args) const {
  // The repair of an interrupted dpkg, with the answers every installation carries, and nothing
  // else: any other action or option of dpkg would install, remove or force.
  static const std::vector<std::string> kRepair = {"--configure", "-a", "--force-confdef", "--force-confold"};
  if (args != kRepair) {
    std::string given;
    for (const auto& a : args) given += (given.empty() ? "" : " ") + a;
    return Fail(fmt::format("dpkg command not allowed: {}", given));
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
  if (sub == "install" || sub == "upgrade") {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i][0] != '-') {
        if (auto name = CheckPackageName(args[i], "dnf"); !name) return name;
      }
    }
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
  argv.reserve(args.size() + 3);
  argv.push_back("sudo");
  // debconf would otherwise try to ask its questions (there is no terminal), and apt and dpkg
  // run as root have no other way to hear that nobody answers. sudo drops the caller's
  // environment, so the setting goes on sudo's command line: the sudo rule keeps exactly this
  // value (env_keep), and for a command matched by ALL (root's rule) sudo takes it anyway.
  if (baseCmd == "apt-get" || baseCmd == "dpkg") argv.push_back(std::string(kAptNonInteractive));
  argv.push_back(*path);
  argv.insert(argv.end(), args.begin(), args.end());
  // apt-get and dnf print the English headings the installers read only under the C locale;
  // sudo keeps the locale variables by default, and LANGUAGE is removed before it sees it.
  const bool packageTool =
      baseCmd == "apt-get" || baseCmd == "apt-mark" || baseCmd == "dnf" || baseCmd == "dpkg";
  common::ProcessOptions options =
      packageTool ? common::PackageToolOptions(common::Capture::Combined) : common::ProcessOptions{};
  options.capture = common::Capture::Combined;
  common::ProcessResult run =
      runner_ ? runner_(argv, options, ChangesPackages(baseCmd, args)) : common::RunProcess(argv, options);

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
