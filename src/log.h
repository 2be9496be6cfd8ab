// JSON line logger. One process-wide instance; records below the shared
// level are dropped at the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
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
