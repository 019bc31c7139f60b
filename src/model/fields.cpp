/*
 * Converts AnyMap values to and from JSON for the record tables. ReadAnyMap passes each member
 * through AnyValue, so numbers are normalised on reading, while AnyMapJson writes values as they
 * stand.
 */
#include "model/fields.h"

namespace norvane::model {

using common::OrderedJson;

OrderedJson AnyMapJson(const AnyMap& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) common::AppendMember(o, k, v);
  return o;
}

OrderedJson AnyValue(const OrderedJson& v) {
  // Integers beyond 2^53 can change: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(AnyValue(item));
    return a;
  }
  if (v.is_object()) {
    OrderedJson o = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) common::AppendMember(o, it.key(), AnyValue(it.value()));
    return o;
  }
  return v;
}

void ReadAnyMap(common::JsonFields& fields, std::string_view key, AnyMap& out) {
  const OrderedJson* v = fields.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return fields.TypeError(key, *v, "map[string]interface {}");
  // Merges: a key already in `out` but absent from the JSON object keeps its value.
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = AnyValue(it.value());
}

}  // namespace norvane::model
