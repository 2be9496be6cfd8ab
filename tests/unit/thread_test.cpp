/*
 * Tests Thread, startDetached and Worker. Each runs a function on a new thread with a stack size
 * the caller chooses, and returns a MaybeError when the thread cannot start. ownStackBytes reads
 * the stack size the running thread actually got, so tests can check the requested size was
 * honoured. kImpossibleStack forces the failure path.
 */
#include "thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "worker.h"

namespace {

// The stack size of the calling thread, as the system gave it.
size_t ownStackBytes() {
  pthread_attr_t attr;
  // pthread_getattr_np is a glibc extension; 0 means the size could not be read.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Far more address space than any host has: the stack cannot be mapped.
constexpr size_t kImpossibleStack = size_t{1} << 50;

TEST(Thread, RunsWithTheStackItWasGivenNotTheDefault) {
  // From 1 byte, below the system minimum, up to 20 MiB, above the usual 8 MiB default.
  for (size_t asked : {size_t{1}, size_t{64} << 10, size_t{3} << 20, size_t{20} << 20}) {
    size_t got = 0;
    Thread t;
    ASSERT_FALSE(t.start([&got] { got = ownStackBytes(); }, asked)) << asked;
    t.join();
    EXPECT_GE(got, asked);
    // Not the default of RLIMIT_STACK (8 MiB here); sanitizer runtimes add to small stacks.
    EXPECT_LE(got, std::max<size_t>(asked, PTHREAD_STACK_MIN) + (size_t{1} << 20)) << asked;
  }
}

TEST(Thread, FailureToStartIsAValueAndDropsTheFunction) {
  auto held = std::make_shared<int>(0);
  Thread t;
  // The lambda holds a copy of held, which lets the test see whether the function is kept after
  // the failed start.
  MaybeError err = t.start([held] { ++*held; }, kImpossibleStack);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "start thread: resource temporarily unavailable");
  EXPECT_FALSE(t.started());
  // A count of 1 means the Thread kept no copy of the function after failing.
  EXPECT_EQ(held.use_count(), 1);
  t.join();  // nothing to wait for
  EXPECT_EQ(*held, 0);
}

TEST(Thread, DestructionJoins) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool finished = false;
  {
    Thread t;
    ASSERT_FALSE(t.start(
        [&] {
          released.wait();
          finished = true;
        },
        size_t{64} << 10));
    // The thread waits for release, so it can still be running when t leaves scope. finished being
    // true afterwards shows the destructor waited for it.
    release.set_value();
  }
  EXPECT_TRUE(finished);
}

TEST(Thread, StartsOnlyOnce) {
  Thread t;
  ASSERT_FALSE(t.start([] {}, size_t{64} << 10));
  // A second start on the same Thread is refused with an error.
  MaybeError again = t.start([] {}, size_t{64} << 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "start thread: already started");
}

TEST(StartDetached, RunsOrSaysWhyNot) {
  std::promise<size_t> stack;
  std::future<size_t> got = stack.get_future();
  ASSERT_FALSE(startDetached([&stack] { stack.set_value(ownStackBytes()); }, size_t{2} << 20));
  // get blocks until the detached thread has run and reported its stack size.
  EXPECT_GE(got.get(), size_t{2} << 20);

  MaybeError err = startDetached([] {}, kImpossibleStack);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "start thread: resource temporarily unavailable");
}

TEST(Worker, RunsEachCallOnItsOwnStackBeforeReturning) {
  Worker w;
  ASSERT_FALSE(w.start(size_t{3} << 20));
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::thread::id where;
    size_t stack = 0;
    // call returns only after the function has run on the worker's thread, so where and stack are
    // read after it without locking.
    w.call([&] {
      where = std::this_thread::get_id();
      stack = ownStackBytes();
      seen.push_back("call " + std::to_string(i));
    });
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_GE(stack, size_t{3} << 20);
  }
  // The calls ran in the order they were made.
  EXPECT_EQ(seen, (std::vector<std::string>{"call 0", "call 1", "call 2"}));
}

TEST(Worker, FailureToStartIsAValueAndDestructionStillEnds) {
  Worker w;
  MaybeError err = w.start(kImpossibleStack);
  ASSERT_TRUE(err);
  // Reaching the end of the test shows that destroying a worker that never started returns.
  EXPECT_EQ(err->message(), "start thread: resource temporarily unavailable");
}

TEST(Worker, DestructionEndsAnIdleWorker) {
  auto w = std::make_unique<Worker>();
  ASSERT_FALSE(w->start(size_t{64} << 10));
  // One call first, so the worker has run and is idle when reset destroys it.
  w->call([] {});
  w.reset();  // returns: the worker saw the stop
}

}  // namespace
