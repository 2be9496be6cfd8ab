// Delivery of SIGHUP, SIGTERM and SIGINT to the main task.
#pragma once

#include <atomic>
#include <csignal>

// Holds at most one waiting reload and, apart from it, one waiting stop, so
// a stop request is never discarded because a reload is already waiting.
// Delivery never blocks; a signal that finds its place taken is dropped.
// One instance per process: the signal handler reaches it through a pointer
// set by subscribe().
class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Installs the handlers; until then the signals keep their default action.
  void subscribe();

  // Blocks until a signal is waiting and takes it; a stop goes first.
  int wait();

 private:
  static void handle(int sig);
  void deliver(int sig);
  int take();

  // Lock-free atomics: safe in a handler that may run on any thread.
  std::atomic<int> reload_{0};
  std::atomic<int> stop_{0};
  int wakeFd_ = -1;  // an eventfd the handler writes to
};
