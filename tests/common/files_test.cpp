#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_util.h"

namespace norvane::common {
namespace {

using ::norvane::testing::ErrorHasSubstr;
using ::norvane::testing::IsOk;
using ::norvane::testing::IsOkAndHolds;
using ::norvane::testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, ReadMissingFileIsNotExist) {
  TempDir dir;
  auto r = ReadFile(dir.File("nope.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + dir.File("nope.json") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsNotExist(Wrapped("failed to read config: ", Error("other"))));
  EXPECT_TRUE(IsNotExist(Wrapped("failed to read config: ", r.error())));
}

TEST(Files, ReadRefusesHugeFiles) {
  TempDir dir;
  std::string p = dir.Write("big", std::string(2000, 'x'));
  EXPECT_THAT(ReadFile(p, 1000), ErrorHasSubstr("larger than"));
  EXPECT_THAT(ReadFile(p), IsOkAndHolds(std::string(2000, 'x')));
}

TEST(Files, MkdirAllMakesParentsWithMode) {
  TempDir dir;
  std::string deep = dir.File("a/b/c");
  ASSERT_THAT(MkdirAll(deep, 0755), IsOk());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(ModeOf(dir.File("a")) & 0700, 0700u);
  ASSERT_THAT(MkdirAll(deep, 0755), IsOk());  // existing is fine
  std::string file = dir.Write("f", "x");
  EXPECT_THAT(MkdirAll(file + "/sub"), ErrorHasSubstr("not a directory"));
}

TEST(Files, AtomicWriteReplacesWholeAndSetsMode) {
  TempDir dir;
  std::string p = dir.Write("config.json", "old contents", 0644);
  ASSERT_THAT(WriteFileAtomic(p, "new", 0600), IsOk());
  EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);  // wider permissions of the old file are not kept
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteFailureLeavesOldFileWhole) {
  if (::geteuid() == 0) {
    // Root writes into a read-only folder anyway; a missing folder shows the same rule.
    TempDir dir;
    EXPECT_FALSE(WriteFileAtomic(dir.File("missing/config.json"), "x").has_value());
    return;
  }
  TempDir dir;
  std::string p = dir.Write("config.json", "old");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_FALSE(WriteFileAtomic(p, "new").has_value());
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "old");
}

TEST(Files, DirName) {
  EXPECT_EQ(DirName("/etc/tallyhaven/config.json"), "/etc/tallyhaven");
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName("/config.json"), "/");
  EXPECT_EQ(DirName("a//b"), "a");
}

}  // namespace
}  // namespace norvane::common
