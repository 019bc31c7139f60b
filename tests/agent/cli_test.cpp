// The option parser, the usage text, the tag splitting and the registration banner.
#include "agent/cli.h"

#include "support/test_util.h"

namespace norvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the parser as a process would, with the program name put in front as the first argument.
// That same name must be passed to UsageText in the tests below, because they compare the whole
// error text with it. The vector is taken by value, so the insert changes only this copy and not
// the case table.
ParseOutcome Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "norvane-agent");
  return ParseCommandLine(args);
}

// Each case carries its own check, which looks just at the fields the case is about. The table
// also fixes where parsing ends: at the first argument that is not an option, at a lone dash, or
// after "--". Whatever follows is left unread, so an unknown "-nope" there is no error.
TEST(CommandLineParse, AcceptedForms) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::function<bool(const CommandLine&)> check;
  };
  const Case kCases[] = {
      {"nothing given: all off and empty",
       {},
       [](const CommandLine& c) {
         return !c.Register && !c.Scan && !c.Version && c.Server.empty() && c.Tags.empty();
       }},
      {"boolean alone", {"-register"}, [](const CommandLine& c) { return c.Register; }},
      {"two dashes",
       {"--scan", "--server", "http://s"},
       [](const CommandLine& c) { return c.Scan && c.Server == "http://s"; }},
      {"text after equals",
       {"-server=http://a:1/x=y"},
       [](const CommandLine& c) { return c.Server == "http://a:1/x=y"; }},
      {"text as the next argument, even one that looks like an option",
       {"-token", "-register"},
       [](const CommandLine& c) { return c.Token == "-register" && !c.Register; }},
      {"empty text after equals",
       {"-server=", "-scan"},
       [](const CommandLine& c) { return c.Server.empty() && c.Scan; }},
      {"boolean true forms",
       {"-register=1", "-scan=t", "-status=T", "-version=TRUE", "-list-updates=true", "-insecure-tls=True"},
       [](const CommandLine& c) {
         return c.Register && c.Scan && c.Status && c.Version && c.ListUpdates && c.InsecureTLS;
       }},
      {"boolean false forms, later wins",
       {"-register", "-register=0", "-scan", "-scan=f", "-status=F", "-version=FALSE", "-list-updates=false",
        "-insecure-tls=False"},
       [](const CommandLine& c) {
         // Register and Scan were switched on by their bare forms first, so false here proves that
         // the later value replaced the earlier one. For Status, Version and ListUpdates false is
         // also the starting value, so their part shows that the spellings F, FALSE and false are
         // accepted.
         return !c.Register && !c.Scan && !c.Status && !c.Version && !c.ListUpdates;
       }},
      {"a boolean never takes the next argument: 'false' ends parsing",
       {"-scan", "false", "-register"},
       [](const CommandLine& c) { return c.Scan && !c.Register; }},
      {"first non-option ends parsing",
       {"-status", "extra", "-register", "-nope"},
       [](const CommandLine& c) { return c.Status && !c.Register; }},
      {"lone dash is a non-option", {"-", "-register"}, [](const CommandLine& c) { return !c.Register; }},
      {"double dash is consumed and ends parsing",
       {"-scan", "--", "-nope"},
       [](const CommandLine& c) { return c.Scan; }},
      {"service options are accepted",
       {"-install-service", "-remove-service", "-start-service", "-stop-service", "-service-status"},
       [](const CommandLine& c) {
         return c.InstallService && c.RemoveService && c.StartService && c.StopService && c.ServiceStatus;
       }},
      {"every text option, with the modes the modifiers need",
       {"-register", "-scan", "-token=t", "-proxy-http=h", "-proxy-https=s", "-proxy-no=n",
        "-log-level=debug", "-config=/c", "-tags=a,b", "-organization=o", "-name=d", "-export=csv"},
       [](const CommandLine& c) {
         // -register and -scan are in this case because the modifiers are refused without their
         // modes: -tags, -organization and -name need -register, and -export needs -scan or
         // -list-updates.
         return c.Token == "t" && c.ProxyHTTP == "h" && c.ProxyHTTPS == "s" && c.ProxyNo == "n" &&
                c.LogLevel == "debug" && c.ConfigFile == "/c" && c.Tags == "a,b" && c.Organization == "o" &&
                c.Name == "d" && c.Export == "csv";
       }},
      {"export with list-updates",
       {"-list-updates", "-export", "json"},
       [](const CommandLine& c) { return c.ListUpdates && c.Export == "json"; }},
      {"labels with register, given before it",
       {"-name", "n", "-tags", "a", "-organization", "o", "-register"},
       [](const CommandLine& c) { return c.Register && c.Name == "n"; }},
      {"version ignores a modifier without its mode",
       {"-version", "-export", "yaml", "-name", "n"},
       [](const CommandLine& c) { return c.Version; }},
      {"a modifier after the end of parsing is not given",
       {"-scan", "--", "-name", "n"},
       [](const CommandLine& c) { return c.Scan && c.Name.empty(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ParseOutcome p = Parse(c.args);
    // This has to be an ASSERT: the next line dereferences the optional, which is undefined when
    // it is empty. A failure ends the whole test, so the cases after it do not run; the streamed
    // text shows the parser's complaint.
    ASSERT_TRUE(p.flags.has_value()) << p.stderr_text;
    EXPECT_TRUE(c.check(*p.flags));
    EXPECT_EQ(p.stderr_text, "");
  }
}

// Two kinds of refusal share exit code 2: arguments that cannot be parsed, and modifiers given
// without their mode. The second kind is judged on the final values: "-register -organization o
// -register=false" fails because Register ends up false, while the accepted forms allow "-name n"
// ahead of -register. Being given is what counts for a modifier, not its text, so an empty
// "-export=" beside -status is refused too.
TEST(CommandLineParse, ErrorsExitTwoWithLineThenUsage) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* line;
  };
  // An unknown option is reported with one dash and without its value, so "--nope=1" becomes
  // "-nope", whereas a bad-syntax line repeats the argument as typed. Rejected boolean values are
  // quoted with escapes, which keeps a line break in the value from splitting the message.
  const Case kCases[] = {
      {"unknown option", {"-nope"}, "flag provided but not defined: -nope"},
      {"unknown with two dashes and a value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"unknown after valid ones", {"-scan", "-server", "x", "-zzz"}, "flag provided but not defined: -zzz"},
      {"bad boolean", {"-register=maybe"}, "invalid boolean value \"maybe\" for -register: parse error"},
      {"bad boolean quoted with escapes",
       {"-scan=a\"b\n"},
       "invalid boolean value \"a\\\"b\\n\" for -scan: parse error"},
      {"empty boolean value", {"-scan="}, "invalid boolean value \"\" for -scan: parse error"},
      {"text option last without value", {"-register", "-server"}, "flag needs an argument: -server"},
      {"three dashes", {"---name"}, "bad flag syntax: ---name"},
      {"dash equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
      {"version does not hide a parse error", {"-version", "-nope"}, "flag provided but not defined: -nope"},
      {"export alone would start the loop",
       {"-export", "json"},
       "-export applies only to -scan and -list-updates"},
      {"export, even empty, with status",
       {"-status", "-export="},
       "-export applies only to -scan and -list-updates"},
      {"export with register",
       {"-register", "-export=csv"},
       "-export applies only to -scan and -list-updates"},
      {"name alone would start the loop", {"-name", "X"}, "-name applies only to -register"},
      {"tags with scan", {"-scan", "-tags=a,b"}, "-tags applies only to -register"},
      {"organization, register switched off again",
       {"-register", "-organization", "o", "-register=false"},
       "-organization applies only to -register"},
      {"the first misused option is named", {"-tags", "t", "-name", "n"}, "-tags applies only to -register"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ParseOutcome p = Parse(c.args);
    EXPECT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.exit_code, 2);
    // Exact equality pins the layout: one error line, a line break, then the full usage text, with
    // nothing before or after.
    EXPECT_EQ(p.stderr_text, std::string(c.line) + "\n" + UsageText("norvane-agent"));
  }
}

// Help wins as soon as it is reached, and a value attached to it is not interpreted: "-help=no"
// still prints the usage.
TEST(CommandLineParse, HelpExitsZeroWithUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-h=1", "-help=no"}) {
    SCOPED_TRACE(arg);
    // The unknown -nope after the help option would give exit code 2 if it were read, so exit code
    // 0 shows that parsing stopped at the help option.
    ParseOutcome p = Parse({"-scan", arg, "-nope"});
    EXPECT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.stderr_text, UsageText("norvane-agent"));
  }
}

// The program name appears just as passed in, path included. Options are in alphabetical order,
// those taking a text are marked "string", and each description sits on its own line after four
// spaces and a tab. A new or renamed option must be added here at its sorted place.
TEST(CommandLineUsage, ExactText) {
  EXPECT_EQ(UsageText("./bin/agent"),
            "Usage of ./bin/agent:\n"
            "  -config string\n    \tConfiguration file path\n"
            "  -export string\n    \tExport format: json, csv\n"
            "  -insecure-tls\n    \tSkip TLS certificate verification\n"
            "  -install-service\n    \tInstall as Windows service\n"
            "  -list-updates\n    \tList detailed update information\n"
            "  -log-level string\n    \tLog level (debug, info, warn, error)\n"
            "  -name string\n    \tDisplay name for agent\n"
            "  -organization string\n    \tOrganization/group name\n"
            "  -proxy-http string\n    \tHTTP proxy URL\n"
            "  -proxy-https string\n    \tHTTPS proxy URL\n"
            "  -proxy-no string\n    \tComma-separated hosts to bypass proxy\n"
            "  -register\n    \tRegister agent with server\n"
            "  -remove-service\n    \tRemove Windows service\n"
            "  -scan\n    \tScan for updates and display locally\n"
            "  -server string\n    \tServer URL\n"
            "  -service-status\n    \tShow Windows service status\n"
            "  -start-service\n    \tStart Windows service\n"
            "  -status\n    \tShow agent status\n"
            "  -stop-service\n    \tStop Windows service\n"
            "  -tags string\n    \tComma-separated tags for agent\n"
            "  -token string\n    \tRegistration token for secure enrollment\n"
            "  -version\n    \tShow version information\n");
}

// The value is split at commas and each piece is then trimmed of spaces, tabs and line breaks;
// pieces left empty are kept. Only a value of zero length gives no tags, so "" yields an empty
// list but "   " yields one empty tag.
TEST(CommandLineTags, Splitting) {
  struct Case {
    const char* why;
    const char* value;
    std::vector<std::string> tags;
  };
  const Case kCases[] = {
      {"empty value: no tags", "", {}},
      {"one tag", "web", {"web"}},
      {"blanks around commas and at both ends", "  web , db\t,\ncache ", {"web", "db", "cache"}},
      {"single comma: two empty tags", ",", {"", ""}},
      {"two commas in a row keep the empty tag", "a,,b", {"a", "", "b"}},
      {"blank only: one empty tag", "   ", {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Compares count and order as well as text, so a dropped empty tag fails the case.
    EXPECT_THAT(SplitTags(c.value), ElementsAreArray(c.tags));
  }
}

TEST(CommandLineFlags, MapsOptionsToCLIFlagsAndPath) {
  ParseOutcome p =
      Parse({"-register", "-server=s", "-token=t", "-proxy-http=h", "-proxy-https=hs", "-proxy-no=n",
             "-log-level=warn", "-tags= a ,b", "-organization=o", "-name=d", "-insecure-tls"});
  ASSERT_TRUE(p.flags);
  config::CLIFlags f = ToCLIFlags(*p.flags);
  EXPECT_EQ(f.ServerURL, "s");
  EXPECT_EQ(f.RegistrationToken, "t");
  EXPECT_EQ(f.ProxyHTTP, "h");
  EXPECT_EQ(f.ProxyHTTPS, "hs");
  EXPECT_EQ(f.ProxyNoProxy, "n");
  EXPECT_EQ(f.LogLevel, "warn");
  EXPECT_THAT(f.Tags, ElementsAre("a", "b"));
  EXPECT_EQ(f.Organization, "o");
  EXPECT_EQ(f.DisplayName, "d");
  EXPECT_TRUE(f.InsecureTLS);
  // Without -config the path falls back to the built-in default; the parse below shows that a
  // given path replaces it.
  EXPECT_EQ(ConfigPath(*p.flags), "/etc/tallyhaven/config.json");
  p = Parse({"-config", "/tmp/other.json"});
  EXPECT_EQ(ConfigPath(*p.flags), "/tmp/other.json");
  EXPECT_EQ(ToCLIFlags(*p.flags).ConfigFile, "/tmp/other.json");
}

TEST(RegistrationBanner, ExactLines) {
  config::Config cfg = config::getDefaultConfig();
  // The identifier is given in upper case on purpose: the banner is expected to print it in lower
  // case.
  cfg.AgentID = *common::UUID::Parse("6F1C2A3B-0000-4000-8000-00000000000A");
  cfg.ServerURL = "https://srv.test";
  cfg.CheckInInterval = 45;
  // Parentheses matter here: with braces the two values would be taken as a list of characters,
  // giving a two-character string instead of 66 equals signs.
  const std::string rule(66, '=');
  // The comparison is byte for byte, covering the emoji, the "s" added to the interval (45 becomes
  // "45s") and the blank line at the end.
  EXPECT_EQ(RegistrationBanner(cfg), rule + "\n" + "🎉 AGENT REGISTRATION SUCCESSFUL!\n" + rule + "\n" +
                                         "📋 Agent ID: 6f1c2a3b-0000-4000-8000-00000000000a\n"
                                         "🌐 Server: https://srv.test\n"
                                         "⏱️  Check-in Interval: 45s\n" +
                                         rule + "\n" +
                                         "💡 Save this Agent ID for your records!\n"
                                         "🚀 You can now start the agent without flags\n\n");
}

}  // namespace
}  // namespace norvane::agent
