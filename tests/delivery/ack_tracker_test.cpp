/*
 * Exercises the tracker of pending acknowledgments through its public calls, each test in a
 * temporary folder. Entries go in by Add, gain failures by IncrementRetry and leave by
 * Acknowledge, by Cleanup or by the size bound. Save and Load carry the set to and from disk as a
 * snapshot, pending_acks.json, plus a journal of changes replayed over it. Where time matters a
 * FakeTime drives the tracker: Advance moves wall and steady time together, SetNow the wall clock
 * alone. Several tests check what Save wrote by loading it into a second Tracker on the same
 * folder.
 */
#include "delivery/ack_tracker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/files.h"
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

// Makes comparisons independent of the order in which GetPending lists the entries.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// None of these is an error: before the first Save there is no file, and JSON null counts as an
// object without entries.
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

// Keys match whatever their case (COMMAND_ID, Sent_At), a key the tracker does not know (extra) is
// skipped, and a missing field takes its zero value.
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
  // The offset is applied when reading: 10:00:00.5 at +02:00 is 08:00:00.5 UTC, with the half
  // second kept.
  EXPECT_EQ(one->SentAt, *common::ParseRFC3339("2026-09-21T08:00:00.5Z"));
  auto two = t.Find("cmd-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->RetryCount, 0);
  EXPECT_TRUE(common::IsZero(two->SentAt));
}

// Load is all or nothing: one bad field fails the whole file, and the set held before the call
// stays as it was.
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

  // Reading and parsing fail under different prefixes, so an unreadable file can be told from a
  // damaged one. A directory gives a read failure even for root, whom file modes would not stop.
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
  // Two failures bring the count to 2. The second Add of the same identifier sets it back to 0 and
  // moves the sending time to the new now, without making a second entry.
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
  // Unknown identifiers are passed over, alone or between known ones, and do not stop the rest
  // from being removed.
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
  // The first pass takes 2147483646 to 2147483647; the other two must leave it there.
  for (int i = 0; i < 3; i++) t.IncrementRetry("a");
  EXPECT_EQ(t.Find("a")->RetryCount, 2147483647);
  EXPECT_EQ(t.Cleanup(), 1);
}

// Two rules drop an entry: an age above 24 hours, or ten failures whatever its age. The edges
// differ: exactly 24 hours stays, exactly ten failures goes.
TEST(Tracker, CleanupDropsTooOldAndTooOftenFailed) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock), common::SteadyClockOf(clock));
  // The wait moves the shared clock, so it also ages every entry added before. The nine-failure
  // entry gets 23 h - 1 min from its own wait and 1 min from the next call's, which makes 23 h.
  auto addThen = [&](const std::string& id, int retries, std::chrono::nanoseconds wait) {
    t.Add(id);
    for (int i = 0; i < retries; i++) t.IncrementRetry(id);
    clock->Advance(wait);
  };
  // Ages at the clean-up below: 24 h + 1 s, 24 h, 1 min, 23 h, 0.
  addThen("older than a day", 0, 1s);
  addThen("exactly a day", 0, 1h);
  addThen("nine failures, 23 hours", 9, 23h - 1min);
  addThen("ten failures", 10, 1min);
  addThen("fresh", 0, 0s);
  EXPECT_EQ(t.Cleanup(), 2);
  EXPECT_THAT(t.GetPending(), UnorderedElementsAre("exactly a day", "nine failures, 23 hours", "fresh"));
  EXPECT_EQ(t.Cleanup(), 0);
  clock->Advance(1ns);
  EXPECT_EQ(t.Cleanup(), 1);  // now the one-day-old entry is past the limit
}

// While an entry stays in memory its age is measured on the steady clock. The file holds only a
// wall time, so after a Load the starting age has to come from that.
TEST(Tracker, AgesAreRealAgesWhateverTheWallClockDoes) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock), common::SteadyClockOf(clock));
  t.Add("added before a step forward");
  // By the wall clock the entry now looks 48 hours old; on the steady clock no time has passed.
  clock->SetNow(clock->Now() + 48h);  // the wall clock alone jumps two days
  EXPECT_EQ(t.Cleanup(), 0) << "a step forward drops nothing early";
  t.Add("added before a step back");
  // The wall clock now stands 48 hours before the start, so both sending times lie in its future,
  // by 48 and 96 hours. Only the steady clock can age the entries past the limit.
  clock->SetNow(clock->Now() - 96h);
  clock->Advance(24h + 1ns);
  EXPECT_EQ(t.Cleanup(), 2) << "a step back keeps nothing beyond its real age";

  // Entries read from disk take the age the wall clock gives them at the load; one from the
  // future counts as just added.
  ASSERT_THAT(t.Save(), IsOk());
  const common::Time now = clock->Now();
  dir.Write("pending_acks.json",
            R"({"old": {"command_id": "old", "sent_at": ")" + common::FormatRFC3339Nano(now - 23h) +
                R"(", "retry_count": 0}, "future": {"command_id": "future", "sent_at": ")" +
                common::FormatRFC3339Nano(now + 72h) + R"(", "retry_count": 0}})");
  Tracker loaded(dir.path(), common::WallClock(clock), common::SteadyClockOf(clock));
  ASSERT_THAT(loaded.Load(), IsOk());
  // "old" was 23 h at the load, so this takes it to 24 h + 1 ns. "future" began at 0 and reaches
  // the same age only after the further 23 h below.
  clock->Advance(1h + 1ns);
  EXPECT_EQ(loaded.Cleanup(), 1);
  EXPECT_THAT(loaded.GetPending(), ElementsAre("future"));
  clock->Advance(23h);
  EXPECT_EQ(loaded.Cleanup(), 1);
}

TEST(Tracker, CleanupDropsAnEntryFromCenturiesAgo) {
  // An instant the file may hold but whose distance from now exceeds what a time span can hold.
  TempDir dir;
  dir.Write("pending_acks.json",
            R"({"ancient": {"command_id": "ancient", "sent_at": "1700-01-01T00:00:00Z", "retry_count": 0}})");
  auto clock = std::make_shared<FakeTime>(kStart);
  Tracker t(dir.path(), common::WallClock(clock));
  ASSERT_THAT(t.Load(), IsOk());
  // From 1700 to the fake now is about 326 years, while 64 bits of nanoseconds hold about 292. A
  // plain subtraction would overflow and could make the entry look new.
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
  // Added in the opposite order to the file's: byte order puts the capital B before the small b.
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
  // After the failed Load the tracker goes on with the set it had, here empty, and its next Save
  // puts valid JSON in place of the damaged snapshot.
  t.Add("y");
  ASSERT_THAT(t.Save(), IsOk());
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_THAT(reread.GetPending(), ElementsAre("y"));
}

// The loop saves after every result: each save appends a line, the journal is folded into the
// snapshot once it outgrows the set, and the bound drops the oldest.
TEST(Tracker, SavesCostTheSameWhateverItHoldsAndTheBoundDropsTheOldest) {
  TempDir dir;
  auto clock = std::make_shared<FakeTime>(kStart);
  norvane::testing::LogCapture logs;
  Tracker t(dir.path(), common::WallClock(clock), common::SteadyClockOf(clock));
  ASSERT_THAT(t.Load(), IsOk());
  // With the bound at 2000 this makes 3000 adds, so the last 1000 each push out one entry,
  // cmd-00000 to cmd-00999.
  const size_t kAdds = Tracker::kMaxEntries + 1000;
  size_t largestJournal = 0;
  for (size_t i = 0; i < kAdds; i++) {
    t.Add(fmt::format("cmd-{:05}", i));
    // One millisecond between adds gives every entry its own sending time, so which is the oldest
    // is never in doubt.
    clock->Advance(1ms);
    ASSERT_THAT(t.Save(), IsOk());
    largestJournal = std::max(largestJournal, common::ReadFile(t.JournalPath()).value_or("").size());
  }
  const TrackerStats s = t.Stats();
  EXPECT_EQ(s.Total, Tracker::kMaxEntries);
  EXPECT_EQ(s.Dropped, 1000u);
  // Each Save here either appends to the journal or writes a whole snapshot, so the two counters
  // add up to the 3000 saves.
  EXPECT_EQ(s.JournalAppends + s.Snapshots, kAdds);
  EXPECT_LE(s.Snapshots, 6u) << "a whole rewrite only once the journal outgrew the set";
  EXPECT_LE(largestJournal, (Tracker::kMaxEntries + 2) * 200) << "the journal stays within the set's size";
  EXPECT_EQ(t.Find("cmd-00999"), std::nullopt);
  EXPECT_TRUE(t.Find("cmd-01000").has_value()) << "the oldest went first";
  EXPECT_TRUE(
      logs.Contains("Tracker: dropped the pending acknowledgment of command cmd-00000 (the oldest; "
                    "the tracker holds at most 2000)"));

  // Every saved identifier is there after a restart, from the snapshot and the journal together.
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_EQ(Sorted(reread.GetPending()), Sorted(t.GetPending()));
}

TEST(Tracker, JournalReplaysOverTheSnapshotAndSurvivesACrashAtAnyStep) {
  TempDir dir;
  const std::string at = "2026-12-21T10:00:00Z";
  // An add line carries the entry's full state rather than a change to it, which is why replaying
  // it over a newer snapshot gives the same result.
  auto entry = [&](const std::string& id, int retries) {
    return R"({"op":"add","command_id":")" + id + R"(","sent_at":")" + at + R"(","retry_count":)" +
           std::to_string(retries) + "}\n";
  };
  dir.Write("pending_acks.json", R"({"a": {"command_id": "a", "sent_at": ")" + at +
                                     R"(", "retry_count": 0}, "b": {"command_id": "b", "sent_at": ")" + at +
                                     R"(", "retry_count": 0}})");
  // Lines the snapshot may already hold (a crash between writing it and emptying the journal)
  // change nothing on replay; a last line cut short by a crash is ignored.
  dir.Write("pending_acks.journal", entry("a", 3) +
                                        R"({"op":"remove","command_id":"b"})"
                                        "\n" +
                                        entry("c", 0) + R"({"op":"add","command_id":"d","sent)");
  Tracker t(dir.path());
  ASSERT_THAT(t.Load(), IsOk());
  EXPECT_THAT(Sorted(t.GetPending()), ElementsAre("a", "c"));
  EXPECT_EQ(t.Find("a")->RetryCount, 3);
  // The first save folds the journal into the snapshot: nothing is appended after a cut line.
  t.Add("e");
  ASSERT_THAT(t.Save(), IsOk());
  // Had "e" been appended behind the cut line for "d", the two would have run together into one
  // unreadable line.
  EXPECT_EQ(ReadFileOrDie(t.JournalPath()), "");
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_THAT(Sorted(reread.GetPending()), ElementsAre("a", "c", "e"));

  // A damaged line that is not the last is an error naming it; the set is kept.
  dir.Write("pending_acks.journal", entry("x", 0) + "{garbage}\n" + entry("y", 0));
  EXPECT_THAT(
      reread.Load(),
      ErrorHasSubstr("failed to parse pending acks: " + dir.File("pending_acks.journal") + " line 2: "));
  // "x" stood before the damaged line and is still absent: nothing of a failed replay reaches the
  // set.
  EXPECT_THAT(Sorted(reread.GetPending()), ElementsAre("a", "c", "e"));
}

// WithRetries counts entries, not retries: "b" has failed twice and counts once, while
// MaxRetryCount is 2.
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
  // Identifiers such as w0-17 belong to one thread each. Every thread acknowledges its even
  // numbers, 100 of 200, so 300 entries remain however the threads interleave.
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
  // The fake clock stands still and no entry gets more than one retry, so neither clean-up rule
  // can apply while the writers run.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(t->Cleanup(), 0);  // nothing is old or failed enough
      EXPECT_THAT(t->Save(), IsOk());
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(t->GetPending().size(), 3u * kPerThread / 2);
  // The threads' last saves may come before their last changes (a writer saves at i = 180 and goes
  // on to 199), so the file is compared only after one more Save.
  ASSERT_THAT(t->Save(), IsOk());
  Tracker reread(dir.path());
  ASSERT_THAT(reread.Load(), IsOk());
  EXPECT_EQ(Sorted(reread.GetPending()), Sorted(t->GetPending()));
}

}  // namespace
}  // namespace norvane::delivery
