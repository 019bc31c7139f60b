// Text helpers with the agent's rules for white space and lines: white space is tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085 and U+00A0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::common {

// Both ends trimmed of white space.
std::string_view TrimSpace(std::string_view s);

// The runs of non-white-space text.
std::vector<std::string_view> Fields(std::string_view s);

// Split at each line feed; a carriage return ending a line is dropped (also on a last line
// without a line feed, which still counts); no empty line is made after a final line feed.
// Lines may be of any length.
std::vector<std::string_view> SplitLines(std::string_view s);

// Every piece between separators; an empty text gives one empty piece ("a,,b" -> a, "", b).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Control characters (below 0x20, and 0x7f) as "\xNN", so that outside text written into a log
// line can neither end the line nor start one that looks like the agent's own.
std::string EscapeControl(std::string_view s);

// Outside text (an answer body) for one log line or error text: at most `limit` bytes of it (cut
// at a character boundary), then "... (N more bytes)" when there was more; control characters
// escaped as EscapeControl does.
inline constexpr size_t kLogTextLimit = 4096;
std::string BoundedText(std::string_view s, size_t limit = kLogTextLimit);

std::string ToLower(std::string_view s);                 // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace norvane::common
