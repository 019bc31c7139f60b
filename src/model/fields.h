// The JSON form of a record, described once: each record that is written or read as JSON has one
// field table (a Table<R> specialisation beside the record) listing its keys in order, each with
// the member it holds and whether it is left out when empty. ToJson and FromJson walk that table.
//
// Writing: keys in table order; a key marked Omit::WhenEmpty is not written when its value is
// false, zero, an empty text, an empty list or map, or an absent nested record; every other key
// is always written (an absent list as null). Instants are RFC 3339 with the local offset and up
// to nine fractional digits; UUIDs their canonical text; an AnyMap an object in key order.
//
// Reading (common::JsonFields' rules): keys matched without regard to case, unknown keys ignored,
// a missing key leaves the field alone, null empties a list, map or optional nested record (and
// leaves a plain nested record alone), a value of the wrong type is an error for the whole decode
// (the other fields are still filled). Numbers read into an AnyMap become doubles.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "common/uuid.h"

namespace norvane::model {

// A map of text to any JSON value; written with its keys in byte order.
using AnyMap = std::map<std::string, common::OrderedJson>;

// An AnyMap as a JSON object (keys in byte order).
common::OrderedJson AnyMapJson(const AnyMap& m);
// A copy of `v` with every number turned into a double (how "any value" numbers are read).
common::OrderedJson AnyValue(const common::OrderedJson& v);
// Reads an "any value" map: null empties `out`, a missing key leaves it; numbers become doubles.
void ReadAnyMap(common::JsonFields& fields, std::string_view key, AnyMap& out);

enum class Omit { Never, WhenEmpty };

// One key of a record's table.
template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
  Omit omit = Omit::Never;
};
// Spelled out for clang 16, which does not deduce an aggregate's arguments by itself.
template <class R, class T>
Field(const char*, T R::*) -> Field<R, T>;
template <class R, class T>
Field(const char*, T R::*, Omit) -> Field<R, T>;

// Specialised beside each record: `static constexpr const char* kName` (the record's name in
// error texts) and `static constexpr std::tuple kFields{Field{...}, ...}`.
template <class R>
struct Table;

template <class R>
concept Tabled = requires {
  Table<R>::kName;
  Table<R>::kFields;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// An optional nested record, and a list of records.
template <class T>
inline constexpr bool kIsOptionalRecord = false;
template <class R>
inline constexpr bool kIsOptionalRecord<std::optional<R>> = Tabled<R>;
template <class T>
inline constexpr bool kIsRecordList = false;
template <class R>
inline constexpr bool kIsRecordList<std::vector<R>> = Tabled<R>;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // instants and identifiers are never left out
  }
}

template <class T>
common::OrderedJson ValueJson(const T& v);

template <Tabled R>
common::OrderedJson RecordJson(const R& r) {
  common::OrderedJson j = common::OrderedJson::object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = r.*(field.member);
              if (field.omit == Omit::WhenEmpty && IsEmpty(value)) return;
              j[field.key] = ValueJson(value);
            }(),
            ...);
      },
      Table<R>::kFields);
  return j;
}

template <class T>
common::OrderedJson ValueJson(const T& v) {
  if constexpr (Tabled<T>) {
    return RecordJson(v);
  } else if constexpr (std::is_same_v<T, common::Time>) {
    return common::TimeJson(v);
  } else if constexpr (std::is_same_v<T, common::UUID>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return common::StringListJson(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return common::OptionalStringListJson(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return common::StringMapJson(v);
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    return AnyMapJson(v);
  } else if constexpr (IsVector<T>::value) {
    common::OrderedJson a = common::OrderedJson::array();
    for (const auto& e : v) a.push_back(ValueJson(e));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ValueJson(*v) : common::OrderedJson(nullptr);
  } else {
    return common::OrderedJson(v);
  }
}

template <Tabled R>
void FillRecord(common::JsonFields& f, R& out);

template <class T>
void ReadValue(common::JsonFields& f, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, AnyMap>) {
    ReadAnyMap(f, key, out);
  } else if constexpr (kIsOptionalRecord<T>) {
    using R = typename T::value_type;
    if (const common::OrderedJson* v = f.Find(key); v != nullptr && v->is_null()) out.reset();
    f.Object(key, Table<R>::kName, [&](common::JsonFields& nested) {
      if (!out) out.emplace();
      FillRecord(nested, *out);
    });
  } else if constexpr (kIsRecordList<T>) {
    using R = typename T::value_type;
    const common::OrderedJson* v = f.Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return f.TypeError(key, *v, std::string("[]") + Table<R>::kName);
    out.assign(v->size(), R{});
    f.Objects(key, Table<R>::kName, [&](common::JsonFields& item, size_t i) { FillRecord(item, out[i]); });
  } else if constexpr (Tabled<T>) {
    f.Object(key, Table<T>::kName, [&](common::JsonFields& nested) { FillRecord(nested, out); });
  } else {
    f.Read(key, out);
  }
}

template <Tabled R>
void FillRecord(common::JsonFields& f, R& out) {
  std::apply([&](const auto&... field) { (ReadValue(f, field.key, out.*(field.member)), ...); },
             Table<R>::kFields);
}

}  // namespace detail

// The record's JSON form, built as its table says.
template <Tabled R>
common::OrderedJson ToJson(const R& r) {
  return detail::RecordJson(r);
}

// Fills `out` from `j`; an error names the first field of the wrong type. Fields read before and
// after that field are still filled.
template <Tabled R>
Status FromJson(const common::OrderedJson& j, R& out) {
  common::JsonFields f(j, Table<R>::kName);
  detail::FillRecord(f, out);
  return f.status();
}

// A record read from JSON text: ParseJson's error for text that is not JSON, else FromJson's.
template <Tabled R>
Result<R> FromJsonText(std::string_view text) {
  auto parsed = common::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  R out{};
  if (auto st = FromJson(*parsed, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace norvane::model
