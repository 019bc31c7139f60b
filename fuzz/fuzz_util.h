// Helpers shared by the fuzz targets: a property check that stops the run with a message (a
// failed property is a finding, as a crash is), and the splitting of one input into several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::fuzz {

// Aborts when `ok` is false, naming the property; libFuzzer then keeps the input as a finding.
inline void Require(bool ok, const char* property) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property violated: %s\n", property);
    std::abort();
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at every NUL byte: the parts of a multi-argument input (an argument vector, a
// listing and a package name). Seeds without a NUL are one part.
inline std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
}

}  // namespace norvane::fuzz
