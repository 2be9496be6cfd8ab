// Seconds since the epoch, the way the metrics show a time.
#include "unix_time.h"

double unixSeconds(std::chrono::system_clock::time_point t) {
  // floor, not a float conversion, so ...109.999999999 s stays 109.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  return static_cast<double>(secs.count());
}

double unixSeconds(FileTime t) {
  // The nanoseconds count forward from the seconds, so these are the floor.
  return static_cast<double>(t.seconds);
}
