// Delivery of SIGHUP, SIGTERM and SIGINT: reloads to the main task, stops to
// a task of their own.
#pragma once

#include <signal.h>

// Runs fn with the three signals blocked in the calling thread, so that any
// thread it starts never takes them: until the main task subscribes they keep
// their default action, afterwards they wait for the tasks that wait for them.
template <class Fn>
decltype(auto) withSignalsBlocked(Fn fn) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  struct Restore {
    sigset_t old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{};
  pthread_sigmask(SIG_BLOCK, &set, &restore.old);
  return fn();
}

// The kernel's set of pending signals is the queue: each signal has one
// place, so a burst of SIGHUPs during a reload leaves one more reload. Stops
// and reloads are taken by different waits, so a stop never queues behind a
// reload that is stuck reading a file or parsing it.
class SignalQueue {
 public:
  SignalQueue();

  // From here on the signals wait for the two waits below instead of ending
  // the process. Every other thread must already have them blocked
  // (withSignalsBlocked); threads started afterwards inherit the block.
  void subscribe();

  // Blocks until SIGTERM or SIGINT and returns it.
  int waitStop();
  // Blocks until SIGHUP.
  void waitReload();

 private:
  sigset_t all_;     // SIGHUP, SIGTERM, SIGINT
  sigset_t stops_;   // SIGTERM, SIGINT
  sigset_t reload_;  // SIGHUP
};
