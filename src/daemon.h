// The running service's view of its configuration: what is active, whether
// the file was ever applied, where the listener really sits; and the
// reaction to every load.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "loader.h"
#include "log.h"
#include "march.h"

struct Metrics;

// Where load outcomes and the active configuration are published; the
// metric set in production, a recorder in tests.
class LoadPublisher {
 public:
  virtual ~LoadPublisher() = default;
  virtual void applyConfig(const LoadResult& res, std::string_view source) = 0;
  virtual void markLoadSuccess() = 0;
  virtual void markLoadFailure() = 0;
  virtual void setPendingRestart(bool pending) = 0;
  // Between these two, scrapes wait: they see all of one load's updates or none.
  virtual void holdScrapes() {}
  virtual void releaseScrapes() {}
};

// Used by the main thread alone, so it has no lock; the publisher, the
// marcher and the level bring their own synchronisation.
class Daemon {
 public:
  // Applies nothing: the defaults are active but unpublished until the first
  // handleLoad. All references must outlive the daemon.
  Daemon(Metrics& metrics, MarchControl& marcher, std::atomic<int>& level, LogSink& log);
  Daemon(LoadPublisher& publisher, MarchControl& marcher, std::atomic<int>& level, LogSink& log);
  ~Daemon();

  // Reacts to one load; returns the loaded configuration's oh_no flag (false
  // for a failed load). startup is true only for the first load.
  bool handleLoad(const LoadResult& res, bool startup);
  // Makes res's configuration active and pushes it to the metrics, the
  // marcher and the log level; source is "file" or "defaults".
  void applyActive(const LoadResult& res, std::string_view source);
  // Publishes whether the listener sits elsewhere than the active listen_addr.
  void recomputePendingRestart();
  // Stored once, after start-up opened the listener.
  void setLiveListenAddr(std::string addr) { liveListenAddr_ = std::move(addr); }

  const Config& active() const { return active_; }
  bool haveFile() const { return haveFile_; }
  const std::string& liveListenAddr() const { return liveListenAddr_; }

 private:
  std::unique_ptr<LoadPublisher> ownedPublisher_;  // adapter over the metric set
  LoadPublisher& metrics_;
  MarchControl& marcher_;
  std::atomic<int>& level_;
  LogSink& log_;
  std::string liveListenAddr_;
  Config active_ = defaultConfig();
  bool haveFile_ = false;
};

std::unique_ptr<Daemon> newDaemon(Metrics& metrics, MarchControl& marcher, std::atomic<int>& level,
                                  LogSink& log);
