#include "signal_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {
// The handler's only way to the queue.
std::atomic<SignalQueue*> gQueue{nullptr};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<SignalQueue*>::is_always_lock_free);
}  // namespace

SignalQueue::SignalQueue() : wakeFd_(eventfd(0, EFD_CLOEXEC)) {}

SignalQueue::~SignalQueue() {
  gQueue.store(nullptr);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SignalQueue::subscribe() {
  gQueue.store(this);
  struct sigaction sa {};
  sa.sa_handler = &SignalQueue::handle;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}

void SignalQueue::handle(int sig) {
  int saved = errno;
  if (SignalQueue* q = gQueue.load()) q->deliver(sig);
  errno = saved;
}

void SignalQueue::deliver(int sig) {
  std::atomic<int>& place = sig == SIGHUP ? reload_ : stop_;
  int empty = 0;
  if (!place.compare_exchange_strong(empty, sig)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

int SignalQueue::take() {
  if (int sig = stop_.load()) return sig;
  return reload_.exchange(0);
}

int SignalQueue::wait() {
  for (;;) {
    if (int sig = take()) return sig;
    uint64_t count;
    ssize_t n = read(wakeFd_, &count, sizeof count);
    if (n < 0 && errno != EINTR) return SIGTERM;  // cannot wait any more: stop cleanly
  }
}
