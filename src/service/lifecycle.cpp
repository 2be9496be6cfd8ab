// The gate every word of the service's state passes through.
#include "lifecycle.h"

#include <unistd.h>

#include <csignal>
#include <new>
#include <utility>

namespace {

// SIGTERM is logged as "terminated"; any other signal, SIGINT included, is logged as "interrupt".
const char* signalName(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

}  // namespace

Lifecycle::Lifecycle(LogSink& log, const Notifier& notify, Exit exit, std::string version)
    : log_(log), notify_(notify), exit_(std::move(exit)), version_(std::move(version)) {}

void Lifecycle::started(std::string_view listenAddr, std::string_view configPath,
                        std::string_view status) {
  // Every public method takes m_ first and returns at once once closed_ is set, so nothing is
  // logged, notified or exited after the first stop or fatal end.
  std::lock_guard lock(m_);
  if (closed_) return;
  log_.log(kInfo, "let's go!",
           {{"version", version_}, {"listen_addr", listenAddr}, {"config", configPath}});
  notify_.ready(status);
}

bool Lifecycle::reloading(std::string_view configPath) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  notify_.reloading();
  log_.log(kInfo, "reloading config", {{"config", configPath}});
  return true;
}

void Lifecycle::settle(const std::function<Verdict()>& handle) {
  std::lock_guard lock(m_);
  if (closed_) return;
  // The handler runs under the lock, so a stop that arrives meanwhile waits for the verdict; an
  // ohNo verdict ends with status 1 instead of reporting ready.
  Verdict verdict = handle();
  if (verdict.ohNo) {
    end(1, kError, "oh no!", {{"oh_no", true}});
    return;
  }
  notify_.ready(verdict.status);
}

void Lifecycle::stop(int sig, const std::function<void()>& halt) {
  std::lock_guard lock(m_);
  if (closed_) return;
  // Set before halt and exit_, so callers blocked on the lock find it closed and do nothing.
  closed_ = true;
  notify_.stopping();
  lastRecord(kInfo, "shutting down", {{"signal", signalName(sig)}});
  halt();
  exit_(0);
}

void Lifecycle::fail(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::lock_guard lock(m_);
  if (closed_) return;
  end(1, kError, msg, attrs);
}

void Lifecycle::end(int status, int level, std::string_view msg,
                    std::initializer_list<LogAttr> attrs) {
  // Callers already hold m_.
  closed_ = true;
  lastRecord(level, msg, attrs);
  exit_(status);
}

void Lifecycle::lastRecord(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  try {
    // Only bad_alloc is caught; the fallback writes the prefix, message and newline to standard
    // error and drops the attributes.
    log_.logLast(level, msg, attrs);
  } catch (const std::bad_alloc&) {
    // The record could not be made; standard error gets its message.
    for (std::string_view part : {std::string_view("tq-vaskory: "), msg, std::string_view("\n")}) {
      writeAll(STDERR_FILENO, part);
    }
  }
}

void awaitTheEnd() {
  // pause returns after each caught signal, so the loop waits forever.
  for (;;) pause();
}
