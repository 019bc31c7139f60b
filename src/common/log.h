// The agent's one logger. Lines go to standard error, with a line break added when the message
// lacks one; lines written from several threads never interleave. Operator output does not go
// through here.
//
// Two forms, chosen once per process:
//   - plain: "YYYY/MM/DD hh:mm:ss message" in local time;
//   - journal: "<N>message", N the line's syslog priority, no time stamp (the journal keeps its
//     own), when standard error is the journal's stream: JOURNAL_STREAM ("DEVICE:INODE", set by
//     systemd for a service whose output goes to the journal) names the file standard error is.
//
// Every line has a priority (PriorityOf, or the one given to LineAt): 3 for failures, 4 for
// warnings, 6 for the rest. SetLevel drops lines of a lower rank than the configured level; the
// default ("info") keeps every line.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::log {

// Syslog priorities; a lower number is more urgent.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// The priority of a message by its words, after a leading "[Tag] " and blanks:
//   4 when it begins with "Warning" or "⚠️" (so "Warning: Failed to ..." is a warning);
//   3 when it begins with "❌", "✗", "Error" or "Failed", or its words before the first colon
//     hold "failed" or "unsuccessful" ("Check-in unsuccessful: ...", "Scan failed:...");
//   6 otherwise.
Priority PriorityOf(std::string_view message);

// Writes one log line at PriorityOf(message).
void Line(std::string_view message);

// Writes one log line at the priority given.
void LineAt(Priority priority, std::string_view message);

template <class... Args>
void Linef(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line (priority 3, whatever the level), then ends the process with exit status 1 (or
// `status`).
[[noreturn]] void Fatal(std::string_view message, int status = 1);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The highest priority number a level keeps: "debug" 7, "info" 6, "warn" 4, "error" 3, in any
// letter case; "" is "info". Nothing for another word.
std::optional<Priority> LevelPriority(std::string_view level);

// Keeps the lines of priority up to LevelPriority(level) from now on; an unknown level is "info".
void SetLevel(std::string_view level);

enum class Form { kPlain, kJournal };

// kJournal when JOURNAL_STREAM names standard error's device and inode, else kPlain.
Form DetectForm();

// Formats a log line for the current local time: plain "2026/12/21 08:17:17 text\n", or journal
// "<6>text\n". Control characters inside the message are escaped (\x0a): one message, one line.
std::string FormatLine(std::string_view message, Form form = Form::kPlain,
                       Priority priority = Priority::kInfo);

// Tests: every finished line (in the process's form) goes to `sink` instead of standard error
// while it is set; pass nullptr to restore standard error. Fatal still exits.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

// Tests: the form of the lines from now on, in place of DetectForm's.
void SetFormForTesting(Form form);

}  // namespace norvane::log
