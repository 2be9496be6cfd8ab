// Delivery of SIGHUP, SIGTERM and SIGINT to the main task.
#pragma once

#include <signal.h>

// Runs fn with the three signals blocked in the calling thread, so that any
// thread it starts never takes them: until the main task subscribes they keep
// their default action, afterwards they wait for the main task alone.
template <class Fn>
auto withSignalsBlocked(Fn fn) {
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto result = fn();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The kernel's set of pending signals is the queue: each signal has one
// place, so a burst of SIGHUPs during a reload leaves one more reload, and a
// waiting reload never takes the place of a stop.
class SignalQueue {
 public:
  SignalQueue();

  // From here on the signals wait for wait() instead of ending the process.
  // Every other thread must already have them blocked (withSignalsBlocked).
  void subscribe();

  // Blocks until a signal waits and takes it; a waiting stop goes first.
  int wait();

 private:
  sigset_t all_;    // SIGHUP, SIGTERM, SIGINT
  sigset_t stops_;  // SIGTERM, SIGINT
};
