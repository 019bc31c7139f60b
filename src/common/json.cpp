#include "common/json.h"

#include <fmt/format.h>

#include <cmath>

#include "common/format.h"
#include "common/text.h"

namespace norvane::common {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

size_t NestingDepth(std::string_view s) {
  size_t depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return max;
}

// Integral doubles are written as integers (75, not 75.0), as the platform writes numbers.
void NormalizeNumbers(OrderedJson& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) {
      if (d >= 0 && d < 18446744073709551616.0) {
        j = static_cast<uint64_t>(d);
      } else if (d < 0 && d >= -9223372036854775808.0) {
        j = static_cast<int64_t>(d);
      }
    }
  } else if (j.is_structured()) {
    for (auto& child : j) NormalizeNumbers(child);
  }
}

bool NeedsNormalizing(const OrderedJson& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured()) {
    for (const auto& child : j)
      if (NeedsNormalizing(child)) return true;
  }
  return false;
}

std::string JsonTypeText(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

std::string SanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<OrderedJson> ParseJson(std::string_view text, size_t max_depth) {
  if (NestingDepth(text) > max_depth) {
    return Fail(fmt::format("invalid JSON: nesting deeper than {} levels", max_depth));
  }
  std::string clean = SanitizeUTF8(text);
  try {
    OrderedJson j = OrderedJson::parse(clean, nullptr, /*allow_exceptions=*/true);
    return j;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> the part after "] ".
    if (size_t at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
    return Fail("invalid JSON: " + what);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string DumpJson(const OrderedJson& value, int indent, bool escape_html) {
  std::string out;
  try {
    if (NeedsNormalizing(value)) {
      OrderedJson copy = value;
      NormalizeNumbers(copy);
      out = copy.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      out = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  } catch (const std::exception&) {
    return "null";
  }
  if (escape_html) {
    // <, > and & only ever stand inside texts, so a plain replacement is exact.
    std::string escaped;
    escaped.reserve(out.size());
    for (char c : out) {
      if (c == '<') {
        escaped += "\\u003c";
      } else if (c == '>') {
        escaped += "\\u003e";
      } else if (c == '&') {
        escaped += "\\u0026";
      } else {
        escaped += c;
      }
    }
    return escaped;
  }
  return out;
}

OrderedJson StringListJson(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OrderedJson OptionalStringListJson(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return StringListJson(*v);
}

OrderedJson StringMapJson(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

JsonFields::JsonFields(const OrderedJson& value, std::string record) : record_(std::move(record)) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    Record(Error(fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeText(value), record_)));
  }
}

const OrderedJson* JsonFields::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const OrderedJson* found = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

void JsonFields::Record(Error e) {
  if (!error_) error_ = std::move(e);
}

void JsonFields::TypeError(std::string_view key, const OrderedJson& value, std::string_view type) {
  Record(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeText(value), record_,
                           key, type)));
}

Status JsonFields::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

void JsonFields::Read(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void JsonFields::Read(std::string_view key, bool& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonFields::Read(std::string_view key, double& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
}

void JsonFields::Read(std::string_view key, std::chrono::nanoseconds& out) {
  int64_t ns = out.count();
  const OrderedJson* v = Find(key);
  if (v != nullptr && !v->is_null() && !v->is_number_integer()) return TypeError(key, *v, "time.Duration");
  Read(key, ns);
  out = std::chrono::nanoseconds(ns);
}

void JsonFields::Read(std::string_view key, Time& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "time.Time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Record(t.error());
  out = *t;
}

void JsonFields::Read(std::string_view key, UUID& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "uuid.UUID");
  auto u = UUID::Parse(v->get_ref<const std::string&>());
  if (!u) return Record(u.error());
  out = *u;
}

void JsonFields::Read(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> opt;
  Read(key, opt);
  if (opt) {
    out = std::move(*opt);
  } else if (const OrderedJson* v = Find(key); v != nullptr && v->is_null()) {
    out.clear();
  }
}

void JsonFields::Read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (!item.is_string()) {
      TypeError(key, item, "string");
      list.emplace_back();
    } else {
      list.push_back(item.get<std::string>());
    }
  }
  out = std::move(list);
}

void JsonFields::Read(std::string_view key, std::map<std::string, std::string>& out) {
  std::optional<std::map<std::string, std::string>> opt;
  Read(key, opt);
  if (opt) {
    for (auto& [k, val] : *opt) out[k] = std::move(val);
  } else if (const OrderedJson* v = Find(key); v != nullptr && v->is_null()) {
    out.clear();
  }
}

void JsonFields::Read(std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  if (!out) out.emplace();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      (*out)[it.key()] = "";
    } else if (!it.value().is_string()) {
      TypeError(key, it.value(), "string");
    } else {
      (*out)[it.key()] = it.value().get<std::string>();
    }
  }
}

void JsonFields::ReadAny(std::string_view key, OrderedJson& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return;
  out = *v;
}

}  // namespace norvane::common
