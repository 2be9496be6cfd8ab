// Seconds since the epoch, the way the metrics show a time.
#pragma once

#include <chrono>
#include <cstdint>

// A time as a file's status holds it: whole seconds since the epoch, as many
// as the file system can hold, and the nanoseconds past them. Not one count
// of nanoseconds, which a signed 64-bit integer holds only up to April 2262.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 to 999,999,999, also before the epoch
  bool operator==(const FileTime&) const = default;
};

// Whole seconds since the epoch, the fraction dropped (never rounded up), as
// a gauge's value.
double unixSeconds(std::chrono::system_clock::time_point t);
// The floor, as above: -0.5 s is -1.
double unixSeconds(FileTime t);
