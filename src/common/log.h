// The agent's one logger. Every line goes to standard error as "YYYY/MM/DD hh:mm:ss message" in
// local time, with a line break added when the message lacks one. Lines written from several
// threads never interleave. There are no levels. Operator output does not go through here.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace norvane::log {

// Writes one log line.
void Line(std::string_view message);

template <class... Args>
void Linef(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with exit status 1 (or `status`).
[[noreturn]] void Fatal(std::string_view message, int status = 1);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a log line ("2026/12/21 08:17:17 text\n") for the current local time.
std::string FormatLine(std::string_view message);

// Tests: every finished line (with its time stamp and line break) goes to `sink` instead of
// standard error while it is set; pass nullptr to restore standard error. Fatal still exits.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace norvane::log
