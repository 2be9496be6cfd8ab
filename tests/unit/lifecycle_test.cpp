// The lifecycle: whatever comes first of a stop and a load's end is the
// whole story, told to the log and the manager in one order.
#include "lifecycle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One ordered account of everything the lifecycle did, from every thread.
struct Recorder : LogSink, Notifier {
  // The lock is needed because the race test records from the stopper thread and the main thread
  // at once; both members are mutable so the const Notifier overrides can still record through
  // add.
  mutable std::mutex m;
  mutable std::vector<std::string> events;

  void add(std::string e) const {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test compares a fixed snapshot rather than a vector
  // another thread may still be appending to.
  std::vector<std::string> taken() const {
    std::lock_guard lock(m);
    return events;
  }

  // Level and attributes are dropped; only the prefix tells an ordinary log line ("log") from the
  // final one ("last"), which is what the expected stories check.
  void log(int, std::string_view msg, std::initializer_list<LogAttr>) override {
    add("log " + std::string(msg));
  }
  void logLast(int, std::string_view msg, std::initializer_list<LogAttr>) override {
    add("last " + std::string(msg));
  }
  void ready(std::string_view status) const override { add("READY " + std::string(status)); }
  void reloading() const override { add("RELOADING"); }
  void stopping() const override { add("STOPPING"); }
};

struct Gate {
  Recorder rec;
  // rec is declared before lifecycle, so it is already built when its references are handed over;
  // the exit callback records "exit N" instead of ending the process.
  Lifecycle lifecycle{rec, rec, [this](int status) { rec.add("exit " + std::to_string(status)); },
                      "1.2.3"};

  // A reload from its SIGHUP to its outcome; ohNo is the loaded flag.
  void reload(bool ohNo) {
    // When reloading returns false, as after a stop, settle is never called and no "handled"
    // appears: OhNoAfterTheStopNeverLoads expects kStopped alone.
    if (lifecycle.reloading("main.yml")) settle(ohNo);
  }
  void settle(bool ohNo) {
    // "handled" is recorded only if the lifecycle runs this callback; in StopDuringALoad the stop
    // falls between reloading and settle and the expected story has no "handled", so a load
    // settled after a stop is never run.
    lifecycle.settle([&] {
      rec.add("handled");
      return Lifecycle::Verdict{ohNo, "generation 2"};
    });
  }
  void stop() {
    lifecycle.stop(SIGTERM, [&] { rec.add("halt"); });
  }
};

// kReloading and kSettle split one reload in two, so a stop or another step can be staged between
// its start and its outcome.
enum class Step { kStarted, kReload, kReloadOhNo, kReloading, kSettle, kSettleOhNo, kStop, kFail };

void run(Gate& g, Step step) {
  switch (step) {
    case Step::kStarted:
      g.lifecycle.started("127.0.0.1:1", "main.yml", "generation 1");
      break;
    case Step::kReload:
      g.reload(false);
      break;
    case Step::kReloadOhNo:
      g.reload(true);
      break;
    // The result is dropped because this step may follow a stop, where reloading refuses and
    // nothing is settled.
    case Step::kReloading:
      (void)g.lifecycle.reloading("main.yml");
      break;
    case Step::kSettle:
      g.settle(false);
      break;
    case Step::kSettleOhNo:
      g.settle(true);
      break;
    case Step::kStop:
      g.stop();
      break;
    case Step::kFail:
      g.lifecycle.fail("http server died", {{"error", "accept: bad file descriptor"}});
      break;
  }
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want;
};

// A graceful stop: the manager hears of it first, the final log line follows, then the halt
// callback, and exit status 0 last.
const std::vector<std::string> kStopped = {"STOPPING", "last shutting down", "halt", "exit 0"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A completed load: the status given in the verdict becomes the manager's new READY status.
const std::vector<std::string> kReloaded = {"RELOADING", "log reloading config", "handled",
                                            "READY generation 2"};
// A load begun but never completed, as when a stop arrives before settle.
const std::vector<std::string> kLoading = {"RELOADING", "log reloading config"};

class LifecycleCases : public testing::TestWithParam<Case> {};

TEST_P(LifecycleCases, TellsOneStory) {
  Gate g;
  for (Step step : GetParam().steps) run(g, step);
  EXPECT_EQ(g.rec.taken(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LifecycleCases,
    testing::Values(Case{"StartedThenStopped",
                         {Step::kStarted, Step::kStop},
                         cat({"log let's go!", "READY generation 1"}, kStopped)},
                    Case{"StopBeforeStartUpEnds", {Step::kStop, Step::kStarted}, kStopped},
                    Case{"StopBeforeALoad", {Step::kStop, Step::kReload}, kStopped},
                    Case{"StopDuringALoad",
                         {Step::kReloading, Step::kStop, Step::kSettle},
                         cat(kLoading, kStopped)},
                    Case{"StopAfterALoad", {Step::kReload, Step::kStop}, cat(kReloaded, kStopped)},
                    Case{"OhNoBeforeTheStopWins",
                         {Step::kReloadOhNo, Step::kStop},
                         {"RELOADING", "log reloading config", "handled", "last oh no!", "exit 1"}},
                    Case{"OhNoLoadedWhileStoppingIsNeverApplied",
                         {Step::kReloading, Step::kStop, Step::kSettleOhNo},
                         cat(kLoading, kStopped)},
                    Case{"OhNoAfterTheStopNeverLoads", {Step::kStop, Step::kReloadOhNo}, kStopped},
                    // The SIGHUP that waited behind a reload is taken after the stop began.
                    Case{"SighupWaitingWhenTheStopBegins",
                         {Step::kReload, Step::kStop, Step::kReload},
                         cat(kReloaded, kStopped)},
                    Case{
                        "FailureBeforeTheStopWins",
                        {Step::kStarted, Step::kFail, Step::kStop},
                        {"log let's go!", "READY generation 1", "last http server died", "exit 1"}},
                    Case{"FailureAfterTheStopIsSilent", {Step::kStop, Step::kFail}, kStopped},
                    Case{"OnlyTheFirstStopCounts", {Step::kStop, Step::kStop}, kStopped}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A stop racing a load's end from another thread, as SIGTERM does: exactly
// one of them is told, and its end is the last thing that happens.
TEST(LifecycleRace, AStopAndAnOhNoNeverMix) {
  // Many rounds give the scheduler room to order the stop before, during and after the settle;
  // even rounds load the oh-no flag, odd rounds do not.
  for (int round = 0; round < 500; ++round) {
    Gate g;
    ASSERT_TRUE(g.lifecycle.reloading("main.yml"));
    std::thread stopper([&] { g.stop(); });
    g.settle(round % 2 == 0);
    stopper.join();
    std::vector<std::string> got = g.rec.taken();
    ASSERT_GE(got.size(), 2u);
    std::string end = got.back();
    ASSERT_TRUE(end == "exit 0" || end == "exit 1") << end;
    // exit 0 means the stop won: the story is kLoading plus kStopped, 6 entries, or longer when
    // the load was handled first, which the size check below tells apart.
    if (end == "exit 0") {
      EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()), kStopped) << round;
      // A load handled before the stop told the manager of it first.
      if (got.size() > 6) {
        EXPECT_EQ(got[2], "handled");
        EXPECT_EQ(got[3], "READY generation 2");
      }
    } else {
      // exit 1 means the oh-no settle won: the whole story is fixed and holds no STOPPING, no halt
      // and no exit 0.
      EXPECT_EQ(got, (std::vector<std::string>{"RELOADING", "log reloading config", "handled",
                                               "last oh no!", "exit 1"}))
          << round;
    }
  }
}

}  // namespace
