/*
 * Exercises the registry and the snapshot it gathers into. Registration refuses clashing or badly
 * named collectors and leaves nothing of them behind. Gather writes families sorted by name,
 * labels sorted by name and series sorted by label values. A finished snapshot stays intact after
 * its collectors change. Calls that can fail return a value that is false on success, so each
 * ASSERT_FALSE below means the call worked.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Renders labels in their stored order, so the expectations also check how labels are ordered.
std::string labelsOf(const Sample& m) {
  std::string s;
  for (const auto& l : m.labels) s += std::string(l.name) + "=" + std::string(l.value) + ";";
  return s;
}

TEST(Registry, GatherSortsFamiliesSeriesAndLabels) {
  Registry reg;
  // Registered in z, m, a order, so sorting by name is visible in the gathered output.
  auto z = std::make_shared<Gauge>("z_gauge", "Z.");
  auto lg = std::make_shared<LabelledGauge>("m_info", "M.", std::vector<std::string>{"b", "a"});
  auto a = std::make_shared<Counter>("a_total", "A.");
  ASSERT_FALSE(reg.registerCollectors({z, lg, a}));
  // Declared order b, a; series ordered by a's value first, bytewise.
  ASSERT_FALSE(lg->set({"1", "y"}, 1));
  ASSERT_FALSE(lg->set({"2", "x"}, 2));
  ASSERT_FALSE(lg->set({"0", "x"}, 3));
  ASSERT_FALSE(lg->set({"1", "Y"}, 4));

  Snapshot snap;
  ASSERT_FALSE(reg.gather(&snap));
  auto out = snap.families();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "a_total");
  EXPECT_EQ(out[1].name, "m_info");
  EXPECT_EQ(out[2].name, "z_gauge");
  const auto& m = out[1];
  ASSERT_EQ(m.samples.size(), 4u);
  // Labels come out a before b, and series sort bytewise on a's value, then b's. Uppercase Y sorts
  // before lowercase x and y, and the two x series order by b, 0 before 2.
  EXPECT_EQ(labelsOf(m.samples[0]), "a=Y;b=1;");
  EXPECT_EQ(labelsOf(m.samples[1]), "a=x;b=0;");
  EXPECT_EQ(labelsOf(m.samples[2]), "a=x;b=2;");
  EXPECT_EQ(labelsOf(m.samples[3]), "a=y;b=1;");
  // Setting an existing series moves its value, not its place.
  ASSERT_FALSE(lg->set({"1", "Y"}, 9));
  ASSERT_FALSE(reg.gather(&snap));
  EXPECT_EQ(labelsOf(snap.families()[1].samples[0]), "a=Y;b=1;");
  EXPECT_EQ(snap.families()[1].samples[0].value, 9);
  EXPECT_EQ(snap.families()[1].samples.size(), 4u);
}

// A snapshot keeps the series it saw, whatever happens to the gauge after.
TEST(Registry, SnapshotOutlivesClearAndNewSeries) {
  Registry reg;
  auto lg = std::make_shared<LabelledGauge>("m_info", "M.", std::vector<std::string>{"k"});
  ASSERT_FALSE(reg.registerCollector(lg));
  ASSERT_FALSE(lg->set({std::string(100, 'v')}, 1));
  Snapshot snap;
  ASSERT_FALSE(reg.gather(&snap));
  lg->clear();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(lg->set({std::to_string(i)}, i));
  ASSERT_EQ(snap.families().size(), 1u);
  ASSERT_EQ(snap.families()[0].samples.size(), 1u);
  EXPECT_EQ(labelsOf(snap.families()[0].samples[0]), "k=" + std::string(100, 'v') + ";");
}

TEST(Snapshot, FinishDropsEmptyFamiliesSortsAndRefusesRepeats) {
  Snapshot snap;
  snap.addFamily("b", "B.", MetricType::kGauge);
  snap.addSample(2);
  snap.addFamily("empty", "E.", MetricType::kGauge);
  snap.addFamily("a", "A.", MetricType::kCounter);
  snap.addCounterSample(1, {5, 6});
  snap.addSample(3);
  // finish drops "empty", which got no samples, and sorts "a" before "b"; the second sample after
  // "a" joins that family.
  ASSERT_FALSE(snap.finish());
  auto f = snap.families();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "a");
  ASSERT_EQ(f[0].samples.size(), 2u);
  EXPECT_TRUE(f[0].samples[0].hasCreated);
  EXPECT_EQ(f[0].samples[0].created.nanos, 6);
  EXPECT_EQ(f[0].samples[1].value, 3);
  EXPECT_EQ(f[1].name, "b");
  EXPECT_EQ(f[1].samples[0].value, 2);

  // Used out of order it refuses or drops, and never reads past its arrays.
  EXPECT_TRUE(snap.finish());
  snap.addSample(9);
  EXPECT_EQ(snap.families().size(), 2u);
  snap.clear();
  snap.addSample(9);
  ASSERT_FALSE(snap.finish());
  EXPECT_TRUE(snap.families().empty());

  snap.clear();
  snap.addFamily("x", "X.", MetricType::kGauge);
  snap.addSample(1);
  snap.addFamily("x", "X.", MetricType::kGauge);
  snap.addSample(2);
  // The same name twice is an error naming the family, even with identical help and type.
  MaybeError err = snap.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "collected metric family \"x\" more than once");
}

TEST(Registry, EmptyLabelledFamilyLeftOut) {
  Registry reg;
  auto lg = std::make_shared<LabelledGauge>("x_info", "X.", std::vector<std::string>{"a"});
  ASSERT_FALSE(reg.registerCollector(lg));
  Snapshot out;
  ASSERT_FALSE(reg.gather(&out));
  // A labelled gauge with no series adds no family, whether it never had one or was cleared.
  EXPECT_TRUE(out.families().empty());
  ASSERT_FALSE(lg->set({"v"}, 1));
  lg->clear();
  ASSERT_FALSE(reg.gather(&out));
  EXPECT_TRUE(out.families().empty());
}

TEST(Registry, RefusesClashesAndBadNames) {
  struct Case {
    const char* what;
    std::shared_ptr<Collector> second;
  };
  const Case cases[] = {
      {"same name, same help", std::make_shared<Gauge>("x", "X.")},
      {"same name, other help", std::make_shared<Gauge>("x", "Other.")},
      {"same name, labels",
       std::make_shared<LabelledGauge>("x", "X.", std::vector<std::string>{"a"})},
      {"same name, counter", std::make_shared<Counter>("x", "X.")},
      {"bad metric name", std::make_shared<Gauge>("1x", "X.")},
      {"bad label name",
       std::make_shared<LabelledGauge>("y", "Y.", std::vector<std::string>{"a-b"})},
      {"reserved label name",
       std::make_shared<LabelledGauge>("y", "Y.", std::vector<std::string>{"__a"})},
      {"repeated label name",
       std::make_shared<LabelledGauge>("y", "Y.", std::vector<std::string>{"a", "a"})},
      {"null collector", nullptr},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_FALSE(reg.registerCollector(std::make_shared<Gauge>("x", "X.")));
    // Another collector under the same name is refused whatever its help, type or labels. So are
    // invalid metric and label names, a label starting with two underscores, repeated labels and a
    // null pointer.
    EXPECT_TRUE(reg.registerCollector(c.second)) << c.what;
    // A refused collector leaves nothing behind.
    Snapshot out;
    ASSERT_FALSE(reg.gather(&out));
    EXPECT_EQ(out.families().size(), 1u) << c.what;
  }
}

TEST(Registry, RegisterCollectorsStopsAtFirstRefusal) {
  Registry reg;
  auto a = std::make_shared<Gauge>("a", "A.");
  auto b = std::make_shared<Gauge>("a", "A.");
  auto c = std::make_shared<Gauge>("c", "C.");
  // a registers, b is refused for repeating its name, and c is never tried, so only a is gathered.
  EXPECT_TRUE(reg.registerCollectors({a, b, c}));
  Snapshot out;
  ASSERT_FALSE(reg.gather(&out));
  ASSERT_EQ(out.families().size(), 1u);
  EXPECT_EQ(out.families()[0].name, "a");
}

size_t seriesOf(const LabelledGauge& g) { return g.seriesCount(); }

TEST(LabelledGauge, RefusesWrongCardinalityAndInvalidUtf8) {
  LabelledGauge g("x", "X.", {"a", "b"});
  EXPECT_TRUE(g.set({"1"}, 1));
  EXPECT_TRUE(g.set({"1", "2", "3"}, 1));
  // Each value is a byte sequence UTF-8 does not allow; a refused set adds no series.
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"};
  for (const char* b : bad) EXPECT_TRUE(g.set({"1", b}, 1)) << b;
  EXPECT_EQ(seriesOf(g), 0u);
  // An empty value and multi-byte characters are accepted.
  EXPECT_FALSE(g.set({"", "grün €𝄞"}, 1));
  EXPECT_EQ(seriesOf(g), 1u);
}

TEST(Handles, ValuesAndCounterCreation) {
  auto created =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  Counter c("c_total", "C.", created);
  c.inc();
  c.inc();
  Snapshot out;
  c.collect(&out);
  ASSERT_FALSE(out.finish());
  ASSERT_EQ(out.families().size(), 1u);
  EXPECT_EQ(out.families()[0].type, MetricType::kCounter);
  const Sample& pc = out.families()[0].samples[0];
  EXPECT_EQ(pc.value, 2);
  EXPECT_TRUE(pc.hasCreated);
  // The creation time splits into whole seconds and the remaining nanoseconds.
  EXPECT_EQ(pc.created.seconds, 1700000000);
  EXPECT_EQ(pc.created.nanos, 123456789);

  // Before the epoch: seconds round down, nanoseconds stay positive.
  Counter early("e_total", "E.",
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1'500000000)));
  // -2 s plus 500000000 ns gives the -1.5 s passed in.
  EXPECT_EQ(early.created().seconds, -2);
  EXPECT_EQ(early.created().nanos, 500000000);

  Gauge g("g", "G.");
  out.clear();
  g.collect(&out);
  ASSERT_FALSE(out.finish());
  EXPECT_EQ(out.families()[0].samples.size(), 1u) << "a zero is still a series";
  EXPECT_FALSE(out.families()[0].samples[0].hasCreated);
  g.set(-2.5);
  EXPECT_EQ(g.value(), -2.5);
}

// Run under ThreadSanitizer by `make sanitize`.
TEST(Registry, ConcurrentUpdatesAndGathers) {
  Registry reg;
  auto g = std::make_shared<Gauge>("g", "G.");
  auto c = std::make_shared<Counter>("c_total", "C.");
  auto lg = std::make_shared<LabelledGauge>("l", "L.", std::vector<std::string>{"k"});
  ASSERT_FALSE(reg.registerCollectors({g, c, lg}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      g->set(i);
      c->inc();
      // Between this clear and the set below the gauge has no series, so a gather sees the family
      // absent or with exactly its one series, never more.
      lg->clear();
      (void)lg->set({std::to_string(i % 7)}, i);
    }
    stop = true;
  });
  std::thread reader([&] {
    Snapshot out;
    while (!stop) {
      EXPECT_FALSE(reg.gather(&out));
      for (const auto& f : out.families()) {
        if (f.name == "l") {
          EXPECT_EQ(f.samples.size(), 1u);
        }
      }
    }
  });
  writer.join();
  reader.join();
  // Every one of the 2000 increments is counted despite the concurrent gathers.
  EXPECT_EQ(c->value(), 2000);
}

}  // namespace
