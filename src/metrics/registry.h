// Metric handles (gauge, counter, labelled gauge), the registry that gathers
// them, and the plain families a gather yields, which every encoder reads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The numbers are the protocol-buffer enum's.
enum class MetricType : uint8_t { kCounter = 0, kGauge = 1 };

struct LabelPair {
  std::string_view name;
  std::string_view value;
};

// A moment as whole seconds since the epoch (rounded down) and the
// nanoseconds past them.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// One series. Only the program's own counters carry a creation moment.
struct Sample {
  std::span<const LabelPair> labels;  // in name order
  double value = 0;
  bool hasCreated = false;
  Timestamp created;
};

// One metric name with its series in exposition order: fewer labels first,
// then label values pair by pair, bytewise.
struct Family {
  std::string_view name;
  std::string_view help;
  MetricType type = MetricType::kGauge;
  std::span<const Sample> samples;
};

// What one gather saw. Families, series and texts are views: into the
// collectors, which outlive their registry's gathers, and into what the
// collectors asked the snapshot to keep. Nothing is copied, so a scrape of
// the program's own metrics allocates only these few arrays.
class Snapshot {
 public:
  // After finish: sorted by name, none empty.
  std::span<const Family> families() const { return families_; }

  // For collectors: starts a family; the samples added next are its series.
  void addFamily(std::string_view name, std::string_view help, MetricType type);
  void addSample(double value, std::span<const LabelPair> labels = {});
  void addCounterSample(double value, Timestamp created);
  // Keeps what the views just added point into for the snapshot's life.
  void keep(std::shared_ptr<const void> owner) { kept_.push_back(std::move(owner)); }

  // Ties the series to their families, leaves empty families out and sorts
  // them by name; refuses a name collected twice. The registry calls it
  // after its collectors; a snapshot built by hand calls it itself.
  MaybeError finish();
  // Empties the snapshot, keeping its arrays for the next gather.
  void clear();
  void reserve(size_t families, size_t samples);

 private:
  std::vector<Family> families_;
  std::vector<uint32_t> counts_;  // series per family until finish
  std::vector<Sample> samples_;
  std::vector<std::shared_ptr<const void>> kept_;
};

// What a collector promises to yield under one metric name.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;  // declared order
};

// Something the registry can describe and collect. Implementations must allow
// describe and collect from any thread at any time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> describe() const = 0;
  // Appends the current values: series in exposition order, each series'
  // labels in name order.
  virtual void collect(Snapshot* out) const = 0;
};

// One value that can be set to anything, starting at 0.
// Thread-safe: set and value are single atomic operations.
class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> describe() const override;
  void collect(Snapshot* out) const override;

 private:
  Desc desc_;
  std::atomic<double> value_{0};
};

// A whole count that only grows, plus the moment it was created.
// Thread-safe: inc is a single atomic add.
class Counter : public Collector {
 public:
  using Clock = std::chrono::system_clock;
  Counter(std::string name, std::string help, Clock::time_point created = Clock::now());
  void inc() { count_.fetch_add(1, std::memory_order_relaxed); }
  double value() const { return static_cast<double>(count_.load(std::memory_order_relaxed)); }
  Timestamp created() const { return created_; }

  std::vector<Desc> describe() const override;
  void collect(Snapshot* out) const override;

 private:
  Desc desc_;
  Timestamp created_;
  std::atomic<uint64_t> count_{0};
};

// Gauges under one name, one series per tuple of label values; a series
// exists from its first set until clear.
// Thread-safe: the series set is immutable and replaced whole when a series
// comes or goes; a collect copies the pointer to it under the read lock and
// keeps the set while its snapshot lives. Values are atomics that every
// version of the set shares, so setting an existing series takes the lock
// shared, as a collect does.
class LabelledGauge : public Collector {
 public:
  LabelledGauge(std::string name, std::string help, std::vector<std::string> labelNames);
  // Creates the series on first use. Refuses a wrong number of values and
  // values that are not valid UTF-8.
  MaybeError set(const std::vector<std::string>& values, double v);
  void clear();
  size_t seriesCount() const;

  std::vector<Desc> describe() const override;
  void collect(Snapshot* out) const override;

 private:
  struct Series;
  struct SeriesSet;
  std::shared_ptr<const SeriesSet> current() const;
  std::shared_ptr<Series> newSeries(const std::vector<std::string>& values) const;

  Desc desc_;
  std::vector<size_t> nameOrder_;  // declared positions, in label-name order
  mutable std::shared_mutex mu_;   // guards the pointer, not the set
  std::shared_ptr<const SeriesSet> set_;
};

// A read-write lock that lets a waiting writer in ahead of new readers, so a
// steady stream of scrapes cannot starve a publication. Meets the standard
// Lockable and SharedLockable shapes.
class GatherLock {
 public:
  GatherLock();
  ~GatherLock();
  GatherLock(const GatherLock&) = delete;
  GatherLock& operator=(const GatherLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// Holds collectors and gathers them into families sorted by name, each
// family's series and label pairs in exposition order, empty families left
// out. Thread-safe: registration and gathers may run concurrently.
class Registry {
 public:
  // Refuses a collector whose names clash with those already registered
  // (or with each other), and names outside the metric/label character sets.
  MaybeError registerCollector(std::shared_ptr<Collector> c);
  // Registers in order; stops at the first refusal.
  MaybeError registerCollectors(const std::vector<std::shared_ptr<Collector>>& cs);
  // Replaces what out held with a fresh gather. The snapshot's views are
  // valid while both it and this registry live.
  MaybeError gather(Snapshot* out) const;
  // Gathers wait until the returned lock goes, so that a scrape sees all of
  // the updates made under it or none.
  std::unique_lock<GatherLock> holdGathers() { return std::unique_lock(mu_); }

 private:
  mutable GatherLock mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, Desc> descs_;
  mutable std::atomic<size_t> samplesHint_{0};  // series in the last gather
};
