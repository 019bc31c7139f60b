#include "agent/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_util.h"

extern char** environ;

namespace norvane::agent {
namespace {

using norvane::testing::ErrorIs;
using norvane::testing::ReadFileOrDie;
using norvane::testing::TempDir;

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
    EXPECT_NE(second.error().find<AlreadyRunning>(), nullptr);
  }
  // Released with the holder; a file left behind (its id long gone) blocks nothing.
  dir.Write("state/agent.lock", "99999999\n");
  auto again = InstanceLock::Acquire(state);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ReadFileOrDie(state + "/agent.lock"), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLock, HolderWithoutItsIdIsUnknown) {
  TempDir dir;
  const std::string path = dir.Write("agent.lock", "");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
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
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  auto next = InstanceLock::Acquire(dir.path());
  EXPECT_TRUE(next) << next.error().message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace norvane::agent
