// Metric handles, the registry and the plain families a gather yields.
#include "registry.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <utility>

#include "format.h"

namespace {

// A name must be non-empty. Its first character must be a letter, an underscore or, with
// allowColon, a colon, and digits are accepted from the second character on. For example, "a1"
// passes, while "1a" fails.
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

// Metric names may hold colons but label names may not, and label names starting with two
// underscores are refused. The first problem found, in declared label order, is returned.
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

// Flooring keeps nanos in [0, 1e9) even before the epoch: a moment 1.5 s before it yields seconds
// -2 and nanos 500000000.
Timestamp timestampOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return {secs.count(), static_cast<int32_t>((ns - secs).count())};
}

// Exposition order of series with as many labels, each in name order.
bool seriesLess(std::span<const LabelPair> a, std::span<const LabelPair> b) {
  // Label names are not compared, because the series of one family share the same names in the
  // same order. Equal series compare false, so an upper_bound insertion lands after them.
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].value != b[i].value) return a[i].value < b[i].value;
  }
  return false;
}

// Owners a gather keeps: one per labelled gauge, and the program has two.
constexpr size_t kKeptHint = 4;

}  // namespace

void Snapshot::addFamily(std::string_view name, std::string_view help, MetricType type) {
  families_.push_back({name, help, type, {}});
  counts_.push_back(0);
}

// A sample before any family, or after finish, belongs to none: dropped.
void Snapshot::addSample(double value, std::span<const LabelPair> labels) {
  // counts_ is empty both before the first family and after finish clears it, which is how both
  // cases are caught.
  if (counts_.empty()) return;
  samples_.push_back({labels, value, false, {}});
  ++counts_.back();
}

void Snapshot::addCounterSample(double value, Timestamp created) {
  if (counts_.empty()) return;
  samples_.push_back({{}, value, true, created});
  ++counts_.back();
}

MaybeError Snapshot::finish() {
  // Until finish, counts_ has one entry per family; finish empties it, so a size mismatch marks a
  // second call.
  if (counts_.size() != families_.size()) return Error("snapshot finished twice");
  // Series were appended family by family, so each family's run starts where
  // the one before it ended.
  size_t next = 0;
  for (size_t i = 0; i < families_.size(); ++i) {
    // The spans point into samples_, so nothing may be appended after this. For counts {2, 0, 1}
    // the spans are [0,2), [2,2) and [2,3); the empty middle one is dropped below.
    families_[i].samples = std::span<const Sample>(samples_).subspan(next, counts_[i]);
    next += counts_[i];
  }
  counts_.clear();
  std::erase_if(families_, [](const Family& f) { return f.samples.empty(); });
  // Sorting puts equal names next to each other, so comparing neighbours finds any name collected
  // twice. The families stay tied and sorted even when that error is returned.
  std::sort(families_.begin(), families_.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  for (size_t i = 1; i < families_.size(); ++i) {
    if (families_[i].name == families_[i - 1].name) {
      return Error("collected metric family \"" + std::string(families_[i].name) +
                   "\" more than once");
    }
  }
  return std::nullopt;
}

void Snapshot::clear() {
  families_.clear();
  counts_.clear();
  samples_.clear();
  // Dropping kept_ releases the owners, such as labelled-gauge series sets, that earlier views
  // relied on.
  kept_.clear();
}

void Snapshot::reserve(size_t families, size_t samples) {
  families_.reserve(families);
  counts_.reserve(families);
  samples_.reserve(samples);
  kept_.reserve(kKeptHint);
}

GatherLock::GatherLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Writer preference lets a holdGathers caller that is waiting go in ahead of newly arriving
  // gathers.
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
    : desc_{std::move(name), std::move(help), MetricType::kGauge, {}} {}

std::vector<Desc> Gauge::describe() const { return {desc_}; }

void Gauge::collect(Snapshot* out) const {
  out->addFamily(desc_.name, desc_.help, MetricType::kGauge);
  out->addSample(value());
}

Counter::Counter(std::string name, std::string help, Clock::time_point created)
    : desc_{std::move(name), std::move(help), MetricType::kCounter, {}},
      created_(timestampOf(created)) {}

std::vector<Desc> Counter::describe() const { return {desc_}; }

void Counter::collect(Snapshot* out) const {
  out->addFamily(desc_.name, desc_.help, MetricType::kCounter);
  out->addCounterSample(value(), created_);
}

// Immutable once built; only its value changes.
struct LabelledGauge::Series {
  std::vector<std::string> values;  // declared order
  std::vector<LabelPair> labels;    // name order, views into values and the declared names
  std::atomic<double> value{0};
};

struct LabelledGauge::SeriesSet {
  std::vector<std::shared_ptr<Series>> series;  // exposition order
};

// nameOrder_ lists declared positions sorted by label name: declared {"zone", "app"} gives {1, 0}.
LabelledGauge::LabelledGauge(std::string name, std::string help,
                             std::vector<std::string> labelNames)
    : desc_{std::move(name), std::move(help), MetricType::kGauge, std::move(labelNames)},
      nameOrder_(desc_.labelNames.size()),
      set_(std::make_shared<const SeriesSet>()) {
  std::iota(nameOrder_.begin(), nameOrder_.end(), 0);
  std::sort(nameOrder_.begin(), nameOrder_.end(),
            [this](size_t a, size_t b) { return desc_.labelNames[a] < desc_.labelNames[b]; });
}

// The values are copied into the series before the label views are taken, so each pair points into
// the series itself and into the declared names. The series is shared by pointer and never copied,
// which keeps those views valid.
std::shared_ptr<LabelledGauge::Series> LabelledGauge::newSeries(
    const std::vector<std::string>& values) const {
  auto s = std::make_shared<Series>();
  s->values = values;
  s->labels.reserve(values.size());
  for (size_t i : nameOrder_) s->labels.push_back({desc_.labelNames[i], s->values[i]});
  return s;
}

// Copying the pointer under the shared lock keeps the set alive after the lock is released, even
// if a writer replaces set_ meanwhile.
std::shared_ptr<const LabelledGauge::SeriesSet> LabelledGauge::current() const {
  std::shared_lock lock(mu_);
  return set_;
}

namespace {

template <typename Set>
auto findSeries(const Set& set, const std::vector<std::string>& values) {
  return std::find_if(set.series.begin(), set.series.end(),
                      [&](const auto& s) { return s->values == values; });
}

}  // namespace

// A known series is updated under the shared lock with one atomic store. A new series is built
// before the exclusive lock is taken. It is then published by copying the set, inserting the
// series at its exposition position and swapping the pointer, while snapshots holding the old set
// keep reading it.
MaybeError LabelledGauge::set(const std::vector<std::string>& values, double v) {
  if (values.size() != desc_.labelNames.size()) {
    return Error("inconsistent label cardinality: expected " +
                 std::to_string(desc_.labelNames.size()) + " label values but got " +
                 std::to_string(values.size()));
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = findSeries(*set_, values); it != set_->series.end()) {
      (*it)->value.store(v, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  // UTF-8 is checked only for new series, since the values of an existing series were checked when
  // it was made.
  for (const auto& value : values) {
    if (!validUtf8(value)) return Error("label value is not valid UTF-8");
  }
  std::shared_ptr<Series> added = newSeries(values);
  // The value is stored before the series is published, so no collect sees the series at 0 first.
  added->value.store(v, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  // Another writer may have made it meanwhile.
  if (auto it = findSeries(*set_, values); it != set_->series.end()) {
    (*it)->value.store(v, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto next = std::make_shared<SeriesSet>();
  next->series.reserve(set_->series.size() + 1);
  next->series.assign(set_->series.begin(), set_->series.end());
  auto at = std::upper_bound(
      next->series.begin(), next->series.end(), added,
      [](const auto& a, const auto& b) { return seriesLess(a->labels, b->labels); });
  next->series.insert(at, std::move(added));
  set_ = std::move(next);
  return std::nullopt;
}

void LabelledGauge::clear() {
  // Allocating before the lock keeps the exclusive section to one pointer swap. Snapshots that
  // already hold the old set still see its series.
  auto empty = std::make_shared<const SeriesSet>();
  std::unique_lock lock(mu_);
  set_ = std::move(empty);
}

size_t LabelledGauge::seriesCount() const { return current()->series.size(); }

std::vector<Desc> LabelledGauge::describe() const { return {desc_}; }

void LabelledGauge::collect(Snapshot* out) const {
  std::shared_ptr<const SeriesSet> set = current();
  out->addFamily(desc_.name, desc_.help, MetricType::kGauge);
  for (const auto& s : set->series) {
    out->addSample(s->value.load(std::memory_order_relaxed), s->labels);
  }
  // The samples' label spans point into series owned by this set, so the snapshot must hold the
  // set.
  out->keep(std::move(set));
}

MaybeError Registry::registerCollector(std::shared_ptr<Collector> c) {
  if (!c) return Error("nil collector");
  // describe runs before the lock is taken. Every desc is checked before any is stored, so a
  // refused collector leaves the registry unchanged, and names catches clashes within one
  // collector.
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
    // Collectors registered before a refusal stay registered.
    if (auto err = registerCollector(c)) return err;
  }
  return std::nullopt;
}

// Collectors run under the shared lock, alongside other gathers but never while a registration or
// holdGathers holds it exclusively, and finish runs after the lock is released. The last gather's
// series count, raised to the number of descs when smaller, sizes the sample array, and it is
// updated even when finish fails.
MaybeError Registry::gather(Snapshot* out) const {
  out->clear();
  {
    std::shared_lock lock(mu_);
    out->reserve(descs_.size(), std::max(descs_.size(), samplesHint_.load()));
    for (const auto& c : collectors_) c->collect(out);
  }
  MaybeError err = out->finish();
  size_t samples = 0;
  for (const Family& f : out->families()) samples += f.samples.size();
  samplesHint_.store(samples);
  return err;
}
