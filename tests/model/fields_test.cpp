/*
 * Pins how report records turn into JSON and back. Install results are written with ToJson, read
 * with FromJson and compared as dumped text, so key names and key order count as much as values.
 * Dependency and update reports are then read several times into one object, which shows what each
 * kind of input keeps, replaces or empties. Those later reads depend on the state the earlier ones
 * left.
 */
#include "model/fields.h"

#include <gtest/gtest.h>

#include "client/wire.h"
#include "model/install_result.h"
#include "model/update_item.h"
#include "support/test_util.h"

namespace norvane::model {
namespace {

using norvane::testing::ErrorHasSubstr;
using norvane::testing::IsOk;

TEST(ModelJson, InstallResultWritesItsAlwaysWrittenKeysAndLeavesOutEmptyOnes) {
  // Zero numbers and false flags are still written, while empty strings and lists are dropped. The
  // text comparison also fixes the order of the keys.
  EXPECT_EQ(common::DumpJson(ToJson(InstallResult{})),
            R"({"success":false,"exit_code":0,"duration_seconds":0,"is_dry_run":false})");
  InstallResult full;
  full.Success = true;
  full.ErrorMessage = "e";
  full.Stdout = "o";
  full.Stderr = "r";
  full.ExitCode = -1;
  full.DurationSeconds = 7;
  full.Action = "dry_run";
  full.PackagesInstalled = {"p"};
  full.ContainersUpdated = {"c"};
  full.Dependencies = {"d1", "d2"};
  full.IsDryRun = true;
  EXPECT_EQ(
      common::DumpJson(ToJson(full)),
      R"({"success":true,"error_message":"e","stdout":"o","stderr":"r","exit_code":-1,"duration_seconds":7,)"
      R"("action":"dry_run","packages_installed":["p"],"containers_updated":["c"],"dependencies":["d1","d2"],)"
      R"("is_dry_run":true})");
}

// Reading walks the same table as writing: what is written reads back field for field.
TEST(ModelJson, InstallResultReadsBackWhatItWrites) {
  InstallResult full{.Success = true,
                     .ErrorMessage = "e",
                     .Stdout = "o",
                     .Stderr = "r",
                     .ExitCode = -1,
                     .DurationSeconds = 7,
                     .Action = "dry_run",
                     .PackagesInstalled = {"p"},
                     .ContainersUpdated = {"c"},
                     .Dependencies = {"d1", "d2"},
                     .IsDryRun = true};
  InstallResult back;
  ASSERT_THAT(FromJson(ToJson(full), back), IsOk());
  EXPECT_EQ(common::DumpJson(ToJson(back)), common::DumpJson(ToJson(full)));
  // A field that ToJson left out would be missing from both dumps and go unnoticed, so a list and
  // a negative number are also compared directly.
  EXPECT_EQ(back.Dependencies, full.Dependencies);
  EXPECT_EQ(back.ExitCode, -1);
}

// The rules of nested records and lists of records, on a dependency report (a nested install
// result) and an update report (a list of update items).
TEST(ModelJson, NestedRecordsAndRecordListsFollowTheReadingRules) {
  client::DependencyReport dep;
  dep.DryRunResult = InstallResult{.Stdout = "kept"};
  ASSERT_THAT(FromJson(*common::ParseJson(R"({"package_name":"p"})"), dep), IsOk());
  ASSERT_TRUE(dep.DryRunResult.has_value()) << "a missing key leaves the nested record";
  ASSERT_THAT(FromJson(*common::ParseJson(R"({"DRY_RUN_RESULT":{"STDOUT":"new"}})"), dep), IsOk());
  EXPECT_EQ(dep.DryRunResult->Stdout, "new") << "keys match without regard to case, nested ones too";
  ASSERT_THAT(FromJson(*common::ParseJson(R"({"dry_run_result":null})"), dep), IsOk());
  EXPECT_FALSE(dep.DryRunResult.has_value()) << "null empties it";

  client::UpdateReport rep;
  // The leftover item gives the null case its meaning: an untouched list would still hold it.
  rep.Updates = {UpdateReportItem{.PackageName = "old"}};
  ASSERT_THAT(FromJson(*common::ParseJson(R"({"updates":null})"), rep), IsOk());
  EXPECT_TRUE(rep.Updates.empty()) << "null empties a list of records";
  EXPECT_THAT(FromJson(*common::ParseJson(R"({"updates":{"package_name":"x"}})"), rep),
              ErrorHasSubstr("cannot unmarshal object"));
  // Both updates and timestamp hold wrong values, and updates comes first in the text. The error
  // is about the time, so the order of the field table decides, not the order of the input.
  Status wrong = FromJson(
      *common::ParseJson(R"({"command_id":"c","updates":[{"size_bytes":"big"}],"timestamp":"x"})"), rep);
  EXPECT_THAT(wrong, ErrorHasSubstr("not an RFC 3339 time"))
      << "the first wrong field in table order is the error";
  EXPECT_EQ(rep.CommandID, "c") << "fields before the wrong one are still filled";
}

}  // namespace
}  // namespace norvane::model
