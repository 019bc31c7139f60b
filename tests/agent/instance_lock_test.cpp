/*
 * Checks that InstanceLock lets one holder at a time have a state folder, and that it refuses
 * places where another account could interfere. Acquire makes the folder if needed, checks folder
 * and file, takes a flock on agent.lock and writes its pid there; the returned object holds the
 * lock until it is destroyed. The tests therefore use inner scopes to decide when a lock is
 * released. Both the refusals and the permissions are checked on real files in a fresh temporary
 * folder.
 */
#include "agent/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_util.h"

// POSIX leaves it to the program to declare this; posix_spawn in the last test passes it on to the
// child.
extern char** environ;

namespace norvane::agent {
namespace {

using norvane::testing::ErrorIs;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;

// The inner scope ends the first lock, so the later Acquire meets a free lock but an existing
// file.
TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  TempDir dir;
  const std::string state = dir.File("state");  // made when missing
  {
    auto first = InstanceLock::Acquire(state);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ReadFileOrDie(state + "/agent.lock"), std::to_string(::getpid()) + "\n");
    // flock belongs to the open file, so a second opening in this process is refused like another process.
    auto second = InstanceLock::Acquire(state);
    EXPECT_THAT(second, ErrorIs("another agent is already running (pid " + std::to_string(::getpid()) + ")"));
    ASSERT_FALSE(second);
    // The typed error lets a caller tell a running agent from other failures without comparing
    // messages.
    EXPECT_NE(second.error().find<AlreadyRunning>(), nullptr);
  }
  // Released with the holder; a file left behind (its id long gone) blocks nothing.
  dir.Write("state/agent.lock", "99999999\n");
  auto again = InstanceLock::Acquire(state);
  ASSERT_TRUE(again) << again.error().message();
  // The old content has to be cut off, not just overwritten: pid 1234 written over "99999999\n"
  // would otherwise leave "1234\n999\n".
  EXPECT_EQ(ReadFileOrDie(state + "/agent.lock"), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLock, FolderAndFileAreTheAgentsAlone) {
  TempDir dir;
  const std::string lock_dir = dir.File("run");
  {
    auto lock = InstanceLock::Acquire(lock_dir);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "no other account can even reach the file";
  ASSERT_EQ(::stat((lock_dir + "/agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no other account can open it to hold the lock";

  // A file and a folder of an older, laxer start are closed to others.
  ASSERT_EQ(::chmod(lock_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((lock_dir + "/agent.lock").c_str(), 0644), 0);
  // The lock is released at the end of this statement, but the tightened modes stay. Bits that let
  // others read are corrected like this, while a folder that others can write to is refused, as
  // the next test shows.
  ASSERT_TRUE(InstanceLock::Acquire(lock_dir));
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((lock_dir + "/agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(InstanceLock, RefusesPlacesAnotherAccountCouldHold) {
  struct Case {
    const char* why;
    std::function<void(const TempDir&)> prepare;
    const char* error;  // the start of the error; the folder is dir/run
  };
  const Case kCases[] = {
      {"the folder is a link to another",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.File("elsewhere"));
         std::filesystem::create_directory_symlink(d.File("elsewhere"), d.File("run"));
       },
       "unsafe lock folder {dir}/run: a link or not a folder"},
      {"the folder is a file", [](const TempDir& d) { d.Write("run", ""); },
       "unsafe lock folder {dir}/run: a link or not a folder"},
      {"the folder is writable by others",
       [](const TempDir& d) {
         // The mode is set by a separate chmod because the umask would trim one given at creation.
         // The sticky bit in 01777 does not make the folder acceptable.
         std::filesystem::create_directory(d.File("run"));
         ::chmod(d.File("run").c_str(), 01777);
       },
       "unsafe lock folder {dir}/run: writable by others (mode 1777)"},
      {"the file is a link",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.File("run"));
         // The target is an ordinary file, so the link alone is the reason for the refusal.
         d.Write("target", "");
         std::filesystem::create_symlink(d.File("target"), d.File("run/agent.lock"));
       },
       "unsafe lock file {dir}/run/agent.lock: a link"},
      {"the file is a FIFO (opening it must not block)",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.File("run"));
         ::mkfifo(d.File("run/agent.lock").c_str(), 0600);
       },
       "unsafe lock file {dir}/run/agent.lock: not a regular file"},
      {"the parent is missing", [](const TempDir&) {}, "mkdir {dir}/missing/run: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    c.prepare(dir);
    std::string want = c.error;
    // Puts the real path in place of the five characters of "{dir}", which each expected error
    // contains once.
    want.replace(want.find("{dir}"), 5, dir.path());
    const bool missing = want.find("/missing/") != std::string::npos;
    // Acquire makes the last folder of the path but not its parents, so dir/missing/run fails in
    // mkdir.
    EXPECT_THAT(InstanceLock::Acquire(missing ? dir.File("missing/run") : dir.File("run")), ErrorIs(want));
  }
  // Giving a file to another uid takes root, so other users skip this part. Mode 0600 leaves the
  // owner as the one thing to object to.
  if (::geteuid() == 0) {
    SCOPED_TRACE("a file of another account");
    TempDir dir;
    std::filesystem::create_directory(dir.File("run"));
    const std::string file = dir.Write("run/agent.lock", "", 0600);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_THAT(InstanceLock::Acquire(dir.File("run")),
                ErrorIs("unsafe lock file " + file + ": owned by uid 65534, not 0"));
  }
}

TEST(InstanceLock, HolderWithoutItsIdIsUnknown) {
  TempDir dir;
  const std::string path = dir.Write("agent.lock", "");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Stands for a holder that has the lock but has not written its pid. Acquire opens the file
  // separately, so this flock conflicts with it even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_THAT(InstanceLock::Acquire(dir.path()), ErrorIs("another agent is already running (pid unknown)"));
  ::close(fd);
}

TEST(InstanceLock, ProgramsTheAgentStartsDoNotInheritIt) {
  // A package tool that outlives the agent must not keep the next start from taking the lock.
  TempDir dir;
  pid_t child = -1;
  {
    auto lock = InstanceLock::Acquire(dir.path());
    ASSERT_TRUE(lock);
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    // No file actions are given, so the child gets every descriptor not marked close-on-exec. An
    // inherited lock descriptor would keep the flock for the 30s of the sleep, even after `lock`
    // is gone.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  auto next = InstanceLock::Acquire(dir.path());
  // EXPECT rather than ASSERT, so that a failure still reaches the lines that kill and reap the
  // child.
  EXPECT_TRUE(next) << next.error().message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace norvane::agent
