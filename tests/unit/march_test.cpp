#include "march.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// ---- TickSchedule: the ticker's arithmetic with made-up times ----

TickSchedule::Time at(int64_t ms) { return TickSchedule::Time(std::chrono::milliseconds(ms)); }

TEST(TickSchedule, TakesTicksOnTheGridOfTheReset) {
  struct Step {
    int64_t now;
    bool tick;
    int64_t nextDue;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"on time", {{9, false, 10}, {10, true, 20}, {20, true, 30}, {29, false, 30}}},
      {"late by less than a period keeps the phase", {{13, true, 20}, {21, true, 30}}},
      // A worker held up for several periods gets one tick, not a backlog.
      {"held up", {{55, true, 60}, {58, false, 60}, {60, true, 70}}},
      {"held up onto a grid point", {{50, true, 60}, {50, false, 60}}},
  };
  for (const Case& c : cases) {
    TickSchedule s;
    s.reset(at(0), 10ms);
    for (const Step& step : c.steps) {
      EXPECT_EQ(s.take(at(step.now)), step.tick) << c.name << " at " << step.now;
      EXPECT_EQ(s.due(), at(step.nextDue)) << c.name << " at " << step.now;
    }
  }
}

TEST(TickSchedule, ResetStartsAFreshGridAndDropsTheWaitingTick) {
  TickSchedule s;
  s.reset(at(0), 50ms);
  s.reset(at(70), 50ms);  // the tick due at 50 was waiting
  EXPECT_FALSE(s.take(at(110)));
  EXPECT_TRUE(s.take(at(120)));
  EXPECT_EQ(s.due(), at(170));
}

TEST(TickSchedule, StoppedNeverTicks) {
  TickSchedule s;
  EXPECT_FALSE(s.take(at(1000000)));
  s.reset(at(0), 10ms);
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.take(at(15)));
}

// ---- Ticker: the real clock ----

// A tick that is due when the stop is closed loses half the time; over many
// tries both sides must show up. Without a due tick the stop always wins.
TEST(Ticker, StopAndDueTickRacePseudoRandomly) {
  int ticks = 0, stops = 0;
  for (int i = 0; i < 60; ++i) {
    Ticker t(1h);
    t.reset(1ns);
    std::this_thread::sleep_for(1ms);
    t.closeStop();
    if (t.wait() == Ticker::Event::kTick) {
      ++ticks;
    } else {
      ++stops;
    }
    t.stop();
    EXPECT_EQ(t.wait(), Ticker::Event::kStop);
  }
  EXPECT_GT(ticks, 0);
  EXPECT_GT(stops, 0);
}

// A tick that was due before a reset or a stop is gone: only the stop is left.
TEST(Ticker, ResetAndStopDiscardTheWaitingTick) {
  for (bool useStop : {false, true}) {
    Ticker t(1h);
    t.reset(1ms);
    std::this_thread::sleep_for(20ms);
    if (useStop) {
      t.stop();
    } else {
      t.reset(1h);
    }
    t.closeStop();
    EXPECT_EQ(t.wait(), Ticker::Event::kStop) << (useStop ? "stop" : "reset");
  }
}

// After being held up for many periods the waiter gets one tick at once and
// then ticks on the old grid only: tick k of the grid cannot arrive before
// reset + k * period, and grid points before the hold-up ended are gone.
TEST(Ticker, HeldUpWaiterGetsOneTickThenKeepsThePhase) {
  constexpr auto kPeriod = 40ms;
  constexpr int kHeldPeriods = 6;
  Ticker t(1h);
  auto before = Clock::now();
  t.reset(kPeriod);
  std::this_thread::sleep_for(kHeldPeriods * kPeriod);
  constexpr int kTaken = 3;
  for (int i = 0; i < kTaken; ++i) ASSERT_EQ(t.wait(), Ticker::Event::kTick);
  auto elapsedPeriods = (Clock::now() - before) / kPeriod;
  EXPECT_LE(kTaken, 1 + elapsedPeriods - kHeldPeriods) << "missed ticks were queued";
}

// ---- Marcher ----

// Waits, with a generous deadline, until the counter reaches want.
bool waitForCount(const Counter& c, double want) {
  auto deadline = Clock::now() + 20s;
  while (c.value() < want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Upper bound of ticks a schedule started no earlier than `from` can have
// delivered by `to`: tick k falls due at reset + k * interval, never sooner.
int64_t maxTicks(Clock::time_point from, Clock::time_point to, nanoseconds interval) {
  return (to - from) / interval;
}

std::shared_ptr<Counter> newCounter() {
  return std::make_shared<Counter>("vaskory_march_total", "test");
}

TEST(Marcher, IdleUntilTheFirstApply) {
  auto counter = newCounter();
  Marcher m(counter);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->value(), 0);
}

TEST(Marcher, CountsNoFasterThanOncePerInterval) {
  constexpr auto kInterval = 20ms;
  auto counter = newCounter();
  Marcher m(counter);
  auto before = Clock::now();
  m.apply(kInterval, false);
  ASSERT_TRUE(waitForCount(*counter, 5));
  double seen = counter->value();  // read before the clock, so the bound holds
  EXPECT_LE(seen, maxTicks(before, Clock::now(), kInterval));
}

// Every apply restarts the schedule: applies that come closer together than
// the interval keep the counter still. Bounded by the gaps between applies
// as measured, so a slow machine only loosens the check.
TEST(Marcher, EachApplyRestartsTheSchedule) {
  constexpr auto kInterval = 100ms;
  auto counter = newCounter();
  Marcher m(counter);
  int64_t bound = 0;
  auto last = Clock::now();
  m.apply(kInterval, false);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(30ms);
    auto before = Clock::now();
    m.apply(kInterval, false);
    bound += maxTicks(last, Clock::now(), kInterval);
    last = before;
  }
  double seen = counter->value();
  EXPECT_LE(seen, bound + maxTicks(last, Clock::now(), kInterval));
  // The last schedule does fire.
  EXPECT_TRUE(waitForCount(*counter, seen + 1));
}

TEST(Marcher, BlockedTicksAreNotCountedNorMadeUp) {
  constexpr auto kInterval = 20ms;
  auto counter = newCounter();
  Marcher m(counter);
  m.apply(kInterval, true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counter->value(), 0);

  auto before = Clock::now();
  m.apply(kInterval, false);
  ASSERT_TRUE(waitForCount(*counter, 1));
  double seen = counter->value();
  // One tick of the blocked schedule, taken just before the apply, may read
  // the new flag and count.
  EXPECT_LE(seen, 1 + maxTicks(before, Clock::now(), kInterval));

  // Blocking again: a tick already taken may still count, nothing after it.
  m.apply(kInterval, true);
  double atBlock = counter->value();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(counter->value(), atBlock + 1);
}

// While a tick is due the worker may still win it against the stop, so the
// count after halt is not pinned; what must hold is that the worker ends
// (the destructor joins it) and counts nothing afterwards.
TEST(Marcher, HaltEndsTheWorkerAndIsIdempotent) {
  auto counter = newCounter();
  auto m = std::make_unique<Marcher>(counter);
  m->apply(10ms, false);
  ASSERT_TRUE(waitForCount(*counter, 1));
  m->halt();
  m->halt();
  m->apply(1ms, false);  // after halt: harmless
  m.reset();
  double after = counter->value();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter->value(), after);
}

TEST(Marcher, HaltBeforeApplyNeverCounts) {
  auto counter = newCounter();
  {
    Marcher m(counter);
    m.halt();
  }
  EXPECT_EQ(counter->value(), 0);
}

// Destroying a marching marcher without halt must end the worker first.
TEST(Marcher, DestructorEndsTheWorker) {
  auto counter = newCounter();
  for (int i = 0; i < 20; ++i) {
    Marcher m(counter);
    m.apply(1ms, false);
    std::this_thread::sleep_for(2ms);
  }
  double after = counter->value();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter->value(), after);
}

}  // namespace
