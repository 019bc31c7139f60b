/*
 * Reduces an os-release file to one display string for the host description. DetectSystem passes
 * the file's text to parseOSRelease, which gathers the fields first and chooses among them after
 * the last line, so their order does not matter.
 */
#include "client/os_release.h"

#include "common/files.h"
#include "common/text.h"

namespace norvane::client {
namespace {

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

bool IsWordByte(unsigned char c) {
  // Bytes of multi-byte characters count as part of a word, as letters do.
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// Raises an ASCII lowercase letter only at the start or after a non-word byte: "foo-bar_baz"
// becomes "Foo-Bar_baz".
std::string Capitalise(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (start && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    start = !IsWordByte(c);
  }
  return out;
}

}  // namespace

std::string parseOSRelease(std::string_view contents) {
  std::string id, pretty, version;
  for (std::string_view line : common::Split(contents, "\n")) {
    // The match is anchored at the line's start, so "VERSION_ID=12" does not land here.
    if (common::HasPrefix(line, "ID=")) {
      id = TrimQuotes(line.substr(3));
    } else if (common::HasPrefix(line, "PRETTY_NAME=")) {
      pretty = TrimQuotes(line.substr(12));
    } else if (common::HasPrefix(line, "VERSION_ID=")) {
      version = TrimQuotes(line.substr(11));
    }
  }
  if (!pretty.empty()) return pretty;
  if (id.empty()) return "Linux";
  std::string name = Capitalise(id);
  if (!version.empty()) return name + " " + version;
  return name;
}

DetectedSystem DetectSystem(const std::string& osReleasePath) {
  DetectedSystem d{"linux", "", std::string(BuildArchitecture())};
  // A failed read leaves osVersion empty, while a readable but empty file gives "Linux".
  if (auto text = common::ReadFile(osReleasePath)) d.osVersion = parseOSRelease(*text);
  return d;
}

}  // namespace norvane::client
