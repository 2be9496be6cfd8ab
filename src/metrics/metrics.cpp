// The program's own metric set and its update operations.
#include "metrics.h"

#include <utility>

#include "build_info.h"
#include "unix_time.h"

namespace {

// Creates a metric and adds it to the list that is registered in one call.
template <typename T, typename... Args>
std::shared_ptr<T> make(std::vector<std::shared_ptr<Collector>>* all, Args&&... args) {
  // The same shared handle goes into the list and back to the caller, so the registry and the
  // Metrics struct hold one object, and an update through the field is what a gather reads.
  auto m = std::make_shared<T>(std::forward<Args>(args)...);
  all->push_back(m);
  return m;
}

}  // namespace

// One series labelled version, revision and toolchain version, always at value 1. A refusal comes
// back prefixed with the metric's name, so the caller can tell which series failed.
MaybeError Metrics::setBuildInfo(std::string_view version, std::string_view revision) {
  if (auto err =
          buildInfo->set({std::string(version), std::string(revision), kToolchainVersion}, 1)) {
    return Error::wrap("vaskory_build_info: ", std::move(*err));
  }
  return std::nullopt;
}

// The plain gauges are set before the info series, so they hold even when that series is refused.
MaybeError Metrics::applyConfig(const AppliedConfig& config) {
  configGeneration->set(static_cast<double>(config.generation));
  marchInterval->set(static_cast<double>(config.marchInterval));
  fragments->set(static_cast<double>(config.fragments));
  blocked->set(config.blocked ? 1 : 0);
  // A configuration without a file time, such as the defaults, leaves the mtime gauge at whatever
  // an earlier load set.
  if (config.fileTime) fileMtime->set(unixSeconds(*config.fileTime));
  // Clearing first keeps one series at a time: a new generation, cohort, digest or source is a new
  // label set, and without the clear the old one would stay beside it at 1. When set then refuses,
  // the family is left with no series.
  configInfo->clear();
  if (auto err = configInfo->set(
          {std::to_string(config.generation), config.cohort, config.digest, config.source}, 1)) {
    return Error::wrap("vaskory_config_info: ", std::move(*err));
  }
  return std::nullopt;
}

// The timestamp is taken only on success, so it keeps the last applied load's time.
void Metrics::markLoadSuccess() {
  loadSuccess->set(1);
  lastLoadTs->set(unixSeconds(std::chrono::system_clock::now()));
}

// A failure does not touch the timestamp, so it goes on naming the last successful apply while the
// counter counts attempts since start.
void Metrics::markLoadFailure() {
  loadSuccess->set(0);
  loadFailures->inc();
}

void Metrics::setPendingRestart(bool pending) { pendingRestart->set(pending ? 1 : 0); }

MaybeError Metrics::publish(const LoadOutcome& outcome) {
  // The hold lasts until return, so a scrape waits for every update of this outcome.
  std::unique_lock hold = registry->holdGathers();
  MaybeError refused;
  // A refused info series is kept aside rather than returned at once, so the pending flag and the
  // mark are still made.
  if (outcome.applied) refused = applyConfig(*outcome.applied);
  setPendingRestart(outcome.pendingRestart);
  if (outcome.mark == LoadOutcome::Mark::kSuccess) markLoadSuccess();
  if (outcome.mark == LoadOutcome::Mark::kFailure) markLoadFailure();
  return refused;
}

// The push order into the list is the registration order, and it matches the field order of
// Metrics.
std::unique_ptr<Metrics> newMetrics(Registry& reg, MaybeError* err) {
  auto m = std::make_unique<Metrics>();
  m->registry = &reg;
  std::vector<std::shared_ptr<Collector>> all;
  m->buildInfo = make<LabelledGauge>(
      &all, "vaskory_build_info", "Binary identity; version matches the installed deb version.",
      std::vector<std::string>{"version", "revision", "toolchain_version"});
  m->configGeneration =
      make<Gauge>(&all, "vaskory_config_generation", "generation value from the active config.");
  m->configInfo = make<LabelledGauge>(
      &all, "vaskory_config_info", "Identity of the active config. source=file|defaults.",
      std::vector<std::string>{"generation", "cohort", "config_sha256", "source"});
  m->loadSuccess = make<Gauge>(&all, "vaskory_config_load_success",
                               "1 if the most recent config load attempt applied cleanly.");
  m->loadFailures = make<Counter>(&all, "vaskory_config_load_failures_total",
                                  "Failed config load attempts since process start.");
  m->lastLoadTs = make<Gauge>(&all, "vaskory_config_last_load_timestamp_seconds",
                              "Unixtime of the last successful config apply.");
  m->pendingRestart = make<Gauge>(&all, "vaskory_config_pending_restart",
                                  "1 if a reload saw a listen_addr change that needs a restart.");
  m->marchTotal = make<Counter>(&all, "vaskory_march_total",
                                "Heartbeat ticks; one per march_interval seconds.");
  m->marchInterval = make<Gauge>(&all, "vaskory_march_interval_seconds",
                                 "Effective march interval of the running config.");
  m->blocked = make<Gauge>(&all, "vaskory_blocked",
                           "1 while blocker is active; march halts but the service stays up.");
  m->fragments = make<Gauge>(&all, "vaskory_config_fragments",
                             "Count of conf.d fragment files in the active config.");
  m->fileMtime = make<Gauge>(&all, "vaskory_config_file_mtime_seconds",
                             "mtime of the main config file as of the last successful load.");
  // All twelve are offered in one call. On refusal the new struct is dropped, and the error is
  // kept only when err is not null.
  if (auto e = reg.registerCollectors(all)) {
    if (err) *err = std::move(e);
    return nullptr;
  }
  return m;
}
