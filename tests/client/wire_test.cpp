#include "client/wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/page_buffer.h"
#include "support/test_util.h"

namespace norvane::client {
namespace {

using common::DumpJson;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::IsOk;

TEST(WireJson, WritesRecordsInOrderWithTheirLeftOutKeys) {
  auto uuid = *common::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto at = *common::ParseRFC3339("2026-03-04T05:06:07.120Z");

  RegisterRequest reg{"h", "linux", "Debian 12", "amd64", "1.2.3", "", {{"b", "2"}, {"a", "1"}}};
  InstallResult dry{
      .Success = true, .ExitCode = 0, .DurationSeconds = 3, .Dependencies = {"libx"}, .IsDryRun = true};
  SystemInfoReport sys{.Timestamp = at, .CPUCores = 4};

  struct Case {
    const char* why;
    common::OrderedJson json;
    const char* want;
  };
  const Case kCases[] = {
      {"registration token left out when empty; metadata keys sorted", ToJson(reg),
       R"({"hostname":"h","os_type":"linux","os_version":"Debian 12","os_architecture":"amd64",)"
       R"("agent_version":"1.2.3","metadata":{"a":"1","b":"2"}})"},
      {"renewal names the agent by its canonical UUID", ToJson(TokenRenewalRequest{uuid, "r"}),
       R"({"agent_id":"0f8fad5b-d9cb-469f-a165-70867728950e","refresh_token":"r"})"},
      {"empty metrics write nothing at all", ToJson(SystemMetrics{}), "{}"},
      {"metrics: set values only, integral doubles as integers",
       ToJson(SystemMetrics{.MemoryPercent = 50,
                            .DiskTotalGB = 1.5,
                            .Version = "1.2.3",
                            .Metadata = {{"rapid_polling_enabled", true}},
                            .PendingAcknowledgments = {"c1"}}),
       R"({"memory_percent":50,"disk_total_gb":1.5,"version":"1.2.3",)"
       R"("metadata":{"rapid_polling_enabled":true},"pending_acknowledgments":["c1"]})"},
      {"update item: null CVE list, every key written", ToJson(UpdateReportItem{.PackageType = "apt"}),
       R"({"package_type":"apt","package_name":"","package_description":"","current_version":"",)"
       R"("available_version":"","severity":"","cve_list":null,"kb_id":"","repository_source":"",)"
       R"("size_bytes":0,"metadata":{}})"},
      {"update report: instant with its fraction, empty list as []", ToJson(UpdateReport{"s1", at, {}}),
       R"({"command_id":"s1","timestamp":"@T","updates":[]})"},
      {"dependency report: empty list written, dry-run result left out when absent",
       ToJson(DependencyReport{"p", "apt", {}, "u", std::nullopt}),
       R"({"package_name":"p","package_type":"apt","dependencies":[],"update_id":"u"})"},
      {"install result: empty texts and lists left out",
       ToJson(DependencyReport{"p", "apt", {"libx"}, "u", dry}),
       R"({"package_name":"p","package_type":"apt","dependencies":["libx"],"update_id":"u",)"
       R"("dry_run_result":{"success":true,"exit_code":0,"duration_seconds":3,"dependencies":["libx"],)"
       R"("is_dry_run":true}})"},
      {"system info: zero values left out, timestamp and the reboot state kept", ToJson(sys),
       R"({"timestamp":"@T","cpu_cores":4,"reboot_required":false})"},
      {"log report: every key always written", ToJson(LogReport{.CommandID = "c", .Action = "reboot"}),
       R"({"command_id":"c","action":"reboot","result":"","stdout":"","stderr":"","exit_code":0,)"
       R"("duration_seconds":0})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Instants are written in the local zone: "@T" stands for that text of `at`.
    std::string want = c.want;
    if (size_t p = want.find("@T"); p != std::string::npos) want.replace(p, 2, common::FormatRFC3339Nano(at));
    EXPECT_EQ(DumpJson(c.json), want);
  }
}

TEST(WireJson, AnUpdateReportWrittenAnUpdateAtATimeIsTheSameText) {
  UpdateReportItem plain;
  plain.PackageType = "apt";
  plain.PackageName = "curl";
  plain.Severity = "important";
  plain.Metadata["architecture"] = std::string("amd64");
  UpdateReportItem rich = plain;
  rich.PackageName = "openssl <&> \"quoted\"";
  rich.CVEList = std::vector<std::string>{"CVE-2024-0001", "CVE-2024-0002"};
  rich.SizeBytes = 1234;
  rich.Metadata["advisory"] = std::string("DSA-1");
  rich.Metadata["count"] = 2.5;
  struct Case {
    const char* why;
    std::vector<UpdateReportItem> updates;
  };
  const Case kCases[] = {
      {"no update: an empty list", {}},
      {"one update", {plain}},
      {"several, with escapes, CVEs and numbers", {plain, rich, plain, rich}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    UpdateReport r;
    r.CommandID = "scan-\u00e9-1";
    r.Timestamp = common::Time(std::chrono::seconds(1790000000)) + std::chrono::nanoseconds(120);
    r.Updates = c.updates;
    EXPECT_EQ(UpdateReportText(r), DumpJson(ToJson(r)));
  }
}

TEST(WireJson, ReadsCommandsAnswerWithTheReadingRules) {
  auto r = Decode<CommandsResponse>(
      R"({"COMMANDS":[{"id":"c1","Type":"scan_updates","params":{"n":5,"l":[1,{"x":2}],"s":"t"}}],)"
      R"("rapid_polling":{"enabled":true,"until":"2026-01-01T00:00:00Z"},"acknowledged_ids":["a"],"extra":1})"
      "\n trailing text after the first value");
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Commands.size(), 1u);
  EXPECT_EQ(r->Commands[0].Type, "scan_updates");
  EXPECT_TRUE(r->Commands[0].Params.at("n").is_number_float()) << "any-value numbers read as doubles";
  EXPECT_TRUE(r->Commands[0].Params.at("l")[1]["x"].is_number_float());
  ASSERT_TRUE(r->RapidPolling.has_value());
  EXPECT_TRUE(r->RapidPolling->Enabled);
  EXPECT_EQ(r->AcknowledgedIDs, std::vector<std::string>{"a"});

  auto empty = Decode<CommandsResponse>("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Commands.empty());
  EXPECT_FALSE(empty->RapidPolling.has_value());
  EXPECT_TRUE(empty->AcknowledgedIDs.empty());
}

TEST(WireJson, RoundTripsEveryRecordWrittenByTheFakeServerOrTheAgent) {
  auto uuid = *common::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  RegisterResponse rr{uuid, "tok", "ref", {{"check_in_interval", 60.0}}};
  auto back = Decode<RegisterResponse>(DumpJson(ToJson(rr)));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->AgentID, uuid);
  EXPECT_EQ(back->RefreshToken, "ref");
  EXPECT_EQ(back->Config.at("check_in_interval").get<double>(), 60.0);

  DependencyReport dr{
      "p", "dnf", {"a", "b"}, "u", InstallResult{.Success = true, .Stdout = "o", .IsDryRun = true}};
  auto dback = Decode<DependencyReport>(DumpJson(ToJson(dr)));
  ASSERT_THAT(dback, IsOk());
  EXPECT_EQ(dback->Dependencies, dr.Dependencies);
  ASSERT_TRUE(dback->DryRunResult.has_value());
  EXPECT_EQ(dback->DryRunResult->Stdout, "o");

  LogReport lr{"c", "a", "success", "out", "err", 2, 7};
  auto lback = Decode<LogReport>(DumpJson(ToJson(lr)));
  ASSERT_THAT(lback, IsOk());
  EXPECT_EQ(lback->ExitCode, 2);
  EXPECT_EQ(lback->DurationSeconds, 7);
}

TEST(WireJson, BadAnswersAreErrorValues) {
  struct Case {
    const char* why;
    std::string body;
    const char* error;
  };
  const Case kCases[] = {
      {"empty body", "", "invalid JSON"},
      {"white space only", " \n", "invalid JSON"},
      {"not JSON", "<html>oops</html>", "invalid JSON"},
      {"truncated", R"({"commands":[)", "invalid JSON"},
      {"a list where the record belongs", "[]", "cannot unmarshal array"},
      {"a text where a list belongs", R"({"commands":"x"})", "cannot unmarshal string"},
      {"a number where a text belongs", R"({"commands":[{"id":5}]})", "cannot unmarshal number"},
      {"a number inside a list of texts", R"({"commands":[],"acknowledged_ids":[1]})",
       "cannot unmarshal number"},
      {"params not an object", R"({"commands":[{"params":[1]}]})", "cannot unmarshal array"},
      {"deeply nested", std::string(100000, '['), "invalid JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(Decode<CommandsResponse>(c.body), ErrorHasSubstr(c.error));
  }
  // Invalid UTF-8 inside a text reads as U+FFFD rather than failing or throwing.
  auto r = Decode<TokenRenewalResponse>(
      "{\"token\":\"a\xff\xfe"
      "b\"}");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Token,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // A bad UUID is an error for the whole answer.
  EXPECT_FALSE(Decode<RegisterResponse>(R"({"agent_id":"nope","token":"t"})").has_value());
}

// What the whole document gives: FromJson on ParseFirstJsonValue's document.
Result<CommandsResponse> DecodeWhole(std::string_view body) {
  auto j = ParseFirstJsonValue(body);
  if (!j) return Fail(j.error());
  CommandsResponse out{};
  if (auto st = FromJson(*j, out); !st) return Fail(st.error());
  return out;
}

// The answer in short: the commands' identifiers joined by ",", then the acknowledged ones after
// "|"; or the error's text.
std::string Summary(const Result<CommandsResponse>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const Command& c : r->Commands) s += (s.empty() ? "" : ",") + c.ID;
  s += "|";
  for (const std::string& id : r->AcknowledgedIDs) s += id + ",";
  return s;
}

TEST(WireJson, TheStreamedCommandsAnswerReadsAsTheWholeDocument) {
  struct Case {
    const char* why;
    std::string body;
    std::string want;  // Summary of both, or the start of both errors
  };
  const Case kCases[] = {
      {"one list", R"({"commands":[{"id":"a"},{"id":"b"}],"acknowledged_ids":["x"]})", "a,b|x,"},
      {"a repeated key: the last list", R"({"commands":[{"id":"a"}],"commands":[{"id":"b"}]})", "b|"},
      {"case variants: the last member, which a repeated key keeps at its first place",
       R"({"commands":[{"id":"a"}],"Commands":[{"id":"b"}],"commands":[{"id":"c"}]})", "b|"},
      {"a null last empties the list",
       R"({"Commands":[{"id":"a"}],"COMMANDS":null,"acknowledged_ids":["x"]})", "|x,"},
      {"a wrong type last is the type error", R"({"commands":[{"id":"a"}],"Commands":5})",
       "error: json: cannot unmarshal number 5 into field CommandsResponse.commands of type []Command"},
      {"an object last is the type error", R"({"commands":[{"id":"a"}],"commands":{"id":"b"}})",
       "error: json: cannot unmarshal object into field CommandsResponse.commands"},
      {"a list after a wrong type wins", R"({"commands":"x","commands":[{"id":"b"}]})", "b|"},
      {"a bad field in a list that lost counts for nothing",
       R"({"commands":[{"id":5}],"commands":[{"id":"b"}]})", "b|"},
      {"the first bad field of the list is the error, before a later field's",
       R"({"acknowledged_ids":[1],"commands":[{"id":"a"},{"id":"b","type":7},{"params":[1]}]})",
       "error: json: cannot unmarshal number 7 into field Command.type of type string"},
      {"elements that are no records", R"({"commands":[null,{"id":"a"},"x"]})",
       "error: json: cannot unmarshal string into value of type Command"},
      {"a list inside another member is not the answer's", R"({"other":{"commands":[{"id":5}]}})", "|"},
      {"params: numbers read as doubles, nested values kept",
       R"({"commands":[{"id":"a","params":{"n":1,"l":[2,{"x":3}],"o":null}}]})", "a|"},
      {"members no record reads are read past, nested values and all",
       R"({"junk":{"a":[1,{"b":[2,"x"]}],"c":null},"commands":[{"id":"a","extra":{"d":[{}]},"n":[1]}],"z":"y"})",
       "a|"},
      {"a case variant of a kept key is kept", R"({"ACKNOWLEDGED_IDS":["y"],"other":[1]})", "|y,"},
      {"a syntax error inside a member read past", R"({"junk":{"a":[1,}],"commands":[]})",
       "error: invalid JSON: "},
      {"what follows the first value is ignored", R"({"commands":[{"id":"a"}]} {"commands":[]} junk)", "a|"},
      {"invalid UTF-8 reads as U+FFFD", "{\"commands\":[{\"id\":\"a\xff\"}]}", "a\xEF\xBF\xBD|"},
      {"truncated", R"({"commands":[{"id":"a"},)", "error: invalid JSON: "},
      {"too deep", R"({"commands":[)" + std::string(600, '[') + std::string(600, ']') + "]}",
       "error: invalid JSON: nesting deeper than 512 levels"},
      {"a list where the record belongs", R"([{"commands":[{"id":"a"}]}])",
       "error: json: cannot unmarshal array into value of type CommandsResponse"},
      {"null", "null", "|"},
      {"empty", " ", "error: invalid JSON: empty body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto streamed = DecodeCommandsResponse(c.body), whole = DecodeWhole(c.body);
    EXPECT_EQ(Summary(streamed), Summary(whole));
    EXPECT_TRUE(Summary(streamed).starts_with(c.want)) << Summary(streamed);
    if (streamed && whole) {
      EXPECT_EQ(DumpJson(ToJson(*streamed)), DumpJson(ToJson(*whole)));
    }
  }
}

TEST(WireJson, TheStreamedCommandsAnswerGivesBackWhatItRead) {
  std::string body = R"({"rapid_polling":{"enabled":true},"commands":[)";
  for (int i = 0; i < 1500; i++) {
    body += fmt::format(R"({}{{"id":"c{}","params":{{"note":"{}"}}}})", i == 0 ? "" : ",", i,
                        std::string(1500, 'x'));
  }
  body += R"(],"acknowledged_ids":["z"]})";
  std::string invalid = body;
  invalid[invalid.size() / 2] = '\xff';  // in a note: read from a copy, in pages of its own
  for (const std::string* text : {&body, &invalid}) {
    SCOPED_TRACE(text == &body ? "valid UTF-8" : "invalid UTF-8");
    // In pages released as the decoder goes: what it reads later must still be there.
    common::PageBuffer pages;
    ASSERT_TRUE(pages.Append(text->data(), text->size()));
    std::vector<size_t> told;
    auto r = DecodeCommandsResponse(pages.view(), [&](size_t offset) {
      told.push_back(offset);
      pages.Release(offset);
    });
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(DumpJson(ToJson(*r)), DumpJson(ToJson(*DecodeWhole(*text))));
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    if (text == &body) {
      EXPECT_GE(told.size(), 2u) << "about every MiB of " << text->size() << " bytes";
    } else {
      EXPECT_EQ(told, std::vector<size_t>{text->size()}) << "the original is read whole once copied";
    }
  }
}

}  // namespace
}  // namespace norvane::client
