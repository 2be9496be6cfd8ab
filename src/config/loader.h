// The loader: reads the main file plus its conf.d fragments, decodes them
// over one record, validates the combination and digests the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config.h"
#include "error.h"
#include "file_system.h"

// No configuration file (main or fragment) is read past this size: a link to
// /dev/zero or a file that keeps growing fails the load instead of the process.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

struct [[nodiscard]] LoadResult {
  ::Config Config = defaultConfig();
  std::string SHA256;             // 12 lower-case hex digits; empty after a failure
  int64_t Fragments = 0;          // conf.d files applied
  std::optional<FileTime> Mtime;  // main file's modification time; none after a failure
  MaybeError Err;
};

LoadResult load(const std::string& path, bool withFragments);
// The same over another file system (tests stage failures and times there).
LoadResult load(const std::string& path, bool withFragments, FileSystem& fs);
LoadResult loadConfig(const std::string& path);      // with conf.d fragments
LoadResult loadConfigFile(const std::string& path);  // the main file alone
