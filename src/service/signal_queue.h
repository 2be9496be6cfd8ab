// Delivery of SIGHUP, SIGTERM and SIGINT: reloads to the main task, stops to
// a task of their own.
#pragma once

#include <signal.h>

#include "signal_mask.h"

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
