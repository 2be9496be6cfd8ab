// The process-wide logger: the sink every part of the service logs through,
// and the exit that gives it time to write its last records.
#pragma once

#include <chrono>

#include "log.h"

// The process-wide logger. Until a sink is installed it drops every record.
LogSink& processLogger();
// Installs the process-wide logger (nullptr goes back to dropping). The sink
// must outlive every use of processLogger().
void setProcessLogger(LogSink* sink);

// How long an exit gives the process-wide logger to write its last records.
inline constexpr std::chrono::milliseconds kExitLogWait{100};

// Ends the process at once with status (std::_Exit: no destructors, other
// threads stop wherever they are), after the process-wide logger has written
// the records logged before the call, or kExitLogWait has passed.
[[noreturn]] void flushLogAndExit(int status);
