// The lock that keeps the check-in loop to one process per host: two loops would overwrite each
// other's pending results and configuration saves. It is an exclusive flock(2) on the file
// "agent.lock" in its own folder (common::kLockDir, on the run-time file system: emptying,
// deleting or remounting the state folder cannot lose it), which holds the owner's process id
// as text; the kernel releases it when the process ends, however it ends, so a stale file never
// blocks a start. The folder is 0700 and the file 0600, both the agent's account's own, and
// neither is followed when it is a symbolic link: no other local user can open the file, so none
// can hold the lock to keep the agent from running. The descriptor is closed on exec: a program
// the agent starts (a package tool that outlives it) never holds the lock. The local commands and
// -version take no lock.
#pragma once

#include <string>

#include "common/error.h"

namespace norvane::agent {

inline constexpr const char* kLockFileName = "agent.lock";

// The exit status of a loop that cannot take its lock: not 1, so that the service manager starts
// it again later (a lock held for a while delays the service, it never stops it for good).
inline constexpr int kExitLockUnavailable = 75;

// The detail of the error that another process holds the lock.
struct AlreadyRunning : common::ErrorDetail {};

class InstanceLock {
 public:
  // Takes the lock in lockDir (made with 0700 when missing; its parent must exist) without
  // waiting, and writes this process's id into the file. Errors: "another agent is already
  // running (pid N)" when another process holds it ("pid unknown" when it has not written its
  // id; the error carries AlreadyRunning); "unsafe lock folder DIR: ..." when the folder is a
  // link, not a folder, another account's, or writable by others; "unsafe lock file PATH: ..."
  // likewise for the file; or the system error of making, opening or locking them.
  static Result<InstanceLock> Acquire(const std::string& lockDir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock (the file stays).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace norvane::agent
