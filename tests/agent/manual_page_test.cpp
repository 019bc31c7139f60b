/*
 * Checks the roff manual page of the agent against the option table and tests the escaping both
 * share. The page test builds each expected entry with RoffEscape itself, so it proves that
 * entries are present and in shape, while the second test fixes what the escaping yields.
 */
#include "agent/manual_page.h"

#include <string>

#include "agent/cli.h"
#include "common/version.h"
#include "support/test_util.h"

namespace norvane::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ManualPage, NamesEveryOptionOfTheTableWithItsHelp) {
  const std::string page = ManualPage("21 Dec 2026");
  EXPECT_THAT(page, StartsWith(std::string(".TH NORVANE\\-AGENT 8 \"21 Dec 2026\" \"norvane\\-agent ") +
                               kAgentVersion + "\" \"System Administration\"\n"));
  const auto options = OptionTable();
  // Stops the test here if the table is empty, since the loop below would then check nothing;
  // adding an option means raising this number.
  ASSERT_EQ(options.size(), 22u);
  for (const OptionInfo& o : options) {
    SCOPED_TRACE(std::string(o.name));
    // .BI alternates bold and italic, so the option name is bold and its value italic.
    const std::string head =
        o.takesText ? ".BI \\-" + RoffEscape(o.name) + " \" value\"\n" : ".B \\-" + RoffEscape(o.name) + "\n";
    EXPECT_THAT(page, HasSubstr(".TP\n" + head + RoffEscape(o.help) + "."));
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                              "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_THAT(page, HasSubstr(std::string("\n.SH ") + section + "\n"));
  }
  EXPECT_THAT(page, HasSubstr(".B NORVANE_SERVER_URL\n"));
  EXPECT_THAT(page, HasSubstr(".B /var/lib/tallyhaven/last_check_in\n"));
}

TEST(ManualPage, RoffEscaping) {
  struct Case {
    const char* why;
    const char* text;
    const char* roff;
  };
  // In roff \e prints a backslash, and \& has no width but keeps a dot or quote from coming first
  // on the line.
  const Case kCases[] = {
      {"hyphens are minus signs in option names", "-export=csv", "\\-export=csv"},
      {"a backslash is printed, not an escape", "C:\\x", "C:\\ex"},
      {"a leading dot is not a request", ".hidden", "\\&.hidden"},
      {"a leading quote is not a request", "'q'", "\\&'q'"},
      {"plain text stays", "Server URL", "Server URL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RoffEscape(c.text), c.roff);
  }
}

}  // namespace
}  // namespace norvane::agent
