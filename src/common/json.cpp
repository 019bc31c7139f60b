#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/format.h"
#include "common/page_buffer.h"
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
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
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

// Integral doubles are written as integers (75, not 75.0), the fixed form of numbers.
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

// Hands `append` the text in pieces, invalid UTF-8 sequences replaced by U+FFFD.
template <class Append>
void SanitizeInto(std::string_view text, Append&& append) {
  size_t valid = 0;  // where the run of valid text being gathered starts
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      append(text.substr(valid, i - valid));
      append("\xEF\xBF\xBD");
      valid = ++i;
    } else {
      i += n;
    }
  }
  append(text.substr(valid));
}

}  // namespace

std::string SanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  SanitizeInto(text, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The members of an object, in document order.
using Members = OrderedJson::object_t::Container;

// Moves the members into a list with room for `capacity`. The vector itself would copy them when
// it grows or shrinks, nested values and all, because a member's key is const and so moving a
// member may throw; here only the keys are copied and the values move.
void Refit(Members& list, size_t capacity) {
  Members fitted;
  fitted.reserve(capacity);
  for (auto& member : list) fitted.emplace_back(std::move(member));
  list.swap(fitted);
}

// Adds a member at the end, growing the list without copying the values already there.
void AddMember(Members& list, std::string key, OrderedJson value) {
  if (list.size() == list.capacity()) Refit(list, std::max<size_t>(4, list.capacity() * 2));
  list.emplace_back(std::move(key), std::move(value));
}

// Builds the document from the parser's events. nlohmann's own builder inserts every key of an
// ordered object with a linear search for an equal one, which makes an object of n keys cost n²;
// here an object past a few keys gets a hash index of its keys while it is being read, so the
// whole parse is linear. The result is the same: keys in document order, and a repeated key
// keeps its first place with the last value.
class DomBuilder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  // With a stream, the arrays at the top-level object's members named like stream->key are
  // handed over element by element (see ParseJsonStreamed).
  DomBuilder(OrderedJson& root, const JsonStream* stream) : root_(root), stream_(stream) {}

  bool null() { return Skipped() || Put(nullptr); }
  bool boolean(bool v) { return Skipped() || Put(v); }
  bool number_integer(number_integer_t v) { return Skipped() || Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Skipped() || Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Skipped() || Put(v); }
  // A copy, not the parser's buffer: that one has grown by doubling and would keep its spare room.
  bool string(string_t& v) { return Skipped() || Put(std::string(v)); }
  bool binary(binary_t& v) { return Skipped() || Put(OrderedJson::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (SkippedOpen()) return true;
    OrderedJson* o = Place(OrderedJson::object());
    open_.push_back(Open{o});
    return true;
  }
  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    Open& top = open_.back();
    // A member the caller does not keep: its value is read past, not built.
    const std::vector<std::string_view>* keep = nullptr;
    if (stream_ != nullptr && open_.size() == 1 && !stream_->keep.empty()) keep = &stream_->keep;
    if (stream_ != nullptr && open_.size() == 3 && open_[1].streamed && !stream_->element_keep.empty())
      keep = &stream_->element_keep;
    if (keep != nullptr &&
        std::none_of(keep->begin(), keep->end(), [&](std::string_view kept) { return EqualFold(k, kept); })) {
      skip_next_ = true;
      return true;
    }
    auto& list =
        static_cast<OrderedJson::object_t::Container&>(*top.value->get_ptr<OrderedJson::object_t*>());
    size_t at = list.size();  // the key's position among the members
    if (top.index.empty() && list.size() < kIndexFrom) {
      for (size_t p = 0; p < list.size(); p++) {
        if (list[p].first == k) {
          at = p;
          break;
        }
      }
    } else {
      if (top.index.empty()) Rehash(top, list, 64);
      const size_t mask = top.index.size() - 1;
      for (size_t i = std::hash<std::string_view>{}(k)&mask;; i = (i + 1) & mask) {
        if (top.index[i] == 0) {
          top.index[i] = static_cast<uint32_t>(list.size() + 1);
          break;
        }
        if (list[top.index[i] - 1].first == k) {
          at = top.index[i] - 1;
          break;
        }
      }
    }
    if (at == list.size()) {
      AddMember(list, std::string(k), nullptr);
      if (!top.index.empty() && list.size() * 2 > top.index.size()) Rehash(top, list, top.index.size() * 2);
    }
    top.slot = &list[at].second;
    top.streamed_key = stream_ != nullptr && open_.size() == 1 && EqualFold(k, stream_->key);
    top.member = at;
    return true;
  }
  bool end_object() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    // A small object gives back the spare room its members' list grew by (a third of a typical
    // record's document).
    auto& list = static_cast<OrderedJson::object_t::Container&>(
        *open_.back().value->get_ptr<OrderedJson::object_t*>());
    if (list.size() < kIndexFrom && list.capacity() > list.size()) Refit(list, list.size());
    return Close();
  }
  bool start_array(std::size_t) {
    if (SkippedOpen()) return true;
    // The array of a streamed member stays in the document empty; its elements are handed over.
    const bool streamed = open_.size() == 1 && open_.back().streamed_key;
    const size_t member = open_.empty() ? 0 : open_.back().member;
    OrderedJson* a = Place(OrderedJson::array());
    open_.push_back(Open{a, nullptr, {}, streamed, false, member});
    if (streamed && stream_->begin) stream_->begin(member);
    return true;
  }
  bool end_array() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kIndexFrom = 16;
  struct Open {
    OrderedJson* value;
    OrderedJson* slot = nullptr;  // in an object: where the value of the last key goes
    // Open addressing over the object's keys: 1 + the position of a key in the object, 0 for a
    // free slot; never more than half full. Positions stay valid while the members move.
    std::vector<uint32_t> index = {};
    bool streamed = false;      // an array whose elements go to the stream
    bool streamed_key = false;  // in the top-level object: the last key is the stream's
    size_t member = 0;          // the last key's position (in an object) or the member streamed (in an array)
  };

  static void Rehash(Open& top, const OrderedJson::object_t::Container& list, size_t slots) {
    top.index.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t p = 0; p < list.size(); p++) {
      size_t i = std::hash<std::string_view>{}(list[p].first) & mask;
      while (top.index[i] != 0) i = (i + 1) & mask;
      top.index[i] = static_cast<uint32_t>(p + 1);
    }
  }

  // Puts a value where the document is at: the root, the end of the open array, or the slot of
  // the open object's last key. The returned address stays valid until the enclosing container
  // grows, which cannot happen before this value is closed.
  OrderedJson* Place(OrderedJson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.streamed) {
      element_ = std::move(v);
      return &element_;
    }
    if (top.value->is_array()) {
      auto& items = *top.value->get_ptr<OrderedJson::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }
  bool Put(OrderedJson v) {
    Place(std::move(v));
    Hand();
    return true;
  }
  bool Close() {
    open_.pop_back();
    Hand();
    return true;
  }
  // When the value just completed is an element of a streamed array, hands it over.
  void Hand() {
    if (open_.empty() || !open_.back().streamed) return;
    stream_->element(open_.back().member, std::move(element_));
    element_ = nullptr;
  }

  // A scalar value inside a skipped member (or the skipped member itself): nothing is built.
  bool Skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }
  // An object or array opening inside a skipped member, or as its value.
  bool SkippedOpen() {
    if (skip_depth_ > 0 || skip_next_) {
      skip_depth_++;
      skip_next_ = false;
      return true;
    }
    return false;
  }

  OrderedJson& root_;
  const JsonStream* stream_;
  bool skip_next_ = false;  // the value after the last key is not kept
  size_t skip_depth_ = 0;   // containers open inside a value not kept
  std::vector<Open> open_;
  OrderedJson element_;  // the element of a streamed array being read
  std::string error_;
};

// Reads the text a character at a time and tells `consumed` how far it has come every kStep
// characters, so that the caller can give back what lies behind.
class ProgressIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  static constexpr size_t kStep = size_t{1} << 20;

  struct Progress {
    const char* start;
    const char* end;
    const char* next;  // where `consumed` is called next, or nullptr
    const std::function<void(size_t)>* consumed;
    void Reached(const char* p) {
      (*consumed)(static_cast<size_t>(p - start));
      next = static_cast<size_t>(end - p) > kStep ? p + kStep : nullptr;
    }
  };

  ProgressIterator(const char* p, Progress* progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  ProgressIterator& operator++() {
    if (++p_ == progress_->next) progress_->Reached(p_);
    return *this;
  }
  ProgressIterator operator++(int) {
    ProgressIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ProgressIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  Progress* progress_;
};

Result<OrderedJson> Parse(std::string_view text, size_t max_depth, const JsonStream* stream) {
  if (NestingDepth(text) > max_depth) {
    return Fail(fmt::format("invalid JSON: nesting deeper than {} levels", max_depth));
  }
  const std::function<void(size_t)>* consumed =
      stream != nullptr && stream->consumed ? &stream->consumed : nullptr;
  // A copy only when there is something to replace: answers can be tens of megabytes. With a
  // stream that gives back what it read, the original is then wholly read, and the copy is in
  // pages given back the same way.
  std::string clean;
  PageBuffer clean_pages;
  const std::function<void(size_t)> release_clean = [&](size_t at) { clean_pages.Release(at); };
  if (!IsValidUTF8(text)) {
    if (consumed != nullptr) {
      bool room = true;
      SanitizeInto(text, [&](std::string_view piece) {
        room = room && clean_pages.Append(piece.data(), piece.size());
      });
      if (!room) return Fail("invalid JSON: out of memory");
      (*consumed)(text.size());
      text = clean_pages.view();
      consumed = &release_clean;
    } else {
      clean = SanitizeUTF8(text);
      text = clean;
    }
  }
  try {
    OrderedJson j;
    DomBuilder builder(j, stream);
    bool parsed;
    if (consumed != nullptr && text.size() > ProgressIterator::kStep) {
      ProgressIterator::Progress progress{text.data(), text.data() + text.size(),
                                          text.data() + ProgressIterator::kStep, consumed};
      parsed = OrderedJson::sax_parse(ProgressIterator(text.data(), &progress),
                                      ProgressIterator(text.data() + text.size(), &progress), &builder,
                                      OrderedJson::input_format_t::json, /*strict=*/true);
    } else {
      parsed = OrderedJson::sax_parse(text, &builder, OrderedJson::input_format_t::json, /*strict=*/true);
    }
    if (!parsed) {
      std::string what = builder.error();
      // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> the part after "] ".
      if (size_t at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
      // The parser quotes what it last read, which can be a whole text of the input.
      return Fail("invalid JSON: " + BoundedText(what, 512));
    }
    return j;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Result<OrderedJson> ParseJson(std::string_view text, size_t max_depth) {
  return Parse(text, max_depth, nullptr);
}

Result<OrderedJson> ParseJsonStreamed(std::string_view text, const JsonStream& stream, size_t max_depth) {
  return Parse(text, max_depth, &stream);
}

void AppendMember(OrderedJson& object, std::string key, OrderedJson value) {
  if (!object.is_object()) object = OrderedJson::object();
  AddMember(*object.get_ptr<OrderedJson::object_t*>(), std::move(key), std::move(value));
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
  for (const auto& [k, v] : m) AppendMember(o, k, v);
  return o;
}

JsonFields::JsonFields(const OrderedJson& value, std::string record) : record_(std::move(record)) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    Record(
        Error(fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeText(value), record_)));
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
  Record(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeText(value),
                           record_, key, type)));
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
