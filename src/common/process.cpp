#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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
      // find is refused, as the platform does, rather than passed over or run.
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

  int pipe_fds[2] = {-1, -1};
  const bool capture = options.capture != Capture::None;
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.status = Fail(fmt::format("pipe: {}", ErrnoText(errno)));
    return result;
  }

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
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  const bool stoppable = t_stoppable;
  if (stoppable) {
    // A group of its own, led by the child: a stop ends it with all it started.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = BuildEnvironment(options.env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (capture) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture) ::close(pipe_fds[0]);
    result.status =
        Fail(Error(fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)), std::make_shared<SystemError>(rc)));
    return result;
  }
  if (stoppable) ListStoppable(pid, true);
  struct Unlist {
    pid_t pid;
    bool on;
    ~Unlist() {
      if (on) ListStoppable(pid, false);
    }
  } unlist{pid, stoppable};

  using SteadyClock = std::chrono::steady_clock;
  const auto deadline =
      options.timeout ? SteadyClock::now() + *options.timeout : SteadyClock::time_point::max();
  bool killed = false;
  SteadyClock::time_point kill_time;
  auto killNow = [&]() {
    ::kill(pid, options.kill_signal);
    killed = true;
    kill_time = SteadyClock::now();
    result.timed_out = true;
  };
  if (capture) {
    char buf[65536];
    while (true) {
      int wait_ms = -1;
      if (options.timeout) {
        // After the kill, a grandchild (or the child itself, hung) may still hold the pipe open:
        // read what comes for the grace period, then stop waiting for the end of the output.
        auto until = killed ? kill_time + options.kill_grace : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      struct pollfd pfd {
        pipe_fds[0], POLLIN, 0
      };
      int pr = ::poll(&pfd, 1, wait_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pr == 0) {
        if (killed) break;
        killNow();
        continue;
      }
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      size_t room = options.max_output > result.output.size() ? options.max_output - result.output.size() : 0;
      result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    ::close(pipe_fds[0]);
  }

  int status = 0;
  // With a time limit the end is polled, first often (most children end right after closing
  // their output), then every 5 ms.
  auto pause = std::chrono::microseconds(50);
  while (true) {
    pid_t w;
    if (options.timeout) {
      w = ::waitpid(pid, &status, WNOHANG);
      if (w == 0) {
        const auto now = SteadyClock::now();
        if (!killed && now >= deadline) {
          killNow();
        } else if (killed && now >= kill_time + options.kill_grace) {
          // Hung where not even SIGKILL reaches it (a dead network mount, say): waiting would
          // block the caller for as long as the kernel keeps it. It is reaped later.
          LeaveBehind(options.stuck_key, pid);
          result.abandoned = true;
          result.status = Fail(fmt::format("{}: no end after the kill at its time limit", argv[0]));
          return result;
        } else {
          std::this_thread::sleep_for(pause);
          pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
        continue;
      }
    } else {
      w = ::waitpid(pid, &status, 0);
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      result.status = Fail(fmt::format("wait: {}", ErrnoText(errno)));
      return result;
    }
    break;
  }

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) {
      result.status = Fail(Error(fmt::format("exit status {}", result.exit_code),
                                 std::make_shared<ExitStatus>(result.exit_code, 0)));
    }
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    result.exit_code = -1;
    result.status =
        Fail(Error(fmt::format("signal: {}", SignalText(sig)), std::make_shared<ExitStatus>(-1, sig)));
  }
  return result;
}

}  // namespace norvane::common
