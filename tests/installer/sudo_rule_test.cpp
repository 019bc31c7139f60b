// The sudo rule of packaging/ against the real sudo: every command the installers build is
// recorded through a stand-in sudo, then, in a private mount namespace, a copy of the rule is the
// whole of /etc/sudoers, an account "norvane" exists in private copies of /etc/passwd, /etc/group
// and /etc/shadow, and recording stand-ins lie over /usr/bin/apt-get, apt-mark, dnf and docker.
// The real sudo then runs each command as that account: the agent's commands must run (apt-get
// with DEBIAN_FRONTEND=noninteractive in its environment), and the near misses must not. The rule
// is the whole sudoers, with nothing added: it alone must keep the caller's PATH and the variables
// that apt, dpkg, perl and python read away from the tools. Nothing of the machine is changed:
// every bind ends with the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "installer/apt.h"
#include "installer/dnf.h"
#include "installer/docker.h"
#include "installer/executor.h"
#include "installer/package_system.h"
#include "installer/sudo_stand_in.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::FixturePath;
using norvane::testing::ReadFileOrDie;
using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using norvane::testing::TempDir;

constexpr const char* kTools[] = {"/usr/bin/apt-get", "/usr/bin/apt-mark", "/usr/bin/dpkg", "/usr/bin/dnf",
                                  "/usr/bin/docker"};

std::string RulePath() { return FixturePath("../../packaging/sudoers.norvane-agent"); }

TEST(SudoRule, PassesVisudo) {
  if (!common::LookPath("visudo")) GTEST_SKIP() << "visudo not found";
  common::ProcessResult checked =
      common::RunProcess({"visudo", "-c", "-f", RulePath()}, {.capture = common::Capture::Combined});
  EXPECT_TRUE(checked.status) << checked.output;
}

// Every command line the installers can send through sudo, as sudo receives it on a host where
// the tools are in /usr/bin.
std::vector<std::string> AgentCommands() {
  StandIns tools;
  tools.IsolatePath();
  SudoStandIn sudo(tools);
  sudo.On("docker image inspect *", "", 1);  // so that the dry run asks the registry too
  sudo.On("*", "");
  auto executor = std::make_shared<const SecureCommandExecutor>();
  APTInstaller apt(executor);
  DNFInstaller dnf(executor);
  DockerInstaller docker;
  ::testing::internal::CaptureStdout();
  apt.DryRun("demo-app");
  apt.UpdatePackage("demo-tool");
  apt.InstallMultiple({"demo-a", "demo-b"});
  apt.InstallConfirmed("demo-app", {"demo-dep-a", "demo-dep-b"});
  apt.Upgrade();
  // An interrupted dpkg (a journal entry left behind) is repaired first.
  TempDir admin;
  admin.Write("updates/0001", "");
  APTInstaller repairing(executor, common::SystemClock(),
                         std::make_shared<const PackageSystem>(executor, admin.path()));
  repairing.UpdatePackage("demo-tool");
  dnf.DryRun("demo-app");
  dnf.UpdatePackage("demo-tool");
  dnf.InstallMultiple({"demo-a", "demo-b"});
  dnf.InstallConfirmed("demo-app", {"demo-dep-a"});
  dnf.Upgrade();
  docker.DryRun("registry.local/app:1");
  docker.UpdatePackage("registry.local/app:1");
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> lines;
  for (std::string line : sudo.RawCalls()) {
    const std::string folder = tools.dir() + "/bin/";
    if (size_t at = line.find(folder); at != std::string::npos) line.replace(at, folder.size(), "/usr/bin/");
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return lines;
}

std::string SkipReason() {
  if (::geteuid() != 0) return "needs root (a mount namespace and a second account)";
  for (const char* tool : {"sudo", "visudo", "unshare", "setpriv", "mount"}) {
    if (!common::LookPath(tool)) return std::string(tool) + " not found";
  }
  for (const char* tool : kTools) {
    if (!std::filesystem::exists(tool))
      return std::string(tool) + " is missing: nothing to lay a stand-in over";
  }
  return "";
}

TEST(SudoRule, AllowsExactlyTheCommandsAndTheSettingTheAgentUses) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> agent = AgentCommands();
  ASSERT_EQ(agent.size(), 17u) << ::testing::PrintToString(agent);

  const std::string answers =
      "--no-remove -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
      "Dpkg::Options::=--force-confold";
  struct Refused {
    const char* why;
    std::string command;
  };
  const Refused kRefused[] = {
      {"another value of the setting", "DEBIAN_FRONTEND=readline /usr/bin/apt-get update"},
      {"any other variable", "LD_PRELOAD=/tmp/x.so /usr/bin/apt-get update"},
      {"the setting is for apt-get only", "DEBIAN_FRONTEND=noninteractive /usr/bin/dnf makecache"},
      {"another subcommand", "/usr/bin/apt-get remove -y demo-app"},
      {"an installation without dpkg's answers", "/usr/bin/apt-get install -y demo-app"},
      {"an installation that may remove packages",
       "/usr/bin/apt-get install -y -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
       "Dpkg::Options::=--force-confold demo-app"},
      {"the lock option with another value",
       "/usr/bin/apt-get install -y --no-remove -o DPkg::Lock::Timeout=0 -o Dpkg::Options::=--force-confdef "
       "-o "
       "Dpkg::Options::=--force-confold demo-app"},
      {"the lock option hiding another option",
       "/usr/bin/apt-get install -y --no-remove -o DPkg::Lock::Timeout=600 -o "
       "APT::Get::AllowUnauthenticated=1 -o "
       "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold demo-app"},
      {"apt's remove suffix", "/usr/bin/apt-get install -y " + answers + " curl openssh-server-"},
      {"apt's remove suffix alone", "/usr/bin/apt-get install -y " + answers + " sudo-"},
      {"apt's install suffix", "/usr/bin/apt-get install -y " + answers + " demo-app+ curl"},
      {"apt's remove suffix in an update",
       "/usr/bin/apt-get install --only-upgrade -y " + answers + " sudo-"},
      {"apt's remove suffix in a dry run", "/usr/bin/apt-get install --dry-run --yes sudo-"},
      {"an apt pattern", "/usr/bin/apt-get install -y " + answers + " ?essential"},
      {"an apt short pattern", "/usr/bin/apt-get install -y " + answers + " ~nssh"},
      {"a glob", "/usr/bin/apt-get install -y " + answers + " demo-*"},
      {"a bracket glob", "/usr/bin/apt-get install --dry-run --yes demo-[a-z]x"},
      {"apt-mark with the remove suffix", "/usr/bin/apt-mark auto demo-dep-a-"},
      {"dpkg with another action", "/usr/bin/dpkg -i /tmp/evil.deb"},
      {"dpkg removing a package", "/usr/bin/dpkg --remove sudo"},
      {"dpkg configuring with a force more",
       "/usr/bin/dpkg --configure -a --force-confdef --force-confold --force-all"},
      {"dpkg configuring one package", "/usr/bin/dpkg --configure sudo"},
      {"a dnf glob", "/usr/bin/dnf install -y demo-k*"},
      {"another -o in place of the answers",
       "/usr/bin/apt-get install -y -o DPkg::Pre-Invoke::=/bin/sh demo-app"},
      {"an option after the names",
       "/usr/bin/apt-get install -y " + answers + " demo-app -o APT::Get::Trivial-Only=1"},
      {"an option right after the answers",
       "/usr/bin/apt-get install -y " + answers + " --allow-unauthenticated x"},
      {"an option in a dry run", "/usr/bin/apt-get install --dry-run --yes demo-app --allow-unauthenticated"},
      {"a local package file", "/usr/bin/apt-get install -y " + answers + " ./evil.deb"},
      {"a package file by its path", "/usr/bin/apt-get install -y " + answers + " demo-app /tmp/evil.deb"},
      {"an upgrade takes nothing more",
       "/usr/bin/apt-get upgrade -y --with-new-pkgs " + answers + " --allow-downgrades"},
      {"another kind of upgrade", "/usr/bin/apt-get dist-upgrade -y"},
      {"apt-mark only marks automatic", "/usr/bin/apt-mark manual demo-app"},
      {"apt-mark with another state file", "/usr/bin/apt-mark auto -f /tmp/states demo-app"},
      {"dnf removal", "/usr/bin/dnf remove -y demo-app"},
      {"dnf without signature checks", "/usr/bin/dnf install -y --nogpgcheck demo-app"},
      {"dnf with an option after the names", "/usr/bin/dnf upgrade -y demo-app --setopt=gpgcheck=0"},
      {"dnf with a package address", "/usr/bin/dnf install -y https://example.invalid/x.rpm"},
      {"dnf makecache takes nothing more", "/usr/bin/dnf makecache --setopt=reposdir=/tmp"},
      {"docker run", "/usr/bin/docker run registry.local/app:1"},
      {"docker pull with an option", "/usr/bin/docker pull --all-tags registry.local/app"},
      {"docker image removal", "/usr/bin/docker image rm registry.local/app:1"},
      {"an option in an image inspection",
       "/usr/bin/docker image inspect --format={{.Id}} registry.local/app:1"},
      {"another program", "/usr/bin/env /usr/bin/apt-get update"},
  };

  // The private files of the namespace.
  TempDir box;
  const uid_t uid = 4242;
  box.Write("passwd", ReadFileOrDie("/etc/passwd") + "norvane:x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
  box.Write("group", ReadFileOrDie("/etc/group") + "norvane:x:4242:\n");
  box.Write("shadow", ReadFileOrDie("/etc/shadow") + "norvane:*:19000:0:99999:7:::\n", 0640);
  box.Write("sudoers", ReadFileOrDie(RulePath()), 0440);
  const std::string log = box.File("runs");
  const std::string env_log = box.File("environments");
  // What the caller sets, hoping a tool run as root reads it: a folder of its own first on PATH
  // (apt's hooks and maintainer scripts run programs by name), apt's and dpkg's settings, and the
  // interpreters' module paths and start-up hooks.
  const std::string hostile = box.File("hostile-bin");
  std::filesystem::create_directories(hostile);
  const char* kHostileVariables[] = {
      "APT_CONFIG", "DPKG_ROOT",  "DPKG_ADMINDIR", "DEBCONF_DEBUG", "PERL5LIB",        "PERL5OPT", "PERLLIB",
      "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "LD_PRELOAD",    "LD_LIBRARY_PATH", "BASH_ENV"};
  std::string seen = "PATH=$PATH";
  for (const char* name : kHostileVariables) seen += std::string(" ") + name + "=${" + name + "-unset}";
  box.Write("tool",
            "#!/bin/sh\necho \"DEBIAN_FRONTEND=${DEBIAN_FRONTEND-} $0 $*\" >> '" + log + "'\necho \"" + seen +
                "\" >> '" + env_log + "'\n",
            0755);
  std::filesystem::create_directories(box.File("run-sudo"));

  std::string script = "set -e\n";
  for (const char* file : {"passwd", "group", "shadow", "sudoers"}) {
    script += "mount --bind '" + box.File(file) + "' /etc/" + file + "\n";
  }
  for (const char* tool : kTools) script += "mount --bind '" + box.File("tool") + "' " + tool + "\n";
  if (std::filesystem::exists("/run/sudo"))
    script += "mount --bind '" + box.File("run-sudo") + "' /run/sudo\n";
  // No syslog line of these tries on the machine.
  if (std::filesystem::exists("/dev/log")) script += "mount --bind /dev/null /dev/log\n";
  script +=
      "set +e\ncd /\nexport PATH='" + hostile + ":/usr/sbin:/usr/bin:/sbin:/bin' DEBIAN_FRONTEND=readline\n";
  for (const char* name : kHostileVariables) {
    script += std::string("export ") + name + "='" + hostile + "/x'\n";
  }
  script += "try() { setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
            " --clear-groups sudo -n \"$@\" </dev/null >/dev/null 2>&1; echo \"$?\"; }\n";
  for (const auto& c : agent) script += "try " + c + "\n";
  for (const auto& r : kRefused) script += "try " + r.command + "\n";

  common::ProcessResult ran =
      common::RunProcess({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                         {.capture = common::Capture::Combined, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran.status) << ran.output;
  std::vector<std::string_view> codes = common::SplitLines(ran.output);
  ASSERT_EQ(codes.size(), agent.size() + std::size(kRefused)) << ran.output;

  std::vector<std::string> expected;
  for (size_t i = 0; i < agent.size(); ++i) {
    SCOPED_TRACE(agent[i]);
    EXPECT_EQ(std::string(codes[i]), "0") << "the agent's command is refused";
    std::string line = agent[i];
    // sudo finds docker by the secure path; apt-get and dpkg hear the setting, the others none
    // (the caller's own DEBIAN_FRONTEND=readline is dropped).
    if (common::HasPrefix(line, "docker ")) line = "/usr/bin/" + line;
    if (!common::HasPrefix(line, "DEBIAN_FRONTEND=")) line = "DEBIAN_FRONTEND= " + line;
    expected.push_back(line);
  }
  for (size_t i = 0; i < std::size(kRefused); ++i) {
    SCOPED_TRACE(kRefused[i].why);
    EXPECT_NE(std::string(codes[agent.size() + i]), "0") << kRefused[i].command;
  }
  std::vector<std::string> runs;
  const std::string recorded = ReadFileOrDie(log);
  for (std::string_view line : common::SplitLines(recorded)) runs.emplace_back(line);
  EXPECT_EQ(runs, expected) << "exactly the agent's commands ran, with the setting only for apt-get";

  // Every tool saw the system folders as its PATH and none of the caller's variables.
  std::string clean = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* name : kHostileVariables) clean += std::string(" ") + name + "=unset";
  const std::vector<std::string> environments(runs.size(), clean);
  std::vector<std::string> seen_by_tools;
  const std::string recorded_environments = ReadFileOrDie(env_log);
  for (std::string_view line : common::SplitLines(recorded_environments)) seen_by_tools.emplace_back(line);
  EXPECT_EQ(seen_by_tools, environments) << "the caller's environment reached a tool run as root";
}

}  // namespace
}  // namespace norvane::installer
