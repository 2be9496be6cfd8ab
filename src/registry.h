// Metric handles (gauge, counter, labelled gauge) and the registry that
// gathers them into exposition messages.
#pragma once

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "error.h"
#include "metrics.pb.h"

namespace pb = io::prometheus::client;

// What a collector promises to yield under one metric name.
struct Desc {
  std::string name;
  std::string help;
  pb::MetricType type = pb::GAUGE;
  std::vector<std::string> labelNames;  // declared order
};

// Something the registry can describe and collect. Implementations must allow
// describe and collect from any thread at any time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> describe() const = 0;
  // Appends the current values; series and labels in any order.
  virtual void collect(std::vector<pb::MetricFamily>* out) const = 0;
};

// One value that can be set to anything, starting at 0.
// Thread-safe: set and value are single atomic operations.
class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> describe() const override;
  void collect(std::vector<pb::MetricFamily>* out) const override;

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

  std::vector<Desc> describe() const override;
  void collect(std::vector<pb::MetricFamily>* out) const override;

 private:
  Desc desc_;
  Clock::time_point created_;
  std::atomic<uint64_t> count_{0};
};

// Gauges under one name, one series per tuple of label values; a series
// exists from its first set until clear.
// Thread-safe: the series map is guarded by its own read-write lock; setting
// an existing series takes it shared.
class LabelledGauge : public Collector {
 public:
  LabelledGauge(std::string name, std::string help, std::vector<std::string> labelNames);
  // Creates the series on first use. Refuses a wrong number of values and
  // values that are not valid UTF-8.
  MaybeError set(const std::vector<std::string>& values, double v);
  void clear();

  std::vector<Desc> describe() const override;
  void collect(std::vector<pb::MetricFamily>* out) const override;

 private:
  Desc desc_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<std::atomic<double>>> series_;
};

// A read-write lock that lets a waiting writer in ahead of new readers, so a
// steady stream of scrapes cannot starve an apply. Meets the standard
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
  MaybeError gather(std::vector<pb::MetricFamily>* out) const;
  // Gathers wait until the returned lock goes, so that a scrape sees all of
  // the updates made under it or none.
  std::unique_lock<GatherLock> holdGathers() { return std::unique_lock(mu_); }

 private:
  mutable GatherLock mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, Desc> descs_;
};

// Puts a family's label pairs in name order and its series in exposition
// order (fewer labels first, then values pair by pair, bytewise).
void sortFamily(pb::MetricFamily* family);
