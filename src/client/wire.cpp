#include "client/wire.h"

namespace norvane::client {

using common::OrderedJson;

Result<OrderedJson> ParseFirstJsonValue(std::string_view body) {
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
  return common::ParseJson(body.substr(start, end - start));
}

}  // namespace norvane::client
