// The agent's command line: the 22 options, parsed with the rules operators know from the
// platform's standard flag parser, the tag splitting and the registration banner.
//
// Rules: an option is "-name" or "--name"; a text option takes its value after "=" or as the next
// argument; a boolean is true alone, or takes "=V" with V one of 1 t T TRUE true True 0 f F FALSE
// false False (never the next argument). Parsing stops at the first argument that is not an
// option (a lone "-" is one) and after "--"; the rest is ignored. An option given twice keeps its
// last value. "-h", "-help" and "--help" ask for the usage text.
//
// Options that only modify a mode are usage errors without it (exit status 2, like a parse
// error): "-export" without "-scan" or "-list-updates" ("-export applies only to -scan and
// -list-updates"), and "-name", "-tags" or "-organization" without "-register" ("-name applies
// only to -register"). With "-version" every other option is ignored.
//
// Pure functions, no output: main prints what ParseCommandLine returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace norvane::agent {

// The option values; texts default to empty, booleans to false.
struct CommandLine {
  bool Register = false;        // -register
  bool Scan = false;            // -scan
  bool Status = false;          // -status
  bool ListUpdates = false;     // -list-updates
  bool Version = false;         // -version
  std::string Server;           // -server
  std::string Token;            // -token
  std::string ProxyHTTP;        // -proxy-http
  std::string ProxyHTTPS;       // -proxy-https
  std::string ProxyNo;          // -proxy-no
  std::string LogLevel;         // -log-level
  std::string ConfigFile;       // -config
  std::string Tags;             // -tags, as given (see SplitTags)
  std::string Organization;     // -organization
  std::string Name;             // -name
  bool InsecureTLS = false;     // -insecure-tls
  std::string Export;           // -export
  bool InstallService = false;  // the five service options are accepted and have no effect here
  bool RemoveService = false;
  bool StartService = false;
  bool StopService = false;
  bool ServiceStatus = false;
};

// What parsing gives: the values, or the end of the program (exit_code 0 after a help request,
// 2 after an error) with the text to write to standard error (the error line, if any, then the
// usage text).
struct ParseOutcome {
  std::optional<CommandLine> flags;
  int exit_code = 0;
  std::string stderr_text;
};

// argv[0] is the program name (it heads the usage text); options follow.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv);

// "Usage of PROGRAM:" and every option in byte order of its name with its help text.
std::string UsageText(std::string_view program);

// One option of the table, for texts made from it (the manual page).
struct OptionInfo {
  std::string_view name;  // without the dash
  std::string_view help;
  bool takesText = false;  // a text option ("-name VALUE"); else a boolean
};
// Every option, in the table's order.
std::vector<OptionInfo> OptionTable();

// Split at every comma, each piece trimmed of white space at both ends; empty pieces stay
// (" a , ,b " -> "a", "", "b"; "," -> "", ""). An empty value gives an empty list.
std::vector<std::string> SplitTags(std::string_view value);

// The settings that Load layers over the file and the environment.
config::CLIFlags ToCLIFlags(const CommandLine& cl);

// -config, or the default configuration path when it is empty.
std::string ConfigPath(const CommandLine& cl);

// The lines printed to standard output after a successful registration.
std::string RegistrationBanner(const config::Config& cfg);

}  // namespace norvane::agent
