/*
 * Builds a manual page as one string of roff source, appended from the title line down to the last
 * section. Prose passes through RoffEscape, while macro lines and hand-marked text are appended
 * raw. Most sections are fixed text; the options section walks OptionTable() and adds the longer
 * remarks held in kMore under the same option names. Nothing is read from disk or written out: the
 * caller gets the string. Paths, file modes and exit statuses are typed here as text, so a change
 * to them elsewhere in the program must be repeated by hand.
 */
#include "agent/manual_page.h"

#include <fmt/format.h>

#include <map>

#include "agent/cli.h"
#include "common/version.h"

namespace norvane::agent {
namespace {

// What the one-line help of an option leaves unsaid, for the options that need more.
const std::map<std::string_view, std::string_view> kMore = {
    {"register",
     "Registers this host with the server named by -server, else by NORVANE_SERVER_URL (never the "
     "one of the configuration file), presenting the enrolment token of -token, and saves the "
     "identity and tokens to the configuration file it read (-config, else "
     "/etc/tallyhaven/config.json). The enrolment token is not kept in the file. A server that "
     "refuses is named in the one error line, with its answer's status."},
    {"scan",
     "Runs every scanner family whose tool is on PATH (APT, DNF, container images), prints the "
     "updates and stores them in the cache file. With -export the JSON or CSV text alone goes to "
     "standard output and the progress lines to standard error."},
    {"status",
     "Shows the agent identifier, the server, online or offline (online only when the check-in "
     "loop checked in within three check-in intervals), the last check-in, the last scan and the "
     "number of updates it found. It reads files only root may read: run by another account, it "
     "names the file it may not read and exits with status 1."},
    {"list-updates",
     "Lists every update of the last scan with all its fields. A scan more than 24 hours old is "
     "noted first (on standard error with -export)."},
    {"version", "Prints the version and ends; nothing else is read."},
    {"config",
     "Reads this file instead of /etc/tallyhaven/config.json; every save (registration, token "
     "renewal, rapid polling) goes to this file too."},
    {"tags",
     "With -register only (else a usage error). Split at every comma, each tag trimmed of blanks; "
     "empty tags are kept."},
    {"organization", "With -register only (else a usage error)."},
    {"name", "With -register only (else a usage error)."},
    {"export",
     "With -scan or -list-updates only (else a usage error): json or csv in any letter case, "
     "written to standard output with nothing else; any other format ends with exit status 1 "
     "before anything is scanned."},
    {"install-service", "Accepted and without effect on Linux, as are the four other service options."},
};

}  // namespace

// Works in one pass over the plain text, so the backslashes it adds are not escaped again: `-a\b`
// becomes `\-a\eb`. Call it once per text; a second call would turn `\-` into `\e\-`, and the page
// would show the backslash. Line breaks pass through unchanged.
std::string RoffEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // `\&` prints nothing but keeps a dot or quote out of the first column, where roff would read it
  // as a request: `.TH` becomes `\&.TH`. Only the start of the whole text is covered, so in a text
  // with line breaks no later line may begin with either character. The empty test comes first
  // because there may be no first character.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string ManualPage(std::string_view date) {
  std::string m;
  // Appends without escaping, for macros and text already marked up. Ending each call with a
  // newline puts the next one in the first column, the only place where roff recognises a macro.
  auto line = [&m](std::string_view s) {
    m.append(s);
    m.push_back('\n');
  };
  // Escapes and appends, but starts no new paragraph: two calls in a row are filled into one, so a
  // `.PP` line has to come between them where a break is wanted.
  auto para = [&](std::string_view s) { line(RoffEscape(s)); };
  // The order is fixed: `.TP` takes the line right after it as the hanging tag and indents the
  // text that follows.
  auto item = [&](std::string_view term, std::string_view text) {
    line(".TP");
    line(fmt::format(".B {}", RoffEscape(term)));
    para(text);
  };

  // The title macro has to precede the sections. `date` and the version are inserted as given,
  // between double quotes, so neither may hold a double quote itself.
  line(fmt::format(".TH NORVANE\\-AGENT 8 \"{}\" \"norvane\\-agent {}\" \"System Administration\"", date,
                   kAgentVersion));
  line(".SH NAME");
  line("norvane\\-agent \\- host agent of the Norvane update management platform");
  line(".SH SYNOPSIS");
  line(".B norvane\\-agent");
  // Without the break, fill mode would run the forms of the command together on one line.
  line(".br");
  line(".B norvane\\-agent \\-register \\-server");
  line(".I URL");
  line(".B \\-token");
  line(".I TOKEN");
  line(".br");
  line(".B norvane\\-agent");
  // Bold and roman alternate within one line here, hence the inline font escapes. It has to go
  // through `line`, since `para` would escape the backslashes and print them.
  line("{\\fB\\-scan\\fR | \\fB\\-list\\-updates\\fR} [\\fB\\-export\\fR {\\fBjson\\fR | \\fBcsv\\fR}]");
  line(".br");
  line(".B norvane\\-agent \\-status");
  line(".br");
  line(".B norvane\\-agent \\-version");

  line(".SH DESCRIPTION");
  para(
      "norvane-agent keeps a Linux host in touch with a Norvane management server. Started without a "
      "mode option on a registered host, it runs its check-in loop until it is stopped: it checks in "
      "at the configured interval (300 seconds by default), sends a few host metrics, and carries out "
      "the server's commands one by one: scans for APT, DNF and container image updates, installs "
      "through sudo behind an allow-list of package-manager commands, rapid polling and reboots. The "
      "systemd unit norvane-agent.service runs it so, once the host is registered.");
  line(".PP");
  // The precedence named here is the order of the tests in RunProgram, not the order on the
  // command line: with both -status and -scan given, the scan runs.
  para(
      "Otherwise exactly one mode runs, the first given of -register, -scan, -status and "
      "-list-updates. The three local commands serve an operator without the server; their text is "
      "in colour when standard output is a terminal and NO_COLOR is unset or empty. A reader that "
      "goes away early ends their printing, not their work.");

  line(".SH OPTIONS");
  para(
      "Each option is written with one dash or two. A text option takes its value after = or as the "
      "next argument; a boolean option is true when given alone, or takes =true or =false. Parsing "
      "stops at the first argument that is not an option, and after --. -h, -help and --help print "
      "the option summary.");
  // Options appear in the table's order, and one added to the table gets its entry without a
  // change here.
  for (const OptionInfo& o : OptionTable()) {
    line(".TP");
    if (o.takesText) {
      // `.BI` alternates bold and italic and joins its arguments without a space, so the blank
      // inside the quotes is what separates them: `server` gives `.BI \-server " value"`.
      line(fmt::format(".BI \\-{} \" value\"", RoffEscape(o.name)));
    } else {
      line(fmt::format(".B \\-{}", RoffEscape(o.name)));
    }
    std::string text(o.help);
    // The help text in the table is expected to have no full stop of its own; one there would be
    // doubled.
    text += ".";
    // An option without an entry keeps its one-line help alone. A key in kMore that matches no
    // option name is silently left out of the page, so renaming an option means renaming its key.
    if (auto it = kMore.find(o.name); it != kMore.end()) {
      text += " ";
      text += it->second;
    }
    // Escaped only now, once the help and the remark are joined, so both parts are still plain
    // text and are escaped exactly once.
    para(text);
  }

  line(".SH ENVIRONMENT");
  para(
      "Each NORVANE_ variable applies when set and not empty; options win over the environment, the "
      "environment over the configuration file.");
  item("NORVANE_SERVER_URL", "The server address; the server -register contacts when -server is not given.");
  item("NORVANE_REGISTRATION_TOKEN",
       "The enrolment token; better than -token, since a command line is visible to every local user.");
  item("NORVANE_HTTP_PROXY, NORVANE_HTTPS_PROXY",
       "Proxies for the server connection; either enables the proxy section.");
  item("NORVANE_NO_PROXY", "Hosts that bypass the proxy.");
  item("NORVANE_LOG_LEVEL", "The log level: debug, info, warn or error.");
  item("NORVANE_ORGANIZATION, NORVANE_DISPLAY_NAME", "The organization and the display name of the agent.");
  item("HTTP_PROXY, HTTPS_PROXY, NO_PROXY",
       "The usual proxy variables (also in lower case) for the HTTP connections.");
  item("SSL_CERT_FILE, SSL_CERT_DIR", "Another trust store than the system's.");
  item("DOCKER_HOST, DOCKER_API_VERSION, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH",
       "The container engine to scan, as the Docker tools read them.");
  item("NO_COLOR", "When set and not empty, the local commands print no colour even on a terminal.");

  line(".SH FILES");
  item("/etc/tallyhaven/config.json",
       "The configuration with the identity and the tokens (JSON, mode 0600); written at registration, "
       "token renewal and rapid-polling changes.");
  item("/var/lib/tallyhaven/pending_acks.json",
       "Command results the server has not yet confirmed (mode 0600), with pending_acks.journal beside it, "
       "the changes since.");
  // The file name repeats kLockFileName, and the modes are those InstanceLock::Acquire sets.
  item("/run/norvane-agent/agent.lock",
       "The check-in loop's lock (folder 0700, file 0600), which holds its process id.");
  item("/var/lib/tallyhaven/last_scan.json",
       "The last local scan, for -status and -list-updates (mode 0600).");
  item("/var/lib/tallyhaven/outbox/",
       "Reports the server has not yet taken, one file each (mode 0600), sent again at later check-ins.");
  item("/var/lib/tallyhaven/last_check_in",
       "The instant of the loop's last successful check-in, for -status (mode 0600).");
  item("/usr/lib/systemd/system/norvane-agent.service", "The unit that runs the check-in loop.");
  item("/usr/share/doc/norvane-agent/examples/sudoers.norvane-agent",
       "An example of the narrowest sudo rule for the agent's commands; the service itself runs as root.");

  line(".SH EXIT STATUS");
  item("0",
       "After -version, -h, or a mode that ended without error; in agent mode, after SIGTERM or SIGINT "
       "(the loop stops at its next safe point; an install in progress runs on).");
  item("1",
       "After a fatal message on standard error: the configuration cannot be loaded, registration, "
       "scan, status or listing failed, or the agent is not registered.");
  item("2",
       "The options cannot be parsed, or an option is given without the mode it modifies (-export "
       "without -scan or -list-updates; -name, -tags or -organization without -register); the error "
       "and the option summary go to standard error.");
  // The number repeats kExitLockUnavailable as text; change both together.
  item("75",
       "The check-in loop could not take its lock (another agent runs); the unit starts it again later.");
  para("In agent mode the process otherwise runs until it is killed.");

  line(".SH EXAMPLES");
  // `.nf` turns filling off, so the line breaks inside `command` survive and two commands print on
  // two lines; `.fi` and `.RE` must follow to restore filling and the margin for what comes next.
  // Escaped hyphens come out as plain minus signs, which keeps the commands fit for copying.
  auto example = [&](std::string_view what, std::string_view command) {
    line(".PP");
    para(what);
    line(".RS");
    line(".nf");
    line(RoffEscape(command));
    line(".fi");
    line(".RE");
  };
  example(
      "Register the host, then start the service:",
      "sudo NORVANE_REGISTRATION_TOKEN=TOKEN norvane-agent -register -server https://updates.example.org\n"
      "sudo systemctl enable --now norvane-agent");
  example("Check on the agent:", "sudo norvane-agent -status\njournalctl -u norvane-agent -f");
  example("Scan now, and feed the result to a script:",
          "sudo norvane-agent -scan\nsudo norvane-agent -scan -export json | jq length\n"
          "sudo norvane-agent -list-updates -export csv > updates.csv");

  line(".SH SEE ALSO");
  // `.BR` sets bold and roman in turn without a space between, which gives `systemctl(1),` with
  // only the name in bold.
  line(".BR systemctl (1),");
  line(".BR journalctl (1),");
  line(".BR sudo (8)");
  line(".PP");
  para("The guide /usr/share/doc/norvane-agent/README.md.");
  return m;
}

}  // namespace norvane::agent
