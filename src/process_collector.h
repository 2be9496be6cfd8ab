// The standard process metrics, read from a proc file system tree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "file_system.h"
#include "registry.h"

// Reads <procRoot>/<pid>/{stat,fd,limits,net/netstat} and <procRoot>/stat on
// every collect; a part that cannot be read only leaves its metrics out of
// that gather. When procRoot is unusable at creation it yields nothing ever.
// Thread-safe: holds only values fixed at creation.
class ProcessCollector : public Collector {
 public:
  ProcessCollector(std::string procRoot, pid_t pid, FileSystem& fs = realFileSystem());

  std::vector<Desc> describe() const override;
  void collect(std::vector<pb::MetricFamily>* out) const override;

 private:
  std::optional<std::string> read(const std::string& path) const;

  FileSystem& fs_;
  std::string root_;
  std::string pidDir_;
  bool usable_ = false;
  bool realProcfs_ = false;
  long pageSize_ = 4096;
};
