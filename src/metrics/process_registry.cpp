// The registry the service serves, with the process collector already in it.
#include "process_registry.h"

#include <unistd.h>

#include <utility>

#include "process_collector.h"

namespace {

std::unique_ptr<Registry> withCollector(std::string procRoot, FileSystem& fs) {
  auto reg = std::make_unique<Registry>();
  // The collector describes nothing without a usable proc root, so this
  // registration cannot clash.
  (void)reg->registerCollector(
      std::make_shared<ProcessCollector>(std::move(procRoot), ::getpid(), fs));
  return reg;
}

}  // namespace

std::unique_ptr<Registry> newRegistry() { return newRegistry("/proc"); }

std::unique_ptr<Registry> newRegistry(FileSystem& fs) { return withCollector("/proc", fs); }

std::unique_ptr<Registry> newRegistry(std::string procRoot) {
  return withCollector(std::move(procRoot), realFileSystem());
}
