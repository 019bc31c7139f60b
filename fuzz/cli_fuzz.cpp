// The option parser. Input: the argument vector, arguments separated by NUL bytes (the program
// name first). Properties: an outcome is either values (exit 0) or the end of the program (0 for
// help, 2 for an error) with the usage text last; and the values, written back as one
// "-name=value" argument each (empty texts left out), parse to the same values.
#include <string>
#include <variant>
#include <vector>

#include "agent/cli.h"
#include "fuzz_util.h"

using norvane::agent::CommandLine;
using norvane::fuzz::Require;

namespace {
using Field = std::variant<bool CommandLine::*, std::string CommandLine::*>;
struct Named {
  const char* name;
  Field field;
};
const Named kFields[] = {
    {"register", &CommandLine::Register},
    {"scan", &CommandLine::Scan},
    {"status", &CommandLine::Status},
    {"list-updates", &CommandLine::ListUpdates},
    {"version", &CommandLine::Version},
    {"server", &CommandLine::Server},
    {"token", &CommandLine::Token},
    {"proxy-http", &CommandLine::ProxyHTTP},
    {"proxy-https", &CommandLine::ProxyHTTPS},
    {"proxy-no", &CommandLine::ProxyNo},
    {"log-level", &CommandLine::LogLevel},
    {"config", &CommandLine::ConfigFile},
    {"tags", &CommandLine::Tags},
    {"organization", &CommandLine::Organization},
    {"name", &CommandLine::Name},
    {"insecure-tls", &CommandLine::InsecureTLS},
    {"export", &CommandLine::Export},
    {"install-service", &CommandLine::InstallService},
    {"remove-service", &CommandLine::RemoveService},
    {"start-service", &CommandLine::StartService},
    {"stop-service", &CommandLine::StopService},
    {"service-status", &CommandLine::ServiceStatus},
};

bool Same(const CommandLine& a, const CommandLine& b) {
  for (const Named& n : kFields) {
    if (auto* f = std::get_if<bool CommandLine::*>(&n.field)) {
      if (a.**f != b.**f) return false;
    } else if (a.*std::get<std::string CommandLine::*>(n.field) !=
               b.*std::get<std::string CommandLine::*>(n.field)) {
      return false;
    }
  }
  return true;
}

// The values as one "-name=value" argument each, after the program name. An empty text is left
// out: it reads the same as an option not given, and an option that only modifies a mode is
// refused when given without it.
std::vector<std::string> WrittenBack(const std::string& program, const CommandLine& flags) {
  std::vector<std::string> args = {program};
  for (const Named& n : kFields) {
    if (auto* f = std::get_if<bool CommandLine::*>(&n.field)) {
      args.push_back(std::string("-") + n.name + (flags.**f ? "=true" : "=false"));
    } else if (const std::string& value = flags.*std::get<std::string CommandLine::*>(n.field);
               !value.empty()) {
      args.push_back(std::string("-") + n.name + "=" + value);
    }
  }
  return args;
}

// Splitting the tags gives one tag per comma and one, or none for no text.
bool TagsMatchCommas(const std::string& text) {
  const auto tags = norvane::agent::SplitTags(text);
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  return text.empty() ? tags.empty() : tags.size() == commas + 1;
}
}  // namespace

// The write-back and the tag count live in helpers of their own: clang-tidy's optional-access
// analysis of one function holding their loops beside the checks of `outcome.flags` ran for more
// than twenty minutes without an end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto argv = norvane::fuzz::SplitAtNul(norvane::fuzz::AsText(data, size));
  const auto outcome = norvane::agent::ParseCommandLine(argv);
  if (!outcome.flags) {
    Require(outcome.exit_code == 0 || outcome.exit_code == 2, "the end of the program is 0 or 2");
    Require(outcome.stderr_text.ends_with(norvane::agent::UsageText(argv[0])), "the usage text comes last");
    return 0;
  }
  Require(outcome.exit_code == 0, "values come with exit 0");
  const CommandLine& flags = *outcome.flags;
  const auto reparsed = norvane::agent::ParseCommandLine(WrittenBack(argv[0], flags));
  Require(reparsed.flags && Same(*reparsed.flags, flags), "values written back parse the same");
  Require(TagsMatchCommas(flags.Tags), "one tag per comma and one");
  return 0;
}
