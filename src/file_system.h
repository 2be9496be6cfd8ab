// The loader's view of the file system: bounded whole-file reads, status with
// links followed, and directory listings. An interface so that tests can
// stage failures and times without touching the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file, if it holds at most limit bytes. Errors read "open PATH:
  // REASON" or "read PATH: REASON"; a larger file (or one that keeps growing,
  // or a device without end) fails with "read PATH: file exceeds the limit
  // of N bytes" after reading at most limit + 1 bytes.
  virtual MaybeError readFile(const std::string& path, size_t limit, std::string* out) = 0;

  // Modification time, following symbolic links. Errors read "stat PATH: REASON".
  virtual MaybeError modTime(const std::string& path, FileTime* mtime) = 0;

  // Entry names other than "." and "..", unsorted. False when the path is not
  // a directory that can be opened; a failure part-way keeps the names so far.
  virtual bool listDir(const std::string& path, std::vector<std::string>* names) = 0;
};

// The text of the error for a file over its size limit.
Error fileTooLarge(const std::string& path, size_t limit);

// The process's real file system (POSIX calls, no state of its own).
FileSystem& realFileSystem();
