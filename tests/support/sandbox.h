// Runs the real norvane-agent binary as the machine would, but in a private mount namespace: a
// folder of the test is bound over /etc/tallyhaven and another over /var/lib/tallyhaven, so the
// agent uses its fixed paths and the test reads the files afterwards, while the machine's own
// are never touched. Further binds (a test CA over the system trust store, say) are optional.
//
// The child: fork, unshare(CLONE_NEWNS), every mount made private (recursively), the binds,
// then exec with stdin from /dev/null and stdout and stderr captured separately. The child
// inherits the test's environment (PATH included, so StandIns work) without any NORVANE_*
// variable, plus SandboxOptions::env. Needs root (CAP_SYS_ADMIN); SandboxUnavailableReason()
// tells a test to skip when it is missing.
//
//   Sandbox box;
//   box.WriteConfig(R"({"check_in_interval": 10})");
//   SandboxResult r = box.Run({"-status"});
//   EXPECT_EQ(r.exit_code, 1);
//   EXPECT_THAT(r.err, HasSubstr("Failed to load configuration:invalid configuration: "));
//
//   auto agent = box.Start({});                      // the loop, in the background
//   agent.WaitForStderr("Checking in", 10s);
//   agent.Kill();
//   SandboxResult done = agent.Wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace norvane::testing {

inline constexpr const char* kSandboxConfigDir = "/etc/tallyhaven";
inline constexpr const char* kSandboxStateDir = "/var/lib/tallyhaven";
inline constexpr const char* kSandboxLockDir = "/run/norvane-agent";

struct SandboxBind {
  std::string source;      // a path of the test (file or folder); unused for a tmpfs
  std::string target;      // must exist (file over file, folder over folder); one below /etc/tallyhaven
                           // or /var/lib/tallyhaven is looked for in the folder bound there
  bool read_only = false;  // the bind is made read-only (a state folder mounted read-only)
  std::string tmpfs;       // not empty: a fresh tmpfs with these options ("size=256k") instead of a
                           // bind; the test reaches it through /proc/<pid>/root while the child runs
};

struct SandboxOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::string etc_dir;                     // bound over /etc/tallyhaven (required)
  std::string var_dir;                     // bound over /var/lib/tallyhaven (required)
  // Bound over /run/norvane-agent, the loop's lock folder; empty: a fresh private one, so that
  // no agent of a test ever meets the lock of another test or of the machine.
  std::string lock_dir;
  std::vector<SandboxBind> binds;  // further binds, made after the two above
  // Folders where a FUSE file system that never answers is mounted, after the binds: the agent
  // inherits its device and never reads it, so stat and statvfs there wait as long as it lives.
  std::vector<std::string> unanswering_mounts;
  std::chrono::milliseconds timeout{30000};  // Run: the child is killed (SIGKILL) after this
  // The agent without the loop's random wait (tests/e2e/e2e_agent_main.cpp); a test of the
  // shipped binary itself names NORVANE_AGENT_BINARY.
  std::string binary = NORVANE_E2E_AGENT_BINARY;
  std::string argv0;  // argv[0]; empty: the binary's path
};

struct SandboxResult {
  int exit_code = -1;       // the exit status, or -1 when a signal ended the child
  int signal = 0;           // the signal that ended it, else 0
  bool timed_out = false;   // Run's time limit (or Wait's) was hit and the child was killed
  std::string out;          // all of standard output
  std::string err;          // all of standard error
  std::string setup_error;  // not empty when the child could not be set up or started
};

// Printable summary for assertion messages: exit status, signal, both streams.
std::string Describe(const SandboxResult& r);

// Mounts, at the folder `target` of this process's (private) mount namespace, a FUSE file system
// whose device is opened and never read: every stat or statvfs there waits until the device is
// closed, which happens when the process (and every child that inherited it) ends. Returns the
// device's descriptor (inherited across exec), or -1 with errno set. Only system calls: may be
// used between fork and exec.
int MountUnansweringFuse(const char* target);

// Empty when sandboxes can be made here; else why not (for GTEST_SKIP).
std::string SandboxUnavailableReason();

// A child running in the background. Output is collected by a reader thread as it comes.
// Destroying the object kills the child (SIGKILL, by its PID) and reaps it.
class SandboxedProcess {
 public:
  explicit SandboxedProcess(const SandboxOptions& options);
  ~SandboxedProcess();
  SandboxedProcess(SandboxedProcess&&) noexcept;
  SandboxedProcess& operator=(SandboxedProcess&&) noexcept;

  pid_t pid() const;
  // Output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the stream holds `text` (true) or the time is up or the child ended without it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  bool Running() const;
  // Sends a signal to the child, by PID (no effect once it was reaped).
  void Kill(int signal = 9);
  // Waits for the end (killing the child with SIGKILL after `limit`) and returns everything.
  SandboxResult Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the child and waits for it within options.timeout.
SandboxResult RunSandboxed(const SandboxOptions& options);

// The usual form: fresh folders standing for /etc/tallyhaven, /var/lib/tallyhaven and the lock folder, kept
// for the object's life so the test can prepare and inspect them. `options` is the template of
// every Run/Start (env, binds, timeout); args are given per call.
class Sandbox {
 public:
  Sandbox();
  const std::string& etc() const { return etc_.path(); }  // seen by the agent as /etc/tallyhaven
  const std::string& var() const { return var_.path(); }  // seen as /var/lib/tallyhaven
  // Seen as /run/norvane-agent: every agent of this sandbox shares one lock.
  const std::string& lock() const { return lock_.path(); }
  // etc()/config.json, i.e. what the agent sees as /etc/tallyhaven/config.json.
  std::string ConfigPath() const { return etc_.File("config.json"); }
  std::string WriteConfig(const std::string& json, int mode = 0600) const;
  std::string ReadConfig() const;  // throws when missing

  SandboxResult Run(std::vector<std::string> args) const;
  SandboxedProcess Start(std::vector<std::string> args) const;

  SandboxOptions options;

 private:
  SandboxOptions With(std::vector<std::string> args) const;
  TempDir etc_;
  TempDir var_;
  TempDir lock_;
};

// How many times `what` occurs in `text`, counted without overlaps.
size_t Occurrences(const std::string& text, const std::string& what);

// Waits until the agent's standard error holds `what` at least `n` times; false when the limit
// passes or the agent ends first.
bool WaitForCount(SandboxedProcess& agent, const std::string& what, size_t n, std::chrono::seconds limit);

}  // namespace norvane::testing
