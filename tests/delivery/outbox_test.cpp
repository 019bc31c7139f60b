#include "delivery/outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/test_util.h"

namespace norvane::delivery {
namespace {

using norvane::testing::ErrorHasSubstr;
using norvane::testing::IsOk;
using norvane::testing::IsOkAndHolds;
using norvane::testing::LogCapture;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const common::Time kMade = common::Time(std::chrono::seconds(1790000000));

common::OrderedJson Body(const std::string& id, const std::string& text = "out") {
  return common::OrderedJson{{"command_id", id}, {"stdout", text}};
}

std::vector<std::string> Ids(const Outbox& o) {
  std::vector<std::string> ids;
  for (const KeptReport& r : o.List()) ids.push_back(r.CommandID);
  return ids;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Outbox, KeepsReportsOldestFirstAcrossARestart) {
  TempDir state;
  {
    Outbox o(state.path());
    ASSERT_THAT(o.Load(), IsOk());  // no folder yet: empty
    EXPECT_EQ(o.Count(), 0u);
    ASSERT_THAT(o.Put(ReportType::Dependencies, "c1", kMade, Body("c1", "deps")), IsOkAndHolds(1u));
    ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade + std::chrono::seconds(1), Body("c1")), IsOkAndHolds(2u));
    ASSERT_THAT(o.Put(ReportType::Updates, "c2", kMade + std::chrono::seconds(2), Body("c2")),
                IsOkAndHolds(3u));
  }
  struct stat st;
  ASSERT_EQ(::stat((state.path() + "/outbox/00000000000000000001.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Outbox o(state.path());
  ASSERT_THAT(o.Load(), IsOk());
  const auto kept = o.List();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Type, ReportType::Dependencies);
  EXPECT_EQ(kept[1].Type, ReportType::Log);
  EXPECT_EQ(kept[2].Type, ReportType::Updates);
  EXPECT_EQ(kept[1].CreatedAt, kMade + std::chrono::seconds(1));
  EXPECT_THAT(o.Read(kept[0].Sequence), IsOkAndHolds(Body("c1", "deps")));
  EXPECT_EQ(o.Bytes(), kept[0].Size + kept[1].Size + kept[2].Size);

  // Removal is for good, and a later report never takes an earlier one's place.
  ASSERT_THAT(o.Remove(kept[0].Sequence), IsOk());
  ASSERT_THAT(o.Remove(kept[0].Sequence), IsOk());  // already gone: no error
  ASSERT_THAT(o.Put(ReportType::Log, "c3", kMade, Body("c3")), IsOkAndHolds(4u));
  Outbox again(state.path());
  ASSERT_THAT(again.Load(), IsOk());
  EXPECT_THAT(Ids(again), ElementsAre("c1", "c2", "c3"));
  EXPECT_EQ(again.Oldest()->Type, ReportType::Log);
  EXPECT_EQ(CountKeptReports(state.path()), 3u);
}

TEST(Outbox, BoundDropsTheOldestFirstAndLogsEachDrop) {
  TempDir state;
  LogCapture logs;
  Outbox byCount(state.path() + "/a", OutboxLimits{.maxReports = 3});
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) {
    ASSERT_THAT(byCount.Put(id[1] % 2 ? ReportType::Log : ReportType::Updates, id, kMade, Body(id)), IsOk());
  }
  EXPECT_THAT(Ids(byCount), ElementsAre("c3", "c4", "c5"));
  EXPECT_EQ(CountKeptReports(state.path() + "/a"), 3u);
  EXPECT_THAT(logs.Text(), HasSubstr("Outbox: dropped the log report of command c1 (the oldest kept"));
  EXPECT_THAT(logs.Text(), HasSubstr("Outbox: dropped the updates report of command c2 (the oldest kept"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("command c3")));

  // Bytes: each file here is the same size, so room for two means the third drops the first.
  TempDir probe;
  Outbox sizer(probe.path());
  ASSERT_THAT(sizer.Put(ReportType::Log, "b1", kMade, Body("b1")), IsOk());
  const size_t one = sizer.Bytes();
  Outbox byBytes(state.path() + "/b", OutboxLimits{.maxBytes = 2 * one + 1});
  for (const char* id : {"b1", "b2", "b3"})
    ASSERT_THAT(byBytes.Put(ReportType::Log, id, kMade, Body(id)), IsOk());
  EXPECT_THAT(Ids(byBytes), ElementsAre("b2", "b3"));
  // A report larger than the whole bound is not kept, and keeps the others.
  EXPECT_THAT(byBytes.Put(ReportType::Updates, "huge", kMade, Body("huge", std::string(3 * one, 'x'))),
              ErrorHasSubstr("failed to keep report: "));
  EXPECT_THAT(logs.Text(), HasSubstr("Outbox: dropped the updates report of command huge"));
  EXPECT_THAT(Ids(byBytes), ElementsAre("b2", "b3"));

  // A folder found over the bound (a lower bound, or files copied in) is trimmed at load.
  Outbox reloaded(state.path() + "/a", OutboxLimits{.maxReports = 2});
  ASSERT_THAT(reloaded.Load(), IsOk());
  EXPECT_THAT(Ids(reloaded), ElementsAre("c4", "c5"));
}

TEST(Outbox, CorruptFilesAreSetAsideAndTheRestKept) {
  struct Case {
    const char* why;
    const char* content;
  };
  const Case kCases[] = {
      {"not JSON", "garbage"},
      {"cut short", R"({"type":"log","command_id":"x","created_at":"2026-)"},
      {"unknown type", R"({"type":"mail","command_id":"x","created_at":"2026-01-01T00:00:00Z","report":{}})"},
      {"no report", R"({"type":"log","command_id":"x","created_at":"2026-01-01T00:00:00Z"})"},
      {"instant of the wrong type", R"({"type":"log","command_id":"x","created_at":5,"report":{}})"},
      {"not an object", "[1,2]"},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir state;
    {
      Outbox o(state.path());
      ASSERT_THAT(o.Put(ReportType::Log, "good1", kMade, Body("good1")), IsOk());
      ASSERT_THAT(o.Put(ReportType::Log, "bad", kMade, Body("bad")), IsOk());
      ASSERT_THAT(o.Put(ReportType::Log, "good2", kMade, Body("good2")), IsOk());
    }
    state.Write("outbox/00000000000000000002.json", c.content);
    // Left behind by a write cut short, and somebody else's file: neither is a report.
    state.Write("outbox/00000000000000000007.json.tmp-0123456789abcdef", "{\"type\"");
    state.Write("outbox/notes.txt", "operator's");

    LogCapture logs;
    Outbox o(state.path());
    ASSERT_THAT(o.Load(), IsOk());
    EXPECT_THAT(Ids(o), ElementsAre("good1", "good2"));
    EXPECT_THAT(logs.Text(), HasSubstr("Warning: Corrupt outbox file " + state.path() +
                                       "/outbox/00000000000000000002.json ("));
    EXPECT_THAT(FolderNames(state.path() + "/outbox"),
                ElementsAre("00000000000000000001.json", "00000000000000000002.json.corrupt",
                            "00000000000000000003.json", "notes.txt"));
    // The numbers of the set-aside and the cut-short files stay taken.
    EXPECT_THAT(o.Put(ReportType::Log, "next", kMade, Body("next")), IsOkAndHolds(8u));
  }
}

TEST(Outbox, AFileSpoiledAfterLoadIsSetAsideWhenRead) {
  TempDir state;
  Outbox o(state.path());
  ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade, Body("c1")), IsOk());
  ASSERT_THAT(o.Put(ReportType::Log, "c2", kMade, Body("c2")), IsOk());
  state.Write("outbox/00000000000000000001.json", "{");
  std::filesystem::remove(state.path() + "/outbox/00000000000000000002.json");
  LogCapture logs;
  EXPECT_THAT(o.Read(1), ErrorHasSubstr("kept report 1 is corrupt: "));
  EXPECT_THAT(o.Read(2), ErrorHasSubstr("kept report 2 is gone"));
  EXPECT_THAT(o.List(), IsEmpty());
  EXPECT_EQ(o.Bytes(), 0u);
  EXPECT_TRUE(common::FileExists(state.path() + "/outbox/00000000000000000001.json.corrupt"));
}

TEST(Outbox, AnUnusableFolderIsAnErrorNotACrash) {
  TempDir state;
  state.Write("outbox", "a file where the folder belongs");
  Outbox o(state.path());
  EXPECT_THAT(o.Load(), ErrorHasSubstr("failed to read outbox: "));
  EXPECT_THAT(o.Put(ReportType::Log, "c1", kMade, Body("c1")), ErrorHasSubstr("failed to keep report: "));
  EXPECT_EQ(o.Count(), 0u);
  EXPECT_EQ(CountKeptReports(state.path()), 0u);
  EXPECT_EQ(CountKeptReports(state.path() + "/missing"), 0u);
}

}  // namespace
}  // namespace norvane::delivery
