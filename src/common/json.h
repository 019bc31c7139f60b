// JSON reading and writing with the agent's rules.
//
// Reading a record: a key matches a field by name without regard to ASCII letter case, and of
// several matching keys the last in the document wins; unknown keys are ignored; null leaves a
// plain field as it was and empties a list or map; a value of the wrong type for its field is an
// error for the whole decode (the other fields are still filled, as the fixed form has it).
// Writing: records are built field by field as OrderedJson in declaration order; DumpJson
// writes integral doubles as integers, replaces invalid UTF-8, and can escape <, > and &.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/uuid.h"

namespace norvane::common {

using OrderedJson = nlohmann::ordered_json;

// Parses text; never throws. Invalid UTF-8 inside texts reads as U+FFFD; nesting deeper than
// max_depth is refused. Errors read "invalid JSON: ...".
Result<OrderedJson> ParseJson(std::string_view text, size_t max_depth = 512);

// Reading a large document without holding all of it. Members of the top-level object whose key
// matches `key` without regard to case and whose value is an array keep an empty array in the
// document; `begin(member)` is told that such an array starts and `element(member, value)` gets
// each of its elements as soon as it is complete. `member` is the key's position among the
// object's members (a repeated key keeps its first position and takes the last value, as in
// ParseJson), so that the caller can tell which array the reading rules let win. `consumed`, when
// set, is told every MiB or so how far the text has been read (and once the whole text when it
// had to be copied to replace invalid UTF-8), so that the caller can give back what lies behind.
//
// `keep`, when not empty, names (without regard to case) the only members of the top-level object
// the document holds, and `element_keep` those of each streamed element that is an object: the
// others are read for their syntax and errors only, never built, so that an answer full of
// members the caller does not use costs no memory for them.
struct JsonStream {
  std::string_view key;
  std::vector<std::string_view> keep = {};
  std::vector<std::string_view> element_keep = {};
  std::function<void(size_t member)> begin;
  std::function<void(size_t member, OrderedJson value)> element;
  std::function<void(size_t offset)> consumed;
};

// ParseJson's rules, limits and errors, with `stream` taking the elements of the streamed arrays.
// After an error the elements handed over so far mean nothing.
Result<OrderedJson> ParseJsonStreamed(std::string_view text, const JsonStream& stream,
                                      size_t max_depth = 512);

// Adds a key at the end of an object without looking for an equal one (OrderedJson's own
// insertion searches the whole object, which makes building a large object quadratic). The caller
// knows the key is not there yet: it comes from a map, or from an object read by ParseJson.
void AppendMember(OrderedJson& object, std::string key, OrderedJson value);

// Compact (indent < 0) or indented by `indent` spaces a level, no final line break.
std::string DumpJson(const OrderedJson& value, int indent = -1, bool escape_html = false);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view text);

// The JSON form of values used across records.
inline OrderedJson TimeJson(Time t) { return FormatRFC3339Nano(t); }
inline OrderedJson DurationJson(std::chrono::nanoseconds d) { return d.count(); }
OrderedJson StringListJson(const std::vector<std::string>& v);                         // [] when empty
OrderedJson OptionalStringListJson(const std::optional<std::vector<std::string>>& v);  // null when absent
OrderedJson StringMapJson(const std::map<std::string, std::string>& m);                // keys in byte order

// Reads the fields of one JSON object into a record; remembers the first error.
class JsonFields {
 public:
  // `record` names the record in error texts ("Config"). A value that is not an object is an
  // error (null is an empty record).
  JsonFields(const OrderedJson& value, std::string record);

  // The value of the last key matching `key` without regard to case, or nullptr.
  const OrderedJson* Find(std::string_view key) const;

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, double& out);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void Read(std::string_view key, T& out) {
    const OrderedJson* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if (std::is_signed_v<T> ? (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                 i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                              : (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max())) {
        out = static_cast<T>(i);
        return;
      }
    }
    TypeError(key, *v, std::is_signed_v<T> ? "int" : "uint");
  }
  // A span: an integer count of nanoseconds.
  void Read(std::string_view key, std::chrono::nanoseconds& out);
  // An instant: RFC 3339 text.
  void Read(std::string_view key, Time& out);
  void Read(std::string_view key, UUID& out);
  // Lists and maps: null or a missing key leaves `out` empty / absent.
  void Read(std::string_view key, std::vector<std::string>& out);
  void Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  void Read(std::string_view key, std::map<std::string, std::string>& out);
  void Read(std::string_view key, std::optional<std::map<std::string, std::string>>& out);
  // Any value, kept as it is (null included); numbers stay as they were read.
  void ReadAny(std::string_view key, OrderedJson& out);
  // A nested record: `fill` reads it from a JsonFields of its own; its error becomes ours.
  template <class F>
  void Object(std::string_view key, std::string record, F&& fill) {
    const OrderedJson* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    JsonFields nested(*v, std::move(record));
    fill(nested);
    if (!nested.status()) Record(nested.status().error());
  }
  // A list of nested records: `fill(JsonFields&, size_t index)` for each element.
  template <class F>
  void Objects(std::string_view key, const std::string& record, F&& fill) {
    const OrderedJson* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return TypeError(key, *v, "array");
    for (size_t i = 0; i < v->size(); i++) {
      JsonFields nested((*v)[i], record);
      fill(nested, i);
      if (!nested.status()) Record(nested.status().error());
    }
  }

  void Record(Error e);  // keeps the first error
  void TypeError(std::string_view key, const OrderedJson& value, std::string_view type);
  Status status() const;

 private:
  const OrderedJson* object_ = nullptr;
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace norvane::common
