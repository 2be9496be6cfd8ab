// Made-up time for the heartbeat's ticker, moved only by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "march.h"

// Starts at zero. advance() wakes every thread waiting on the clock, and
// settle() waits until a thread is back in a wait having read the current
// time: by then it has taken whatever fell due up to now, so a test checks
// what a worker did at a time without sleeping.
//
// Lock order: a waiter holds its ticker's mutex, then takes mu_; advance()
// never holds mu_ while it takes a ticker's mutex.
class FakeClock : public TickerClock {
 public:
  Time now() override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_[std::this_thread::get_id()] = now_;
    return now_;
  }

  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<Time>) override {
    auto self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> g(mu_);
      // Time moved since the caller read it: an advance may have found no
      // waiter to wake, so the caller must look again.
      if (seen_[self] != now_) return;
      waiters_[self] = Waiter{&cv, lock.mutex()};
    }
    parked_.notify_all();
    cv.wait(lock);
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(self);
  }

  void advance(std::chrono::nanoseconds d) {
    std::map<std::thread::id, Waiter> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += d;
      waiters = waiters_;
    }
    // Under the waiter's own mutex, so the wake-up cannot fall between its
    // look at the time and its wait.
    for (const auto& [id, w] : waiters) {
      std::lock_guard<std::mutex> lock(*w.mu);
      w.cv->notify_all();
    }
  }
  // To an absolute time since the start; never backwards.
  void advanceTo(std::chrono::nanoseconds since) { advance(since - now().time_since_epoch()); }

  // Until a thread waits on the clock having read the current time; false
  // when none does within a generous bound (a worker that ended, or never
  // waits again).
  [[nodiscard]] bool settle() {
    std::unique_lock<std::mutex> lock(mu_);
    return parked_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [id, w] : waiters_) {
        if (seen_[id] == now_) return true;
      }
      return false;
    });
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
  };

  std::mutex mu_;
  std::condition_variable parked_;
  Time now_{};
  std::map<std::thread::id, Time> seen_;  // each thread's last reading
  std::map<std::thread::id, Waiter> waiters_;
};
