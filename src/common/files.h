// Whole-file reads and the one writer of every state file (configuration, tracker, cache).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace norvane::common {

// Reads the whole file. Errors read "open PATH: no such file or directory" and carry a
// SystemError with the errno (ENOENT for a missing file). Files over max_bytes are refused. The
// file is opened without blocking and must be a regular file: a FIFO, a device or a socket is
// "read PATH: not a regular file", a folder "read PATH: is a directory".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

bool FileExists(const std::string& path);
bool IsNotExist(const Error& e);  // the error (or a cause) is ENOENT

// Creates the folder and its missing parents with the given mode ("mkdir PATH: ..." on error).
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// The folder part of a path ("/etc/tallyhaven/config.json" -> "/etc/tallyhaven"; "x" -> ".").
std::string DirName(const std::string& path);

// Replaces the file's contents so that a crash, a kill or a full disk at any point leaves either
// the old file or the new one whole: a temporary file in the same folder ("<path>.tmp-" and 16 hex
// digits) is written, flushed to disk and renamed over the target, and the folder is flushed. The
// file gets exactly `mode` (whatever the old file had). The folder must exist.
// Where the rename is refused because the target is a mount point of its own (EBUSY: a single
// file bind-mounted into a container) or lies on another file system (EXDEV), the target is
// rewritten in place instead (write, truncate, flush): it keeps its owner, gets `mode` when the
// account may change it, and a crash mid-write can leave it damaged.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// WriteFileAtomic for a file that must not exist yet: the rename never replaces, and an existing
// target is an error with EEXIST (IsExist), the temporary file removed. Never written in place.
Status WriteNewFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
bool IsExist(const Error& e);  // the error (or a cause) is EEXIST

// Overwrites the file where it is, creating it with `mode` when missing, and flushes nothing: for
// a hint rewritten often that needs no durability (a crash may leave the old text, the new one, or
// nothing). The text is written over the old one before the file is cut to its length, so a
// reader never finds the file empty; it may, for an instant, find the new text followed by the
// end of a longer old one, which a reader of one line ignores. A symbolic link at `path` is
// refused. The folder must exist (ENOENT otherwise, as open says).
Status OverwriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes the temporary files that an interrupted WriteFileAtomic of `path` left in its folder
// (they may hold what the file holds: tokens). Returns how many were removed. Only for a start,
// when no other writer of the file can be at work.
int RemoveLeftoverTemps(const std::string& path);

namespace detail {
// WriteFileAtomic with the rename step given, for tests.
Status WriteFileAtomicWith(const std::string& path, std::string_view data, mode_t mode,
                           int (*rename)(const char*, const char*));
}  // namespace detail

}  // namespace norvane::common
