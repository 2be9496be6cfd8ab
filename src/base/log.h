// JSON line logging: records below a shared level are dropped at the call,
// the rest formatted on the caller's thread and written by the writer's. The
// process-wide logger is in process_logger.h.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "log_writer.h"

enum LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug" -4, "warn" 4, "error" 8, anything else 0; exact, case-sensitive.
int parseLevel(std::string_view text);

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
  // The process's last record: whatever anyone logs after it is dropped,
  // so it stays the last word even while other threads go on. A record the
  // level filters out still closes the log.
  virtual void logLast(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
    log(level, msg, attrs);
  }
  // Waits until the records logged before the call are out, or bound has
  // passed; true in the first case. A sink that writes at the call is always out.
  virtual bool flush(std::chrono::milliseconds /*bound*/) { return true; }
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
//
// A record is formatted on the caller's thread and handed to the logger's own
// writer thread (LineWriter), so logging never waits on the descriptor: a
// reader that stops reading costs lines, never a stuck caller. While more
// than the backlog is waiting to be written, new records are lost.
//
// Lifetime: the process-wide logger lives until the process ends with
// std::_Exit (flushLogAndExit), which also ends a writer stuck in write(2).
// Any other logger, as in tests, is destroyed only while its descriptor will
// take or refuse a line (a pipe that is drained or whose read end is closed,
// a file): destruction joins the writer, and a write(2) blocked in the kernel
// cannot be cut short. LineWriter says what destruction writes and gives up.
class JsonLogger : public LogSink {
 public:
  using Clock = std::function<timespec()>;

  // The descriptor is not owned. A descriptor that cannot take a line (closed,
  // broken pipe) loses the line; the process carries on.
  JsonLogger(int fd, std::atomic<int>& level, Clock clock = realtimeNow,
             size_t backlogBytes = LineWriter::kDefaultBacklog);

  void log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) override;
  void logLast(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) override;

  // Waits until every record logged before the call has been written or lost,
  // or bound has passed, whichever comes first; true in the first case.
  bool flush(std::chrono::milliseconds bound) override;

  // Records lost so far: over the backlog or refused by the descriptor.
  uint64_t lostLines() const { return writer_.lostLines(); }

  // Why the writer thread did not start; then every record is lost, and
  // whoever must still be told is told with writeAll.
  const MaybeError& writerError() const { return writer_.startError(); }

  static timespec realtimeNow();

 private:
  std::atomic<int>& level_;
  const Clock clock_;
  LineWriter writer_;
};

// Writes all of s to fd, going on after short writes and interruptions; any
// other failure loses the rest silently.
void writeAll(int fd, std::string_view s);
