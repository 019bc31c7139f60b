// The manual page norvane-agent(8), in man(7) roff, made from the option table (cli.h) so that it
// names every option with the help text the program itself prints. The build writes it with
// packaging/man/manual_page_main.cpp; the package installs it compressed.
#pragma once

#include <string>
#include <string_view>

namespace norvane::agent {

// The page for this version; `date` heads it (the release date, as the changelog gives it).
std::string ManualPage(std::string_view date);

// Text made safe for roff: backslashes and hyphens escaped, a leading dot or quote protected.
std::string RoffEscape(std::string_view text);

}  // namespace norvane::agent
