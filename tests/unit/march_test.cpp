// The heartbeat: the schedule's arithmetic, the ticker and the marcher, all on made-up time.
#include "march.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_clock.h"

namespace {

using namespace std::chrono_literals;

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

// ---- Ticker, on made-up time ----

// A tick that is due when the stop is closed loses half the time; over many
// tries both sides must show up. Without a due tick the stop always wins.
TEST(Ticker, StopAndDueTickRacePseudoRandomly) {
  FakeClock clock;
  int ticks = 0, stops = 0;
  for (int i = 0; i < 60; ++i) {
    Ticker t(1h, clock);
    t.reset(1ns);
    clock.advance(1ms);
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

// A tick that was due before a reset or a stop is gone: only the stop is
// left. A tick that survived would win the pick half the time, so each way
// is tried often enough that a survivor cannot hide.
TEST(Ticker, ResetAndStopDiscardTheWaitingTick) {
  FakeClock clock;
  for (bool useStop : {false, true}) {
    for (int i = 0; i < 40; ++i) {
      Ticker t(1h, clock);
      t.reset(1ms);
      clock.advance(20ms);
      if (useStop) {
        t.stop();
      } else {
        t.reset(1h);
      }
      t.closeStop();
      ASSERT_EQ(t.wait(), Ticker::Event::kStop) << (useStop ? "stop" : "reset") << " try " << i;
    }
  }
}

// What a thread waiting on a ticker got, and when: "tick@250ms", ... A thread
// of its own, so a wait with nothing due cannot hold the test up.
class TickLog {
 public:
  TickLog(Ticker& ticker, FakeClock& clock) : ticker_(ticker), clock_(clock) {
    thread_ = std::thread([this] {
      while (ticker_.wait() == Ticker::Event::kTick) {
        auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch());
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back("tick@" + std::to_string(at.count()) + "ms");
      }
    });
  }
  ~TickLog() {
    ticker_.closeStop();
    thread_.join();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  Ticker& ticker_;
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// After being held up for many periods the waiter gets one tick at once and
// then ticks on the old grid only: the grid points it missed are gone.
TEST(Ticker, HeldUpWaiterGetsOneTickThenKeepsThePhase) {
  FakeClock clock;
  Ticker t(1h, clock);
  t.reset(40ms);  // at 0: the grid is 40, 80, 120, ...
  TickLog log(t, clock);
  struct Step {
    std::chrono::milliseconds at;
    std::vector<std::string> got;
  } steps[] = {
      {250ms, {"tick@250ms"}},  // six periods late: one tick, not six
      {279ms, {}},
      {280ms, {"tick@280ms"}},  // back on the grid of the reset
      {319ms, {}},
      {320ms, {"tick@320ms"}},
  };
  for (const Step& s : steps) {
    clock.advanceTo(s.at);
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(log.take(), s.got) << "at " << s.at.count() << "ms";
  }
}

// ---- Marcher, on made-up time ----

std::shared_ptr<Counter> newCounter() {
  return std::make_shared<Counter>("vaskory_march_total", "test");
}

// Steps of made-up time: move the clock to `at`, let the worker take what is
// due, then read the counter.
struct Step {
  std::chrono::milliseconds at;
  double count;
};

void expectCounts(FakeClock& clock, const Counter& counter, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    clock.advanceTo(s.at);
    ASSERT_TRUE(clock.settle()) << "the worker did not wait again at " << s.at.count() << "ms";
    EXPECT_EQ(counter.value(), s.count) << "at " << s.at.count() << "ms";
  }
}

// Far beyond the idle ticker's nominal hour: a marcher that were not idle
// would have counted.
TEST(Marcher, IdleUntilTheFirstApply) {
  FakeClock clock;
  auto counter = newCounter();
  Marcher m(counter, clock);
  expectCounts(clock, *counter, {{0ms, 0}, {1h, 0}, {3h + 1ms, 0}});
}

TEST(Marcher, CountsOncePerInterval) {
  FakeClock clock;
  auto counter = newCounter();
  Marcher m(counter, clock);
  m.apply(5s, false);
  expectCounts(clock, *counter, {{4999ms, 0}, {5s, 1}, {9s, 1}, {10s, 2}, {15s, 3}, {15001ms, 3}});
}

// Every apply restarts the schedule, also with the same interval: applies
// closer together than the interval keep the counter still.
TEST(Marcher, EachApplyRestartsTheSchedule) {
  FakeClock clock;
  auto counter = newCounter();
  Marcher m(counter, clock);
  m.apply(5s, false);
  expectCounts(clock, *counter, {{5s, 1}, {7s, 1}});
  m.apply(5s, false);
  expectCounts(clock, *counter, {{10s, 1}, {11999ms, 1}, {12s, 2}});
  for (auto at = 15s; at <= 60s; at += 3s) {
    clock.advanceTo(at);
    m.apply(5s, false);
  }
  expectCounts(clock, *counter, {{64s, 2}, {65s, 3}});
}

// Blocked ticks keep coming but are not counted; unblocking does not make
// them up: counting resumes one interval after the apply.
TEST(Marcher, BlockedTicksAreNotCountedNorMadeUp) {
  FakeClock clock;
  auto counter = newCounter();
  Marcher m(counter, clock);
  m.apply(5s, true);
  expectCounts(clock, *counter, {{5s, 0}, {10s, 0}, {22s, 0}});
  m.apply(5s, false);
  expectCounts(clock, *counter, {{26999ms, 0}, {27s, 1}, {32s, 2}});
  m.apply(5s, true);
  expectCounts(clock, *counter, {{37s, 2}, {60s, 2}});
}

// With no tick due the stop wins at once: the worker ends, a second halt and
// an apply after it change nothing, and the destructor's join returns.
TEST(Marcher, HaltEndsTheWorkerAndIsIdempotent) {
  FakeClock clock;
  auto counter = newCounter();
  auto m = std::make_unique<Marcher>(counter, clock);
  m->apply(1s, false);
  expectCounts(clock, *counter, {{1s, 1}});
  m->halt();
  m->halt();
  m->apply(1ms, false);  // after halt: harmless
  m.reset();
  EXPECT_EQ(counter->value(), 1);
}

// Halted while idle, past the hour the idle ticker would have ticked at: the
// worker ends without ever counting.
TEST(Marcher, HaltBeforeApplyNeverCounts) {
  FakeClock clock;
  auto counter = newCounter();
  {
    Marcher m(counter, clock);
    clock.advanceTo(2h);
    ASSERT_TRUE(clock.settle());
    m.halt();
  }
  EXPECT_EQ(counter->value(), 0);
}

// Destroying a marching marcher without halt ends the worker before the
// members it uses go.
TEST(Marcher, DestructorEndsTheWorker) {
  FakeClock clock;
  auto counter = newCounter();
  for (int i = 1; i <= 20; ++i) {
    Marcher m(counter, clock);
    m.apply(1ms, false);
    clock.advance(1ms);  // a tick due as the destructor runs
  }
  EXPECT_LE(counter->value(), 20);
}

// ---- the steady clock ----

// The real clock's waits: a tick never comes before its due time, and a
// stopped ticker sleeps until the stop is closed.
TEST(SteadyClock, TickNoSoonerThanDueAndStopWakesAStoppedTicker) {
  Ticker t(1h);
  auto before = std::chrono::steady_clock::now();
  t.reset(2ms);
  EXPECT_EQ(t.wait(), Ticker::Event::kTick);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);

  t.stop();
  std::thread closer([&] { t.closeStop(); });
  EXPECT_EQ(t.wait(), Ticker::Event::kStop);
  closer.join();
}

}  // namespace
