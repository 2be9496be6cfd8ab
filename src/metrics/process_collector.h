// The standard process metrics, read from a proc file system tree.
#pragma once

#include <sys/types.h>

#include <string>

#include "file_system.h"
#include "registry.h"

// Reads <procRoot>/<pid>/{stat,fd,limits,net/netstat} and <procRoot>/stat on
// every collect, all through fs; a part that cannot be read only leaves its
// metrics out of that gather. When procRoot is not a directory (or its file
// system cannot be told) at creation it yields nothing ever. On a real proc
// file system the fd directory's size is the count of open descriptors;
// elsewhere its entries are counted. Thread-safe: holds only values fixed at
// creation, and fs must be safe to use from several threads.
class ProcessCollector : public Collector {
 public:
  ProcessCollector(std::string procRoot, pid_t pid, FileSystem& fs = realFileSystem());

  std::vector<Desc> describe() const override;
  void collect(Snapshot* out) const override;

 private:
  // The whole file into *text; false when it cannot be read.
  bool read(const std::string& path, std::string* text) const;

  FileSystem& fs_;
  std::string root_;
  std::string pidDir_;
  std::string statPath_, topStatPath_, fdPath_, limitsPath_, netstatPath_;
  bool usable_ = false;
  bool realProcfs_ = false;
  long pageSize_ = 4096;
};
