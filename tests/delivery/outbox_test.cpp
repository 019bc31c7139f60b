/*
 * Exercises the outbox against a real temporary state folder, checking both what the object
 * reports and which files lie on disk. Reports go in through Put, which returns a sequence number;
 * Read and Remove take that number, and the same number names the file, zero-padded to 20 digits.
 * Most restarts are played by building another Outbox on the same path and calling Load. Damage is
 * done behind the object's back, by writing, renaming or deleting files in the outbox folder, so
 * the fixed file names used here must match the naming the outbox uses.
 */
#include "delivery/outbox.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace norvane::delivery {
namespace {

using norvane::testing::ErrorHasSubstr;
using norvane::testing::IsOk;
using norvane::testing::IsOkAndHolds;
using norvane::testing::LogCapture;
using norvane::testing::Occurrences;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Most reports share this one instant, so the order the tests expect has to come from the sequence
// numbers and cannot come from the creation times.
const common::Time kMade = common::Time(std::chrono::seconds(1790000000));

// The id is repeated inside the body, so a Read that returned another report's content would fail
// the comparison. The text argument serves to tell two bodies of one command apart or to make a
// report large.
common::OrderedJson Body(const std::string& id, const std::string& text = "out") {
  return common::OrderedJson{{"command_id", id}, {"stdout", text}};
}

// Keeps the order of List, so comparing with ElementsAre checks the oldest-first order as well as
// the content.
std::vector<std::string> Ids(const Outbox& o) {
  std::vector<std::string> ids;
  for (const KeptReport& r : o.List()) ids.push_back(r.CommandID);
  return ids;
}

// directory_iterator gives entries in no defined order, hence the sort. Zero-padded names sort as
// text in numeric order. The folder must exist, because this iterator constructor throws
// otherwise.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Outbox, KeepsReportsOldestFirstAcrossARestart) {
  TempDir state;
  {
    // The inner block destroys this outbox before the next one loads, so what the second one lists
    // can only have come from the files.
    Outbox o(state.path());
    ASSERT_THAT(o.Load(), IsOk());  // no folder yet: empty
    EXPECT_EQ(o.Count(), 0u);
    // The held value is the sequence number, not the count of kept reports: after a removal
    // further down, the next Put yields 4 while only three reports are kept.
    ASSERT_THAT(o.Put(ReportType::Dependencies, "c1", kMade, Body("c1", "deps")), IsOkAndHolds(1u));
    // Same command id as the report before but another type: both are kept, so an id alone does
    // not identify a report.
    ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade + std::chrono::seconds(1), Body("c1")), IsOkAndHolds(2u));
    ASSERT_THAT(o.Put(ReportType::Updates, "c2", kMade + std::chrono::seconds(2), Body("c2")),
                IsOkAndHolds(3u));
  }
  struct stat st;
  ASSERT_EQ(::stat((state.path() + "/outbox/00000000000000000001.json").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // read and write for the owner.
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
  // The total is rebuilt by Load from the files, and must agree with the sizes of the single
  // entries, since the byte bound depends on it.
  EXPECT_EQ(o.Bytes(), kept[0].Size + kept[1].Size + kept[2].Size);

  // Removal is for good, and a later report never takes an earlier one's place.
  ASSERT_THAT(o.Remove(kept[0].Sequence), IsOk());
  ASSERT_THAT(o.Remove(kept[0].Sequence), IsOk());  // already gone: no error
  // c3 carries an earlier creation time than c2 (kMade against kMade + 2 s) yet is listed last
  // below: age means order of Put. Number 1 is free again but is not reused.
  ASSERT_THAT(o.Put(ReportType::Log, "c3", kMade, Body("c3")), IsOkAndHolds(4u));
  Outbox again(state.path());
  ASSERT_THAT(again.Load(), IsOk());
  EXPECT_THAT(Ids(again), ElementsAre("c1", "c2", "c3"));
  // With number 1 removed, the oldest is the log report of c1, number 2.
  EXPECT_EQ(again.Oldest()->Type, ReportType::Log);
  EXPECT_EQ(CountKeptReports(state.path()), 3u);
}

TEST(Outbox, BoundDropsTheOldestFirstAndLogsEachDrop) {
  TempDir state;
  LogCapture logs;
  // Put is used without a Load before it, and on a state folder that does not exist yet. The /a
  // and /b subfolders give each outbox its own files within one temporary folder.
  Outbox byCount(state.path() + "/a", OutboxLimits{.maxReports = 3});
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) {
    // The digit's character code picks the type: '1' is 49, odd, so c1 is a log report; '2' is 50,
    // even, so c2 is an updates report. The log lines expected below rely on this.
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
  // Measured instead of written as a number, so the test does not depend on the exact file format.
  // The ids used here all have two characters, which keeps the sizes equal.
  const size_t one = sizer.Bytes();
  // Two files take 2 * one bytes and fit with one byte to spare; a third would make 3 * one, over
  // the bound, so b1 has to go.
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
  // The folder holds c3, c4 and c5 from the first part; a bound of 2 drops c3 during Load, without
  // any Put.
  ASSERT_THAT(reloaded.Load(), IsOk());
  EXPECT_THAT(Ids(reloaded), ElementsAre("c4", "c5"));
}

TEST(Outbox, CorruptFilesAreSetAsideAndTheRestKept) {
  struct Case {
    const char* why;
    const char* content;
  };
  // Each content fails at a different point: parsing, the top-level shape, a field's type, a
  // missing field or an unknown type name. All must end the same way, so the checks below are
  // shared.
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
      // Takes number 2, between two good reports, so the test shows that loading goes on past the
      // damaged file.
      ASSERT_THAT(o.Put(ReportType::Log, "bad", kMade, Body("bad")), IsOk());
      ASSERT_THAT(o.Put(ReportType::Log, "good2", kMade, Body("good2")), IsOk());
    }
    state.Write("outbox/00000000000000000002.json", c.content);
    // Left behind by a write cut short, and somebody else's file: neither is a report.
    state.Write("outbox/00000000000000000007.json.tmp-0123456789abcdef", "{\"type\"");
    // Must survive the load untouched, whereas the temporary file numbered 7 is deleted. That
    // number still counts as used, so the next Put gets 8 although the highest kept report is 3.
    state.Write("outbox/notes.txt", "operator's");

    LogCapture logs;
    Outbox o(state.path());
    // A corrupt file is no failure of Load: it is reported in the log alone.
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

// The outbox already lists both reports when their files change, so the damage can only show when
// Read goes to the disk. One file is spoiled and the other deleted, to cover both errors.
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
  // A failed Read also takes the entry out of the list and its size out of the total; otherwise
  // the same report would be met again and the byte bound would count files no longer there.
  EXPECT_THAT(o.List(), IsEmpty());
  EXPECT_EQ(o.Bytes(), 0u);
  EXPECT_TRUE(common::FileExists(state.path() + "/outbox/00000000000000000001.json.corrupt"));
}

TEST(Outbox, AFolderThatCannotTakeFilesKeepsReportsInMemoryUntilItCan) {
  TempDir state;
  // A regular file in the folder's place makes each write beneath it fail even for root, which
  // permission bits would not stop.
  state.Write("outbox", "a file where the folder belongs");
  LogCapture logs;
  Outbox o(state.path());
  // The outbox stays usable after this error; the puts below go to the same object.
  EXPECT_THAT(o.Load(), ErrorHasSubstr("failed to read outbox: "));
  // Not lost: kept in memory, oldest first, with one warning for the whole spell.
  ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade, Body("c1")), IsOkAndHolds(1u));
  ASSERT_THAT(o.Put(ReportType::Updates, "c2", kMade, Body("c2")), IsOkAndHolds(2u));
  ASSERT_THAT(o.Put(ReportType::Log, "c3", kMade, Body("c3")), IsOkAndHolds(3u));
  EXPECT_THAT(Ids(o), ElementsAre("c1", "c2", "c3"));
  // Put reported success for all three, so this count is how a caller can tell that they are not
  // on disk.
  EXPECT_EQ(o.InMemoryCount(), 3u);
  EXPECT_TRUE(o.Holds("c2"));
  // Three puts failed to write, yet the warning appears once.
  EXPECT_EQ(Occurrences(logs.Text(), "Warning: the outbox cannot write its files"), 1u) << logs.Text();
  EXPECT_THAT(o.Read(2), IsOkAndHolds(Body("c2")));
  ASSERT_THAT(o.Remove(1), IsOk());
  // Counts files only: c2 and c3 are still held in memory at this point.
  EXPECT_EQ(CountKeptReports(state.path()), 0u);

  // The folder can take files again: the next put writes its own and those kept in memory.
  std::filesystem::remove(state.path() + "/outbox");
  ASSERT_THAT(o.Put(ReportType::Log, "c4", kMade, Body("c4")), IsOkAndHolds(4u));
  EXPECT_EQ(o.InMemoryCount(), 0u);
  // The reports written late keep the numbers they were given in memory, 2 and 3, so they still
  // sort before c4. Number 1 was removed while in memory and leaves no file.
  EXPECT_THAT(
      FolderNames(state.path() + "/outbox"),
      ElementsAre("00000000000000000002.json", "00000000000000000003.json", "00000000000000000004.json"));
  Outbox reloaded(state.path());
  ASSERT_THAT(reloaded.Load(), IsOk());
  EXPECT_THAT(Ids(reloaded), ElementsAre("c2", "c3", "c4"));

  // The bound holds in memory too.
  TempDir blocked;
  blocked.Write("outbox", "in the way");
  Outbox small(blocked.path(), OutboxLimits{.maxReports = 2});
  for (const char* id : {"m1", "m2", "m3"})
    ASSERT_THAT(small.Put(ReportType::Log, id, kMade, Body(id)), IsOk());
  EXPECT_THAT(Ids(small), ElementsAre("m2", "m3"));
  // A state folder that does not exist counts as zero reports.
  EXPECT_EQ(CountKeptReports(blocked.path() + "/missing"), 0u);
}

TEST(Outbox, ARemovalThatFailsStillForgetsTheReport) {
  TempDir state;
  Outbox o(state.path());
  ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade, Body("c1")), IsOk());
  ASSERT_THAT(o.Put(ReportType::Log, "c2", kMade, Body("c2")), IsOk());
  // unlink refuses a folder, as a read-only state folder refuses any removal.
  const std::string first = state.path() + "/outbox/00000000000000000001.json";
  std::filesystem::remove(first);
  // Puts a folder under the report's own name, so the removal reaches unlink and fails there, even
  // when the test runs as root.
  std::filesystem::create_directory(first);
  EXPECT_THAT(o.Remove(1), ErrorHasSubstr("failed to remove kept report " + first));
  EXPECT_THAT(Ids(o), ElementsAre("c2")) << "a delivered report is never sent again by this process";
  // The earlier failure does not hinder the removal of other reports.
  ASSERT_THAT(o.Remove(2), IsOk());
  EXPECT_EQ(o.Count(), 0u);
}

TEST(Outbox, EntriesThatAreNotRegularFilesAreSetAsideWithoutBlocking) {
  TempDir state;
  {
    Outbox o(state.path());
    ASSERT_THAT(o.Put(ReportType::Log, "good", kMade, Body("good")), IsOk());
  }
  // A FIFO would hold a blocking open() for ever; a folder cannot be read.
  ASSERT_EQ(::mkfifo((state.path() + "/outbox/00000000000000000002.json").c_str(), 0600), 0);
  // Numbers 2 and 3 are now a FIFO and a folder. Both are set aside under a .corrupt name like
  // damaged files, and both numbers stay taken, so the next Put yields 4.
  std::filesystem::create_directory(state.path() + "/outbox/00000000000000000003.json");
  LogCapture logs;
  Outbox o(state.path());
  ASSERT_THAT(o.Load(), IsOk());
  EXPECT_THAT(Ids(o), ElementsAre("good"));
  EXPECT_THAT(logs.Text(), HasSubstr("/outbox/00000000000000000002.json (read " + state.path() +
                                     "/outbox/00000000000000000002.json: not a regular file)"));
  EXPECT_THAT(FolderNames(state.path() + "/outbox"),
              ElementsAre("00000000000000000001.json", "00000000000000000002.json.corrupt",
                          "00000000000000000003.json.corrupt"));
  EXPECT_THAT(o.Put(ReportType::Log, "next", kMade, Body("next")), IsOkAndHolds(4u));
}

TEST(Outbox, SequenceNumbersNeverLandOnAnExistingFile) {
  {
    SCOPED_TRACE("the largest number: the kept reports are numbered again from 1, in order");
    TempDir state;
    {
      Outbox o(state.path());
      ASSERT_THAT(o.Put(ReportType::Log, "older", kMade, Body("older")), IsOk());
      ASSERT_THAT(o.Put(ReportType::Log, "newer", kMade, Body("newer")), IsOk());
    }
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, so adding one would
    // wrap to 0 and place the next report before the others.
    std::filesystem::rename(state.path() + "/outbox/00000000000000000002.json",
                            state.path() + "/outbox/18446744073709551615.json");
    LogCapture logs;
    Outbox o(state.path());
    ASSERT_THAT(o.Load(), IsOk());
    // older and newer become 1 and 2, which makes the new report number 3.
    ASSERT_THAT(o.Put(ReportType::Log, "newest", kMade, Body("newest")), IsOkAndHolds(3u));
    EXPECT_THAT(Ids(o), ElementsAre("older", "newer", "newest"));
    EXPECT_THAT(logs.Text(), HasSubstr("Outbox: the sequence numbers ran out; renumbering 2 kept report(s)"));
    Outbox reloaded(state.path());
    ASSERT_THAT(reloaded.Load(), IsOk());
    EXPECT_THAT(Ids(reloaded), ElementsAre("older", "newer", "newest"));
    // Read through a second outbox, which shows that the renumbering reached the file names and
    // not just the list in memory.
    EXPECT_THAT(reloaded.Read(2), IsOkAndHolds(Body("newer")));
  }
  {
    SCOPED_TRACE("a file put in the way after the load is left alone");
    TempDir state;
    Outbox o(state.path());
    ASSERT_THAT(o.Put(ReportType::Log, "c1", kMade, Body("c1")), IsOk());
    // The outbox would use number 2 next and has not seen this file. Put has to notice the taken
    // name, skip to 3 and leave the content as it was.
    state.Write("outbox/00000000000000000002.json", "somebody else's");
    ASSERT_THAT(o.Put(ReportType::Log, "c2", kMade, Body("c2")), IsOkAndHolds(3u));
    EXPECT_EQ(ReadFileOrDie(state.path() + "/outbox/00000000000000000002.json"), "somebody else's");
    EXPECT_THAT(o.Read(3), IsOkAndHolds(Body("c2")));
  }
}

TEST(Outbox, SetAsideFilesAreBoundedTheOldestRemovedFirst) {
  TempDir state;
  for (int i = 1; i <= 5; i++) {
    const std::string name = fmt::format("outbox/{:020}.json", i);
    state.Write(name, "garbage");
    // Set aside in the order of their age: the oldest change first.
    const auto at = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10 - i);
    // Has to follow the write, which sets the time to now. File 1 ends up 9 hours old and file 5
    // only 5 hours old, so age and number agree.
    std::filesystem::last_write_time(state.path() + "/" + name, at);
  }
  LogCapture logs;
  Outbox o(state.path(), OutboxLimits{.maxSetAside = 3});
  // All five files are corrupt and get set aside; with room for three, the two oldest, 1 and 2,
  // are deleted, each with its own log line.
  ASSERT_THAT(o.Load(), IsOk());
  EXPECT_THAT(FolderNames(state.path() + "/outbox"),
              ElementsAre("00000000000000000003.json.corrupt", "00000000000000000004.json.corrupt",
                          "00000000000000000005.json.corrupt"));
  EXPECT_THAT(logs.Text(), HasSubstr("Outbox: removed the oldest set-aside file " + state.path() +
                                     "/outbox/00000000000000000001.json.corrupt (at most 3 are kept)"));
  EXPECT_EQ(Occurrences(logs.Text(), "Outbox: removed the oldest set-aside file"), 2u);
}

}  // namespace
}  // namespace norvane::delivery
