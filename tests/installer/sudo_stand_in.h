// A stand-in `sudo` for the installer and install-command tests. It never runs a real package
// tool for an installation: each rule either prints a captured output and exits with the case's
// status, or (only for a command that carries --dry-run or --assumeno) runs the real tool at the
// path it was given with a sandbox's environment. A command no rule matches fails with status
// 97. The tools themselves (apt-get, apt-mark, dpkg, dnf, docker) are stood in by scripts that
// fail with status 99 if anything runs them directly (apt-mark's read-only "showmanual" answers
// that nothing is manual, dpkg's "--audit" that nothing is half-installed), so the executor finds them on
// PATH and nothing real runs.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace norvane::testing {

class SudoStandIn {
 public:
  // Adds the sudo stand-in (no rules yet) and, unless told otherwise, the three tool stand-ins.
  explicit SudoStandIn(StandIns& tools, bool standInTools = true);

  // A command is matched as "TOOL ARGS..." (the tool's name without its folder) against a shell
  // pattern ("apt-get install -y *"); the first matching rule decides.
  SudoStandIn& On(const std::string& pattern, const std::string& output, int status = 0,
                  const std::string& errors = "");
  // Ends the matching command with SIGKILL.
  SudoStandIn& KillOn(const std::string& pattern);
  // Runs the real tool (the absolute path sudo was given) with `env` set, provided the command
  // carries --dry-run or --assumeno; anything else matching the pattern is refused (status 98).
  SudoStandIn& RealDryRun(const std::string& pattern, const std::map<std::string, std::string>& env);

  // Runs the real apt-get or apt-mark (the absolute path sudo was given) with `env` set, which
  // must name a private apt world in APT_CONFIG (else status 98: the machine's own packages are
  // never the target). apt-get install and upgrade get --simulate after the subcommand unless
  // `simulate` is false, for a world whose dpkg works in a private root.
  SudoStandIn& RealApt(const std::string& pattern, const std::map<std::string, std::string>& env,
                       bool simulate = true);
  // Runs the real dpkg (the absolute path sudo was given) with "--root=ROOT" first, provided
  // `root` is a test's private folder (else status 98); for a private DpkgRoot.
  SudoStandIn& RealDpkg(const std::string& pattern, const std::string& root);
  // The real runs of RealApt, one line each: "DEBIAN_FRONTEND=<value as the tool saw it> TOOL ARGS".
  std::vector<std::string> RealRuns() const;

  // The commands sudo received, as "TOOL ARGS..." with the tool's folder and the variables set
  // before it (DEBIAN_FRONTEND=...) left out.
  std::vector<std::string> Calls() const;
  // The raw argument lines: the variables set, then the tool's absolute path and its arguments.
  std::vector<std::string> RawCalls() const;

 private:
  void write();

  StandIns& tools_;
  std::vector<std::string> branches_;
  TempDir data_;
  int files_ = 0;
};

namespace sudo_stand_in_detail {
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// The recorded line without the NAME=value words before the program, and the program's folder
// removed.
inline std::string StripFolder(std::string line) {
  while (!line.empty() && line[0] != '/') {
    size_t space = line.find(' ');
    size_t eq = line.find('=');
    if (eq == std::string::npos || (space != std::string::npos && eq > space)) break;
    line = space == std::string::npos ? "" : line.substr(space + 1);
  }
  size_t space = line.find(' ');
  std::string first = line.substr(0, space);
  size_t slash = first.rfind('/');
  if (slash != std::string::npos) first = first.substr(slash + 1);
  return space == std::string::npos ? first : first + line.substr(space);
}
// A shell case pattern: spaces escaped, glob characters kept.
inline std::string Pattern(const std::string& p) {
  std::string out;
  for (char c : p) out += c == ' ' ? std::string("\\ ") : std::string(1, c);
  return out;
}
}  // namespace sudo_stand_in_detail

inline SudoStandIn::SudoStandIn(StandIns& tools, bool standInTools) : tools_(tools) {
  if (standInTools) {
    for (const char* tool : {"apt-get", "dnf", "docker"}) {
      tools_.AddScript(
          tool, "echo 'stand-in tool run directly: it must only be reached through sudo' >&2\nexit 99\n");
    }
    // dpkg's audit runs without sudo (it only reads): nothing is left half-installed.
    tools_.AddScript(
        "dpkg",
        "case \"$1\" in --audit) exit 0;; esac\n"
        "echo 'stand-in tool run directly: it must only be reached through sudo' >&2\nexit 99\n");
    // apt-mark's queries run without sudo (they only read); none of the packages is manual.
    tools_.AddScript(
        "apt-mark",
        "case \"$1\" in showmanual) exit 0;; esac\n"
        "echo 'stand-in tool run directly: it must only be reached through sudo' >&2\nexit 99\n");
  }
  write();
}

inline SudoStandIn& SudoStandIn::On(const std::string& pattern, const std::string& output, int status,
                                    const std::string& errors) {
  using sudo_stand_in_detail::Quote;
  std::string out = data_.Write("out" + std::to_string(files_), output);
  std::string err = data_.Write("err" + std::to_string(files_), errors);
  files_++;
  branches_.push_back(sudo_stand_in_detail::Pattern(pattern) + ") /bin/cat " + Quote(out) + "; /bin/cat " +
                      Quote(err) + " >&2; exit " + std::to_string(status) + ";;");
  write();
  return *this;
}

inline SudoStandIn& SudoStandIn::KillOn(const std::string& pattern) {
  branches_.push_back(sudo_stand_in_detail::Pattern(pattern) +
                      ") echo 'about to be killed'; kill -KILL $$;;");
  write();
  return *this;
}

inline SudoStandIn& SudoStandIn::RealDryRun(const std::string& pattern,
                                            const std::map<std::string, std::string>& env) {
  using sudo_stand_in_detail::Quote;
  std::string assignments;
  for (const auto& [k, v] : env) assignments += "export " + k + "=" + Quote(v) + "; ";
  branches_.push_back(
      sudo_stand_in_detail::Pattern(pattern) + ") case \" $* \" in *\" --dry-run \"*|*\" --assumeno \"*) " +
      assignments + "exec \"$tool_path\" \"$@\";; esac; echo 'stand-in sudo: not a dry run' >&2; exit 98;;");
  write();
  return *this;
}

inline SudoStandIn& SudoStandIn::RealApt(const std::string& pattern,
                                         const std::map<std::string, std::string>& env, bool simulate) {
  using sudo_stand_in_detail::Quote;
  std::string assignments;
  for (const auto& [k, v] : env) assignments += "export " + k + "=" + Quote(v) + "; ";
  const std::string log = Quote(data_.File("real-runs"));
  std::string run = "exec \"$tool_path\" \"$@\"";
  if (simulate) {
    run =
        "case \"${tool_path##*/} $1\" in 'apt-get install'|'apt-get upgrade') sub=$1; shift; set -- \"$sub\" "
        "--simulate \"$@\";; esac; " +
        run;
  }
  branches_.push_back(
      sudo_stand_in_detail::Pattern(pattern) + ") " + assignments +
      "case \"$APT_CONFIG\" in /tmp/norvane-test-*/*) ;; *) echo 'stand-in sudo: no private APT_CONFIG' >&2; "
      "exit 98;; esac; case \"${tool_path##*/}\" in apt-get|apt-mark) ;; *) exit 98;; esac; "
      "echo \"DEBIAN_FRONTEND=${DEBIAN_FRONTEND-} ${tool_path##*/} $*\" >> " +
      log + "; " + run + ";;");
  write();
  return *this;
}

inline SudoStandIn& SudoStandIn::RealDpkg(const std::string& pattern, const std::string& root) {
  using sudo_stand_in_detail::Quote;
  branches_.push_back(
      sudo_stand_in_detail::Pattern(pattern) + ") case " + Quote(root) +
      " in /tmp/norvane-test-*) ;; *) exit 98;; esac; case \"${tool_path##*/}\" in dpkg) ;; *) exit "
      "98;; esac; exec \"$tool_path\" --root=" +
      Quote(root) + " \"$@\";;");
  write();
  return *this;
}

inline std::vector<std::string> SudoStandIn::RealRuns() const {
  std::vector<std::string> out;
  std::ifstream in(data_.File("real-runs"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline void SudoStandIn::write() {
  // Like sudo, the stand-in sets the NAME=value words before the program in its environment.
  std::string script =
      "while [ $# -gt 0 ]; do case \"$1\" in /*) break;; *=*) export \"$1\"; shift;; *) break;; esac; done\n"
      "tool_path=$1\nshift\nline=\"${tool_path##*/} $*\"\ncase \"$line\" in\n";
  for (const auto& b : branches_) script += "  " + b + "\n";
  script += "  *) echo \"stand-in sudo: no rule for: $line\" >&2; exit 97;;\nesac\n";
  tools_.AddScript("sudo", script);
}

inline std::vector<std::string> SudoStandIn::Calls() const {
  std::vector<std::string> out;
  for (const auto& line : RawCalls()) out.push_back(sudo_stand_in_detail::StripFolder(line));
  return out;
}

inline std::vector<std::string> SudoStandIn::RawCalls() const { return tools_.Calls("sudo"); }

}  // namespace norvane::testing
