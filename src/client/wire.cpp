#include "client/wire.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/text.h"

namespace norvane::client {

using common::OrderedJson;

namespace {

// The text of the first JSON value of `body`.
Result<std::string_view> FirstJsonValue(std::string_view body) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t start = 0;
  while (start < body.size() && is_space(body[start])) start++;
  if (start == body.size()) return Fail("invalid JSON: empty body");
  // Find where the first value ends, so that whatever follows it is ignored. When the value
  // never closes, the whole rest goes to the parser, which reports what is wrong with it.
  size_t end = body.size();
  char first = body[start];
  if (first == '{' || first == '[' || first == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = start; i < body.size(); i++) {
      char c = body[i];
      if (in_string) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            end = i + 1;
            break;
          }
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // stray closer: let the parser say so
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  } else {
    for (size_t i = start; i < body.size(); i++) {
      char c = body[i];
      if (is_space(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"') {
        end = i;
        break;
      }
    }
  }
  return body.substr(start, end - start);
}

}  // namespace

Result<OrderedJson> ParseFirstJsonValue(std::string_view body) {
  auto text = FirstJsonValue(body);
  if (!text) return Fail(text.error());
  return common::ParseJson(*text);
}

Result<CommandsResponse> DecodeCommandsResponse(std::string_view body,
                                                const std::function<void(size_t)>& consumed) {
  using Table = model::Table<CommandsResponse>;
  // The list is read first, as FillRecord reads the table's fields in order: its first error is
  // the first of the whole answer.
  static_assert(std::get<0>(Table::kFields).member == &CommandsResponse::Commands);
  const std::string_view key = std::get<0>(Table::kFields).key;

  auto text = FirstJsonValue(body);
  if (!text) return Fail(text.error());
  const size_t offset = static_cast<size_t>(text->data() - body.data());

  // The records of every array read for a member of that name (the last one for each member).
  struct List {
    size_t member;
    std::vector<Command> commands;
    std::optional<Error> error;
  };
  std::vector<List> lists;
  List* current = nullptr;
  // Only the members the records read are built; the rest is read past.
  const auto keys = [](const auto& fields) {
    return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, fields);
  };
  common::JsonStream stream{
      .key = key,
      .keep = keys(Table::kFields),
      .element_keep = keys(model::Table<Command>::kFields),
      .begin =
          [&](size_t member) {
            auto it =
                std::find_if(lists.begin(), lists.end(), [&](const List& l) { return l.member == member; });
            current = &(it == lists.end() ? lists.emplace_back(List{member, {}, {}}) : *it);
            std::vector<Command>().swap(current->commands);
            current->error.reset();
          },
      .element =
          [&](size_t, const OrderedJson& value) {
            common::JsonFields fields(value, model::Table<Command>::kName);
            model::detail::FillRecord(fields, current->commands.emplace_back());
            if (auto st = fields.status(); !st && !current->error) current->error = st.error();
          },
      .consumed = {}};
  if (consumed) stream.consumed = [&](size_t at) { consumed(offset + at); };
  auto j = common::ParseJsonStreamed(*text, stream);
  if (!j) return Fail(j.error());

  // The member the reading rules take: the last whose key matches.
  List* streamed = nullptr;
  if (j->is_object()) {
    size_t at = 0, winner = 0;
    const OrderedJson* value = nullptr;
    for (auto it = j->begin(); it != j->end(); ++it, ++at) {
      if (common::EqualFold(it.key(), key)) {
        winner = at;
        value = &it.value();
      }
    }
    // An array there is a streamed one; any other value is read from the document.
    if (value != nullptr && value->is_array()) {
      for (List& l : lists) {
        if (l.member == winner) streamed = &l;
      }
    }
  }

  CommandsResponse out{};
  common::JsonFields fields(*j, Table::kName);
  if (streamed != nullptr && streamed->error) fields.Record(*streamed->error);
  // A streamed list stands in the document as an empty array, which FillRecord reads as such.
  model::detail::FillRecord(fields, out);
  if (streamed != nullptr) out.Commands = std::move(streamed->commands);
  if (auto st = fields.status(); !st) return Fail(st.error());
  return out;
}

std::string UpdateReportText(const UpdateReport& r) {
  UpdateReport head;
  head.CommandID = r.CommandID;
  head.Timestamp = r.Timestamp;
  std::string text = common::DumpJson(ToJson(head));
  // "updates" is the last member: its empty list is where the updates go.
  constexpr std::string_view kEmptyTail = "[]}";
  if (!text.ends_with(kEmptyTail)) return common::DumpJson(ToJson(r));
  text.resize(text.size() - kEmptyTail.size());
  text += '[';
  const size_t n = r.Updates.size();
  for (size_t i = 0; i < n; i++) {
    if (i > 0) text += ',';
    std::string item = common::DumpJson(ToJson(r.Updates[i]));
    if (i == 0 && n > 1) {
      // Room for all, judged by the first: growing by doubling would hold the old text and a
      // new one of twice its size at once.
      text.reserve(text.size() + (item.size() + 1) * n + (item.size() + 1) * n / 8 + 2);
    }
    text += item;
  }
  text += "]}";
  return text;
}

}  // namespace norvane::client
