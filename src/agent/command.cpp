#include "agent/command.h"

#include <cmath>

namespace norvane::agent {
std::string textParam(const client::AnyMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

std::vector<std::string> textListParam(const client::AnyMap& params, const std::string& key) {
  std::vector<std::string> out;
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t wholeNumberParam(const client::AnyMap& params, const std::string& key, int64_t fallback,
                         int64_t limit) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_number()) return fallback;
  const double v = std::trunc(it->second.get<double>());
  if (v > static_cast<double>(limit)) return limit;
  if (v < -static_cast<double>(limit)) return -limit;
  return static_cast<int64_t>(v);
}

}  // namespace norvane::agent
