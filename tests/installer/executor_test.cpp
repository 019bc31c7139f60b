#include "installer/executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "installer/sudo_stand_in.h"
#include "support/test_util.h"

namespace norvane::installer {
namespace {

using norvane::testing::StandIns;
using norvane::testing::SudoStandIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test runs with PATH holding only stand-ins: a stand-in sudo, and stand-ins for the tools
// that fail if run directly, so no real package tool can be reached.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { tools.IsolatePath(); }

  // Runs the command and returns what the executor wrote to standard output.
  std::string Run(const std::string& cmd, const std::vector<std::string>& args, InstallOutcome& out) {
    std::string printed;
    out = norvane::testing::CapturingStdout([&] { return executor.ExecuteCommand(cmd, args); }, &printed);
    return printed;
  }

  StandIns tools;
  SudoStandIn sudo{tools};
  SecureCommandExecutor executor;
};

TEST_F(ExecutorTest, RefusesWhatTheRulesForbidWithoutRunningAnything) {
  struct Case {
    const char* why;
    std::string cmd;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string longName(100000, 'a');
  const Case kCases[] = {
      {"no arguments", "apt-get", {}, "no arguments provided for command: apt-get"},
      {"empty command and no arguments", "", {}, "no arguments provided for command: "},
      {"a tool outside the table", "yum", {"install", "-y", "curl"}, "command not allowed: yum"},
      {"the empty command name", "", {"update"}, "command not allowed: "},
      {"a path in place of the bare name",
       "/usr/bin/apt-get",
       {"update"},
       "command not allowed: /usr/bin/apt-get"},
      {"names are case-sensitive", "APT-GET", {"update"}, "command not allowed: APT-GET"},
      {"a subcommand outside the table",
       "apt-get",
       {"remove", "-y", "curl"},
       "command not allowed: apt-get remove"},
      {"an empty subcommand", "apt-get", {"", "-y"}, "command not allowed: apt-get "},
      {"a flag before the subcommand",
       "apt-get",
       {"-y", "install", "curl"},
       "command not allowed: apt-get -y"},
      {"subcommands are case-sensitive",
       "apt-get",
       {"Install", "-y", "x"},
       "command not allowed: apt-get Install"},
      {"install without a yes flag",
       "apt-get",
       {"install", "curl"},
       "apt-get install must include -y or --yes flag"},
      {"a combined short flag holds no -y",
       "apt-get",
       {"install", "-yq", "curl"},
       "apt-get install must include -y or --yes flag"},
      {"--yes with a value is not --yes",
       "apt-get",
       {"install", "--yes=true", "curl"},
       "apt-get install must include -y or --yes flag"},
      {"the yes test comes before the dangerous flags",
       "apt-get",
       {"install", "--allow-unauthenticated", "curl"},
       "apt-get install must include -y or --yes flag"},
      {"insecure repositories",
       "apt-get",
       {"install", "-y", "--allow-insecure-repositories", "curl"},
       "dangerous flag not allowed: --allow-insecure-repositories"},
      {"unauthenticated is tested first, wherever it stands",
       "apt-get",
       {"install", "-y", "--allow-insecure-repositories", "--allow-unauthenticated", "curl"},
       "dangerous flag not allowed: --allow-unauthenticated"},
      {"the =value spelling apt also reads",
       "apt-get",
       {"install", "--yes", "--allow-unauthenticated=true", "curl"},
       "dangerous flag not allowed: --allow-unauthenticated=true"},
      {"upgrade without a yes flag", "apt-get", {"upgrade"}, "apt-get upgrade must include -y or --yes flag"},
      {"upgrade with a combined flag",
       "apt-get",
       {"upgrade", "-yq"},
       "apt-get upgrade must include -y or --yes flag"},
      {"dnf install without -y", "dnf", {"install", "curl"}, "dnf install must include -y flag"},
      {"dnf takes only -y, not --yes",
       "dnf",
       {"install", "--yes", "curl"},
       "dnf install must include -y flag"},
      {"--assumeno with a value is no trial run",
       "dnf",
       {"install", "--assumeno=1", "curl"},
       "dnf install must include -y flag"},
      {"dnf refresh without -y", "dnf", {"refresh"}, "dnf refresh must include -y flag"},
      {"dnf upgrade without -y", "dnf", {"upgrade", "-yq"}, "dnf upgrade must include -y flag"},
      {"dnf remove", "dnf", {"remove", "-y", "curl"}, "command not allowed: dnf remove"},
      {"docker run", "docker", {"run", "busybox"}, "command not allowed: docker run"},
      {"pull without an image", "docker", {"pull"}, "docker pull requires an image name"},
      {"an image with ..", "docker", {"pull", "../etc/passwd"}, "invalid docker image name: ../etc/passwd"},
      {".. inside the name",
       "docker",
       {"pull", "registry.local/a..b:1"},
       "invalid docker image name: registry.local/a..b:1"},
      {"an image that is a flag", "docker", {"pull", "--all-tags"}, "invalid docker image name: --all-tags"},
      {"image without a subcommand", "docker", {"image"}, "docker image requires a subcommand"},
      {"image rm", "docker", {"image", "rm", "x"}, "docker image subcommand not allowed: rm"},
      {"image inspect without a name",
       "docker",
       {"image", "inspect"},
       "docker image inspect requires an image name"},
      {"manifest without a subcommand", "docker", {"manifest"}, "docker manifest requires a subcommand"},
      {"manifest push", "docker", {"manifest", "push", "x"}, "docker manifest subcommand not allowed: push"},
      {"manifest inspect without a name",
       "docker",
       {"manifest", "inspect"},
       "docker manifest inspect requires an image name"},
      // The only apt configuration accepted is dpkg's two answers, and only where dpkg runs.
      {"-o with another value",
       "apt-get",
       {"install", "-y", "-o", "APT::Get::AllowUnauthenticated=true", "curl"},
       "apt-get option not allowed: -o APT::Get::AllowUnauthenticated=true"},
      {"dpkg's other answer to a changed configuration file",
       "apt-get",
       {"install", "-y", "-o", "Dpkg::Options::=--force-confnew", "curl"},
       "apt-get option not allowed: -o Dpkg::Options::=--force-confnew"},
      {"a dpkg hook run as root",
       "apt-get",
       {"upgrade", "-y", "-o", "DPkg::Pre-Invoke::=/bin/sh"},
       "apt-get option not allowed: -o DPkg::Pre-Invoke::=/bin/sh"},
      {"the accepted value exactly as written",
       "apt-get",
       {"upgrade", "-y", "-o", "dpkg::options::=--force-confold"},
       "apt-get option not allowed: -o dpkg::options::=--force-confold"},
      {"--option with another value",
       "apt-get",
       {"install", "-y", "--option", "Debug::pkgProblemResolver=1", "x"},
       "apt-get option not allowed: --option Debug::pkgProblemResolver=1"},
      {"the answers only where dpkg runs",
       "apt-get",
       {"update", "-o", "Dpkg::Options::=--force-confold"},
       "apt-get option not allowed: -o Dpkg::Options::=--force-confold"},
      {"-o last, with no value",
       "apt-get",
       {"install", "-y", "curl", "-o"},
       "apt-get option requires a value: -o"},
      {"the value joined to -o",
       "apt-get",
       {"install", "-y", "-oDpkg::Options::=--force-confold", "curl"},
       "apt-get option not allowed: -oDpkg::Options::=--force-confold"},
      {"the value joined to --option",
       "apt-get",
       {"install", "-y", "--option=Dpkg::Options::=--force-confold", "x"},
       "apt-get option not allowed: --option=Dpkg::Options::=--force-confold"},
      {"-o inside a bundle of short flags",
       "apt-get",
       {"install", "-y", "-qo", "APT::Get::Trivial-Only=1", "x"},
       "apt-get option not allowed: -qo"},
      {"a configuration file sets any option",
       "apt-get",
       {"install", "-y", "-c", "/tmp/evil.conf", "curl"},
       "apt-get option not allowed: -c"},
      {"a configuration file, long spelling",
       "apt-get",
       {"upgrade", "-y", "--config-file=/tmp/evil.conf"},
       "apt-get option not allowed: --config-file=/tmp/evil.conf"},
      {"the dangerous flags are still tested first",
       "apt-get",
       {"install", "-y", "-o", "X=1", "--allow-insecure-repositories", "x"},
       "dangerous flag not allowed: --allow-insecure-repositories"},
      {"apt-mark does nothing but auto",
       "apt-mark",
       {"manual", "curl"},
       "command not allowed: apt-mark manual"},
      {"apt-mark removes no mark", "apt-mark", {"unhold", "curl"}, "command not allowed: apt-mark unhold"},
      {"apt-mark auto with no name", "apt-mark", {"auto"}, "apt-mark auto requires a package name"},
      {"apt-mark with another state file",
       "apt-mark",
       {"auto", "-f", "/tmp/states", "curl"},
       "apt-mark option not allowed: -f"},
      {"apt-mark with an option after the names",
       "apt-mark",
       {"auto", "curl", "-oDir::State=/tmp"},
       "apt-mark option not allowed: -oDir::State=/tmp"},
      // dpkg's lock: apt's own option with a plain number of seconds, only where dpkg runs.
      {"the lock option with a negative value",
       "apt-get",
       {"install", "-y", "-o", "DPkg::Lock::Timeout=-1", "x"},
       "apt-get option not allowed: -o DPkg::Lock::Timeout=-1"},
      {"the lock option with more after the number",
       "apt-get",
       {"upgrade", "-y", "-o", "DPkg::Lock::Timeout=600 Dir::Etc=/tmp"},
       "apt-get option not allowed: -o DPkg::Lock::Timeout=600 Dir::Etc=/tmp"},
      {"the lock option with six digits",
       "apt-get",
       {"install", "-y", "-o", "DPkg::Lock::Timeout=1000000", "x"},
       "apt-get option not allowed: -o DPkg::Lock::Timeout=1000000"},
      {"the lock option spelled otherwise",
       "apt-get",
       {"install", "-y", "-o", "dpkg::lock::timeout=600", "x"},
       "apt-get option not allowed: -o dpkg::lock::timeout=600"},
      {"the lock option in its long spelling",
       "apt-get",
       {"install", "-y", "--option", "DPkg::Lock::Timeout=600", "x"},
       "apt-get option not allowed: --option DPkg::Lock::Timeout=600"},
      {"the lock option with a refresh",
       "apt-get",
       {"update", "-o", "DPkg::Lock::Timeout=600"},
       "apt-get option not allowed: -o DPkg::Lock::Timeout=600"},
      // dpkg: the repair of an interrupted run, and nothing else.
      {"dpkg installing a file", "dpkg", {"-i", "/tmp/x.deb"}, "command not allowed: dpkg -i"},
      {"dpkg configuring one package",
       "dpkg",
       {"--configure", "sudo"},
       "dpkg command not allowed: --configure sudo"},
      {"the repair without the answers",
       "dpkg",
       {"--configure", "-a"},
       "dpkg command not allowed: --configure -a"},
      {"the repair with a force more",
       "dpkg",
       {"--configure", "-a", "--force-confdef", "--force-confold", "--force-all"},
       "dpkg command not allowed: --configure -a --force-confdef --force-confold --force-all"},
      // Every name of an installation is one package in apt's grammar.
      {"apt's remove suffix",
       "apt-get",
       {"install", "-y", "curl", "openssh-server-"},
       "refused package name \"openssh-server-\": a trailing \"-\" or \"+\" is an order to remove or "
       "install, "
       "not a name"},
      {"apt's install suffix",
       "apt-get",
       {"install", "-y", "x+"},
       "refused package name \"x+\": a trailing \"-\" or \"+\" is an order to remove or install, not a name"},
      {"an apt pattern",
       "apt-get",
       {"install", "-y", "?installed"},
       "refused package name \"?installed\": a pattern or glob is not a name"},
      {"an apt short pattern",
       "apt-get",
       {"install", "--dry-run", "--yes", "~nssh"},
       "refused package name \"~nssh\": a pattern is not a name"},
      {"a glob",
       "apt-get",
       {"install", "-y", "lib*"},
       "refused package name \"lib*\": a pattern or glob is not a name"},
      {"capitals are no apt name",
       "apt-get",
       {"install", "-y", "Curl"},
       "refused package name \"Curl\": a package name starts with a lower-case letter or digit"},
      {"a release with a slash in it",
       "apt-get",
       {"install", "-y", "x/a/../b"},
       "refused package name \"x/a/../b\": a release holds only letters, digits and \".+-_\""},
      {"an upgrade names nothing",
       "apt-get",
       {"upgrade", "-y", "curl"},
       "apt-get upgrade takes no package names: curl"},
      {"apt-mark with the remove suffix",
       "apt-mark",
       {"auto", "x-"},
       "refused package name \"x-\": a trailing \"-\" or \"+\" is an order to remove or install, not a name"},
      {"a dnf glob",
       "dnf",
       {"install", "-y", "kernel*"},
       "refused package name \"kernel*\": a pattern or glob is not a name"},
      {"a dnf group",
       "dnf",
       {"upgrade", "-y", "@core"},
       "refused package name \"@core\": a package name starts with a letter, digit or \"_\""},
      {"a very long refused list", "apt-get", std::vector<std::string>(5000, longName.substr(0, 20)),
       "command not allowed: apt-get aaaaaaaaaaaaaaaaaaaa"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(executor.validateCommand(c.cmd, c.args).error().message(), c.message);
    InstallOutcome out;
    std::string printed = Run(c.cmd, c.args, out);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_FALSE(out.result->Success);
    EXPECT_EQ(out.result->ErrorMessage, "Command validation failed: " + c.message);
    EXPECT_EQ(out.result->ExitCode, 0);
    EXPECT_THAT(out.result->Stdout, IsEmpty());
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), "command validation failed: " + c.message);
    ASSERT_NE(out.status.error().cause(), nullptr);
    EXPECT_EQ(out.status.error().cause()->message(), c.message);
    EXPECT_THAT(printed, IsEmpty());
  }
  EXPECT_THAT(sudo.Calls(), IsEmpty());
}

TEST_F(ExecutorTest, AcceptedCommandsReachSudoWithTheToolsPathAndTheirArguments) {
  struct Case {
    const char* why;
    std::string cmd;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"refresh", "apt-get", {"update"}},
      {"install with --yes", "apt-get", {"install", "--yes", "curl"}},
      {"dangerous flags are not looked for in an upgrade",
       "apt-get",
       {"upgrade", "-y", "--allow-unauthenticated"}},
      {"a name that looks like a flag passes here: the handlers refuse such names",
       "apt-get",
       {"install", "-y", "--no-download-only-flag"}},
      {"dpkg's two answers for an installation",
       "apt-get",
       {"install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
        "curl"}},
      {"the answers with an update of one package",
       "apt-get",
       {"install", "--only-upgrade", "-y", "-o", "Dpkg::Options::=--force-confold", "curl"}},
      {"the answers with an upgrade, long spelling",
       "apt-get",
       {"upgrade", "-y", "--option", "Dpkg::Options::=--force-confdef"}},
      {"marking dependencies as automatically installed", "apt-mark", {"auto", "libfoo1", "libbar2"}},
      {"no removals, the lock wait and the name forms of apt",
       "apt-get",
       {"install", "-y", "--no-remove", "-o", "DPkg::Lock::Timeout=600", "-o",
        "Dpkg::Options::=--force-confdef", "curl=7.88.1-10+deb12u5", "linux-image-amd64/bookworm-backports",
        "libc6:amd64", "g++-12", "libsigc++-2.0-0v5"}},
      {"an upgrade with new packages and a short lock wait",
       "apt-get",
       {"upgrade", "-y", "--with-new-pkgs", "--no-remove", "-o", "DPkg::Lock::Timeout=5"}},
      {"the repair of an interrupted dpkg",
       "dpkg",
       {"--configure", "-a", "--force-confdef", "--force-confold"}},
      {"rpm names with an epoch, a tilde and pluses",
       "dnf",
       {"install", "-y", "libstdc++", "demo-1:2.0~rc1-1.noarch"}},
      {"a dnf trial run needs no -y", "dnf", {"install", "--assumeno", "curl"}},
      {"download only is a trial run too", "dnf", {"install", "--downloadonly", "curl"}},
      {"makecache", "dnf", {"makecache"}},
      {"refresh with -y", "dnf", {"refresh", "-y"}},
      {"arguments after the image are not examined", "docker", {"pull", "busybox:1", "--all-tags"}},
      {"the inspected image is not examined", "docker", {"image", "inspect", "../x"}},
  };
  sudo.On("*", "ran\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    InstallOutcome out;
    std::string printed = Run(c.cmd, c.args, out);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_TRUE(out.result->Success);
    EXPECT_EQ(out.result->Stdout, "ran\n");
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    EXPECT_EQ(printed, "[AUDIT] Executing command: sudo " + tools.dir() + "/bin/" + c.cmd + joined + "\n");
    ASSERT_FALSE(sudo.RawCalls().empty());
    // apt-get and dpkg, and only they, are told on sudo's command line that nobody answers.
    const std::string setting =
        c.cmd == "apt-get" || c.cmd == "dpkg" ? "DEBIAN_FRONTEND=noninteractive " : "";
    EXPECT_EQ(sudo.RawCalls().back(), setting + tools.dir() + "/bin/" + c.cmd + joined);
  }
  EXPECT_EQ(sudo.Calls().size(), std::size(kCases));
}

TEST_F(ExecutorTest, AuditLineJoinsTheArgumentsWithSingleSpaces) {
  sudo.On("apt-get install -y curl jq", "");
  InstallOutcome out;
  std::string printed = Run("apt-get", {"install", "-y", "curl", "jq"}, out);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(printed, "[AUDIT] Executing command: sudo " + tools.dir() + "/bin/apt-get install -y curl jq\n");
  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get install -y curl jq"));
}

TEST_F(ExecutorTest, OutputStreamsAreInterleavedStdinIsEmptyAndTheLocaleIsC) {
  norvane::testing::ScopedEnv locale("LC_ALL", "de_DE.UTF-8"), language("LANGUAGE", "de");
  tools.AddScript("sudo",
                  "echo out1\necho err1 >&2\necho out2\nread line || echo 'stdin: end'\n"
                  "echo \"LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\"\n");
  InstallOutcome out;
  Run("apt-get", {"update"}, out);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result->Stdout, "out1\nerr1\nout2\nstdin: end\nLC_ALL=C LANGUAGE=unset\n");
  EXPECT_THAT(out.result->Stderr, IsEmpty());
  EXPECT_EQ(out.result->ExitCode, 0);
}

TEST_F(ExecutorTest, RunFailuresKeepTheOutputAndTheExitCodeRule) {
  sudo.On("apt-get install -y missing-pkg", "Reading package lists...\n", 100,
          "E: Unable to locate package\n");
  sudo.KillOn("apt-get upgrade -y");

  InstallOutcome out;
  std::string printed = Run("apt-get", {"install", "-y", "missing-pkg"}, out);
  EXPECT_FALSE(out.result->Success);
  EXPECT_EQ(out.result->ExitCode, 100);
  EXPECT_EQ(out.result->ErrorMessage, "Command execution failed: exit status 100");
  EXPECT_EQ(out.result->Stdout, "Reading package lists...\nE: Unable to locate package\n");
  EXPECT_THAT(out.result->Stderr, IsEmpty());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 100");  // the run error itself, not wrapped
  EXPECT_EQ(getExitCode(out.status.error()), 100);
  EXPECT_THAT(printed, ::testing::StartsWith("[AUDIT] Executing command: sudo "));

  Run("apt-get", {"upgrade", "-y"}, out);
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_EQ(out.result->ErrorMessage, "Command execution failed: signal: killed");
  EXPECT_EQ(out.result->Stdout, "about to be killed\n");
  EXPECT_EQ(out.status.error().message(), "signal: killed");

  EXPECT_THAT(sudo.Calls(), ElementsAre("apt-get install -y missing-pkg", "apt-get upgrade -y"));
}

TEST_F(ExecutorTest, MissingToolIsRefusedBeforeTheAuditLine) {
  ::unlink((tools.dir() + "/bin/dnf").c_str());
  InstallOutcome out;
  std::string printed = Run("dnf", {"makecache"}, out);
  EXPECT_EQ(out.result->ErrorMessage, "Command not found: dnf");
  EXPECT_EQ(out.result->ExitCode, 0);
  EXPECT_THAT(out.result->Stdout, IsEmpty());
  EXPECT_EQ(out.status.error().message(),
            "command not found: exec: \"dnf\": executable file not found in $PATH");
  EXPECT_NE(out.status.error().cause(), nullptr);
  EXPECT_THAT(printed, IsEmpty());
  EXPECT_THAT(sudo.Calls(), IsEmpty());
}

TEST_F(ExecutorTest, MissingSudoIsARunFailureWithExitCodeOne) {
  ::unlink((tools.dir() + "/bin/sudo").c_str());
  InstallOutcome out;
  std::string printed = Run("apt-get", {"update"}, out);
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_EQ(out.result->ErrorMessage,
            "Command execution failed: exec: \"sudo\": executable file not found in $PATH");
  EXPECT_EQ(out.status.error().message(), "exec: \"sudo\": executable file not found in $PATH");
  EXPECT_EQ(printed, "[AUDIT] Executing command: sudo " + tools.dir() + "/bin/apt-get update\n");
}

TEST_F(ExecutorTest, LongArgumentListsPassWholeAndTooLongOnesFailCleanly) {
  sudo.On("apt-get install -y *", "ok\n");
  std::vector<std::string> args = {"install", "-y"};
  for (int i = 0; i < 5000; i++) args.push_back("package-" + std::to_string(i));
  InstallOutcome out;
  Run("apt-get", args, out);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(sudo.Calls().size(), 1u);
  EXPECT_THAT(sudo.Calls()[0], ::testing::EndsWith(" package-4998 package-4999"));

  // One argument beyond what the kernel passes to a program: sudo cannot be started.
  args = {"install", "-y", std::string(300000, 'x')};
  Run("apt-get", args, out);
  EXPECT_FALSE(out.result->Success);
  EXPECT_EQ(out.result->ExitCode, 1);
  EXPECT_THAT(out.status.error().message(), ::testing::HasSubstr("argument list too long"));
  EXPECT_EQ(sudo.Calls().size(), 1u);
}

TEST(ExecutorHelpers, ContainsComparesWholeElementsIncludingTheSubcommand) {
  EXPECT_TRUE(contains({"install", "-y"}, "install"));
  EXPECT_TRUE(contains({"install", "-y"}, "-y"));
  EXPECT_FALSE(contains({"install", "-yq"}, "-y"));
  EXPECT_FALSE(contains({}, ""));
  EXPECT_TRUE(contains({""}, ""));
}

TEST(ExecutorHelpers, AllowListHasTheFiveToolsInTableOrder) {
  const auto& allowed = AllowedCommands();
  ASSERT_EQ(allowed.size(), 5u);
  EXPECT_THAT(allowed.at("apt-get"), ElementsAre("update", "install", "upgrade"));
  EXPECT_THAT(allowed.at("apt-mark"), ElementsAre("auto"));
  EXPECT_THAT(allowed.at("dpkg"), ElementsAre("--configure"));
  EXPECT_THAT(allowed.at("dnf"), ElementsAre("refresh", "makecache", "install", "upgrade"));
  EXPECT_THAT(allowed.at("docker"), ElementsAre("pull", "image", "manifest"));
  EXPECT_EQ(&allowed, &AllowedCommands());
}

}  // namespace
}  // namespace norvane::installer
