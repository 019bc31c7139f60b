#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace norvane::common {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(fmt::format("{} {}: {}", op, path, text), std::make_shared<SystemError>(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Errors "read PATH: is a directory" for a folder, "read PATH: not a regular file" (with EINVAL)
// for a FIFO, a device or a socket.
Status CheckRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        Error(fmt::format("read {}: not a regular file", path), std::make_shared<SystemError>(EINVAL)));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // Opened without blocking, so a FIFO put where a file belongs cannot hold the caller for ever
  // in open(); anything but a regular file is then refused before a read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (auto regular = CheckRegular(fd.get(), path); !regular) return Fail(regular.error());
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(fmt::format("read {}: file larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsNotExist(const Error& e) {
  const SystemError* s = e.find<SystemError>();
  return s != nullptr && s->err == ENOENT;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  return end == 0 ? "/" : path.substr(0, end);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  return Ok();
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// For a target that cannot be replaced by rename: its own inode is rewritten, so it keeps its
// owner (and stays the file that a bind mount shows). Not crash-safe, which is why it is only the
// fallback.
Status WriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (auto regular = CheckRegular(fd.get(), path); !regular) return regular;
  // Narrowing the mode is worth trying (the file holds secrets) but an account that may write the
  // file without owning it must still be able to save.
  (void)::fchmod(fd.get(), mode);
  if (auto s = WriteAll(fd.get(), data, path); !s) return s;
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0)
    return Fail(SysError("truncate", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return Ok();
}

}  // namespace

Status OverwriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (auto s = WriteAll(fd.get(), data, path); !s) return s;
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0)
    return Fail(SysError("truncate", path, errno));
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return Ok();
}

namespace {

// The temporary files of WriteFileAtomic: "<name>.tmp-" and 16 lower-case hex digits.
bool IsTempOf(std::string_view entry, std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (entry.size() != name.size() + kMark.size() + 16) return false;
  if (entry.substr(0, name.size()) != name || entry.substr(name.size(), kMark.size()) != kMark) return false;
  for (char c : entry.substr(name.size() + kMark.size())) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

int RemoveLeftoverTemps(const std::string& path) {
  const std::string dir = DirName(path);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    if (!IsTempOf(e->d_name, name)) continue;
    if (::unlinkat(::dirfd(d.get()), e->d_name, 0) == 0) removed++;
  }
  return removed;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return detail::WriteFileAtomicWith(path, data, mode, ::rename);
}

namespace {

// rename(2) that never replaces: EEXIST when `to` is there. A file system without
// RENAME_NOREPLACE gets link and unlink, which refuse an existing target as well.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

Status WriteNewFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return detail::WriteFileAtomicWith(path, data, mode, RenameNoReplace);
}

bool IsExist(const Error& e) {
  const SystemError* s = e.find<SystemError>();
  return s != nullptr && s->err == EEXIST;
}

Status detail::WriteFileAtomicWith(const std::string& path, std::string_view data, mode_t mode,
                                   int (*rename)(const char*, const char*)) {
  const std::string dir = DirName(path);
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; attempt++) {
    tmp = fmt::format("{}.tmp-{:016x}", path, gen());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (raw < 0) return Fail(SysError("open", tmp, EEXIST));
  Fd fd(raw);
  auto abandon = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(SysError(op, op == "rename" ? path : tmp, err));
  };
  // The umask may have narrowed the mode at creation; the file must carry exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  if (auto s = WriteAll(fd.get(), data, tmp); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (::close(fd.release()) != 0) return abandon("close", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    // EBUSY: the target is a mount point of its own (a single file bound into a container);
    // EXDEV: it lies on another file system. Either way it can only be rewritten where it is.
    if (err == EBUSY || err == EXDEV) {
      ::unlink(tmp.c_str());
      return WriteInPlace(path, data, mode);
    }
    return abandon("rename", err);
  }
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return Ok();
}

}  // namespace norvane::common
