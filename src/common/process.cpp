#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/files.h"

extern char** environ;

namespace norvane::common {
namespace {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::string SignalText(int sig) {
  const char* d = ::strsignal(sig);
  std::string text = d != nullptr ? d : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Children killed at their time limit that had not ended within the grace period, by key. They
// are reaped (WNOHANG) whenever the list is consulted; nothing waits for them.
std::mutex stuck_mu;
std::vector<std::pair<std::string, pid_t>>& StuckList() {
  static auto* list =
      new std::vector<std::pair<std::string, pid_t>>;  // never destroyed: children may outlive main
  return *list;
}

void ReapStuckLocked() {
  auto& list = StuckList();
  std::erase_if(list, [](const std::pair<std::string, pid_t>& e) {
    int status = 0;
    pid_t w = ::waitpid(e.second, &status, WNOHANG);
    return w != 0 && !(w < 0 && errno == EINTR);  // ended (reaped now), or no longer a child of ours
  });
}

bool IsStuck(const std::string& key) {
  std::lock_guard lock(stuck_mu);
  ReapStuckLocked();
  for (const auto& e : StuckList()) {
    if (e.first == key) return true;
  }
  return false;
}

void LeaveBehind(const std::string& key, pid_t pid) {
  std::lock_guard lock(stuck_mu);
  StuckList().emplace_back(key, pid);
}

// The children started under a StoppableChildren, by pid (each leads its own group).
thread_local bool t_stoppable = false;
std::mutex stoppable_mu;
std::vector<pid_t>& StoppableList() {
  static auto* list = new std::vector<pid_t>;  // never destroyed: a stop may come at any time
  return *list;
}

void ListStoppable(pid_t pid, bool on) {
  std::lock_guard lock(stoppable_mu);
  auto& list = StoppableList();
  if (on) {
    list.push_back(pid);
  } else {
    std::erase(list, pid);
  }
}

}  // namespace

StoppableChildren::StoppableChildren() : outer_(!t_stoppable) { t_stoppable = true; }

StoppableChildren::~StoppableChildren() {
  if (outer_) t_stoppable = false;
}

size_t EndStoppableChildren(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(stoppable_mu);
    groups = StoppableList();
  }
  for (pid_t g : groups) ::killpg(g, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    bool left = false;
    for (pid_t g : groups) left = left || ::killpg(g, 0) == 0;
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : groups) ::killpg(g, SIGKILL);
  return groups.size();
}

size_t StuckChildren() {
  std::lock_guard lock(stuck_mu);
  ReapStuckLocked();
  return StuckList().size();
}

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&]() {
    return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Fail(fmt::format("exec: \"{}\": {}", name,
                            ErrnoText(::access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT)));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir(
        dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (dir.empty()) dir.assign(1, '.');  // not = ".": GCC 12 -O3 warns falsely (-Wrestrict)
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (IsExecutableFile(candidate)) {
      // A relative entry ("", ".", "bin") would run whatever lies in the working folder: such a
      // find is refused, as the fixed form has it, rather than passed over or run.
      if (dir[0] != '/') {
        return Fail(
            fmt::format("exec: \"{}\": cannot run executable found relative to current directory", name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return not_found();
}

ProcessOptions PackageToolOptions(Capture capture) {
  ProcessOptions o;
  o.capture = capture;
  o.env["LC_ALL"] = std::string(1, 'C');  // not = "C": GCC 12 -O3 warns falsely (-Wrestrict)
  o.env["LANGUAGE"] = std::nullopt;
  return o;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A started child and the read end of its output (-1 without capture), with a descriptor that
// becomes readable at the child's exit (-1 where the kernel has none: the end is then polled).
struct Launched {
  pid_t pid = -1;
  int out_fd = -1;
  int exit_fd = -1;
};

int OpenExitFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// The signals a child starts with: default actions for those the agent may catch or ignore, and
// none blocked. A stoppable child leads a group of its own: a stop ends it with all it started.
void SetChildAttributes(posix_spawnattr_t& attr, bool stoppable) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (stoppable) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
}

struct CStrings {
  std::vector<std::string> keep;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> texts) : keep(std::move(texts)) {
    for (auto& t : keep) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
};

// Step 1: the child started with its standard streams set up; the output pipe's write end closed
// here. An error when it cannot start.
Result<Launched> Launch(const std::string& path, const std::vector<std::string>& argv,
                        const ProcessOptions& options) {
  Launched child;
  int pipe_fds[2] = {-1, -1};
  const bool capture = options.capture != Capture::None;
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture == Capture::Combined) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetChildAttributes(attr, t_stoppable);

  CStrings cargv(argv);
  CStrings cenv(BuildEnvironment(options.env));
  int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, &attr, cargv.ptrs.data(), cenv.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (capture) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture) ::close(pipe_fds[0]);
    return Fail(
        Error(fmt::format("fork/exec {}: {}", path, ErrnoText(rc)), std::make_shared<SystemError>(rc)));
  }
  child.out_fd = capture ? pipe_fds[0] : -1;
  child.exit_fd = OpenExitFd(child.pid);
  return child;
}

// Whether the child has exited, without reaping it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;
}

int MillisUntil(SteadyClock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The time limit of a run and its kill.
struct Limit {
  const ProcessOptions& options;
  pid_t pid;
  ProcessResult& result;
  SteadyClock::time_point deadline =
      options.timeout ? SteadyClock::now() + *options.timeout : SteadyClock::time_point::max();
  bool killed = false;
  SteadyClock::time_point kill_time{};

  void Kill() {
    ::kill(pid, options.kill_signal);
    killed = true;
    kill_time = SteadyClock::now();
    result.timed_out = true;
  }
  // The next instant the caller must act at: the limit, or after the kill the end of its grace.
  SteadyClock::time_point Next() const { return killed ? kill_time + options.kill_grace : deadline; }
};

// Step 2: the output, read until the pipe closes, until the child's exit and then a short drain
// (a grandchild that keeps the pipe open must not hold the caller), or until the time limit.
void CollectOutput(const Launched& child, const ProcessOptions& options, Limit& limit,
                   ProcessResult& result) {
  char buf[65536];
  std::optional<SteadyClock::time_point> drain_until;
  // Without a descriptor for the exit, the exit is looked at this often.
  constexpr int kExitPollMs = 20;
  while (true) {
    SteadyClock::time_point until = drain_until ? std::min(*drain_until, limit.Next()) : limit.Next();
    int wait_ms = until == SteadyClock::time_point::max() ? -1 : MillisUntil(until);
    if (!drain_until && child.exit_fd < 0 && (wait_ms < 0 || wait_ms > kExitPollMs)) wait_ms = kExitPollMs;
    struct pollfd pfds[2] = {{child.out_fd, POLLIN, 0}, {child.exit_fd, POLLIN, 0}};
    const nfds_t count = drain_until || child.exit_fd < 0 ? 1 : 2;
    int pr = ::poll(pfds, count, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!drain_until &&
        ((count == 2 && pfds[1].revents != 0) || (child.exit_fd < 0 && HasExited(child.pid)))) {
      drain_until = SteadyClock::now() + kDrainAfterExit;
    }
    if (pfds[0].revents != 0) {
      ssize_t n = ::read(child.out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t room = options.max_output > result.output.size() ? options.max_output - result.output.size() : 0;
      result.output.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    const auto now = SteadyClock::now();
    if (drain_until && now >= *drain_until) break;  // exited; what a grandchild still holds is let go
    if (now >= limit.Next()) {
      if (limit.killed) break;
      limit.Kill();
    }
  }
}

// Step 3: the child's end, reaped. With a time limit the end is polled, first often (most
// children end right after closing their output), then every 5 ms; a child that outlives the
// grace after its kill is left behind. Ok with the wait status, or the error to report.
Result<int> AwaitEnd(const std::string& name, const ProcessOptions& options, Limit& limit,
                     ProcessResult& result) {
  int status = 0;
  auto pause = std::chrono::microseconds(50);
  while (true) {
    pid_t w;
    if (options.timeout) {
      w = ::waitpid(limit.pid, &status, WNOHANG);
      if (w == 0) {
        const auto now = SteadyClock::now();
        if (!limit.killed && now >= limit.deadline) {
          limit.Kill();
        } else if (limit.killed && now >= limit.kill_time + options.kill_grace) {
          // Hung where not even SIGKILL reaches it (a dead network mount, say): waiting would
          // block the caller for as long as the kernel keeps it. It is reaped later.
          LeaveBehind(options.stuck_key, limit.pid);
          result.abandoned = true;
          return Fail(fmt::format("{}: no end after the kill at its time limit", name));
        } else {
          std::this_thread::sleep_for(pause);
          pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
        continue;
      }
    } else {
      w = ::waitpid(limit.pid, &status, 0);
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(fmt::format("wait: {}", ErrnoText(errno)));
    return status;
  }
}

}  // namespace

Status StatusOfWait(int wait_status, int* exit_code) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (exit_code != nullptr) *exit_code = code;
    if (code == 0) return Ok();
    return Fail(Error(fmt::format("exit status {}", code), std::make_shared<ExitStatus>(code, 0)));
  }
  if (exit_code != nullptr) *exit_code = -1;
  const int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return Fail(Error(fmt::format("signal: {}", SignalText(sig)), std::make_shared<ExitStatus>(-1, sig)));
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = Fail("exec: no command");
    return result;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    result.status = Fail(path.error());
    return result;
  }
  if (options.timeout && !options.stuck_key.empty() && IsStuck(options.stuck_key)) {
    result.refused_stuck = true;
    result.status = Fail(fmt::format("{}: an earlier run is still stuck", argv[0]));
    return result;
  }
  auto child = Launch(*path, argv, options);
  if (!child) {
    result.status = Fail(child.error());
    return result;
  }
  const bool stoppable = t_stoppable;
  if (stoppable) ListStoppable(child->pid, true);
  struct Unlist {
    pid_t pid;
    bool on;
    ~Unlist() {
      if (on) ListStoppable(pid, false);
    }
  } unlist{child->pid, stoppable};
  Limit limit{options, child->pid, result};
  if (child->out_fd >= 0) {
    CollectOutput(*child, options, limit, result);
    ::close(child->out_fd);
  }
  auto ended = AwaitEnd(argv[0], options, limit, result);
  if (child->exit_fd >= 0) ::close(child->exit_fd);
  if (!ended) {
    result.status = Fail(ended.error());
    return result;
  }
  result.status = StatusOfWait(*ended, &result.exit_code);
  return result;
}

// ---- kept children

namespace {

// Closes every descriptor from `from` on but those in `keep` (sorted, each >= from). Safe after
// fork.
void CloseAllBut(int from, const int* keep, int count) {
  unsigned lo = static_cast<unsigned>(from);
  for (int i = 0; i < count; i++) {
    unsigned k = static_cast<unsigned>(keep[i]);
    if (k > lo) ::close_range(lo, k - 1, 0);
    lo = k + 1;
  }
  ::close_range(lo, ~0U, 0);
}

// Writes the decimal digits of v to buf; returns the length. Safe after fork.
size_t FormatInt(long v, char* buf) {
  char tmp[24];
  size_t n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t len = 0;
  if (neg) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  return len;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Everything the keeper needs, made before the fork (nothing is allocated after it).
struct KeeperPlan {
  std::string path;
  CStrings argv;
  CStrings env;
  std::string status_tmp, status, folder;
  int out_fd = -1, lock_fd = -1, report_fd = -1;
};

// The program's side, after the keeper's second fork: never returns.
[[noreturn]] void ExecKeptProgram(const KeeperPlan& plan) {
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != STDIN_FILENO) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  ::dup2(plan.out_fd, STDOUT_FILENO);
  ::dup2(plan.out_fd, STDERR_FILENO);
  const int keep[] = {plan.report_fd};  // close-on-exec: gone once the program runs
  CloseAllBut(3, keep, 1);
  ::execve(plan.path.c_str(), plan.argv.ptrs.data(), plan.env.ptrs.data());
  int err = errno;
  WriteAll(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

// Reads up to `size` bytes until the other side closes. Safe after fork.
size_t ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The keeper's side, after the first fork: never returns.
[[noreturn]] void RunKeeper(KeeperPlan& plan) {
  ::setsid();
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
  int keep[] = {plan.out_fd, plan.lock_fd, plan.report_fd};
  std::sort(std::begin(keep), std::end(keep));
  CloseAllBut(3, keep, 3);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  // The program tells its exec error, if any, through a pipe of its own, which closes at the exec.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) ::_exit(1);
  const int to_caller = plan.report_fd;
  plan.report_fd = exec_pipe[1];
  pid_t child = ::fork();
  if (child == 0) ExecKeptProgram(plan);
  ::close(exec_pipe[1]);
  int exec_err = 0;
  if (child > 0 && ReadAll(exec_pipe[0], &exec_err, sizeof exec_err) != sizeof exec_err) exec_err = 0;
  ::close(exec_pipe[0]);
  int report[2] = {static_cast<int>(child), exec_err};
  WriteAll(to_caller, report, sizeof report);
  ::close(to_caller);
  ::close(plan.out_fd);
  if (child < 0 || exec_err != 0) ::_exit(1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  // "exit N" or "signal N" and a line feed, made without allocating.
  char text[48];
  const char* word = WIFEXITED(status) ? "exit " : "signal ";
  size_t n = 0;
  while (word[n] != '\0') {
    text[n] = word[n];
    n++;
  }
  n += FormatInt(WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? WTERMSIG(status)
                                       : 0,
                 text + n);
  text[n++] = '\n';
  int fd = ::open(plan.status_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteAll(fd, text, n);
    ::fsync(fd);
    ::close(fd);
    ::rename(plan.status_tmp.c_str(), plan.status.c_str());
    int dir = ::open(plan.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  ::_exit(0);
}

}  // namespace

Result<KeptChild> StartKeptChild(const std::vector<std::string>& argv, const KeptChildFiles& files,
                                 const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) return Fail("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return Fail(path.error());
  KeeperPlan plan{*path,        CStrings(argv),       CStrings(BuildEnvironment(env)), files.status + ".tmp",
                  files.status, DirName(files.status)};
  auto closeAll = [&plan] {
    for (int* fd : {&plan.out_fd, &plan.lock_fd, &plan.report_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  };
  plan.out_fd = ::open(files.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (plan.out_fd < 0) return Fail(fmt::format("open {}: {}", files.output, ErrnoText(errno)));
  plan.lock_fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (plan.lock_fd < 0 || ::flock(plan.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    closeAll();
    return Fail(fmt::format("lock {}: {}", files.lock, ErrnoText(err)));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    closeAll();
    return Fail(fmt::format("pipe: {}", ErrnoText(err)));
  }
  plan.report_fd = report[1];
  const pid_t keeper = ::fork();
  if (keeper == 0) RunKeeper(plan);
  const int fork_err = errno;
  closeAll();  // the lock stays with the keeper, which shares it
  if (keeper < 0) {
    ::close(report[0]);
    return Fail(fmt::format("fork: {}", ErrnoText(fork_err)));
  }
  // The keeper writes the program's pid and its exec error (0 when it runs).
  int report_words[2] = {-1, 0};
  const size_t got = ReadAll(report[0], report_words, sizeof report_words);
  ::close(report[0]);
  if (got != sizeof report_words || report_words[0] <= 0) {
    ReapKeeper(keeper);
    return Fail(fmt::format("fork/exec {}: the keeper could not start it", *path));
  }
  if (const int err = report_words[1]; err != 0) {
    ::waitpid(keeper, nullptr, 0);  // it ends at once
    return Fail(
        Error(fmt::format("fork/exec {}: {}", *path, ErrnoText(err)), std::make_shared<SystemError>(err)));
  }
  return KeptChild{keeper, static_cast<pid_t>(report_words[0])};
}

KeptEnd ProbeKeptChild(const KeptChildFiles& files) {
  KeptEnd end;
  auto readStatus = [&]() {
    auto text = ReadFile(files.status, 256);
    if (!text) return false;
    int value = 0;
    const bool exited = text->starts_with("exit ");
    const bool signalled = text->starts_with("signal ");
    if (!exited && !signalled) return false;
    value = std::atoi(text->c_str() + (exited ? 5 : 7));
    end.state = KeptState::Ended;
    if (exited) {
      end.status = StatusOfWait(W_EXITCODE(value, 0), &end.exit_code);
    } else {
      end.status = StatusOfWait(value & 0x7f, &end.exit_code);
    }
    return true;
  };
  if (readStatus()) return end;
  int fd = ::open(files.lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return end;  // Running
  }
  // The keeper writes the status before it lets go of the lock: look once more.
  if (readStatus()) return end;
  end.state = KeptState::Lost;
  return end;
}

bool AwaitKeeper(pid_t keeper, std::chrono::milliseconds most) {
  if (keeper <= 0) return true;
  const auto until = SteadyClock::now() + most;
  int fd = OpenExitFd(keeper);
  if (fd >= 0) {
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    while (::poll(&pfd, 1, MillisUntil(until)) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  while (true) {
    int status = 0;
    pid_t w = ::waitpid(keeper, &status, WNOHANG);
    if (w == keeper || (w < 0 && errno == ECHILD)) return true;
    if (w < 0 && errno == EINTR) continue;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ReapKeeper(pid_t keeper) {
  if (keeper <= 0) return;
  int status = 0;
  while (::waitpid(keeper, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace norvane::common
