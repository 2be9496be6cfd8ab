// The service's word on its own state, to the log and to the service
// manager, and the way it ends: one gate, so whatever comes first of a stop
// and a load's end is the whole story.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "log.h"
#include "notify_socket.h"

// Safe for concurrent use: the main task, the stop task and the server
// thread all pass through it. Once a stop has begun, or the process has been
// told to end, nothing more is said to anyone: no record, no notification,
// no load applied.
class Lifecycle {
 public:
  // How the process ends: flushLogAndExit in the service. One that returns,
  // as a test's does, leaves the lifecycle ended: it says nothing more.
  using Exit = std::function<void(int status)>;

  // What a load's handling leaves: whether its configuration asks the
  // process to stop, and the status line that then describes what runs.
  struct Verdict {
    bool ohNo = false;
    std::string status;
  };

  // log and notify must outlive the lifecycle; version is what "let's go!"
  // names.
  Lifecycle(LogSink& log, const Notifier& notify, Exit exit, std::string version);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Start-up is done: "let's go!" and readiness.
  void started(std::string_view listenAddr, std::string_view configPath, std::string_view status);

  // A reload's load is about to begin: the manager and the log hear of it.
  // False, with nothing said, once a stop has begun: the load is not made.
  bool reloading(std::string_view configPath);

  // Makes a load's outcome visible: `handle` (the daemon's handling, with its
  // records and metrics) runs, then the manager hears the new status, or the
  // process ends with "oh no!" and status 1. Once a stop has begun `handle`
  // does not run at all, so the stop's record stays the last.
  void settle(const std::function<Verdict()>& handle);

  // The stop: STOPPING=1, "shutting down" as the last record, `halt`, then
  // status 0. Whatever waits at the gate meanwhile never gets through.
  void stop(int sig, const std::function<void()>& halt);

  // A failure that ends the process with status 1 after its record, the
  // last one. Returns only when a stop has begun, which ends the process
  // itself: the caller then waits for it.
  void fail(std::string_view msg, std::initializer_list<LogAttr> attrs);

 private:
  // Under m_: the last record, then the exit.
  void end(int status, int level, std::string_view msg, std::initializer_list<LogAttr> attrs);
  // The record after which the log takes no other; one that cannot be made
  // for want of memory goes to standard error as its message alone.
  void lastRecord(int level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  LogSink& log_;
  const Notifier& notify_;
  const Exit exit_;
  const std::string version_;
  std::mutex m_;
  bool closed_ = false;  // a stop has begun, or the process was told to end
};

// Waits for an end that another thread has begun (Lifecycle::fail returned).
[[noreturn]] void awaitTheEnd();
