// Threads with a stack of a stated size whose failure to start is a value.
//
// std::thread throws when the system refuses a thread (too many processes
// for the user, no address space left), and takes its stack size from
// RLIMIT_STACK, which an operator may have set to a few kilobytes. Every
// thread of the program states what it needs instead.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "error.h"

class Thread {
 public:
  Thread() = default;
  // Joins a started thread that was not joined yet.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn, which must not throw, on a new thread with a stack of at least
  // stackBytes. Call at most once; on failure fn is dropped and the error
  // says why.
  MaybeError start(std::function<void()> fn, size_t stackBytes);
  // Waits for a started thread to end; returns at once for one never started.
  void join();
  bool started() const { return started_; }

 private:
  pthread_t id_{};
  bool started_ = false;
  bool joined_ = false;
};

// Runs fn on a new thread that nobody joins, with a stack of at least stackBytes.
MaybeError startDetached(std::function<void()> fn, size_t stackBytes);
