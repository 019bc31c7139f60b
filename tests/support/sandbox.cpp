/*
 * Starts a program in its own mount namespace and collects its output and exit status. Sandbox
 * fills in a SandboxOptions, and SandboxedProcess hands it to State::Spawn, which checks the
 * paths, forks, mounts and execs, and learns over a status pipe whether that worked. From then on
 * a reader thread appends both streams to strings guarded by State::mu, while the owner's calls
 * poll, signal and reap the child. Wait must reap first and stop the reader second, so that the
 * result holds the output written up to the end.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace norvane::testing {
namespace {

// What the child reports through the status pipe when a step fails before exec.
struct ChildFailure {
  // Index into kSteps.
  int step;
  int err;
};

// The order must match the numbers passed to die() in Spawn: die(3) with EPERM is reported as
// "sandbox child: make mounts private: Operation not permitted". Entry 4 also stands for a failed
// tmpfs mount or read-only remount.
const char* const kSteps[] = {"open /dev/null",
                              "dup2",
                              "unshare(CLONE_NEWNS)",
                              "make mounts private",
                              "bind",
                              "execve",
                              "mount an unanswering FUSE file system"};

// Resetting to -1 makes a second call on the same variable harmless.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment without NORVANE_* and without the names the test sets, then those.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("NORVANE_") || extra.contains(std::string(name))) continue;
    env.emplace_back(entry);
  }
  // Added after the filter, so a test can still set a NORVANE_* variable itself.
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The result points into the strings of `items`, so that vector must outlive it and stay
// unchanged. The closing null is what execve needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> p;
  for (auto& s : items) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

struct SandboxedProcess::State {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  // The stop pipe: a byte written to stop_w wakes the reader from a poll that has no time limit.
  int stop_r = -1;
  int stop_w = -1;
  std::thread reader;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool reader_done = false;
  // Once true, the kernel may give the PID to another process, so it must not be signalled or
  // waited for again.
  bool reaped = false;
  int status = 0;
  bool timed_out = false;
  std::string setup_error;
  std::shared_ptr<TempDir> kept_lock_dir;  // the private lock folder, when the test gave none

  ~State() {
    // The child goes first, then the reader is joined, and only then are the descriptors closed,
    // because the reader polls and reads them until it ends.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    StopReader(std::chrono::milliseconds(0));
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(stop_r);
    CloseFd(stop_w);
  }

  void ReadLoop() {
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
      // poll skips negative descriptors, so a stream that has ended is passed as -1 and no longer
      // wakes the loop.
      pollfd fds[3] = {
          {out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}, {stop_r, POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A stop request wins over pending output: whatever is still in the pipes then is not
      // collected.
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2; i++) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Taken only after the read, so that Stdout() and the waiting calls are not held up by it.
        std::lock_guard lock(mu);
        // Zero is the end of the stream, reached when the last holder of the write end has closed
        // it; an error ends the stream too.
        if (got <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
        }
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    // Set on every way out of the loop and announced, so that waiters give up at once instead of
    // sitting out their limit.
    reader_done = true;
    cv.notify_all();
  }

  // Lets the reader reach the end of both streams within `grace` (a grandchild may hold them
  // open), then stops it.
  void StopReader(std::chrono::milliseconds grace) {
    // Makes repeated calls harmless: after Wait has joined the thread, the destructor's call
    // returns here, as it does when Spawn failed before starting it.
    if (!reader.joinable()) return;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, grace, [&] { return reader_done; });
    }
    if (stop_w >= 0) {
      char c = 'x';
      [[maybe_unused]] ssize_t w = ::write(stop_w, &c, 1);
    }
    reader.join();
  }

  void Spawn(const SandboxOptions& o);

  // Collects the exit status once and keeps it for Wait. True means there is nothing left to wait
  // for, which includes a child that was never forked; with block false, a child still running
  // gives false.
  bool Reap(bool block) {
    if (reaped) return true;
    if (pid <= 0) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      std::lock_guard lock(mu);
      status = st;
      reaped = true;
    }
    return reaped;
  }
};

// Returns once the exec has succeeded or the setup has failed. A failure is kept in setup_error
// and handed out by Wait.
SandboxedProcess::SandboxedProcess(const SandboxOptions& options) : state_(std::make_unique<State>()) {
  state_->Spawn(options);
}

void SandboxedProcess::State::Spawn(const SandboxOptions& o) {
  State& s = *this;
  // An early failure leaves pid at -1, so Running() is false and Wait returns at once with this
  // message.
  auto fail = [&](std::string why) { s.setup_error = std::move(why); };

  if (o.etc_dir.empty() || o.var_dir.empty()) return fail("etc_dir and var_dir are required");
  // The two mount points are made (empty) when the machine lacks them; other targets must exist.
  std::error_code ec;
  for (const char* point : {kSandboxConfigDir, kSandboxStateDir, kSandboxLockDir}) {
    std::filesystem::create_directories(point, ec);
    if (ec) return fail(std::string("cannot create mount point ") + point + ": " + ec.message());
  }
  std::vector<SandboxBind> binds = {{o.etc_dir, kSandboxConfigDir}, {o.var_dir, kSandboxStateDir}};
  // The lock folder is private unless the test shares one; it must be the agent's own 0700 one.
  std::string lock_dir = o.lock_dir;
  if (lock_dir.empty()) {
    // Held by the State, so the folder lasts as long as the child can use it.
    s.kept_lock_dir = std::make_shared<TempDir>();
    lock_dir = s.kept_lock_dir->path();
  }
  binds.push_back({lock_dir, kSandboxLockDir});
  for (const auto& b : o.binds) binds.push_back(b);
  // A target below one of the two folders is seen through the folder bound over it.
  auto seen = [&](const std::string& target) {
    for (const auto& [dir, point] :
         {std::pair{o.etc_dir, kSandboxConfigDir}, std::pair{o.var_dir, kSandboxStateDir}}) {
      const std::string prefix = std::string(point) + "/";
      if (target.starts_with(prefix)) return dir + "/" + target.substr(prefix.size());
    }
    return target;
  };
  for (const auto& b : binds) {
    if (b.tmpfs.empty() && !std::filesystem::exists(b.source))
      return fail("bind source missing: " + b.source);
    if (!std::filesystem::exists(seen(b.target))) return fail("bind target missing: " + b.target);
  }

  // Everything the child needs is prepared here: after fork only system calls are made.
  std::vector<std::string> argv_s = {o.argv0.empty() ? o.binary : o.argv0};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env_s = ChildEnvironment(o.env);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  // Plain pointers into `binds`, which must not change from here until the child has used them.
  struct BindC {
    const char* source;
    const char* target;
    bool read_only;
    const char* tmpfs;  // null: a bind
  };
  std::vector<BindC> bind_c;
  for (const auto& b : binds) {
    bind_c.push_back(
        {b.source.c_str(), b.target.c_str(), b.read_only, b.tmpfs.empty() ? nullptr : b.tmpfs.c_str()});
  }
  std::vector<const char*> fuse_c;
  for (const std::string& target : o.unanswering_mounts) fuse_c.push_back(target.c_str());

  // All four pipes close on exec. The child's streams survive because dup2 clears that flag on the
  // copies at 1 and 2.
  int out[2], err[2], status[2], stop[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // errno is read before any other call can change it. _exit skips the exit handlers and stdio
    // buffers copied from the test process, which would otherwise run or be flushed twice.
    auto die = [&](int step) {
      ChildFailure f{step, errno};
      [[maybe_unused]] ssize_t w = ::write(status[1], &f, sizeof f);
      ::_exit(127);
    };
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0) die(0);
    if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) die(1);
    // No descriptor of the test (a fake server's socket, say) reaches the agent.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    if (::unshare(CLONE_NEWNS) != 0) die(2);
    // Without this, mounts made below a shared mount would spread back to the machine's own
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(3);
    // The order counts: the folder binds come first in the list, so a later target inside one of
    // them lands in the test's folder.
    for (const auto& b : bind_c) {
      if (b.tmpfs != nullptr) {
        if (::mount("tmpfs", b.target, "tmpfs", 0, b.tmpfs) != 0) die(4);
        continue;
      }
      if (::mount(b.source, b.target, nullptr, MS_BIND | MS_REC, nullptr) != 0) die(4);
      // The kernel ignores MS_RDONLY on the call that creates a bind, so read-only takes a second,
      // remounting call.
      if (b.read_only &&
          ::mount(nullptr, b.target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        die(4);
      }
    }
    // Must come after the close-on-exec marking above: the descriptors opened here have to stay
    // open in the agent.
    for (const char* target : fuse_c) {
      if (MountUnansweringFuse(target) < 0) die(6);
    }
    ::execve(o.binary.c_str(), argv.data(), envp.data());
    // Reached only when execve returned, which means it failed.
    die(5);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(status[0]), ::close(stop[0]), ::close(stop[1]);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  s.pid = pid;
  s.out_fd = out[0];
  s.err_fd = err[0];
  s.stop_r = stop[0];
  s.stop_w = stop[1];

  ChildFailure f{};
  ssize_t got;
  // Blocks until the child reports or execs. A successful exec closes the last write end, so the
  // read gives 0 bytes; a full ChildFailure means a step failed. This relies on the parent having
  // closed its own copy of the write end.
  do {
    got = ::read(status[0], &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  ::close(status[0]);
  if (got == static_cast<ssize_t>(sizeof f)) {
    s.setup_error = std::string("sandbox child: ") + kSteps[f.step] + ": " + std::strerror(f.err);
    s.Reap(true);
  }
  // Started after a failed setup too, where it soon meets the end of both streams. The reference
  // stays valid when the SandboxedProcess is moved, because the State itself stays where it is on
  // the heap.
  s.reader = std::thread([&s] { s.ReadLoop(); });
}

// Defaulted here because State is incomplete in the header. Move assignment destroys the State
// held before, which kills that child.
SandboxedProcess::~SandboxedProcess() = default;
SandboxedProcess::SandboxedProcess(SandboxedProcess&&) noexcept = default;
SandboxedProcess& SandboxedProcess::operator=(SandboxedProcess&&) noexcept = default;

pid_t SandboxedProcess::pid() const { return state_->pid; }

std::string SandboxedProcess::Stdout() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string SandboxedProcess::Stderr() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool SandboxedProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The wait also ends when the reader is done, so the text is looked for once more to tell the
  // two cases apart. Searching the whole collected string finds text that arrived split over
  // several reads.
  return state_->cv.wait_for(lock, limit, [&] {
    return state_->out.find(text) != std::string::npos || state_->reader_done;
  }) && state_->out.find(text) != std::string::npos;
}

bool SandboxedProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    return state_->err.find(text) != std::string::npos || state_->reader_done;
  }) && state_->err.find(text) != std::string::npos;
}

// Not a mere query: it reaps a child that has ended and stores the status for a later Wait.
bool SandboxedProcess::Running() const { return state_->pid > 0 && !state_->Reap(false); }

void SandboxedProcess::Kill(int signal) {
  if (state_->pid > 0 && !state_->reaped) ::kill(state_->pid, signal);
}

SandboxResult SandboxedProcess::Wait(std::chrono::milliseconds limit) {
  State& s = *state_;
  // Polls without blocking so that the limit can be kept. After SIGKILL the blocking Reap is sure
  // to have an end to collect.
  if (!Eventually([&] { return s.pid <= 0 || s.Reap(false); }, limit)) {
    ::kill(s.pid, SIGKILL);
    s.timed_out = true;
    s.Reap(true);
  }
  // A grandchild may keep the streams open after the child is gone, so the reader gets two more
  // seconds at most.
  s.StopReader(std::chrono::milliseconds(2000));

  SandboxResult r;
  std::lock_guard lock(s.mu);
  r.out = s.out;
  r.err = s.err;
  r.timed_out = s.timed_out;
  r.setup_error = s.setup_error;
  // After a failed setup the status 127 comes from die(), not from the program, so exit_code stays
  // at -1.
  if (s.reaped && s.setup_error.empty()) {
    if (WIFEXITED(s.status)) {
      r.exit_code = WEXITSTATUS(s.status);
    } else if (WIFSIGNALED(s.status)) {
      r.signal = WTERMSIG(s.status);
    }
  }
  return r;
}

SandboxResult RunSandboxed(const SandboxOptions& options) {
  SandboxedProcess p(options);
  return p.Wait(options.timeout);
}

std::string Describe(const SandboxResult& r) {
  // A run killed at its limit starts with "exit -1, signal 9, timed out".
  std::ostringstream s;
  if (!r.setup_error.empty()) s << "setup error: " << r.setup_error << "\n";
  s << "exit " << r.exit_code;
  if (r.signal != 0) s << ", signal " << r.signal;
  if (r.timed_out) s << ", timed out";
  s << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
  return s.str();
}

int MountUnansweringFuse(const char* target) {
  // Opened without O_CLOEXEC, so the device stays open in the program that is executed next.
  const int fd = ::open("/dev/fuse", O_RDWR);
  if (fd < 0) return -1;
  // "fd=N,rootmode=40000,user_id=0,group_id=0" written without the allocator.
  char options[64] = "fd=";
  char digits[12];
  int n = 0;
  // Digits come out last first and are copied back in reverse: 12 is stored as '2', '1' and
  // written as "12". The n == 0 test lets descriptor 0 give one digit.
  for (int v = fd; v > 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 3;
  while (n > 0) options[at++] = digits[--n];
  const char kRest[] = ",rootmode=40000,user_id=0,group_id=0";
  // sizeof counts the closing zero, so the string gets its end here. At most 3 + 10 + 37 = 50 of
  // the 64 bytes are used.
  for (size_t i = 0; i < sizeof kRest; i++) options[at + i] = kRest[i];
  if (::mount("unanswering", target, "fuse.unanswering", MS_NOSUID | MS_NODEV, options) != 0) {
    // close may overwrite errno, and the caller reports the error of the mount.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string SandboxUnavailableReason() {
  // Worked out once per process. The trial unshare runs in a forked child, because it would
  // otherwise move the test process itself into a new namespace.
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("the sandbox needs root (a private mount namespace)");
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    if (pid < 0) return std::string("fork failed");
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      return std::string("unshare(CLONE_NEWNS) is not permitted here");
    return std::string();
  }();
  return reason;
}

Sandbox::Sandbox() {}

std::string Sandbox::WriteConfig(const std::string& json, int mode) const {
  return etc_.Write("config.json", json, mode);
}

std::string Sandbox::ReadConfig() const { return ReadFileOrDie(ConfigPath()); }

SandboxOptions Sandbox::With(std::vector<std::string> args) const {
  // A copy, so the template stays as the test set it. Its args and three folders are replaced on
  // each call, so values set there in `options` have no effect.
  SandboxOptions o = options;
  o.args = std::move(args);
  o.etc_dir = etc_.path();
  o.var_dir = var_.path();
  o.lock_dir = lock_.path();
  return o;
}

SandboxResult Sandbox::Run(std::vector<std::string> args) const {
  return RunSandboxed(With(std::move(args)));
}

SandboxedProcess Sandbox::Start(std::vector<std::string> args) const {
  return SandboxedProcess(With(std::move(args)));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes behind the last match: "aa" in "aaaa" is found at 0 and 2, which makes 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

bool WaitForCount(SandboxedProcess& agent, const std::string& what, size_t n, std::chrono::seconds limit) {
  // Every look copies and scans the whole of standard error so far, hence the slower polling of
  // 100 ms below.
  const auto counted = [&] { return Occurrences(agent.Stderr(), what) >= n; };
  // An agent that ended has written all it will: one last look at its output decides.
  return Eventually([&] { return counted() || !agent.Running(); }, limit, std::chrono::milliseconds(100)) &&
         counted();
}

}  // namespace norvane::testing
