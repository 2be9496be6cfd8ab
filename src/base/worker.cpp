// A thread that runs calls for a waiting caller.
#include "worker.h"

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

MaybeError Worker::start(size_t stackBytes) {
  return thread_.start([this] { run(); }, stackBytes);
}

void Worker::call(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  job_ = &fn;
  cv_.notify_all();
  // Holds the caller until run clears job_ after fn returns, which keeps fn, held only by pointer,
  // alive throughout.
  cv_.wait(lock, [this] { return job_ == nullptr; });
}

void Worker::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || job_ != nullptr; });
    // Waking with no job means stopping_ is set; a job handed over before the stop still runs
    // first.
    if (job_ == nullptr) return;
    lock.unlock();
    (*job_)();
    lock.lock();
    job_ = nullptr;
    cv_.notify_all();
  }
}
