// The standard process metrics, read from a proc file system tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "file_system.h"
#include "registry.h"

// The wall clock's time at boot as the clocks tell it now, in nanoseconds:
// it moves when the wall clock is set, and the kernel's boot time with it.
using WallClockAtBoot = std::function<int64_t()>;

// Reads <procRoot>/<pid>/{stat,fd,limits,net/netstat} on every collect, all
// through fs; a part that cannot be read only leaves its metrics out of that
// gather. The boot time in <procRoot>/stat is read until a collect has it,
// and again only once the wall clock at boot has moved: that file grows with
// the host's CPUs and interrupts, and the kernel sums it afresh for each
// read. When procRoot is not a directory (or its file system cannot be told)
// at creation it yields nothing ever. On a real proc file system the fd
// directory's size is the count of open descriptors; elsewhere its entries
// are counted. Thread-safe: besides values fixed at creation it holds the
// boot time behind a mutex, and fs and the clock must be safe to use from
// several threads.
class ProcessCollector : public Collector {
 public:
  // An empty clock is the system's.
  ProcessCollector(std::string procRoot, pid_t pid, FileSystem& fs = realFileSystem(),
                   WallClockAtBoot clock = {});

  std::vector<Desc> describe() const override;
  void collect(Snapshot* out) const override;

 private:
  // The whole file into *text; false when it cannot be read.
  bool read(const std::string& path, std::string* text) const;
  // In seconds since the epoch, read into *text when not known.
  std::optional<uint64_t> bootTime(std::string* text) const;

  FileSystem& fs_;
  std::string root_;
  std::string pidDir_;
  std::string statPath_, topStatPath_, fdPath_, limitsPath_, netstatPath_;
  bool usable_ = false;
  bool realProcfs_ = false;
  long pageSize_ = 4096;
  WallClockAtBoot clock_;

  struct BootTime {
    uint64_t seconds;
    int64_t clockWhenRead;
  };
  mutable std::mutex bootMu_;
  mutable std::optional<BootTime> boot_;
};
