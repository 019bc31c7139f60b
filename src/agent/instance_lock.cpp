#include "agent/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace norvane::agent {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The holder's id as it wrote it (digits only), or empty.
std::string ReadPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether what fd names is the agent's own and written by nobody else; else why not.
std::string Unsafe(int fd, mode_t kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if ((st.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "not a folder" : "not a regular file";
  if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}, not {}", st.st_uid, ::geteuid());
  if ((st.st_mode & 022) != 0) return fmt::format("writable by others (mode {:04o})", st.st_mode & 07777);
  return "";
}

}  // namespace

Result<InstanceLock> InstanceLock::Acquire(const std::string& lockDir) {
  if (::mkdir(lockDir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", lockDir, errno));
  Fd dir{::open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Fail(fmt::format("unsafe lock folder {}: a link or not a folder", lockDir));
    return Fail(SysError("open", lockDir, errno));
  }
  if (std::string why = Unsafe(dir.fd, S_IFDIR); !why.empty())
    return Fail(fmt::format("unsafe lock folder {}: {}", lockDir, why));
  (void)::fchmod(dir.fd, 0700);  // an existing folder readable by others is closed to them

  const std::string path = lockDir + "/" + kLockFileName;
  // O_NONBLOCK: a FIFO put in its place cannot block the start; it is refused below.
  int fd = ::openat(dir.fd, kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(fmt::format("unsafe lock file {}: a link", path));
    return Fail(SysError("open", path, errno));
  }
  InstanceLock lock(fd);
  if (std::string why = Unsafe(fd, S_IFREG); !why.empty())
    return Fail(fmt::format("unsafe lock file {}: {}", path, why));
  (void)::fchmod(fd, 0600);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SysError("lock", path, errno));
    // The holder writes its id right after it took the lock: give it a moment.
    std::string pid = ReadPid(fd);
    for (int i = 0; i < 10 && pid.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid = ReadPid(fd);
    }
    return Fail(Error(fmt::format("another agent is already running (pid {})", pid.empty() ? "unknown" : pid),
                      std::make_shared<AlreadyRunning>()));
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Fail(SysError("write", path, errno));
  }
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norvane::agent
