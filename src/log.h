// JSON line logger. One process-wide instance; records below the shared
// level are dropped at the call.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

enum LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string_view key;
  std::variant<std::string_view, bool, int64_t> value;
};

// Where records go; the daemon and the HTTP server log through this so tests
// can capture records.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) = 0;
};

// Appends s as a JSON string: quoted, control bytes and invalid UTF-8
// escaped, U+2028/U+2029 escaped so the line survives JavaScript readers.
void appendJsonString(std::string* out, std::string_view s);

// RFC 3339 in the local zone (localtime_r, so TZ and /etc/localtime apply),
// nanoseconds with trailing zeros trimmed, "Z" for a zero offset.
std::string rfc3339Local(const timespec& ts);

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between are named after the
// level below with the distance added ("INFO+2", "DEBUG-1").
std::string levelName(int level);

// One complete line, line feed included.
std::string formatLogLine(const timespec& ts, int level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs);

// Writes one JSON object per line to a file descriptor, filtered by a level
// shared with whoever changes it at run time. Safe for concurrent use.
class JsonLogger : public LogSink {
 public:
  using Clock = std::function<timespec()>;

  // The descriptor is not owned. A descriptor that cannot take a line (closed,
  // broken pipe) loses the line; the process carries on.
  JsonLogger(int fd, std::atomic<int>& level, Clock clock = realtimeNow);

  void log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) override;

  static timespec realtimeNow();

 private:
  const int fd_;
  std::atomic<int>& level_;
  const Clock clock_;
  std::mutex mu_;  // one line at a time on the descriptor
};

// Writes all of s to fd, going on after short writes and interruptions; any
// other failure loses the rest silently.
void writeAll(int fd, std::string_view s);

// The process-wide logger. Until a sink is installed it drops every record.
LogSink& processLogger();
// Installs the process-wide logger (nullptr goes back to dropping). The sink
// must outlive every use of processLogger().
void setProcessLogger(LogSink* sink);
