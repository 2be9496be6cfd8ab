// Load handling: what each outcome publishes, and where the marcher and the level end up.
#include "daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error_text.h"
#include "fake_clock.h"
#include "metrics.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each publication as one line: the configuration it applies, its mark and
// the pending flag.
std::string describe(const LoadOutcome& o) {
  std::string s = o.applied ? "config " + std::string(o.applied->source) +
                                  " gen=" + std::to_string(o.applied->generation) + ", "
                            : "";
  if (o.mark == LoadOutcome::Mark::kSuccess) s += "success, ";
  if (o.mark == LoadOutcome::Mark::kFailure) s += "failure, ";
  return s + "pending=" + (o.pendingRestart ? "true" : "false");
}

class RecordingSink : public OutcomeSink {
 public:
  MaybeError publish(const LoadOutcome& o) override {
    published.push_back(describe(o));
    if (o.applied) applied = o.applied;
    kept = o;
    return refusal;
  }
  std::vector<std::string> take() { return std::exchange(published, {}); }
  std::vector<std::string> published;
  std::optional<AppliedConfig> applied;  // the last configuration published
  std::optional<LoadOutcome> kept;       // the last outcome, kept past its call
  MaybeError refusal;                    // what every publication answers
};

// Where the marcher was last told to go.
class RecordingMarcher : public MarchControl {
 public:
  void apply(std::chrono::nanoseconds interval, bool blocked) override {
    state = std::to_string(interval.count() / 1000000000) + "s" + (blocked ? " blocked" : "");
    ++applies;
  }
  std::string state = "idle";
  int applies = 0;
};

class RecordingLog : public LogSink {
 public:
  void log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) override {
    std::string e = std::to_string(level) + " " + std::string(msg);
    for (const LogAttr& a : attrs) {
      e += " " + std::string(a.key) + "=";
      if (auto* s = std::get_if<std::string_view>(&a.value)) e += "\"" + std::string(*s) + "\"";
      if (auto* b = std::get_if<bool>(&a.value)) e += *b ? "true" : "false";
      if (auto* n = std::get_if<int64_t>(&a.value)) e += std::to_string(*n);
    }
    records.push_back(e);
  }
  std::vector<std::string> records;
};

LoadResult loaded(void (*edit)(Config::Section&) = nullptr) {
  LoadResult res;
  res.SHA256 = "0123456789ab";
  res.Fragments = 1;
  res.Config.Vaskory.Generation = 7;
  if (edit) edit(res.Config.Vaskory);
  return res;
}

LoadResult failed(std::string message) {
  LoadResult res;
  res.Err = Error::wrap("10-extra.yml: ", Error(std::move(message)));
  return res;
}

// Outcomes, not the order of calls: what was published, where the marcher
// and the level ended up, what was logged.
class DaemonTest : public testing::Test {
 protected:
  std::atomic<int> level{kInfo};
  RecordingSink sink;
  RecordingMarcher marcher;
  RecordingLog log;
  std::unique_ptr<Daemon> built = newDaemon(sink, marcher, level, log);
  Daemon& daemon = *built;
};

TEST_F(DaemonTest, CreatedWithDefaultsAndNothingApplied) {
  EXPECT_EQ(daemon.active(), defaultConfig());
  EXPECT_FALSE(daemon.haveFile());
  EXPECT_EQ(daemon.liveListenAddr(), "");
  EXPECT_THAT(sink.published, IsEmpty());
  EXPECT_EQ(marcher.state, "idle");
  EXPECT_EQ(level.load(), kInfo);
}

TEST_F(DaemonTest, SuccessfulLoadIsAppliedAndPublishedOnce) {
  EXPECT_FALSE(daemon.handleLoad(loaded([](Config::Section& v) {
                                   v.MarchInterval = 5;
                                   v.Blocker = true;
                                   v.LogLevel = "warn";
                                 }),
                                 true));
  EXPECT_THAT(sink.take(), ElementsAre("config file gen=7, success, pending=false"));
  EXPECT_EQ(marcher.state, "5s blocked");
  EXPECT_EQ(level.load(), kWarn);
  EXPECT_THAT(log.records, IsEmpty());
  EXPECT_TRUE(daemon.haveFile());
  EXPECT_EQ(daemon.active().Vaskory.Generation, 7);
}

TEST_F(DaemonTest, FailedStartupLoadAppliesTheDefaults) {
  level.store(kError);  // shows that the defaults' level is stored
  EXPECT_FALSE(daemon.handleLoad(failed("generation: must not be negative"), true));
  EXPECT_THAT(log.records, ElementsAre("8 config load failed "
                                       "error=\"10-extra.yml: generation: must not be negative\" "
                                       "startup=true"));
  EXPECT_THAT(sink.take(), ElementsAre("config defaults gen=0, failure, pending=false"));
  EXPECT_EQ(marcher.state, "60s");
  EXPECT_EQ(level.load(), kInfo);
  EXPECT_FALSE(daemon.haveFile());
  EXPECT_EQ(daemon.active(), defaultConfig());
}

TEST_F(DaemonTest, FailedReloadChangesNothingButTheFailureMark) {
  daemon.handleLoad(loaded([](Config::Section& v) { v.LogLevel = "debug"; }), true);
  daemon.listening("0.0.0.0:8903", false);
  sink.take();
  Config before = daemon.active();

  EXPECT_FALSE(daemon.handleLoad(failed("bad"), false));
  EXPECT_THAT(sink.take(), ElementsAre("failure, pending=false"));
  EXPECT_THAT(log.records,
              ElementsAre("8 config load failed error=\"10-extra.yml: bad\" startup=false"));
  EXPECT_EQ(marcher.applies, 1);
  EXPECT_EQ(daemon.active(), before);
  EXPECT_TRUE(daemon.haveFile());
  EXPECT_EQ(level.load(), kDebug);
}

TEST_F(DaemonTest, DefaultsAreNotReappliedAfterAFailedStartup) {
  daemon.handleLoad(failed("first"), true);
  sink.take();
  EXPECT_FALSE(daemon.handleLoad(failed("second"), false));
  EXPECT_THAT(sink.take(), ElementsAre("failure, pending=false"));
  EXPECT_EQ(marcher.applies, 1);
  // A later success switches the source to the file for good.
  daemon.handleLoad(loaded(), false);
  EXPECT_THAT(sink.take(), ElementsAre("config file gen=7, success, pending=false"));
  EXPECT_TRUE(daemon.haveFile());
  daemon.handleLoad(failed("third"), false);
  EXPECT_TRUE(daemon.haveFile());
}

// Every value the metric set and the status line show is the applied load's:
// the file's, or the defaults' after a failed start-up.
TEST(DaemonValues, OutcomeCarriesTheAppliedLoad) {
  LoadResult file = loaded([](Config::Section& v) {
    v.Cohort = "canary";
    v.MarchInterval = 5;
    v.Blocker = true;
  });
  // Past April 2262, where a count of nanoseconds overflows.
  file.Mtime = FileTime{10413792000, 900000000};
  struct Case {
    const char* what;
    LoadResult res;
    std::string want;
  } cases[] = {
      {"a file", file,
       "file gen=7 cohort=canary digest=0123456789ab interval=5 blocked=1 fragments=1 "
       "mtime=10413792000s+900000000ns"},
      {"the defaults", failed("x"),
       "defaults gen=0 cohort=default digest= interval=60 blocked=0 fragments=0 mtime=none"},
  };
  for (const Case& c : cases) {
    std::atomic<int> level{kInfo};
    RecordingSink sink;
    RecordingMarcher marcher;
    RecordingLog log;
    std::unique_ptr<Daemon> d = newDaemon(sink, marcher, level, log);
    (void)d->handleLoad(c.res, true);  // the return value is oh_no
    ASSERT_TRUE(sink.applied) << c.what;
    const AppliedConfig& a = *sink.applied;
    std::string got = std::string(a.source) + " gen=" + std::to_string(a.generation) +
                      " cohort=" + a.cohort + " digest=" + a.digest +
                      " interval=" + std::to_string(a.marchInterval) +
                      " blocked=" + std::to_string(a.blocked) +
                      " fragments=" + std::to_string(a.fragments) + " mtime=" +
                      (a.fileTime ? std::to_string(a.fileTime->seconds) + "s+" +
                                        std::to_string(a.fileTime->nanoseconds) + "ns"
                                  : "none");
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// A sink may keep an outcome: its words are its own, not the daemon's
// temporaries, and still read true after the call that made them.
TEST_F(DaemonTest, KeptOutcomeOwnsItsWords) {
  (void)daemon.handleLoad(failed("generation: must not be negative"), true);
  ASSERT_TRUE(sink.kept);
  EXPECT_EQ(sink.kept->error, "10-extra.yml: generation: must not be negative");
  ASSERT_TRUE(sink.kept->applied);
  EXPECT_EQ(sink.kept->applied->source, "defaults");

  daemon.listening("127.0.0.1:8903", true);
  EXPECT_EQ(sink.kept->error, "listen on 0.0.0.0:8903 failed, serving on 127.0.0.1:8903");
}

// A series the metric set refused is missing from every scrape: the log says so.
TEST_F(DaemonTest, RefusedPublicationIsLogged) {
  sink.refusal = Error("vaskory_config_info: label value is not valid UTF-8");
  EXPECT_FALSE(daemon.handleLoad(loaded(), true));
  daemon.listening("0.0.0.0:8903", false);
  EXPECT_THAT(sink.take(),
              ElementsAre("config file gen=7, success, pending=false", "pending=false"));
  const std::string record =
      "8 metrics update failed error=\"vaskory_config_info: label value is not valid UTF-8\"";
  EXPECT_THAT(log.records, ElementsAre(record, record));
  EXPECT_TRUE(daemon.haveFile());
}

// A record longer than the logger's backlog would be lost whole, and with it
// the only word on why the service runs on the defaults.
TEST_F(DaemonTest, FailureRecordCarriesABoundedErrorList) {
  std::string list = "yaml: unmarshal errors:";
  for (int line = 2; list.size() < (size_t{1} << 20); ++line) {
    list +=
        "\n  line " + std::to_string(line) + ": field k not found in type config.vaskorySection";
  }
  daemon.handleLoad(failed(list), true);
  ASSERT_EQ(log.records.size(), 1u);
  const std::string& record = log.records.front();
  size_t from = record.find("error=\"") + 7;
  size_t to = record.rfind("\" startup=true");
  ASSERT_LT(from, to) << record.substr(0, 200);
  std::string error = record.substr(from, to - from);
  EXPECT_LE(error.size(), kMaxLoggedErrorBytes);
  EXPECT_TRUE(error.starts_with("10-extra.yml: yaml: unmarshal errors:\n  line 2: "));
  EXPECT_TRUE(error.ends_with(" more errors")) << error.substr(error.size() - 100);
}

// oh_no is applied and published like any other success before the caller sees it.
TEST_F(DaemonTest, OhNoIsFullyAppliedBeforeItIsReturned) {
  EXPECT_TRUE(daemon.handleLoad(loaded([](Config::Section& v) {
                                  v.OhNo = true;
                                  v.LogLevel = "error";
                                }),
                                false));
  EXPECT_THAT(sink.take(), ElementsAre("config file gen=7, success, pending=false"));
  EXPECT_EQ(level.load(), kError);
  EXPECT_EQ(marcher.state, "60s");
  EXPECT_TRUE(daemon.active().Vaskory.OhNo);
}

// Each successful load moves the level, both ways.
TEST_F(DaemonTest, LevelFollowsEachSuccessfulLoad) {
  struct Step {
    const char* logLevel;
    int want;
  } steps[] = {
      {"warn", kWarn}, {"error", kError}, {"info", kInfo}, {"debug", kDebug}, {"info", kInfo}};
  for (const Step& s : steps) {
    LoadResult res = loaded();
    res.Config.Vaskory.LogLevel = s.logLevel;
    daemon.handleLoad(res, false);
    EXPECT_EQ(level.load(), s.want) << s.logLevel;
  }
}

// The live address is compared byte for byte with the active listen_addr.
TEST_F(DaemonTest, PendingRestartComparesAddressesAsText) {
  daemon.handleLoad(loaded(), true);
  daemon.listening("0.0.0.0:8903", false);
  EXPECT_THAT(sink.take(),
              ElementsAre("config file gen=7, success, pending=false", "pending=false"));
  struct Step {
    const char* listenAddr;  // nullptr: a failed reload
    const char* published;
  } steps[] = {
      {":8903", "config file gen=7, success, pending=true"},
      {nullptr, "failure, pending=true"},
      {"0.0.0.0:8903", "config file gen=7, success, pending=false"},
      {"127.0.0.1:9000", "config file gen=7, success, pending=true"},
  };
  for (const Step& s : steps) {
    LoadResult res = failed("x");
    if (s.listenAddr) {
      res = loaded();
      res.Config.Vaskory.ListenAddr = s.listenAddr;
    }
    daemon.handleLoad(res, false);
    EXPECT_THAT(sink.take(), ElementsAre(s.published)) << (s.listenAddr ? s.listenAddr : "failed");
  }
}

// Before start-up opened the listener nothing is pending, whatever is active;
// a fallback to the default address is published as a failed load, in the
// same publication as the pending flag it raises.
TEST_F(DaemonTest, ListeningPublishesPendingAndCountsAFallback) {
  daemon.handleLoad(loaded([](Config::Section& v) { v.ListenAddr = "127.0.0.1:1"; }), true);
  EXPECT_THAT(sink.take(), ElementsAre("config file gen=7, success, pending=false"));
  daemon.listening("0.0.0.0:8903", true);
  EXPECT_THAT(sink.take(), ElementsAre("failure, pending=true"));
  EXPECT_EQ(daemon.liveListenAddr(), "0.0.0.0:8903");
  EXPECT_THAT(log.records, IsEmpty()) << "start-up logs the fallback itself";
}

// The production wiring: the daemon over the real metric set and a marcher
// that counts into the metric set's own counter (on made-up time).
std::string configInfoSource(const Registry& reg) {
  Snapshot snap;
  if (reg.gather(&snap)) return "gather failed";
  for (const auto& f : snap.families()) {
    if (f.name != "vaskory_config_info" || f.samples.size() != 1) continue;
    for (const auto& l : f.samples[0].labels) {
      if (l.name == "source") return std::string(l.value);
    }
  }
  return "none";
}

TEST(DaemonWithMetrics, PublishesToTheMetricSetAndDrivesTheMarcher) {
  Registry reg;
  std::unique_ptr<Metrics> m = newMetrics(reg);
  ASSERT_NE(m, nullptr);
  FakeClock clock;
  std::unique_ptr<Marcher> marcher = newMarcher(*m, clock);
  std::atomic<int> level{kInfo};
  struct : LogSink {
    void log(int, std::string_view, std::initializer_list<LogAttr>) override {}
  } quiet;
  std::unique_ptr<Daemon> d = newDaemon(*m, *marcher, level, quiet);
  EXPECT_EQ(configInfoSource(reg), "none");

  d->handleLoad(failed("x"), true);
  EXPECT_EQ(configInfoSource(reg), "defaults");
  EXPECT_EQ(m->loadSuccess->value(), 0);
  EXPECT_EQ(m->loadFailures->value(), 1);
  EXPECT_EQ(m->marchInterval->value(), 60);

  // The defaults' address failed: the fallback to the same address is one
  // more failed load, and nothing is pending.
  d->listening("0.0.0.0:8903", true);
  EXPECT_EQ(m->loadSuccess->value(), 0);
  EXPECT_EQ(m->loadFailures->value(), 2);
  EXPECT_EQ(m->pendingRestart->value(), 0);
  d->handleLoad(loaded([](Config::Section& v) {
                  v.MarchInterval = 1;
                  v.ListenAddr = ":8903";
                }),
                false);
  EXPECT_EQ(configInfoSource(reg), "file");
  EXPECT_EQ(m->loadSuccess->value(), 1);
  EXPECT_EQ(m->pendingRestart->value(), 1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(m->marchTotal->value(), 1);
  marcher->halt();
}

// What one scrape says about the applied configuration; "" when consistent.
std::string inconsistency(const Registry& reg) {
  Snapshot snap;
  if (reg.gather(&snap)) return "gather failed";
  std::map<std::string, double, std::less<>> gauges;
  const Family* info = nullptr;
  for (const auto& f : snap.families()) {
    if (f.name == "vaskory_config_info") info = &f;
    if (f.type == MetricType::kGauge && f.samples.size() == 1 && f.samples[0].labels.empty()) {
      gauges[std::string(f.name)] = f.samples[0].value;
    }
  }
  if (info == nullptr || info->samples.size() != 1) return "not exactly one config_info series";
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& l : info->samples[0].labels) labels[std::string(l.name)] = l.value;
  double gen = gauges["vaskory_config_generation"];
  if (labels["generation"] != std::to_string(static_cast<int64_t>(gen))) return "generation";
  // Every load below sets the other gauges from its generation.
  if (gauges["vaskory_march_interval_seconds"] != gen + 1) return "interval";
  if (gauges["vaskory_config_fragments"] != gen) return "fragments";
  if (labels["cohort"] != "c" + labels["generation"]) return "cohort";
  return "";
}

// A scrape sees one load's publication whole or not at all.
TEST(DaemonWithMetrics, ScrapesNeverSeeAHalfAppliedLoad) {
  Registry reg;
  std::unique_ptr<Metrics> m = newMetrics(reg);
  ASSERT_NE(m, nullptr);
  std::atomic<int> level{kInfo};
  RecordingMarcher marcher;
  struct : LogSink {
    void log(int, std::string_view, std::initializer_list<LogAttr>) override {}
  } quiet;
  std::unique_ptr<Daemon> d = newDaemon(*m, marcher, level, quiet);
  LoadResult first = loaded([](Config::Section& v) {
    v.Generation = 0;
    v.MarchInterval = 1;
    v.Cohort = "c0";
  });
  first.Fragments = 0;
  d->handleLoad(first, true);
  ASSERT_EQ(inconsistency(reg), "");

  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::vector<std::string> seen;
  std::thread scraper([&] {
    while (!done.load()) {
      if (std::string bad = inconsistency(reg); !bad.empty()) seen.push_back(bad);
      scrapes.fetch_add(1);
    }
  });
  while (scrapes.load() == 0) std::this_thread::yield();
  for (int gen = 1; gen <= 20000; ++gen) {
    LoadResult res = loaded([](Config::Section&) {});
    res.Config.Vaskory.Generation = gen;
    res.Config.Vaskory.MarchInterval = gen + 1;
    res.Config.Vaskory.Cohort = "c" + std::to_string(gen);
    res.Fragments = gen;
    d->handleLoad(res, false);
  }
  done.store(true);
  scraper.join();
  EXPECT_THAT(seen, IsEmpty()) << "of " << scrapes.load() << " scrapes";
}

}  // namespace
