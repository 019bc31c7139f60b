#include "client/wire.h"

#include <gtest/gtest.h>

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
      {"system info: zero values left out, timestamp kept", ToJson(sys),
       R"({"timestamp":"@T","cpu_cores":4})"},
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

}  // namespace
}  // namespace norvane::client
