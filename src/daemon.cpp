#include "daemon.h"

#include <chrono>

#include "error_text.h"
#include "metrics.h"

namespace {

class MetricsPublisher : public LoadPublisher {
 public:
  explicit MetricsPublisher(Metrics& m) : m_(m) {}
  void applyConfig(const LoadResult& res, std::string_view source) override {
    m_.applyConfig(res, source);
  }
  void markLoadSuccess() override { m_.markLoadSuccess(); }
  void markLoadFailure() override { m_.markLoadFailure(); }
  void setPendingRestart(bool pending) override { m_.setPendingRestart(pending); }
  void holdScrapes() override { hold_ = m_.holdGathers(); }
  void releaseScrapes() override { hold_ = {}; }

 private:
  Metrics& m_;
  std::unique_lock<GatherLock> hold_;
};

// Holds scrapes off for one load's publication.
class ScrapeHold {
 public:
  explicit ScrapeHold(LoadPublisher& p) : p_(p) { p_.holdScrapes(); }
  ~ScrapeHold() { p_.releaseScrapes(); }
  ScrapeHold(const ScrapeHold&) = delete;
  ScrapeHold& operator=(const ScrapeHold&) = delete;

 private:
  LoadPublisher& p_;
};

}  // namespace

Daemon::Daemon(Metrics& metrics, MarchControl& marcher, std::atomic<int>& level, LogSink& log)
    : ownedPublisher_(std::make_unique<MetricsPublisher>(metrics)),
      metrics_(*ownedPublisher_),
      marcher_(marcher),
      level_(level),
      log_(log) {}

Daemon::Daemon(LoadPublisher& publisher, MarchControl& marcher, std::atomic<int>& level,
               LogSink& log)
    : metrics_(publisher), marcher_(marcher), level_(level), log_(log) {}

Daemon::~Daemon() = default;

bool Daemon::handleLoad(const LoadResult& res, bool startup) {
  if (res.Err) {
    // Cut, or a list of errors longer than the logger's backlog loses the
    // one record that says why the load failed.
    std::string error = boundErrorText(res.Err->message(), kMaxLoggedErrorBytes);
    log_.log(kError, "config load failed", {{"error", error}, {"startup", startup}});
    ScrapeHold hold(metrics_);
    metrics_.markLoadFailure();
    // A reload failure keeps whatever was applied last; only a service that
    // has nothing yet falls back to the defaults.
    if (startup && !haveFile_) applyActive(res, "defaults");
    return false;
  }
  haveFile_ = true;
  ScrapeHold hold(metrics_);
  applyActive(res, "file");
  metrics_.markLoadSuccess();
  return res.Config.Vaskory.OhNo;
}

void Daemon::applyActive(const LoadResult& res, std::string_view source) {
  active_ = res.Config;
  metrics_.applyConfig(res, source);
  marcher_.apply(std::chrono::seconds(active_.Vaskory.MarchInterval), active_.Vaskory.Blocker);
  level_.store(parseLevel(active_.Vaskory.LogLevel));
  recomputePendingRestart();
}

// Byte comparison on purpose: ":8903" and "0.0.0.0:8903" differ.
void Daemon::recomputePendingRestart() {
  bool pending = !liveListenAddr_.empty() && liveListenAddr_ != active_.Vaskory.ListenAddr;
  metrics_.setPendingRestart(pending);
}

std::unique_ptr<Daemon> newDaemon(Metrics& metrics, MarchControl& marcher, std::atomic<int>& level,
                                  LogSink& log) {
  return std::make_unique<Daemon>(metrics, marcher, level, log);
}
