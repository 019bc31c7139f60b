// Whole-file reads and the one writer of every state file (configuration, tracker, cache).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace norvane::common {

// Reads the whole file. Errors read "open PATH: no such file or directory" and carry a
// SystemError with the errno (ENOENT for a missing file). Files over max_bytes are refused.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

bool FileExists(const std::string& path);
bool IsNotExist(const Error& e);  // the error (or a cause) is ENOENT

// Creates the folder and its missing parents with the given mode ("mkdir PATH: ..." on error).
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// The folder part of a path ("/etc/tallyhaven/config.json" -> "/etc/tallyhaven"; "x" -> ".").
std::string DirName(const std::string& path);

// Replaces the file's contents so that a crash, a kill or a full disk at any point leaves either
// the old file or the new one whole: a temporary file in the same folder is written, flushed to
// disk and renamed over the target, and the folder is flushed. The file gets exactly `mode`
// (whatever the old file had). The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace norvane::common
