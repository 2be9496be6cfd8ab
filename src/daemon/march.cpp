#include "march.h"

#include "metrics.h"

namespace {

// An hour: the idle ticker's nominal period; it is stopped before use anyway.
constexpr std::chrono::nanoseconds kIdlePeriod = std::chrono::hours(1);

}  // namespace

void TickSchedule::reset(Time now, std::chrono::nanoseconds period) {
  running_ = true;
  start_ = now;
  period_ = period;
  due_ = now + period;
}

bool TickSchedule::take(Time now) {
  if (!running_ || now < due_) return false;
  auto periods = (now - start_) / period_ + 1;
  due_ = start_ + periods * period_;
  return true;
}

Ticker::Ticker(std::chrono::nanoseconds period) : rng_(std::random_device{}()) {
  schedule_.reset(std::chrono::steady_clock::now(), period);
}

void Ticker::reset(std::chrono::nanoseconds period) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    schedule_.reset(std::chrono::steady_clock::now(), period);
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
    auto now = std::chrono::steady_clock::now();
    bool tickDue = schedule_.running() && schedule_.due() <= now;
    if (stopClosed_ && (!tickDue || (rng_() & 1) == 0)) return Event::kStop;
    if (tickDue) {
      schedule_.take(now);
      return Event::kTick;
    }
    if (schedule_.running()) {
      cv_.wait_until(lock, schedule_.due());
    } else {
      cv_.wait(lock);
    }
  }
}

Marcher::Marcher(std::shared_ptr<Counter> marchTotal)
    : marchTotal_(std::move(marchTotal)), ticker_(kIdlePeriod) {
  ticker_.stop();
  startError_ = worker_.start([this] { run(); }, kStackBytes);
  if (startError_) startError_ = Error::wrap("marcher: ", std::move(*startError_));
}

Marcher::~Marcher() {
  halt();
  worker_.join();
}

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

std::unique_ptr<Marcher> newMarcher(const Metrics& m) {
  return std::make_unique<Marcher>(m.marchTotal);
}
