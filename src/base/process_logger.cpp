// The process-wide logger: the sink every part of the service logs through,
// and the exit that gives it time to write its last records.
#include "process_logger.h"

#include <atomic>
#include <cstdlib>

namespace {

class DropSink : public LogSink {
 public:
  void log(int, std::string_view, std::initializer_list<LogAttr>) override {}
};

DropSink gDropSink;
std::atomic<LogSink*> gProcessSink{nullptr};

}  // namespace

LogSink& processLogger() {
  LogSink* sink = gProcessSink.load();
  return sink != nullptr ? *sink : gDropSink;
}

void setProcessLogger(LogSink* sink) { gProcessSink.store(sink); }

void flushLogAndExit(int status) {
  processLogger().flush(kExitLogWait);
  std::_Exit(status);
}
