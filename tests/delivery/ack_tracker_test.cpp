#include "delivery/ack_tracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/timefmt.h"
#include "support/fake_time.h"
#include "support/test_util.h"

namespace norvane::delivery {
namespace {

using namespace std::chrono_literals;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::FakeTime;
using norvane::testing::IsOk;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const common::Time kStart{std::chrono::seconds(1790000000)};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Tracker, LoadOfMissingEmptyOrNullFileGivesEmptySet) {
  struct Case {
    const char* why;
    const char* content;  // nullptr: no file
  };
  const Case kCases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"empty object", "{}"},
      {"only null", "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    if (c.content != nullptr) dir.Write("pending_acks.json", c.content);
    Tracker t(dir.path());
    EXPECT_THAT(t.Load(), IsOk());
    EXPECT_THAT(t.GetPending(), IsEmpty());
  }
}

TEST(Tracker, LoadReadsEntriesAndReplacesTheSet) {
  TempDir dir;
  dir.Write("pending_acks.json", R"({
  "cmd-1": {"COMMAND_ID": "cmd-1", "Sent_At": "2026-09-21T10:00:00.5+02:00", "retry_count": 3, "extra": [1]},
  "cmd-2": {"command_id": "cmd-2"}
})");
  Tracker t(dir.path());
  t.Add("only-in-memory");
  ASSERT_THAT(t.Load(), IsOk());
  EXPECT_THAT(Sorted(t.GetPending()), ElementsAre("cmd-1", "cmd-2"));
  auto one = t.Find("cmd-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->CommandID, "cmd-1");
  EXPECT_EQ(one->RetryCount, 3);
  EXPECT_EQ(one->SentAt, *common::ParseRFC3339("2026-09-21T08:00:00.5Z"));
  auto two = t.Find("cmd-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->RetryCount, 0);
  EXPECT_TRUE(common::IsZero(two->SentAt));
}

TEST(Tracker, BadFileIsAnErrorAndKeepsTheSet) {
  struct Case {
    const char* why;
    const char* content;
    const char* error;
  };
  const Case kCases[] = {
      {"not JSON", "this is not json", "failed to parse pending acks: "},
      {"truncated by a stop mid-write", R"({"cmd-1": {"command_id": "cmd-1", "sent_at": "2026-)",
       "failed to parse pending acks: "},
      {"a list instead of an object", R"(["cmd-1"])", "failed to parse pending acks: "},
      {"a count that is text", R"({"a": {"retry_count": "three"}})", "failed to parse pending acks: "},
      {"an instant that is not RFC 3339", R"({"a": {"sent_at": "yesterday"}})",
       "failed to parse pending acks: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    dir.Write("pending_acks.json", c.content);
    Tracker t(dir.path());
    t.Add("kept");
    EXPECT_THAT(t.Load(), ErrorHasSubstr(c.error));
    EXPECT_THAT(t.GetPending(), ElementsAre("kept"));
  }

  TempDir dir;
  ::mkdir(dir.File("pending_acks.json").c_str(), 0755);  // exists but cannot be read as a file
  Tracker t(dir.path());
  EXPECT_THAT(t.Load(), ErrorHasSubstr("failed to read pending acks: "));
}

TEST(Tracker, AddAcknowledgeAndIncrementRetry) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock));
  t.Add("a");
  t.IncrementRetry("a");
  t.IncrementRetry("a");
  clock->Advance(5s);
  t.Add("a");  // starts afresh
  auto a = t.Find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RetryCount, 0);
  EXPECT_EQ(a->SentAt, clock->Now());
  EXPECT_THAT(t.GetPending(), ElementsAre("a"));

  t.IncrementRetry("unknown");
  EXPECT_FALSE(t.Find("unknown"));

  t.Add("b");
  t.Add("c");
  t.Acknowledge({"nope"});
  EXPECT_EQ(t.GetPending().size(), 3u);
  t.Acknowledge({"a", "nope", "c"});
  EXPECT_THAT(t.GetPending(), ElementsAre("b"));
  t.Acknowledge({"b"});
  EXPECT_THAT(t.GetPending(), IsEmpty());
}

TEST(Tracker, IncrementRetryHoldsAtTheLargestCount) {
  // A file may carry any count an int holds; one more failure must not wrap it to a negative
  // count, which would keep the entry from ever reaching the retry limit.
  TempDir dir;
  dir.Write("pending_acks.json", R"({"a": {"command_id": "a", "retry_count": 2147483646}})");
  Tracker t(dir.path());
  ASSERT_THAT(t.Load(), IsOk());
  for (int i = 0; i < 3; i++) t.IncrementRetry("a");
  EXPECT_EQ(t.Find("a")->RetryCount, 2147483647);
  EXPECT_EQ(t.Cleanup(), 1);
}

TEST(Tracker, CleanupDropsTooOldAndTooOftenFailed) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock));
  const common::Time start = clock->Now();
  auto addAt = [&](const std::string& id, std::chrono::nanoseconds ago, int retries) {
    clock->SetNow(start - ago);
    t.Add(id);
    for (int i = 0; i < retries; i++) t.IncrementRetry(id);
  };
  addAt("older than a day", 24h + 1s, 0);
  addAt("exactly a day", 24h, 0);
  addAt("ten failures", 1min, 10);
  addAt("nine failures, 23 hours", 23h, 9);
  addAt("fresh", 0s, 0);
  clock->SetNow(start);
  EXPECT_EQ(t.Cleanup(), 2);
  EXPECT_THAT(t.GetPending(), UnorderedElementsAre("exactly a day", "nine failures, 23 hours", "fresh"));
  EXPECT_EQ(t.Cleanup(), 0);
  clock->Advance(1ns);
  EXPECT_EQ(t.Cleanup(), 1);  // now the one-day-old entry is past the limit
}

TEST(Tracker, CleanupDropsAnEntryFromCenturiesAgo) {
  // An instant the file may hold but whose distance from now exceeds what a time span can hold.
  TempDir dir;
  dir.Write("pending_acks.json",
            R"({"ancient": {"command_id": "ancient", "sent_at": "1700-01-01T00:00:00Z", "retry_count": 0}})");
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock));
  ASSERT_THAT(t.Load(), IsOk());
  EXPECT_EQ(t.Cleanup(), 1);
  EXPECT_THAT(t.GetPending(), IsEmpty());
}

TEST(Tracker, SaveWritesSortedIndentedFileWithMode0600) {
  TempDir dir;
  {
    SCOPED_TRACE("empty set, folder made with its parents");
    Tracker t(dir.File("state/deeper"));
    ASSERT_THAT(t.Save(), IsOk());
    EXPECT_EQ(ReadFileOrDie(dir.File("state/deeper/pending_acks.json")), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  auto clock = std::make_shared<FakeTime>(kStart);
  const common::Time sent = common::Time(std::chrono::seconds(1790000000)) + 123456789ns;
  clock->SetNow(sent);
  Tracker t(dir.path(), common::WallClock(clock));
  t.Add("b-2");
  t.Add("B-1");
  t.IncrementRetry("b-2");
  ASSERT_THAT(t.Save(), IsOk());
  const std::string at = common::FormatRFC3339Nano(sent);  // local offset, nine digits
  EXPECT_EQ(ReadFileOrDie(t.FilePath()),
            "{\n"
            "  \"B-1\": {\n"
            "    \"command_id\": \"B-1\",\n"
            "    \"sent_at\": \"" +
                at +
                "\",\n"
                "    \"retry_count\": 0\n"
                "  },\n"
                "  \"b-2\": {\n"
                "    \"command_id\": \"b-2\",\n"
                "    \"sent_at\": \"" +
                at +
                "\",\n"
                "    \"retry_count\": 1\n"
                "  }\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat(t.FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Tracker again(dir.path());
  ASSERT_THAT(again.Load(), IsOk());
  EXPECT_THAT(Sorted(again.GetPending()), ElementsAre("B-1", "b-2"));
  EXPECT_EQ(again.Find("b-2")->SentAt, sent);
  EXPECT_EQ(again.Find("b-2")->RetryCount, 1);
}

TEST(Tracker, FailedSaveLeavesMemoryAndACorruptFileIsReplacedByTheNextSave) {
  TempDir dir;
  dir.Write("blocker", "a file where the folder should be");
  Tracker blocked(dir.File("blocker/state"));
  blocked.Add("x");
  EXPECT_THAT(blocked.Save(), ErrorHasSubstr("failed to create ack directory: "));
  EXPECT_THAT(blocked.GetPending(), ElementsAre("x"));

  dir.Write("pending_acks.json", "{garbage");
  Tracker t(dir.path());
  EXPECT_THAT(t.Load(), ErrorHasSubstr("failed to parse pending acks: "));
  t.Add("y");
  ASSERT_THAT(t.Save(), IsOk());
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_THAT(reread.GetPending(), ElementsAre("y"));
}

TEST(Tracker, Stats) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock));
  EXPECT_EQ(t.Stats().Total, 0u);
  const common::Time first = clock->Now();
  t.Add("a");
  clock->Advance(1h);
  t.Add("b");
  t.IncrementRetry("b");
  t.IncrementRetry("b");
  TrackerStats s = t.Stats();
  EXPECT_EQ(s.Total, 2u);
  EXPECT_EQ(s.WithRetries, 1u);
  EXPECT_EQ(s.MaxRetryCount, 2);
  EXPECT_EQ(s.OldestSentAt, first);
}

// The loop (Add, GetPending, Acknowledge, Save) and the clean-up task (Cleanup, Save) share one
// tracker; several of each at once must neither race nor leave a file that does not load.
TEST(Tracker, ConcurrentUseKeepsTheSetAndTheFileConsistent) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  auto t = NewTracker(dir.path(), common::WallClock(clock));
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; i++) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        t->Add(id);
        t->IncrementRetry(id);
        if (i % 2 == 0) t->Acknowledge({id});
        if (i % 20 == 0) {
          EXPECT_THAT(t->Save(), IsOk());
        }
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; i++) {
        auto ids = t->GetPending();
        EXPECT_LE(ids.size(), 3u * kPerThread);
        (void)t->Stats();
        if (i % 25 == 0) {
          EXPECT_THAT(t->Save(), IsOk());
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(t->Cleanup(), 0);  // nothing is old or failed enough
      EXPECT_THAT(t->Save(), IsOk());
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(t->GetPending().size(), 3u * kPerThread / 2);
  ASSERT_THAT(t->Save(), IsOk());
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_EQ(Sorted(reread.GetPending()), Sorted(t->GetPending()));
}

}  // namespace
}  // namespace norvane::delivery
