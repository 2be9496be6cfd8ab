// The signal mask that keeps helper threads from taking the service's signals.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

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
