#include "common/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/sandbox.h"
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

// The in-place writer of hints: shorter and longer texts over an old one, a new file with the
// mode asked, a symbolic link refused (the target is left alone), a missing folder's ENOENT.
TEST(Files, OverwriteFileRewritesInPlace) {
  TempDir dir;
  std::string p = dir.File("hint");
  ASSERT_THAT(OverwriteFile(p, "a longer first text\n", 0600), IsOk());
  EXPECT_EQ(ModeOf(p), 0600u);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ASSERT_THAT(OverwriteFile(p, "short\n", 0600), IsOk());
  EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "short\n");
  ASSERT_THAT(OverwriteFile(p, "longer than short\n", 0600), IsOk());
  EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "longer than short\n");
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a replacement";

  std::string target = dir.Write("target", "keep");
  std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THAT(OverwriteFile(link, "x"), ErrorHasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(norvane::testing::ReadFileOrDie(target), "keep");

  auto missing = OverwriteFile(dir.File("missing/hint"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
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

int EntriesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

int RenameRefused(int err) {
  errno = err;
  return -1;
}

TEST(Files, AtomicWriteFallsBackToInPlaceOnlyWhereRenameCannotWork) {
  struct Case {
    const char* why;
    int (*rename)(const char*, const char*);
    bool in_place;
  };
  const Case kCases[] = {
      {"the target is a mount point of its own",
       [](const char*, const char*) { return RenameRefused(EBUSY); }, true},
      {"the target is on another file system", [](const char*, const char*) { return RenameRefused(EXDEV); },
       true},
      {"any other refusal is an error", [](const char*, const char*) { return RenameRefused(EACCES); },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string p = dir.Write("config.json", "a much longer old content than the new one", 0644);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
    }
    Status s = detail::WriteFileAtomicWith(p, "new", 0600, c.rename);
    EXPECT_EQ(EntriesIn(dir.path()), 1) << "no temporary file stays";
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.in_place) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "new") << "written over and cut to its new length";
      EXPECT_EQ(ModeOf(p), 0600u);
      if (::geteuid() == 0) {
        EXPECT_EQ(after.st_uid, 4242u) << "the owner is kept";
      }
    } else {
      EXPECT_THAT(s, ErrorHasSubstr("rename " + p + ": permission denied"));
      EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "a much longer old content than the new one");
    }
  }
}

TEST(Files, AtomicWriteIntoABindMountedSingleFile) {
  // The real case: a file bound over the target (as a container set-up does) refuses the rename.
  if (std::string why = norvane::testing::SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = dir.Write("outside.json", "old", 0600);
  const std::string target = dir.Write("inside/config.json", "");
  const std::string probe = dir.Write("inside/probe", "");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    if (::rename(probe.c_str(), target.c_str()) == 0 || errno != EBUSY) ::_exit(13);
    ::unlink(probe.c_str());
    ::_exit(WriteFileAtomic(target, "{\"token\": \"new\"}", 0600) ? 0 : 14);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0)
      << "10-12: set-up, 13: rename was not refused with EBUSY, 14: the save failed";
  EXPECT_EQ(norvane::testing::ReadFileOrDie(source), "{\"token\": \"new\"}");
  EXPECT_EQ(EntriesIn(dir.File("inside")), 1);
}

TEST(Files, RemoveLeftoverTempsTakesOnlyTheFilesTemporaries) {
  TempDir dir;
  const std::string p = dir.Write("config.json", "kept");
  dir.Write("config.json.tmp-0123456789abcdef", "{\"token\": \"old\"}");
  dir.Write("config.json.tmp-fedcba9876543210", "");
  const char* kept[] = {"config.json.tmp-0123", "config.json.tmp-0123456789ABCDEF",
                        "other.json.tmp-0123456789abcdef", "config.json.tmp-0123456789abcdef.bak"};
  for (const char* name : kept) dir.Write(name, "");
  EXPECT_EQ(RemoveLeftoverTemps(p), 2);
  EXPECT_EQ(EntriesIn(dir.path()), 5);
  EXPECT_EQ(norvane::testing::ReadFileOrDie(p), "kept");
  EXPECT_EQ(RemoveLeftoverTemps(dir.File("missing/config.json")), 0);
}

TEST(Files, DirName) {
  EXPECT_EQ(DirName("/etc/tallyhaven/config.json"), "/etc/tallyhaven");
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName("/config.json"), "/");
  EXPECT_EQ(DirName("a//b"), "a");
}

}  // namespace
}  // namespace norvane::common
