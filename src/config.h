// The configuration record, its defaults and validation, and the loader that
// reads the main file plus conf.d fragments into one LoadResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

struct Config {
  struct Section {
    int64_t MarchInterval = 60;
    int64_t Generation = 0;
    std::string Cohort = "default";
    std::string LogLevel = "info";
    std::string ListenAddr = "0.0.0.0:8903";
    bool Blocker = false;
    bool OhNo = false;
    bool operator==(const Section&) const = default;
  } Vaskory;
  bool operator==(const Config&) const = default;
};

Config defaultConfig();

// First failing rule wins; at most one problem is reported.
MaybeError validate(const Config& c);

// Splits "host:port" (IPv6 hosts in brackets) without resolving anything.
MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port);

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct LoadResult {
  ::Config Config = defaultConfig();
  std::string SHA256;             // 12 lower-case hex digits; empty after a failure
  int64_t Fragments = 0;          // conf.d files applied
  std::optional<FileTime> Mtime;  // main file's modification time; none after a failure
  MaybeError Err;
};

LoadResult load(const std::string& path, bool withFragments);
// The same over another file system (tests stage failures and times there).
class FileSystem;
LoadResult load(const std::string& path, bool withFragments, FileSystem& fs);
LoadResult loadConfig(const std::string& path);      // with conf.d fragments
LoadResult loadConfigFile(const std::string& path);  // the main file alone
