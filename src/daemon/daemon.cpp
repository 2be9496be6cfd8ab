// What each load's and the listener's outcome means, published as one LoadOutcome.
#include "daemon.h"

#include <chrono>
#include <utility>

#include "error_text.h"

namespace {

AppliedConfig appliedFrom(const LoadResult& res, std::string source) {
  const Config::Section& v = res.Config.Vaskory;
  return {.generation = v.Generation,
          .cohort = v.Cohort,
          .digest = res.SHA256,
          .source = std::move(source),
          .marchInterval = v.MarchInterval,
          .blocked = v.Blocker,
          .fragments = res.Fragments,
          .fileTime = res.Mtime};
}

// The metric set refuses only label values that are not UTF-8, which loads
// never deliver; should one slip through, the record says what went unpublished.
void publish(OutcomeSink& metrics, LogSink& log, const LoadOutcome& outcome) {
  if (MaybeError err = metrics.publish(outcome)) {
    log.log(kError, "metrics update failed", {{"error", err->message()}});
  }
}

}  // namespace

Daemon::Daemon(OutcomeSink& metrics, MarchControl& marcher, std::atomic<int>& level, LogSink& log)
    : metrics_(metrics), marcher_(marcher), level_(level), log_(log) {}

bool Daemon::handleLoad(const LoadResult& res, bool startup) {
  LoadOutcome outcome;
  if (res.Err) {
    // Cut, or a list of errors longer than the logger's backlog loses the
    // one record that says why the load failed.
    outcome.error = boundErrorText(res.Err->message(), kMaxLoggedErrorBytes);
    log_.log(kError, "config load failed", {{"error", outcome.error}, {"startup", startup}});
    outcome.mark = LoadOutcome::Mark::kFailure;
    // A reload failure keeps whatever was applied last; only a service that
    // has nothing yet falls back to the defaults.
    if (startup && !haveFile_) {
      applyActive(res);
      outcome.applied = appliedFrom(res, "defaults");
    }
  } else {
    haveFile_ = true;
    applyActive(res);
    outcome.applied = appliedFrom(res, "file");
    outcome.mark = LoadOutcome::Mark::kSuccess;
  }
  outcome.pendingRestart = pendingRestart();
  publish(metrics_, log_, outcome);
  return !res.Err && res.Config.Vaskory.OhNo;
}

void Daemon::listening(std::string addr, bool fellBack) {
  liveListenAddr_ = std::move(addr);
  LoadOutcome outcome;
  if (fellBack) {
    outcome.error =
        "listen on " + active_.Vaskory.ListenAddr + " failed, serving on " + liveListenAddr_;
    outcome.mark = LoadOutcome::Mark::kFailure;
  }
  outcome.pendingRestart = pendingRestart();
  publish(metrics_, log_, outcome);
}

void Daemon::applyActive(const LoadResult& res) {
  active_ = res.Config;
  marcher_.apply(std::chrono::seconds(active_.Vaskory.MarchInterval), active_.Vaskory.Blocker);
  level_.store(parseLevel(active_.Vaskory.LogLevel));
}

// Byte comparison on purpose: ":8903" and "0.0.0.0:8903" differ. Before
// start-up opened the listener nothing is pending.
bool Daemon::pendingRestart() const {
  return !liveListenAddr_.empty() && liveListenAddr_ != active_.Vaskory.ListenAddr;
}

std::unique_ptr<Daemon> newDaemon(OutcomeSink& metrics, MarchControl& marcher,
                                  std::atomic<int>& level, LogSink& log) {
  return std::make_unique<Daemon>(metrics, marcher, level, log);
}
