// The service's view of its configuration, and the reaction to every load and to the listener.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "loader.h"
#include "log.h"
#include "march.h"
#include "metrics.h"

// Used by the main task alone, so it has no lock; the metric set, the
// marcher and the level bring their own synchronisation.
//
// Every outcome, a load's or the listener's, reaches the metric set as one
// LoadOutcome in one publish call, which a scrape sees whole or not at all.
class Daemon {
 public:
  // Over the metric set (or, in tests, any OutcomeSink), the marcher and the
  // shared level. Applies nothing: the defaults are active but unpublished
  // until the first handleLoad. All references must outlive it.
  Daemon(OutcomeSink& metrics, MarchControl& marcher, std::atomic<int>& level, LogSink& log);

  // Reacts to one load; returns the loaded configuration's oh_no flag (false
  // for a failed load). startup is true only for the first load.
  bool handleLoad(const LoadResult& res, bool startup);
  // Start-up opened the listener on addr: the default address when the
  // configured one failed (fellBack), which counts as a failed load.
  // Publishes whether the listener sits elsewhere than the active listen_addr.
  void listening(std::string addr, bool fellBack);

  const Config& active() const { return active_; }
  bool haveFile() const { return haveFile_; }
  const std::string& liveListenAddr() const { return liveListenAddr_; }

 private:
  // Makes res's configuration active for the marcher and the log level.
  void applyActive(const LoadResult& res);
  bool pendingRestart() const;

  OutcomeSink& metrics_;
  MarchControl& marcher_;
  std::atomic<int>& level_;
  LogSink& log_;
  std::string liveListenAddr_;
  Config active_ = defaultConfig();
  bool haveFile_ = false;
};

// The daemon on the heap, as start-up keeps it.
std::unique_ptr<Daemon> newDaemon(OutcomeSink& metrics, MarchControl& marcher,
                                  std::atomic<int>& level, LogSink& log);
