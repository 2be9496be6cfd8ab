// The seam to the file system for reads, status, listings and link resolution.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptor_reserve.h"
#include "error.h"
#include "unix_time.h"

// What a file's status says, links followed.
struct FileStatus {
  FileTime mtime{};
  bool directory = false;
  // In bytes; a process's fd directory on a real proc file system gives its
  // number of open descriptors here.
  int64_t size = 0;
};

// Whatever the program reads from files goes through here: the loader's
// configuration and the process collector's proc tree. An interface so that
// tests can stage failures, times, swapped links and proc trees without
// touching the disk.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file at path, if it holds at most limit bytes, with errors
  // naming shown: a load reads through resolved paths but speaks of the paths
  // the operator configured. Errors read "open SHOWN: REASON" or "read SHOWN:
  // REASON"; a larger file (or one that keeps growing, or a device without
  // end) fails with "read SHOWN: file exceeds the limit of N bytes" after
  // reading at most limit + 1 bytes; a FIFO or device that goes quiet, or a
  // FIFO no writer opens, fails with "read SHOWN: no data for T" (see
  // PosixFileSystem).
  virtual MaybeError readFileAs(const std::string& path, const std::string& shown, size_t limit,
                                std::string* out) = 0;
  MaybeError readFile(const std::string& path, size_t limit, std::string* out) {
    return readFileAs(path, path, limit, out);
  }

  // The status, following symbolic links. Errors read "stat SHOWN: REASON".
  virtual MaybeError statusAs(const std::string& path, const std::string& shown,
                              FileStatus* out) = 0;
  MaybeError status(const std::string& path, FileStatus* out) { return statusAs(path, path, out); }
  MaybeError modTimeAs(const std::string& path, const std::string& shown, FileTime* mtime) {
    FileStatus st;
    if (MaybeError err = statusAs(path, shown, &st)) return err;
    *mtime = st.mtime;
    return std::nullopt;
  }

  // The type of the file system holding path (statfs's f_type, a magic
  // number); false when that cannot be had.
  virtual bool fileSystemType(const std::string& path, int64_t* type) = 0;

  // Entry names other than "." and "..", unsorted. False when the path is not
  // a directory that can be opened; a failure part-way keeps the names so far.
  virtual bool listDir(const std::string& path, std::vector<std::string>* names) = 0;

  // The absolute path with every symbolic link, "." and ".." resolved. False
  // when that fails: a missing file, a dangling link, a loop.
  virtual bool realPath(const std::string& path, std::string* out) = 0;
};

// The text of the error for a file over its size limit.
Error fileTooLarge(const std::string& path, size_t limit);

// How long the service's reads wait for a FIFO or device that sends nothing.
constexpr std::chrono::milliseconds kReadIdleLimit = std::chrono::seconds(10);

// The process's real file system: POSIX calls, and no state but the idle
// limit and the descriptor reserve.
class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(std::chrono::milliseconds idleLimit = kReadIdleLimit)
      : idleLimit_(idleLimit) {}
  // Files and directories are opened and closed through `descriptors`, so
  // that they get a descriptor when connections hold all the others. It
  // must outlive the file system.
  explicit PosixFileSystem(DescriptorReserve& descriptors,
                           std::chrono::milliseconds idleLimit = kReadIdleLimit)
      : idleLimit_(idleLimit), descriptors_(&descriptors) {}

  // Files on disk are read with plain blocking reads. Whatever can keep a
  // reader waiting (a FIFO, a terminal, /proc/kmsg) may do so for at most
  // idleLimit without sending a byte; a FIFO that has no writer yet waits as
  // long for one.
  MaybeError readFileAs(const std::string& path, const std::string& shown, size_t limit,
                        std::string* out) override;
  MaybeError statusAs(const std::string& path, const std::string& shown, FileStatus* out) override;
  bool fileSystemType(const std::string& path, int64_t* type) override;
  bool listDir(const std::string& path, std::vector<std::string>* names) override;
  bool realPath(const std::string& path, std::string* out) override;

 private:
  Error noData(const std::string& shown) const;
  // open(2), through the reserve if there is one.
  int open(const std::string& path, int flags);

  std::chrono::milliseconds idleLimit_;
  DescriptorReserve* descriptors_ = nullptr;
};

// The PosixFileSystem the service uses.
FileSystem& realFileSystem();
