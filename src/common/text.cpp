/*
 * Trims, splits, folds and escapes byte strings. Trimming and field splitting rest on two helpers
 * that measure one white-space character, forwards or backwards, so one-byte and two-byte spaces
 * follow the same rule. Functions that return string_view copy no text: their pieces point into
 * the caller's buffer, which must outlive them.
 */
#include "common/text.h"

namespace norvane::common {
namespace {

// Length of the white-space character at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  // U+0085 and U+00A0 are C2 85 and C2 A0 in UTF-8. The size test stops a text that ends in C2
  // from being read past its end.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  return 0;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  if (end >= 1 && SpaceAt(s, end - 1) == 1) return 1;
  // Only a length of 2 counts here: in " a" the byte at end - 2 is a space, but it does not reach
  // up to end.
  if (end >= 2 && SpaceAt(s, end - 2) == 2) return 2;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    // Keeps e from dropping below b, where e - b would wrap round to a huge length.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // After a final line feed start equals the size, so "a\n" gives one line and "" gives none.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would match at start each time without moving it on, and the loop below
  // would never end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string BoundedText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return EscapeControl(s);
  // The limit counts bytes before escaping, which can make one byte four. With limit 4, "abc€" (6
  // bytes) is cut back to 3 and gives "abc... (3 more bytes)".
  size_t cut = limit;
  // Back to the start of a UTF-8 sequence, so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  std::string out = EscapeControl(s.substr(0, cut));
  out += "... (" + std::to_string(s.size() - cut) + " more bytes)";
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace norvane::common
