// A thread that runs calls for a caller who waits for each, so that work
// which recurses deeply (decoding YAML) gets a stack of a stated size rather
// than the caller's: the main thread's stack is whatever RLIMIT_STACK allowed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "error.h"
#include "thread.h"

class Worker {
 public:
  Worker() = default;
  // Lets the call under way finish, then ends and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  MaybeError start(size_t stackBytes);
  // Runs fn on the worker's thread and returns once fn has returned. Only
  // after a successful start, and from one caller at a time.
  void call(const std::function<void()>& fn);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;  // a job was handed over or finished, or stopping_
  const std::function<void()>* job_ = nullptr;
  bool stopping_ = false;
  Thread thread_;  // last: starts once everything above is ready
};
