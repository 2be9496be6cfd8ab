// The server's records of bursts: the throttle that lets a report write at
// most one record per second, and the report of connections closed because
// memory ran out. Free of Asio.
#pragma once

#include <chrono>
#include <cstdint>

#include "log.h"

// Records of bursts (out-of-memory closes, idle connections closed for
// descriptors) are written at most once per this interval.
inline constexpr std::chrono::seconds kReportInterval{1};

// Lets a report write at most one record per kReportInterval.
class LogThrottle {
 public:
  bool due(std::chrono::steady_clock::time_point now) const {
    return !logged_ || now - last_ >= kReportInterval;
  }
  void logged(std::chrono::steady_clock::time_point now) {
    last_ = now;
    logged_ = true;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Connections closed because memory ran out, logged at most once per
// kReportInterval with how many there were since the last record.
class OomReport {
 public:
  explicit OomReport(LogSink& log) : log_(log) {}
  void note() noexcept {
    ++closed_;
    report();
  }
  // Called now and then, so that the end of a burst is logged too.
  void flush() noexcept {
    if (closed_ > 0) report();
  }

 private:
  void report() noexcept;

  LogSink& log_;
  int64_t closed_ = 0;
  LogThrottle throttle_;
};
