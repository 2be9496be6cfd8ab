// The heartbeat's schedule arithmetic, its ticker and the marcher's worker.
#include "march.h"

#include "metrics.h"

namespace {

// An hour: the idle ticker's nominal period; it is stopped before use anyway.
constexpr std::chrono::nanoseconds kIdlePeriod = std::chrono::hours(1);

// Waits on the real monotonic clock; wait_until returns on notification, on reaching the due time
// or spuriously, and the plain wait only on notification, which is the case for a stopped
// schedule.
class SteadyClock : public TickerClock {
 public:
  Time now() override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<Time> due) override {
    if (due) {
      cv.wait_until(lock, *due);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace

// A function-local static, so one instance is built on first use and shared by every caller.
TickerClock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

// The first tick falls due one period after now: a reset at 100 with period 10 is due at 110.
void TickSchedule::reset(Time now, std::chrono::nanoseconds period) {
  running_ = true;
  start_ = now;
  period_ = period;
  due_ = now + period;
}

// Counts whole periods since the reset. With start 100, period 10 and now 137, that is 37 / 10 =
// 3, plus 1, so the next tick is due at 140 and the ticks due at 120 and 130 are dropped.
bool TickSchedule::take(Time now) {
  if (!running_ || now < due_) return false;
  auto periods = (now - start_) / period_ + 1;
  due_ = start_ + periods * period_;
  return true;
}

Ticker::Ticker(std::chrono::nanoseconds period, TickerClock& clock)
    : clock_(clock), rng_(std::random_device{}()) {
  schedule_.reset(clock_.now(), period);
}

void Ticker::reset(std::chrono::nanoseconds period) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    schedule_.reset(clock_.now(), period);
  }
  cv_.notify_all();
}

void Ticker::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    schedule_.stop();
  }
  cv_.notify_all();
}

void Ticker::closeStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopClosed_ = true;
  }
  cv_.notify_all();
}

Ticker::Event Ticker::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto now = clock_.now();
    bool tickDue = schedule_.running() && schedule_.due() <= now;
    // Once the stop is closed, a due tick still wins only when the low bit of the generator is
    // set.
    if (stopClosed_ && (!tickDue || (rng_() & 1) == 0)) return Event::kStop;
    if (tickDue) {
      schedule_.take(now);
      return Event::kTick;
    }
    // A stopped schedule gives no due time, so only reset, stop or closeStop can wake this wait.
    clock_.waitUntil(cv_, lock,
                     schedule_.running() ? std::optional(schedule_.due()) : std::nullopt);
  }
}

// The ticker is built with the idle period and then stopped, so the worker sleeps without a
// timeout until the first apply.
Marcher::Marcher(std::shared_ptr<Counter> marchTotal, TickerClock& clock)
    : marchTotal_(std::move(marchTotal)), ticker_(kIdlePeriod, clock) {
  ticker_.stop();
  startError_ = worker_.start([this] { run(); }, kStackBytes);
  if (startError_) startError_ = Error::wrap("marcher: ", std::move(*startError_));
}

Marcher::~Marcher() {
  // Halting first matters: the worker may be in an untimed wait, and the join would never return.
  halt();
  worker_.join();
}

// blocked_ is stored before the reset, so every tick of the new schedule already sees the new
// flag.
void Marcher::apply(std::chrono::nanoseconds interval, bool blocked) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = blocked;
  }
  ticker_.reset(interval);
}

void Marcher::halt() {
  std::call_once(once_, [this] { ticker_.closeStop(); });
}

void Marcher::run() {
  // The flag is read under mu_, but the counter is incremented after the lock is released.
  while (ticker_.wait() == Ticker::Event::kTick) {
    bool blocked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocked = blocked_;
    }
    if (!blocked) marchTotal_->inc();
  }
  ticker_.stop();
}

std::unique_ptr<Marcher> newMarcher(const Metrics& m, TickerClock& clock) {
  return std::make_unique<Marcher>(m.marchTotal, clock);
}
