// The heartbeat: a worker that adds 1 to the march counter once per interval unless blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "error.h"
#include "registry.h"
#include "thread.h"

struct Metrics;

// What the heartbeat's settings are pushed to; lets the daemon be tested
// without a worker thread.
class MarchControl {
 public:
  virtual ~MarchControl() = default;
  // Sets the blocked flag and restarts the schedule. interval must be positive.
  virtual void apply(std::chrono::nanoseconds interval, bool blocked) = 0;
};

// Due times of a periodic ticker, free of threads and clocks so the
// arithmetic can be tested with made-up times. Tick k of a schedule falls due
// at reset + k * period; ticks are pulled, so at most one is ever waiting.
class TickSchedule {
 public:
  using Time = std::chrono::steady_clock::time_point;

  void reset(Time now, std::chrono::nanoseconds period);
  void stop() { running_ = false; }
  bool running() const { return running_; }
  // The next tick's due time; meaningful only while running.
  Time due() const { return due_; }
  // Takes the tick that is due at now, if any. Ticks missed in between are
  // dropped: the next one falls due at the first whole period after the
  // reset that lies past now, so the phase is kept.
  bool take(Time now);

 private:
  bool running_ = false;
  Time start_{};
  std::chrono::nanoseconds period_{1};
  Time due_{};
};

// The ticker's time: the reading and the wait for a due time. The real one
// is the monotonic clock; tests pass a made-up one that moves only when told,
// so a test of the heartbeat waits on no real time.
class TickerClock {
 public:
  using Time = TickSchedule::Time;

  virtual ~TickerClock() = default;
  virtual Time now() = 0;
  // Waits on cv (lock held, as for cv.wait) until notified or, given a due
  // time, until the clock reaches it. May return early, like any wait on a
  // condition variable: the caller looks again.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<Time> due) = 0;
};

// std::chrono::steady_clock; stateless.
TickerClock& steadyClock();

// A periodic ticker, waited on together with a stop notification so one wait
// watches both. Safe for use from two threads: one waiting, the other
// resetting, stopping or closing.
class Ticker {
 public:
  enum class Event { kTick, kStop };

  // Starts running with the given period. The clock must outlive the ticker.
  explicit Ticker(std::chrono::nanoseconds period, TickerClock& clock = steadyClock());

  // A tick of the old schedule not yet taken is gone once these return.
  void reset(std::chrono::nanoseconds period);
  void stop();
  // Closes the stop notification: from now on every wait sees it. Idempotent.
  void closeStop();

  // Blocks until a tick is due or the stop notification is closed; when both
  // are, picks one pseudo-randomly with equal chance. Without a schedule and
  // without stop it sleeps with no timeout.
  Event wait();

 private:
  TickerClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  TickSchedule schedule_;
  bool stopClosed_ = false;
  std::minstd_rand rng_;
};

// Owns the heartbeat's worker thread, started idle by the constructor; the
// first apply starts the schedule. A worker that could not start says why in
// startError(), and the marcher never counts.
class Marcher : public MarchControl {
 public:
  // Waits on a lock and adds 1: little, the rest is slack for sanitizer builds.
  static constexpr size_t kStackBytes = size_t{128} << 10;

  // marchTotal is the metric set's own counter, shared, not a copy. The
  // clock must outlive the marcher.
  explicit Marcher(std::shared_ptr<Counter> marchTotal, TickerClock& clock = steadyClock());
  // Halts and then joins the worker, so it never outlives the members it
  // uses; the join is short because the worker wakes on the stop at once.
  ~Marcher() override;
  Marcher(const Marcher&) = delete;
  Marcher& operator=(const Marcher&) = delete;

  void apply(std::chrono::nanoseconds interval, bool blocked) override;
  // Asks the worker to end and returns without waiting. Later calls do nothing.
  void halt();
  // Why the worker did not start; none once it runs.
  const MaybeError& startError() const { return startError_; }

 private:
  void run();

  const std::shared_ptr<Counter> marchTotal_;
  std::mutex mu_;  // guards blocked_
  bool blocked_ = false;
  Ticker ticker_;
  std::once_flag once_;
  MaybeError startError_;
  Thread worker_;  // last, so it starts after everything it uses
};

// The marcher of a metric set, over its marchTotal counter.
std::unique_ptr<Marcher> newMarcher(const Metrics& m, TickerClock& clock = steadyClock());
