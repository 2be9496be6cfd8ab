#include "signal_queue.h"

#include <cerrno>
#include <ctime>

SignalQueue::SignalQueue() {
  sigemptyset(&stops_);
  sigaddset(&stops_, SIGTERM);
  sigaddset(&stops_, SIGINT);
  all_ = stops_;
  sigaddset(&all_, SIGHUP);
}

void SignalQueue::subscribe() { pthread_sigmask(SIG_BLOCK, &all_, nullptr); }

int SignalQueue::wait() {
  for (;;) {
    int sig = sigwaitinfo(&all_, nullptr);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return SIGTERM;  // waiting is impossible: stop cleanly rather than spin
    }
    if (sig == SIGHUP) {
      // The kernel hands out the lowest number first; a stop that waits as
      // well wins over the reload.
      timespec now{};
      if (int stop = sigtimedwait(&stops_, nullptr, &now); stop > 0) return stop;
    }
    return sig;
  }
}
