/*
 * Turns an argument list into a CommandLine, or into an exit status with the text to print. One
 * table, kOptions, drives the parsing, the usage text and the option list for other texts, so the
 * three agree on names and help. ParseCommandLine looks up each option there, writes its value
 * through the row's member pointer and checks the combination once all are read. Other functions
 * turn the parsed values into configuration flags and a configuration into the success banner.
 */
#include "agent/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "common/http.h"
#include "common/text.h"

namespace norvane::agent {
namespace {

// The type held by `field` alone decides how the option parses: a bool member never takes the next
// argument, a string member needs a value.
struct Option {
  const char* name;
  const char* help;
  // A boolean option or a text option, as a pointer to its member.
  std::variant<bool CommandLine::*, std::string CommandLine::*> field;
};

// A new option needs a CommandLine member and a row here; names must be unique, because the lookup
// stops at the first match.
const Option kOptions[] = {
    {"register", "Register agent with server", &CommandLine::Register},
    {"scan", "Scan for updates and display locally", &CommandLine::Scan},
    {"status", "Show agent status", &CommandLine::Status},
    {"list-updates", "List detailed update information", &CommandLine::ListUpdates},
    {"version", "Show version information", &CommandLine::Version},
    {"server", "Server URL", &CommandLine::Server},
    {"token", "Registration token for secure enrollment", &CommandLine::Token},
    {"proxy-http", "HTTP proxy URL", &CommandLine::ProxyHTTP},
    {"proxy-https", "HTTPS proxy URL", &CommandLine::ProxyHTTPS},
    {"proxy-no", "Comma-separated hosts to bypass proxy", &CommandLine::ProxyNo},
    {"log-level", "Log level (debug, info, warn, error)", &CommandLine::LogLevel},
    {"config", "Configuration file path", &CommandLine::ConfigFile},
    {"tags", "Comma-separated tags for agent", &CommandLine::Tags},
    {"organization", "Organization/group name", &CommandLine::Organization},
    {"name", "Display name for agent", &CommandLine::Name},
    {"insecure-tls", "Skip TLS certificate verification", &CommandLine::InsecureTLS},
    {"export", "Export format: json, csv", &CommandLine::Export},
    {"install-service", "Install as Windows service", &CommandLine::InstallService},
    {"remove-service", "Remove Windows service", &CommandLine::RemoveService},
    {"start-service", "Start Windows service", &CommandLine::StartService},
    {"stop-service", "Stop Windows service", &CommandLine::StopService},
    {"service-status", "Show Windows service status", &CommandLine::ServiceStatus},
};

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Empty means the text is none of the twelve accepted spellings, so "-scan=yes" and "-scan="
// become errors rather than false.
std::optional<bool> ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A double-quoted text with escapes, as the fixed form of %q writes a value in error lines.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, do not compare below 0x20
  // and pass through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An option that only modifies a mode, given without that mode, would otherwise start another
// mode (the check-in loop, say) with the option silently unused. The version query takes any
// other option and ignores it. Empty when the options fit together.
std::string MisusedOption(const CommandLine& cl, const std::vector<std::string_view>& given) {
  if (cl.Version) return "";
  // Goes by what was typed, not by the value: "-name=" counts as given, and "-register=false
  // -name=x" is still misuse. The first misfit in command-line order is the one reported.
  for (std::string_view name : given) {
    if (name == "export" && !cl.Scan && !cl.ListUpdates)
      return "-export applies only to -scan and -list-updates";
    if ((name == "name" || name == "tags" || name == "organization") && !cl.Register) {
      return fmt::format("-{} applies only to -register", name);
    }
  }
  return "";
}

ParseOutcome Failure(std::string_view program, const std::string& line) {
  return ParseOutcome{std::nullopt, 2, line + "\n" + UsageText(program)};
}

}  // namespace

std::vector<OptionInfo> OptionTable() {
  std::vector<OptionInfo> out;
  for (const Option& o : kOptions) {
    out.push_back({o.name, o.help, std::holds_alternative<std::string CommandLine::*>(o.field)});
  }
  return out;
}

std::string UsageText(std::string_view program) {
  std::vector<const Option*> sorted;
  for (const Option& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option* o : sorted) {
    // Two spaces, the dash and a one-letter name make four characters, the limit tested below; "
    // -scan" has seven and puts its help on the next line.
    std::string line = fmt::format("  -{}", o->name);
    if (std::holds_alternative<std::string CommandLine::*>(o->field)) line += " string";
    // Only a one-letter boolean fits before the tab on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    out += line + "\n";
  }
  return out;
}

// Reads from left to right and returns at the first error or help request, so a bad option before
// "-help" gives status 2 and one after it is never seen.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string("norvane-agent") : argv[0];
  CommandLine cl;
  std::vector<std::string_view> given;  // the names of the options given, in order
  for (size_t i = 1; i < argv.size(); i++) {
    const std::string& arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends parsing and is consumed
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failure(program, "bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    // The first "=" splits: "-name=a=b" gives the name "name" and the value "a=b". "-name=" gives
    // an empty value, which differs from no value at all.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = FindOption(name);
    if (opt == nullptr) {
      // Tested only after the table lookup, so a table row named "h" or "help" would take
      // precedence. A value, as in "-help=x", is ignored.
      if (name == "h" || name == "help") return ParseOutcome{std::nullopt, 0, UsageText(program)};
      return Failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    given.emplace_back(opt->name);
    if (auto* b = std::get_if<bool CommandLine::*>(&opt->field)) {
      // No value means true. In "-scan false" the word "false" is not consumed; the next round
      // meets it as a non-option and stops parsing, with Scan still true.
      std::optional<bool> v = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!v)
        return Failure(program, fmt::format("invalid boolean value {} for -{}: parse error",
                                            Quote(value.value_or("")), name));
      cl.*(*b) = *v;
    } else {
      if (!value) {
        if (i + 1 >= argv.size()) return Failure(program, fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like: "-server -token" sets Server to
        // "-token". Advancing i keeps it from being read again as an option.
        value = argv[++i];
      }
      cl.*std::get<std::string CommandLine::*>(opt->field) = std::string(*value);
    }
  }
  // Waits until the loop is done, because the mode may follow its modifier, as in "-name x
  // -register".
  if (std::string misuse = MisusedOption(cl, given); !misuse.empty()) return Failure(program, misuse);
  return ParseOutcome{cl, 0, ""};
}

std::vector<std::string> SplitTags(std::string_view value) {
  std::vector<std::string> tags;
  if (value.empty()) return tags;
  for (std::string_view piece : common::Split(value, ",")) tags.emplace_back(common::TrimSpace(piece));
  return tags;
}

// Mode switches, -export and the service options are not passed on. An option left out and one
// given as empty text, or as false, look the same in the result.
config::CLIFlags ToCLIFlags(const CommandLine& cl) {
  config::CLIFlags f;
  f.ServerURL = cl.Server;
  f.RegistrationToken = cl.Token;
  f.ProxyHTTP = cl.ProxyHTTP;
  f.ProxyHTTPS = cl.ProxyHTTPS;
  f.ProxyNoProxy = cl.ProxyNo;
  f.LogLevel = cl.LogLevel;
  f.ConfigFile = cl.ConfigFile;
  f.Tags = SplitTags(cl.Tags);
  f.Organization = cl.Organization;
  f.DisplayName = cl.Name;
  f.InsecureTLS = cl.InsecureTLS;
  return f;
}

std::string ConfigPath(const CommandLine& cl) {
  return cl.ConfigFile.empty() ? std::string(config::kDefaultConfigPath) : cl.ConfigFile;
}

// Expects the configuration as registration left it, with the agent ID filled in. The registration
// token is not printed.
std::string RegistrationBanner(const config::Config& cfg) {
  const std::string rule(66, '=');
  std::string out;
  out += rule + "\n";
  out += "🎉 AGENT REGISTRATION SUCCESSFUL!\n";
  out += rule + "\n";
  out += fmt::format("📋 Agent ID: {}\n", cfg.AgentID.String());
  out += fmt::format("🌐 Server: {}\n", common::RedactedURL(cfg.ServerURL));
  out += fmt::format("⏱️  Check-in Interval: {}s\n", cfg.CheckInInterval);
  out += rule + "\n";
  out += "💡 Save this Agent ID for your records!\n";
  out += "🚀 You can now start the agent without flags\n";
  out += "\n";
  return out;
}

}  // namespace norvane::agent
