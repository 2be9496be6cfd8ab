/*
 * Checks metric and label names when a collector registers, keeps the collectors and their
 * descriptors, and on each gather collects from every collector under a shared lock. It then drops
 * empty families, sorts families by name, refuses a name collected twice, and sorts each family's
 * labels and series. Gauge, Counter and LabelledGauge each build one family per collect through
 * newFamily. GatherLock wraps a writer-preferring pthread read-write lock: holdGathers takes it
 * exclusively, and gather takes it shared.
 */
#include "registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "format.h"

namespace {

// Letters and '_' are allowed anywhere, digits only after the first character, and ':' only when
// allowColon is set. For example, "9a" fails at i = 0 while "a9" passes; an empty name fails.
bool validName(const std::string& s, bool allowColon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (allowColon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Metric names may hold ':' but label names may not. Label names starting with "__" are refused,
// and a repeated label name is caught when the set insert reports it is already present.
MaybeError checkDesc(const Desc& d) {
  if (!validName(d.name, true)) return Error("\"" + d.name + "\" is not a valid metric name");
  std::set<std::string> seen;
  for (const auto& l : d.labelNames) {
    if (!validName(l, false) || l.rfind("__", 0) == 0) {
      return Error("\"" + l + "\" is not a valid label name for metric \"" + d.name + "\"");
    }
    if (!seen.insert(l).second) {
      return Error("duplicate label name \"" + l + "\" for metric \"" + d.name + "\"");
    }
  }
  return std::nullopt;
}

pb::MetricFamily newFamily(const Desc& d) {
  pb::MetricFamily f;
  f.set_name(d.name);
  f.set_help(d.help);
  f.set_type(d.type);
  return f;
}

// Series with fewer labels sort first; equal counts compare values pair by pair, ignoring names.
// This relies on the labels already being in name order. Example: {"a","z"} sorts before {"b","a"}
// because "a" < "b".
bool seriesLess(const pb::Metric& a, const pb::Metric& b) {
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  for (int i = 0; i < a.label_size(); ++i) {
    const std::string& va = a.label(i).value();
    const std::string& vb = b.label(i).value();
    if (va != vb) return va < vb;
  }
  return false;
}

}  // namespace

GatherLock::GatherLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // This is a glibc extension. With the nonrecursive kind, a thread that already holds the lock
  // shared must not take it shared again while a writer waits, or it deadlocks.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

GatherLock::~GatherLock() { pthread_rwlock_destroy(&rw_); }
void GatherLock::lock() { pthread_rwlock_wrlock(&rw_); }
void GatherLock::unlock() { pthread_rwlock_unlock(&rw_); }
void GatherLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void GatherLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

Gauge::Gauge(std::string name, std::string help)
    : desc_{std::move(name), std::move(help), pb::GAUGE, {}} {}

std::vector<Desc> Gauge::describe() const { return {desc_}; }

void Gauge::collect(std::vector<pb::MetricFamily>* out) const {
  pb::MetricFamily f = newFamily(desc_);
  f.add_metric()->mutable_gauge()->set_value(value());
  out->push_back(std::move(f));
}

Counter::Counter(std::string name, std::string help, Clock::time_point created)
    : desc_{std::move(name), std::move(help), pb::COUNTER, {}}, created_(created) {}

std::vector<Desc> Counter::describe() const { return {desc_}; }

void Counter::collect(std::vector<pb::MetricFamily>* out) const {
  pb::MetricFamily f = newFamily(desc_);
  pb::Counter* c = f.add_metric()->mutable_counter();
  c->set_value(value());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(created_.time_since_epoch());
  // Flooring keeps nanos non-negative before the epoch: -1.5 s becomes seconds -2 and nanos
  // 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  c->mutable_created_timestamp()->set_seconds(secs.count());
  c->mutable_created_timestamp()->set_nanos(static_cast<int32_t>((ns - secs).count()));
  out->push_back(std::move(f));
}

LabelledGauge::LabelledGauge(std::string name, std::string help,
                             std::vector<std::string> labelNames)
    : desc_{std::move(name), std::move(help), pb::GAUGE, std::move(labelNames)} {}

MaybeError LabelledGauge::set(const std::vector<std::string>& values, double v) {
  if (values.size() != desc_.labelNames.size()) {
    return Error("inconsistent label cardinality: expected " +
                 std::to_string(desc_.labelNames.size()) + " label values but got " +
                 std::to_string(values.size()));
  }
  {
    // An existing series needs only an atomic store under the shared lock. Its values passed the
    // UTF-8 check when it was created.
    std::shared_lock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) {
      it->second->store(v, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  for (const auto& value : values) {
    if (!validUtf8(value)) return Error("label value is not valid UTF-8");
  }
  // Another thread may create the same tuple between the two locks. operator[] then finds that
  // slot, and the null check keeps it rather than replacing it.
  std::unique_lock lock(mu_);
  auto& slot = series_[values];
  if (!slot) slot = std::make_unique<std::atomic<double>>(0);
  slot->store(v, std::memory_order_relaxed);
  return std::nullopt;
}

void LabelledGauge::clear() {
  std::unique_lock lock(mu_);
  series_.clear();
}

std::vector<Desc> LabelledGauge::describe() const { return {desc_}; }

void LabelledGauge::collect(std::vector<pb::MetricFamily>* out) const {
  pb::MetricFamily f = newFamily(desc_);
  {
    std::shared_lock lock(mu_);
    // Series come out in map order of their value tuples. Each value is paired by position with
    // the declared label names.
    for (const auto& [values, value] : series_) {
      pb::Metric* m = f.add_metric();
      for (size_t i = 0; i < values.size(); ++i) {
        pb::LabelPair* l = m->add_label();
        l->set_name(desc_.labelNames[i]);
        l->set_value(values[i]);
      }
      m->mutable_gauge()->set_value(value->load(std::memory_order_relaxed));
    }
  }
  out->push_back(std::move(f));
}

MaybeError Registry::registerCollector(std::shared_ptr<Collector> c) {
  if (!c) return Error("nil collector");
  // Every descriptor is checked before any is stored, so a refused collector leaves the registry
  // unchanged. The names set catches clashes within the collector itself.
  std::vector<Desc> descs = c->describe();
  std::set<std::string> names;
  std::unique_lock lock(mu_);
  for (const auto& d : descs) {
    if (auto err = checkDesc(d)) return err;
    if (descs_.count(d.name) || !names.insert(d.name).second) {
      return Error("duplicate metrics collector registration attempted for \"" + d.name + "\"");
    }
  }
  for (auto& d : descs) descs_.emplace(d.name, std::move(d));
  collectors_.push_back(std::move(c));
  return std::nullopt;
}

MaybeError Registry::registerCollectors(const std::vector<std::shared_ptr<Collector>>& cs) {
  for (const auto& c : cs) {
    if (auto err = registerCollector(c)) return err;
  }
  return std::nullopt;
}

MaybeError Registry::gather(std::vector<pb::MetricFamily>* out) const {
  std::vector<pb::MetricFamily> all;
  {
    std::shared_lock lock(mu_);
    // This waits while holdGathers holds the lock exclusively.
    for (const auto& c : collectors_) c->collect(&all);
  }
  // Empty families are dropped before the duplicate check, so a name yielded empty by one
  // collector does not clash with another.
  std::erase_if(all, [](const pb::MetricFamily& f) { return f.metric_size() == 0; });
  std::sort(all.begin(), all.end(), [](const pb::MetricFamily& a, const pb::MetricFamily& b) {
    return a.name() < b.name();
  });
  // After sorting by name, equal names sit next to each other.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].name() == all[i - 1].name()) {
      return Error("collected metric family \"" + all[i].name() + "\" more than once");
    }
  }
  for (auto& f : all) sortFamily(&f);
  // Nothing reaches out unless every check passed; on an error, out is left as it was.
  for (auto& f : all) out->push_back(std::move(f));
  return std::nullopt;
}

void sortFamily(pb::MetricFamily* family) {
  // Labels are sorted by name first, because seriesLess compares values by position. Stable sorts
  // keep the collector's order among equal keys.
  for (auto& m : *family->mutable_metric()) {
    auto* labels = m.mutable_label();
    std::stable_sort(
        labels->begin(), labels->end(),
        [](const pb::LabelPair& a, const pb::LabelPair& b) { return a.name() < b.name(); });
  }
  auto* metrics = family->mutable_metric();
  std::stable_sort(metrics->begin(), metrics->end(), seriesLess);
}
