// The instant of the agent's last successful check-in, kept by the check-in loop in one small file
// of its state folder so that the local status command can tell whether the loop is alive. The
// file holds the instant as RFC 3339 text with nanoseconds and a line feed; it is rewritten in
// place on every successful check-in, without a flush to disk (it is a hint: a crash may leave an
// older instant), and has mode 0600. The loop writes
// it on its own thread; the status command only reads it.
#pragma once

#include <string>

#include "common/error.h"
#include "common/timefmt.h"

namespace norvane::console {

inline constexpr char kLastCheckInFile[] = "last_check_in";

// stateDir and kLastCheckInFile joined with "/".
std::string LastCheckInPath(const std::string& stateDir);

// Records `when` as the last successful check-in. The folder is made (0755) when missing.
// Errors: "failed to record check-in: %w".
Status RecordCheckIn(const std::string& stateDir, common::Time when);

// The recorded instant; the zero instant when the file does not exist. Errors:
// "failed to read last check-in: %w" (the cause carries the errno: EACCES without the right),
// "invalid last check-in in PATH: %w" (not an RFC 3339 instant).
Result<common::Time> ReadLastCheckIn(const std::string& stateDir);

}  // namespace norvane::console
