// The loader's view of the file system: whole-file reads, status with links
// followed, and directory listings. An interface so that tests can stage
// failures and times without touching the disk.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "error.h"

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file. Errors read "open PATH: REASON" or "read PATH: REASON".
  virtual MaybeError readFile(const std::string& path, std::string* out) = 0;

  // Modification time, following symbolic links. Errors read "stat PATH: REASON".
  virtual MaybeError modTime(const std::string& path, FileTime* mtime) = 0;

  // Entry names other than "." and "..", unsorted. False when the path is not
  // a directory that can be opened; a failure part-way keeps the names so far.
  virtual bool listDir(const std::string& path, std::vector<std::string>* names) = 0;
};

// The process's real file system (POSIX calls, no state of its own).
FileSystem& realFileSystem();
