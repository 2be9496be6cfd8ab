// Waiting for the service's signals.
#include "signal_queue.h"

#include <cerrno>

namespace {

// sigwaitinfo fails only on EINTR or a bad set; both mean "wait again".
int waitFor(const sigset_t& set) {
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

}  // namespace

SignalQueue::SignalQueue() {
  sigemptyset(&stops_);
  sigaddset(&stops_, SIGTERM);
  sigaddset(&stops_, SIGINT);
  sigemptyset(&reload_);
  sigaddset(&reload_, SIGHUP);
  all_ = stops_;
  sigaddset(&all_, SIGHUP);
}

void SignalQueue::subscribe() { pthread_sigmask(SIG_BLOCK, &all_, nullptr); }

int SignalQueue::waitStop() { return waitFor(stops_); }

void SignalQueue::waitReload() { waitFor(reload_); }
