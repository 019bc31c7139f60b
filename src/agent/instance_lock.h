// The lock that keeps the check-in loop to one process per host: two loops would overwrite each
// other's pending results and configuration saves. It is an exclusive flock(2) on the file
// "agent.lock" in the state folder, which holds the owner's process id as text; the kernel
// releases it when the process ends, however it ends, so a stale file never blocks a start.
// The descriptor is closed on exec: a program the agent starts (a package tool that outlives
// it) never holds the lock. The local commands and -version take no lock.
#pragma once

#include <string>

#include "common/error.h"

namespace norvane::agent {

inline constexpr const char* kLockFileName = "agent.lock";

// The detail of the error that another process holds the lock.
struct AlreadyRunning : common::ErrorDetail {};

class InstanceLock {
 public:
  // Takes the lock in stateDir (made with 0755 when missing) without waiting, and writes this
  // process's id into the file. Errors: "another agent is already running (pid N)" when another
  // process holds it ("pid unknown" when it has not written its id; the error carries
  // AlreadyRunning), or the system error of making, opening or locking the file.
  static Result<InstanceLock> Acquire(const std::string& stateDir);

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
