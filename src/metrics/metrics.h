// The program's own metric set and its update operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "registry.h"
#include "unix_time.h"

// A configuration made active, as the metric set and the status line show
// it: values the daemon copies out of the load, owned here, so that the
// metric set needs nothing of the loader's and an outcome outlives the load.
struct AppliedConfig {
  int64_t generation = 0;
  std::string cohort;
  std::string digest;  // empty for the defaults
  std::string source;  // "file" or "defaults"
  int64_t marchInterval = 0;
  bool blocked = false;
  int64_t fragments = 0;
  std::optional<FileTime> fileTime;  // the main file's; none for the defaults
};

// What one load outcome changes in the metric set, published in one piece.
// Plain values that own what they hold.
struct LoadOutcome {
  enum class Mark { kNone, kSuccess, kFailure };
  // None when the active configuration stays.
  std::optional<AppliedConfig> applied;
  Mark mark = Mark::kNone;
  bool pendingRestart = false;
  // With a failure mark: what failed, in words.
  std::string error;
};

// Where load outcomes go: the metric set, a recorder in tests.
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  // Makes every update the outcome asks for; an error says which of them
  // the metric set refused.
  virtual MaybeError publish(const LoadOutcome& outcome) = 0;
};

// Handles of the twelve own metrics; fields in registration order. The
// handles are shared with the registry (and marchTotal with the marcher).
// Thread-safety: every operation is a sequence of individually atomic
// updates; publish makes one outcome's updates with the registry's gathers
// held off, so a scrape sees all of them or none.
struct Metrics : OutcomeSink {
  Registry* registry = nullptr;  // the registry the handles are in
  std::shared_ptr<LabelledGauge> buildInfo;
  std::shared_ptr<Gauge> configGeneration;
  std::shared_ptr<LabelledGauge> configInfo;
  std::shared_ptr<Gauge> loadSuccess;
  std::shared_ptr<Counter> loadFailures;
  std::shared_ptr<Gauge> lastLoadTs;
  std::shared_ptr<Gauge> pendingRestart;
  std::shared_ptr<Counter> marchTotal;
  std::shared_ptr<Gauge> marchInterval;
  std::shared_ptr<Gauge> blocked;
  std::shared_ptr<Gauge> fragments;
  std::shared_ptr<Gauge> fileMtime;

  // These two create a labelled series, which refuses label values that are
  // not UTF-8; the build strings, digits, fixed words and the decoder's
  // cohort always are, so an error here means a caller broke that.
  MaybeError setBuildInfo(std::string_view version, std::string_view revision);
  MaybeError applyConfig(const AppliedConfig& config);
  void markLoadSuccess();
  void markLoadFailure();
  void setPendingRestart(bool pending);
  // The configuration (when one was applied), the pending flag, then the
  // mark. A refused config-info series leaves none, and the rest of the
  // outcome is still made, so the load's mark stays true; the refusal is
  // returned.
  MaybeError publish(const LoadOutcome& outcome) override;
};

// Creates the twelve metrics and registers them in order. Returns null, with
// the registry's refusal in *err when given, only if the registry refuses
// them, which the fixed names rule out.
std::unique_ptr<Metrics> newMetrics(Registry& reg, MaybeError* err = nullptr);
