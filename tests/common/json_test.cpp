/*
 * Takes JSON text through the parser into typed fields, and values back out through the writer.
 * Decode carries the first direction: it parses, wraps the result in a field reader and fills a
 * Sample, so the field tests need just a text and a struct. The ParseJson tests look at the parsed
 * document itself, and the DumpJson tests build values by hand and compare exact output. Failures
 * come back as statuses that the tests match by text.
 */
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace norvane::common {
namespace {

using ::norvane::testing::ErrorHasSubstr;
using ::norvane::testing::IsOk;

// Holds one target for each kind of value that Decode reads. The scalar defaults are zero or
// false, so a filled field can be told from an untouched one.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  int Small = 0;
  uint64_t Size = 0;
  bool On = false;
  double Ratio = 0;
  std::chrono::nanoseconds Span{0};
  Time When = kZeroTime;
  UUID ID;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, std::string> Labels;
  OrderedJson Any;
};

// A parse failure returns before s is touched. After that no single Read is checked: the reader
// remembers what went wrong and status() reports it at the end, so one bad field does not stop the
// reads that follow it.
Status Decode(std::string_view text, Sample& s) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  JsonFields f(*j, "Sample");
  f.Read("name", s.Name);
  f.Read("count", s.Count);
  f.Read("small", s.Small);
  f.Read("size", s.Size);
  f.Read("on", s.On);
  f.Read("ratio", s.Ratio);
  f.Read("span", s.Span);
  f.Read("when", s.When);
  f.Read("id", s.ID);
  f.Read("tags", s.Tags);
  f.Read("labels", s.Labels);
  f.ReadAny("any", s.Any);
  return f.status();
}

TEST(JsonFields, ReadsEveryKindWithCaseInsensitiveKeys) {
  Sample s;
  // The size is 2^64 - 1, which no signed 64-bit integer can hold, so it must reach the field as
  // an unsigned value.
  ASSERT_THAT(Decode(R"({"NAME":"x","Count":-5,"small":7,"size":18446744073709551615,"on":true,
    "ratio":1.5,"span":30000000000,"when":"2026-12-21T08:17:17Z","id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",
    "tags":[],"labels":{"a":"1"},"any":{"n":75.0},"unknown":[1,2]})",
                     s),
              IsOk());
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Count, -5);
  EXPECT_EQ(s.Small, 7);
  EXPECT_EQ(s.Size, UINT64_MAX);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Ratio, 1.5);
  // A span is a plain count of nanoseconds: 30000000000 is 30 seconds.
  EXPECT_EQ(s.Span, std::chrono::seconds(30));
  EXPECT_EQ(FormatRFC3339(s.When, true), "2026-12-21T08:17:17Z");
  EXPECT_EQ(s.ID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(s.Tags.has_value());  // an empty list is present
  EXPECT_TRUE(s.Tags->empty());
  EXPECT_EQ(s.Labels.at("a"), "1");
  EXPECT_EQ(DumpJson(s.Any), R"({"n":75})");
}

TEST(JsonFields, LastMatchingKeyWinsAndNullLeavesPlainFields) {
  Sample s;
  // Both fields start filled because null acts differently on them: a plain string keeps its
  // value, while an optional is emptied.
  s.Name = "keep";
  s.Tags = std::vector<std::string>{"x"};
  ASSERT_THAT(Decode(R"({"count":1,"COUNT":2,"name":null,"tags":null})", s), IsOk());
  EXPECT_EQ(s.Count, 2);
  EXPECT_EQ(s.Name, "keep");
  EXPECT_FALSE(s.Tags.has_value());
}

TEST(JsonFields, WrongTypesAreErrorsButOtherFieldsFill) {
  struct Case {
    const char* why;
    const char* text;
  };
  // Integers are judged by how they are written: 1e3 is refused although it equals 1000.
  // 4294967296 is 2^32, whose low 32 bits are all zero, so a careless narrowing would store 0
  // without an error.
  const Case kCases[] = {
      {"text for integer", R"({"count":"5","name":"filled"})"},
      {"fraction for integer", R"({"count":45.9,"name":"filled"})"},
      {"exponent for integer", R"({"count":1e3,"name":"filled"})"},
      {"beyond int range", R"({"small":4294967296,"name":"filled"})"},
      {"negative for unsigned", R"({"size":-1,"name":"filled"})"},
      {"span as text", R"({"span":"30s","name":"filled"})"},
      {"bad instant", R"({"when":"yesterday","name":"filled"})"},
      {"empty uuid", R"({"id":"","name":"filled"})"},
      {"number in list", R"({"tags":[1],"name":"filled"})"},
      {"bool for text", R"({"name":"filled","on":"yes"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Sample s;
    EXPECT_FALSE(Decode(c.text, s).has_value());
    EXPECT_EQ(s.Name, "filled");
  }
}

TEST(ParseJson, BadInputGivesErrorsNeverExceptions) {
  EXPECT_THAT(ParseJson(""), ErrorHasSubstr("invalid JSON"));
  EXPECT_THAT(ParseJson("{"), ErrorHasSubstr("invalid JSON"));
  EXPECT_THAT(ParseJson("<html>"), ErrorHasSubstr("invalid JSON"));
  // Depth has an error of its own, because a parser that recurses on 100000 open brackets could
  // run out of stack.
  EXPECT_THAT(ParseJson(std::string(100000, '[')), ErrorHasSubstr("nesting"));
  // A non-object where a record belongs is an error of the record.
  auto arr = ParseJson("[1,2]");
  ASSERT_THAT(arr, IsOk());
  JsonFields f(*arr, "Config");
  EXPECT_THAT(f.status(), ErrorHasSubstr("Config"));
}

// Objects past the size where the reader indexes their keys must read exactly like small ones:
// document order kept, a repeated key in its first place with its last value.
TEST(ParseJson, LargeObjectsKeepOrderAndRepeatedKeys) {
  for (size_t n : {3u, 15u, 16u, 17u, 200u}) {
    SCOPED_TRACE(n);
    // For n = 3 the text is {"k3":0,"k2":1,"k1":2,"k1":"again","K2":true,"k3":{...}}. The keys
    // count down so that document order differs from sorted order, and both the first and the last
    // key are repeated.
    std::string text = "{";
    for (size_t i = 0; i < n; i++) text += "\"k" + std::to_string(n - i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"again\",\"K2\":true,\"k" + std::to_string(n) + "\":{\"x\":[1,{\"y\":null}]}}";
    auto j = ParseJson(text);
    ASSERT_THAT(j, IsOk());
    ASSERT_EQ(j->size(), n + 1);  // "K2" differs from "k2": a key of its own
    auto it = j->begin();
    for (size_t i = 0; i < n; i++, ++it) EXPECT_EQ(it.key(), "k" + std::to_string(n - i));
    EXPECT_EQ(it.key(), "K2");
    EXPECT_EQ((*j)["k1"], "again");
    EXPECT_EQ(DumpJson((*j)["k" + std::to_string(n)]), R"({"x":[1,{"y":null}]})");
    // Case-insensitive lookup: the last of "k2" and "K2" in the document wins.
    JsonFields f(*j, "Sample");
    // Here "k2" holds a number, n - 2, and "K2" holds true, so on turns true through the later
    // key.
    bool on = false;
    f.Read("k2", on);
    EXPECT_TRUE(on);
  }
}

TEST(ParseJson, InvalidUTF8InTextsReadsAsReplacementCharacter) {
  // The literal is split because a hex escape swallows all hex digits after it, and b is one. The
  // \xc3 opens a two-byte character that the closing quote cuts short; the quote must still end
  // the string.
  auto j = ParseJson(
      "{\"name\":\"a\xff"
      "b\xc3\"}");
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ((*j)["name"].get<std::string>(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The first three bytes are a valid euro sign and stay. The last three encode a surrogate, which
  // UTF-8 forbids, and each byte gets its own replacement character.
  EXPECT_EQ(SanitizeUTF8("ok \xE2\x82\xAC \xED\xA0\x80"),
            "ok \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DumpJson, NumbersEscapesAndIndent) {
  OrderedJson o = OrderedJson::object();
  o["b"] = 75.0;
  o["a"] = 0.5;
  o["html"] = "<a&b>";
  o["list"] = OrderedJson::array();
  o["obj"] = OrderedJson::object();
  o["bad"] = std::string("x\xff");
  EXPECT_EQ(DumpJson(o),
            "{\"b\":75,\"a\":0.5,\"html\":\"<a&b>\",\"list\":[],\"obj\":{},\"bad\":\"x\xEF\xBF\xBD\"}");
  // The first 45 characters end right after the html value. An indent of -1 gives the compact
  // form.
  EXPECT_EQ(DumpJson(o, -1, /*escape_html=*/true).substr(0, 45),
            "{\"b\":75,\"a\":0.5,\"html\":\"\\u003ca\\u0026b\\u003e\"");
  EXPECT_EQ(DumpJson(OrderedJson{{"k", 1}}, 2), "{\n  \"k\": 1\n}");
  EXPECT_EQ(DumpJson(OrderedJson::object(), 2), "{}");
  // A missing list and an empty one stay distinct in output, as they do when tags are read.
  EXPECT_EQ(DumpJson(OptionalStringListJson(std::nullopt)), "null");
  EXPECT_EQ(DumpJson(StringListJson({})), "[]");
}

}  // namespace
}  // namespace norvane::common
