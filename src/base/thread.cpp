// Starting threads with a stated stack, failure as a value.
#include "thread.h"

#include <limits.h>

#include <algorithm>
#include <memory>

#include "format.h"

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Starts fn on a thread; the attributes say its stack and whether it is joinable.
MaybeError create(pthread_t* id, std::function<void()> fn, size_t stackBytes, bool detached) {
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Error("start thread: " + errnoText(rc));
  rc = pthread_attr_setstacksize(&attr, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(id, &attr, trampoline, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error("start thread: " + errnoText(rc));
  (void)arg.release();  // the thread owns it now
  return std::nullopt;
}

}  // namespace

Thread::~Thread() { join(); }

MaybeError Thread::start(std::function<void()> fn, size_t stackBytes) {
  if (started_) return Error("start thread: already started");
  if (MaybeError err = create(&id_, std::move(fn), stackBytes, false)) return err;
  started_ = true;
  return std::nullopt;
}

void Thread::join() {
  if (!started_ || joined_) return;
  pthread_join(id_, nullptr);
  joined_ = true;
}

MaybeError startDetached(std::function<void()> fn, size_t stackBytes) {
  pthread_t id;
  return create(&id, std::move(fn), stackBytes, true);
}
