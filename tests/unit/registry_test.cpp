#include "registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::string labelsOf(const pb::Metric& m) {
  std::string s;
  for (const auto& l : m.label()) s += l.name() + "=" + l.value() + ";";
  return s;
}

TEST(Registry, GatherSortsFamiliesSeriesAndLabels) {
  Registry reg;
  auto z = std::make_shared<Gauge>("z_gauge", "Z.");
  auto lg = std::make_shared<LabelledGauge>("m_info", "M.", std::vector<std::string>{"b", "a"});
  auto a = std::make_shared<Counter>("a_total", "A.");
  ASSERT_FALSE(reg.registerCollectors({z, lg, a}));
  // Declared order b, a; series ordered by a's value first, bytewise.
  ASSERT_FALSE(lg->set({"1", "y"}, 1));
  ASSERT_FALSE(lg->set({"2", "x"}, 2));
  ASSERT_FALSE(lg->set({"0", "x"}, 3));
  ASSERT_FALSE(lg->set({"1", "Y"}, 4));

  std::vector<pb::MetricFamily> out;
  ASSERT_FALSE(reg.gather(&out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name(), "a_total");
  EXPECT_EQ(out[1].name(), "m_info");
  EXPECT_EQ(out[2].name(), "z_gauge");
  const auto& m = out[1];
  ASSERT_EQ(m.metric_size(), 4);
  EXPECT_EQ(labelsOf(m.metric(0)), "a=Y;b=1;");
  EXPECT_EQ(labelsOf(m.metric(1)), "a=x;b=0;");
  EXPECT_EQ(labelsOf(m.metric(2)), "a=x;b=2;");
  EXPECT_EQ(labelsOf(m.metric(3)), "a=y;b=1;");
}

TEST(Registry, SortFamilyPutsFewerLabelsFirst) {
  pb::MetricFamily f;
  auto add = [&](std::vector<std::pair<std::string, std::string>> labels) {
    auto* m = f.add_metric();
    for (auto& [n, v] : labels) {
      auto* l = m->add_label();
      l->set_name(n);
      l->set_value(v);
    }
  };
  add({{"b", "1"}, {"a", "2"}});
  add({{"a", "z"}});
  add({});
  add({{"a", "1"}, {"b", "9"}});
  sortFamily(&f);
  EXPECT_EQ(labelsOf(f.metric(0)), "");
  EXPECT_EQ(labelsOf(f.metric(1)), "a=z;");
  EXPECT_EQ(labelsOf(f.metric(2)), "a=1;b=9;");
  EXPECT_EQ(labelsOf(f.metric(3)), "a=2;b=1;");
}

TEST(Registry, EmptyLabelledFamilyLeftOut) {
  Registry reg;
  auto lg = std::make_shared<LabelledGauge>("x_info", "X.", std::vector<std::string>{"a"});
  ASSERT_FALSE(reg.registerCollector(lg));
  std::vector<pb::MetricFamily> out;
  ASSERT_FALSE(reg.gather(&out));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(lg->set({"v"}, 1));
  lg->clear();
  ASSERT_FALSE(reg.gather(&out));
  EXPECT_TRUE(out.empty());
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
    EXPECT_TRUE(reg.registerCollector(c.second)) << c.what;
    // A refused collector leaves nothing behind.
    std::vector<pb::MetricFamily> out;
    ASSERT_FALSE(reg.gather(&out));
    EXPECT_EQ(out.size(), 1u) << c.what;
  }
}

TEST(Registry, RegisterCollectorsStopsAtFirstRefusal) {
  Registry reg;
  auto a = std::make_shared<Gauge>("a", "A.");
  auto b = std::make_shared<Gauge>("a", "A.");
  auto c = std::make_shared<Gauge>("c", "C.");
  EXPECT_TRUE(reg.registerCollectors({a, b, c}));
  std::vector<pb::MetricFamily> out;
  ASSERT_FALSE(reg.gather(&out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name(), "a");
}

int seriesOf(const LabelledGauge& g) {
  std::vector<pb::MetricFamily> out;
  g.collect(&out);
  return out.at(0).metric_size();
}

TEST(LabelledGauge, RefusesWrongCardinalityAndInvalidUtf8) {
  LabelledGauge g("x", "X.", {"a", "b"});
  EXPECT_TRUE(g.set({"1"}, 1));
  EXPECT_TRUE(g.set({"1", "2", "3"}, 1));
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"};
  for (const char* b : bad) EXPECT_TRUE(g.set({"1", b}, 1)) << b;
  EXPECT_EQ(seriesOf(g), 0);
  EXPECT_FALSE(g.set({"", "grün €𝄞"}, 1));
  EXPECT_EQ(seriesOf(g), 1);
}

TEST(Handles, ValuesAndCounterCreation) {
  auto created =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  Counter c("c_total", "C.", created);
  c.inc();
  c.inc();
  std::vector<pb::MetricFamily> out;
  c.collect(&out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), pb::COUNTER);
  const auto& pc = out[0].metric(0).counter();
  EXPECT_EQ(pc.value(), 2);
  EXPECT_EQ(pc.created_timestamp().seconds(), 1700000000);
  EXPECT_EQ(pc.created_timestamp().nanos(), 123456789);

  Gauge g("g", "G.");
  out.clear();
  g.collect(&out);
  EXPECT_TRUE(out[0].metric(0).gauge().has_value()) << "a zero is still present";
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
      lg->clear();
      (void)lg->set({std::to_string(i % 7)}, i);
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      std::vector<pb::MetricFamily> out;
      EXPECT_FALSE(reg.gather(&out));
      for (const auto& f : out) {
        if (f.name() == "l") {
          EXPECT_EQ(f.metric_size(), 1);
        }
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(c->value(), 2000);
}

}  // namespace
