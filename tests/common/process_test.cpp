/*
 * Runs real child processes to pin down how they are started, captured, timed out and reported.
 * The RunProcess tests mostly put small scripts on the search path through StandIns, run them by
 * name, and compare output, status and the recorded calls. The KeptChild tests start a program
 * under a separate keeper process and learn its end from files, so the order there is start, await
 * the keeper, then probe. Search path, working directory and the count of stuck children belong to
 * the whole process, so tests restore them or compare with a starting value.
 */
#include "common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/test_util.h"

namespace norvane::common {
namespace {

using namespace std::chrono_literals;
using ::norvane::testing::ErrorIs;
using ::norvane::testing::Eventually;
using ::norvane::testing::IsOk;
using ::norvane::testing::ScopedEnv;
using ::norvane::testing::StandIns;
using ::norvane::testing::TempDir;

TEST(RunProcess, CapturesAndReportsExitStatus) {
  StandIns tools;
  tools.Add("apt", "listing\n", 100, "warning on stderr\n");
  // A non-zero exit is an error status, yet the output is still delivered. The default capture
  // leaves standard error out, so the warning does not show up in it.
  ProcessResult r = RunProcess({"apt", "list", "--upgradable"});
  EXPECT_EQ(r.output, "listing\n");
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_THAT(r.status, ErrorIs("exit status 100"));
  // The code is also attached to the error as a typed detail, so callers need not parse "exit
  // status 100".
  ASSERT_NE(r.status.error().find<ExitStatus>(), nullptr);
  EXPECT_EQ(r.status.error().find<ExitStatus>()->code, 100);
  EXPECT_THAT(tools.Calls("apt"), ::testing::ElementsAre("list --upgradable"));
}

TEST(RunProcess, CaptureModes) {
  StandIns tools;
  tools.AddScript("both", "echo one; echo two >&2; echo three\n");
  EXPECT_EQ(RunProcess({"both"}, {.capture = Capture::Stdout}).output, "one\nthree\n");
  // The order one, two, three can be relied on only if both streams are written to the same pipe;
  // two pipes would lose the order between them.
  EXPECT_EQ(RunProcess({"both"}, {.capture = Capture::Combined}).output, "one\ntwo\nthree\n");
  ProcessResult none = RunProcess({"both"}, {.capture = Capture::None});
  EXPECT_EQ(none.output, "");
  EXPECT_THAT(none.status, IsOk());
}

TEST(RunProcess, MissingProgramSignalAndTimeout) {
  StandIns tools;
  // With the path cut down to the test's own folder, a real apt on the machine cannot be found.
  // The scripts below therefore name /bin/sleep in full.
  tools.IsolatePath();
  ProcessResult missing = RunProcess({"apt"});
  EXPECT_THAT(missing.status, ErrorIs("exec: \"apt\": executable file not found in $PATH"));
  // There is no exit code to give when nothing ran or a signal ended the child, so both report -1,
  // which no real exit can produce.
  EXPECT_EQ(missing.exit_code, -1);

  tools.AddScript("die", "kill -9 $$\n");
  ProcessResult killed = RunProcess({"die"});
  EXPECT_THAT(killed.status, ErrorIs("signal: killed"));
  EXPECT_EQ(killed.exit_code, -1);

  tools.AddScript("term", "kill -TERM $$\n");
  EXPECT_THAT(RunProcess({"term"}).status, ErrorIs("signal: terminated"));

  // With exec, sleep takes over the shell's process, so the kill at the time limit hits sleep
  // itself and leaves no child behind.
  tools.AddScript("slow", "exec /bin/sleep 30\n");
  ProcessOptions o;
  o.timeout = 200ms;
  ProcessResult slow = RunProcess({"slow"}, o);
  EXPECT_THAT(slow.status, ErrorIs("signal: killed"));

  // A grandchild that keeps the output open does not hold the runner past the kill.
  tools.AddScript("forks", "echo before; /bin/sleep 5 & exec /bin/sleep 30\n");
  // The 200 ms limit from above still applies. The background sleep holds the pipe for 5 seconds,
  // so a runner that read until the pipe closed would miss the bound below.
  const auto started = std::chrono::steady_clock::now();
  ProcessResult forks = RunProcess({"forks"}, o);
  EXPECT_THAT(forks.status, ErrorIs("signal: killed"));
  EXPECT_EQ(forks.output, "before\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(5));  // not held until the grandchild ends
}

TEST(RunProcess, ChildThatOutlivesItsKillIsLeftBehindAndNotStartedAgain) {
  // A child hung in the kernel does not end even on SIGKILL; one that ignores the signal sent
  // stands in for it here. Its PID goes to a file so the test can end it.
  StandIns tools;
  TempDir dir;
  const std::string pid_file = dir.File("pid");
  // An ignored signal stays ignored across exec, so sleep shrugs off SIGTERM as the shell did. The
  // PID written to the file stays right too, since exec keeps it.
  tools.AddScript("stuck",
                  "trap '' TERM\necho $$ > '" + pid_file + "'\necho partial\nexec /bin/sleep 3600\n");
  // The runner should give up after about 300 ms: 100 ms until the signal, then 200 ms of grace.
  // The 3 second bound below leaves room for a slow machine.
  ProcessOptions o;
  o.timeout = 100ms;
  o.kill_grace = 200ms;
  o.kill_signal = SIGTERM;
  // The key names the job, not the program. While a child left behind under a key still hangs, a
  // new run with that key is refused.
  o.stuck_key = "stuck reader";

  // The count covers the whole process, so the test compares with its starting value, not with
  // zero.
  const size_t stuck_before = StuckChildren();
  const auto started = std::chrono::steady_clock::now();
  ProcessResult first = RunProcess({"stuck"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the runner does not wait for it";
  EXPECT_TRUE(first.timed_out);
  EXPECT_TRUE(first.abandoned);
  EXPECT_THAT(first.status, ErrorIs("stuck: no end after the kill at its time limit"));
  EXPECT_EQ(first.output, "partial\n");
  EXPECT_EQ(StuckChildren(), stuck_before + 1);

  // The same reader is not started again while its child hangs; another one is.
  ProcessResult again = RunProcess({"stuck"}, o);
  EXPECT_TRUE(again.refused_stuck);
  EXPECT_THAT(again.status, ErrorIs("stuck: an earlier run is still stuck"));
  // Still one call: the refusal came before the program was launched.
  EXPECT_EQ(tools.Calls("stuck").size(), 1u);
  tools.Add("other", "fine\n");
  ProcessOptions other = o;
  other.stuck_key = "other reader";
  EXPECT_EQ(RunProcess({"other"}, other).output, "fine\n");

  // Once it ends, it is reaped and the reader runs again.
  const pid_t pid = std::stoi(::norvane::testing::ReadFileOrDie(pid_file));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)Eventually([&] { return StuckChildren() <= stuck_before; }, 2s);
  // The kill takes effect some time after the call, hence the wait above. Its result is dropped
  // because this check fails with the actual count.
  EXPECT_EQ(StuckChildren(), stuck_before);
  tools.Add("stuck", "done\n");
  // Same options and same key as the refused run: once the old child is reaped, the key is free
  // again.
  ProcessResult later = RunProcess({"stuck"}, o);
  EXPECT_THAT(later.status, IsOk());
  EXPECT_EQ(later.output, "done\n");
}

TEST(RunProcess, KilledChildIsReapedWithinTheGrace) {
  StandIns tools;
  tools.AddScript("slow", "exec /bin/sleep 30\n");
  ProcessOptions o;
  o.timeout = 100ms;
  o.stuck_key = "slow";
  // Three runs share one key. If a killed child were left counted as stuck, the second run would
  // be refused and the script called fewer than three times.
  for (int i = 0; i < 3; i++) {
    ProcessResult r = RunProcess({"slow"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.abandoned);
    EXPECT_FALSE(r.refused_stuck);
    EXPECT_THAT(r.status, ErrorIs("signal: killed"));
  }
  EXPECT_EQ(tools.Calls("slow").size(), 3u);
}

TEST(RunProcess, StdinIsEmptyAndEnvironmentChanges) {
  StandIns tools;
  // read fails at once on an empty input, which prints eof. ${LANGUAGE-unset} prints unset only if
  // the variable is absent; an empty value would print nothing.
  tools.AddScript("envcheck", "read line || echo eof; echo \"LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\"\n");
  // The lambda keeps LANGUAGE set in the parent just for this call, so the options have something
  // to remove.
  ProcessResult r = [] {
    ScopedEnv language("LANGUAGE", "de");
    return RunProcess({"envcheck"}, PackageToolOptions());
  }();
  EXPECT_EQ(r.output, "eof\nLC_ALL=C LANGUAGE=unset\n");
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  StandIns tools;
  // The brackets show where each argument begins and ends, so "a b" split in two would print as
  // [a][b]. A shell that evaluated the second argument would create the file checked for below.
  tools.AddScript("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  ProcessResult r = RunProcess({"echoargs", "a b", "$(touch /tmp/norvane-pwned)", ";", "*"});
  EXPECT_EQ(r.output, "[a b][$(touch /tmp/norvane-pwned)][;][*]");
  EXPECT_FALSE(std::filesystem::exists("/tmp/norvane-pwned"));
}

TEST(RunProcess, ParallelRunsFromThreads) {
  StandIns tools;
  tools.AddScript("n", "echo \"$1\"\n");
  std::vector<std::thread> threads;
  // Sized before the threads write: each one stores into its own element, so no lock is needed and
  // nothing moves.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { outs[i] = RunProcess({"n", std::to_string(i)}).output; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

TEST(LookPath, FindsFirstOnPath) {
  StandIns tools;
  tools.Add("hostname", "fake\n");
  auto p = LookPath("hostname");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(*p, tools.dir() + "/bin/hostname");
}

TEST(LookPath, NeverTakesAProgramFoundRelativeToTheWorkingDirectory) {
  // A search path with an empty or relative entry must not make the agent run whatever lies in
  // its working folder.
  TempDir dir;
  dir.Write("work/tool", "#!/bin/sh\necho ran\n", 0755);
  dir.Write("abs/tool", "#!/bin/sh\necho ran\n", 0755);
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.File("work").c_str()), 0);
  ScopedEnv keepPath("PATH", std::getenv("PATH"));  // restored at the end; set case by case
  const std::string kRefused = "exec: \"tool\": cannot run executable found relative to current directory";
  // An empty entry, at either end of the path, means the current directory just as a dot does. The
  // third case has a usable absolute folder after the dot and is still refused: the search stops
  // at the first match.
  for (const std::string& path :
       std::vector<std::string>{"/nonexistent:", ":/nonexistent", "/nonexistent:.:" + dir.File("abs")}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_THAT(LookPath("tool"), ErrorIs(kRefused));
    EXPECT_THAT(RunProcess({"tool"}).status, ErrorIs(kRefused));
  }
  ::setenv("PATH", (dir.File("abs") + ":.").c_str(), 1);
  auto found = LookPath("tool");  // an absolute entry before the relative one still serves
  // EXPECT rather than ASSERT, since leaving the test here would skip the return to the old
  // working directory.
  EXPECT_THAT(found, IsOk());
  if (found) {
    EXPECT_EQ(*found, dir.File("abs") + "/tool");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace norvane::common

namespace norvane::common {
namespace {

using namespace std::chrono_literals;
using ::norvane::testing::ErrorIs;
using ::norvane::testing::IsOk;
using ::norvane::testing::ReadFileOrDie;
using ::norvane::testing::TempDir;

// Signal 0 delivers nothing and just checks that the process exists. One that has ended but is not
// yet reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A child's end is its exit: a daemon it leaves holding the pipe (apt-get's maintainer script
// starting a service, say) must not keep the caller reading. Without a time limit and with one.
TEST(RunProcess, EndsAtTheChildsExitWhateverAGrandchildHoldsOpen) {
  TempDir dir;
  const std::string pid_file = dir.File("daemon.pid");
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "with a time limit" : "without one");
    ProcessOptions o;
    o.capture = Capture::Combined;
    if (limited) o.timeout = 60s;
    // The subshell turns into sleep through exec, so $! is the PID of the process that holds the
    // pipe. The shell itself leaves at once with 3.
    ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "echo set up; (exec /bin/sleep 60) & echo $! >'" + pid_file + "'; exit 3"}, o);
    EXPECT_EQ(r.output, "set up\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.status, ErrorIs("exit status 3"));
    EXPECT_FALSE(r.timed_out);
    const pid_t daemon = std::stoi(ReadFileOrDie(pid_file));
    // A daemon still alive proves that the runner returned on the child's exit and not on the
    // closing of the pipe. It would sleep for 60 seconds, so the test ends it.
    EXPECT_TRUE(Alive(daemon)) << "returned while the daemon still holds the output";
    ::kill(daemon, SIGKILL);
  }
}

// The folder must be declared before the paths: members are initialised in that order, and the
// paths are built from it. A child gets a set of its own, so one run's status cannot be taken for
// another's.
struct KeptFiles {
  TempDir dir;
  KeptChildFiles files{dir.File("run.out"), dir.File("run.status"), dir.File("run.lock")};
};

TEST(KeptChild, OutputAndExitStatusGoToItsFiles) {
  KeptFiles k;
  auto started = StartKeptChild({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, k.files);
  ASSERT_THAT(started, IsOk());
  // The keeper records how the program ended, so its own end has to come first; an earlier probe
  // could still find the program running.
  ASSERT_TRUE(AwaitKeeper(started->keeper, 10s));
  KeptEnd end = ProbeKeptChild(k.files);
  EXPECT_EQ(end.state, KeptState::Ended);
  EXPECT_EQ(end.exit_code, 3);
  EXPECT_THAT(end.status, ErrorIs("exit status 3"));
  EXPECT_EQ(ReadFileOrDie(k.files.output), "out\nerr\n");

  KeptFiles signalled;
  started = StartKeptChild({"/bin/sh", "-c", "kill -TERM $$"}, signalled.files);
  ASSERT_THAT(started, IsOk());
  ASSERT_TRUE(AwaitKeeper(started->keeper, 10s));
  end = ProbeKeptChild(signalled.files);
  EXPECT_EQ(end.exit_code, -1);
  EXPECT_THAT(end.status, ErrorIs("signal: terminated"));
}

TEST(KeptChild, RunningUntilItEndsAndLostWhenItsKeeperIsKilled) {
  KeptFiles k;
  auto started = StartKeptChild({"/bin/sleep", "60"}, k.files, {{"LC_ALL", "C"}});
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(ProbeKeptChild(k.files).state, KeptState::Running);
  // Running out of time just returns false and leaves keeper and program alone, so waiting again
  // is fine.
  EXPECT_FALSE(AwaitKeeper(started->keeper, 50ms));
  ASSERT_EQ(::kill(started->keeper, SIGKILL), 0);
  ASSERT_TRUE(AwaitKeeper(started->keeper, 10s));
  // Lost describes the record, not the program: the keeper is gone and no end was written down,
  // while the program goes on. The test therefore has to kill the child itself.
  EXPECT_EQ(ProbeKeptChild(k.files).state, KeptState::Lost);
  EXPECT_TRUE(Alive(started->child)) << "the program itself is never killed with its keeper";
  ::kill(started->child, SIGKILL);
}

TEST(KeptChild, StartFailures) {
  KeptFiles k;
  EXPECT_THAT(StartKeptChild({"no-such-program-anywhere"}, k.files),
              ErrorIs("exec: \"no-such-program-anywhere\": executable file not found in $PATH"));
  // The folder "none" does not exist, so opening the output file fails. The error comes from the
  // start call itself, as it does for a program that cannot be found.
  KeptChildFiles nowhere{k.dir.File("none/run.out"), k.dir.File("none/run.status"),
                         k.dir.File("none/run.lock")};
  EXPECT_THAT(StartKeptChild({"/bin/true"}, nowhere),
              ErrorIs("open " + nowhere.output + ": no such file or directory"));
}

}  // namespace
}  // namespace norvane::common
