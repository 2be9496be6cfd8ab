/*
 * Tests the metric set that newMetrics registers in a Registry. Each test gathers the registry,
 * encodes it as text exposition and parses the series into a map from name with labels to value. A
 * golden test compares the whole exposition with a stored file and, when promtool is installed,
 * runs its checker. The rest apply configs, mark load outcomes or publish LoadOutcome values and
 * check which series change. Most tests use a registry whose proc root does not exist, so no
 * process_ series appear.
 */
#include "metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "exposition.h"
#include "process_registry.h"
#include "require_tool.h"
#include "unix_time.h"

namespace {

// Fails the calling test if gathering returns an error, and encodes every family in snapshot order
// as text.
std::string gatherText(const Registry& reg) {
  Snapshot snap;
  EXPECT_FALSE(reg.gather(&snap));
  std::string out;
  for (const auto& f : snap.families()) encodeFamily(f, Format::kText, &out);
  return out;
}

// Series lines only, keyed by everything before the value.
std::map<std::string, std::string> seriesOf(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps spaces inside label values in the key; the value after it
    // is a number without spaces.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// A config as loaded from a file, with generation 7, two fragments, a 30-second march interval and
// a file time of whole seconds plus nanoseconds.
AppliedConfig fileConfig() {
  AppliedConfig c;
  c.generation = 7;
  c.cohort = "canary";
  c.digest = "0123456789ab";
  c.source = "file";
  c.marchInterval = 30;
  c.fragments = 2;
  c.fileTime = FileTime{1712345678, 900000000};
  return c;
}

// What a start-up without a readable file applies.
AppliedConfig defaultsConfig() {
  AppliedConfig c;
  c.cohort = "default";
  c.source = "defaults";
  c.marchInterval = 60;
  return c;
}

struct Fixture {
  // A proc root that does not exist keeps process_ series out, so counts and diffs depend only on
  // the metric set.
  std::unique_ptr<Registry> reg = newRegistry("/nonexistent-proc");
  std::unique_ptr<Metrics> m = newMetrics(*reg);
  std::map<std::string, std::string> series() const { return seriesOf(gatherText(*reg)); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Values that differ per run and machine.
std::string mask(std::string text) {
  // Masks series lines for process_ metrics and the last-load timestamp. The match is anchored on
  // a preceding newline, so HELP and TYPE lines, which start with '#', keep their text; the
  // toolchain label value is masked too.
  text = std::regex_replace(text,
                            std::regex("(\n(process_[a-z_]+|vaskory_config_last_load_"
                                       "timestamp_seconds)) [^\n]+"),
                            "$1 MASKED");
  return std::regex_replace(text, std::regex("toolchain_version=\"[^\"]*\""),
                            "toolchain_version=\"MASKED\"");
}

// Compares the masked text but hands promtool the unmasked text through a temporary file named
// with the process id, removing both files afterwards.
TEST(Metrics, GoldenExposition) {
  auto reg = newRegistry();
  auto m = newMetrics(*reg);
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->setBuildInfo("2024.04.05.06.07.08+gabcdef0", "abcdef0"));
  ASSERT_FALSE(m->applyConfig(fileConfig()));
  m->markLoadSuccess();
  m->marchTotal->inc();
  std::string text = gatherText(*reg);
  EXPECT_EQ(mask(text), readFile(TESTDATA_DIR "/golden/metrics.prom"));

  VK_REQUIRE_TOOL("/usr/bin/promtool", "promtool not installed (Debian package prometheus)");
  std::string path = ::testing::TempDir() + "vk-golden-" + std::to_string(::getpid()) + ".prom";
  std::ofstream(path) << text;
  std::string cmd = "/usr/bin/promtool check metrics < " + path + " > " + path + ".out 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << readFile(path + ".out");
  std::remove(path.c_str());
  std::remove((path + ".out").c_str());
}

// A fresh set holds ten unlabelled series, all at zero; labelled series such as config info appear
// only once something is applied.
TEST(Metrics, FreshSetHasPlainMetricsAtZeroAndNoLabelledSeries) {
  Fixture f;
  auto s = f.series();
  EXPECT_EQ(s.size(), 10u);
  for (const auto& [k, v] : s) {
    EXPECT_EQ(k.find('{'), std::string::npos) << k;
    EXPECT_EQ(v, "0") << k;
  }
}

// Defaults carry no digest, generation or file time, so their info series has empty and zero
// labels and the mtime gauge stays 0; with no successful load the last-load timestamp is also 0.
TEST(Metrics, StartOnDefaultsAfterMissingFile) {
  Fixture f;
  ASSERT_FALSE(f.m->applyConfig(defaultsConfig()));
  f.m->markLoadFailure();
  auto s = f.series();
  EXPECT_EQ(s.at("vaskory_config_info{cohort=\"default\",config_sha256=\"\",generation=\"0\","
                 "source=\"defaults\"}"),
            "1");
  EXPECT_EQ(s.at("vaskory_config_load_success"), "0");
  EXPECT_EQ(s.at("vaskory_config_load_failures_total"), "1");
  EXPECT_EQ(s.at("vaskory_config_last_load_timestamp_seconds"), "0");
  EXPECT_EQ(s.at("vaskory_config_file_mtime_seconds"), "0");
  EXPECT_EQ(s.at("vaskory_march_interval_seconds"), "60");
  for (const auto& [k, v] : s) EXPECT_NE(k.rfind("process_", 0), 0u) << "no proc root: " << k;
}

// Applying a second config replaces the info series instead of adding a second one beside the
// first.
TEST(Metrics, TwoLoadsLeaveOneConfigInfoSeries) {
  Fixture f;
  ASSERT_FALSE(f.m->applyConfig(fileConfig()));
  AppliedConfig second = fileConfig();
  second.generation = 8;
  second.digest = "ba9876543210";
  ASSERT_FALSE(f.m->applyConfig(second));
  EXPECT_EQ(f.m->configInfo->seriesCount(), 1u);
  EXPECT_EQ(f.series().count("vaskory_config_info{cohort=\"canary\",config_sha256=\"ba9876543210\","
                             "generation=\"8\",source=\"file\"}"),
            1u);
}

TEST(Metrics, FailedReloadChangesOnlySuccessAndFailures) {
  Fixture f;
  ASSERT_FALSE(f.m->applyConfig(fileConfig()));
  f.m->markLoadSuccess();
  auto before = f.series();
  f.m->markLoadFailure();
  auto after = f.series();
  EXPECT_EQ(before.at("vaskory_config_load_success"), "1");
  EXPECT_EQ(after.at("vaskory_config_load_success"), "0");
  EXPECT_EQ(after.at("vaskory_config_load_failures_total"), "1");
  // With the two changed series erased, the remaining maps must be equal, so a failure touches
  // nothing else.
  before.erase("vaskory_config_load_success");
  after.erase("vaskory_config_load_success");
  before.erase("vaskory_config_load_failures_total");
  after.erase("vaskory_config_load_failures_total");
  EXPECT_EQ(before, after);
}

TEST(Metrics, ApplyConfigPublishesValues) {
  struct Case {
    const char* what;
    std::function<void(AppliedConfig*)> change;
    std::map<std::string, std::string> want;
  };
  const std::string info = "vaskory_config_info{cohort=\"canary\",config_sha256=\"0123456789ab\",";
  // Generation 9007199254740993 is 2^53 + 1, which a double cannot hold, so the gauge shows 2^53
  // while the label keeps the exact integer. File times keep whole seconds only: 999999999 ns is
  // dropped rather than rounded up, and {-1, 500000000} becomes -1, not 0. 10413792000 seconds
  // lies beyond a signed 64-bit count of nanoseconds, yet the gauge still shows it.
  const Case cases[] = {
      {"negative generation",
       [](AppliedConfig* c) { c->generation = -3; },
       {{"vaskory_config_generation", "-3"}, {info + "generation=\"-3\",source=\"file\"}", "1"}}},
      {"generation above 2^53",
       [](AppliedConfig* c) { c->generation = 9007199254740993; },
       {{"vaskory_config_generation", "9.007199254740992e+15"},
        {info + "generation=\"9007199254740993\",source=\"file\"}", "1"}}},
      {"empty cohort",
       [](AppliedConfig* c) { c->cohort = ""; },
       {{"vaskory_config_info{cohort=\"\",config_sha256=\"0123456789ab\",generation=\"7\","
         "source=\"file\"}",
         "1"}}},
      {"mtime fraction dropped",
       [](AppliedConfig* c) {
         c->fileTime = FileTime{1712345678, 999999999};
       },
       {{"vaskory_config_file_mtime_seconds", "1.712345678e+09"}}},
      {"mtime past April 2262",
       [](AppliedConfig* c) {
         c->fileTime = FileTime{10413792000, 0};
       },
       {{"vaskory_config_file_mtime_seconds", "1.0413792e+10"}}},
      {"mtime before 1970",
       [](AppliedConfig* c) {
         c->fileTime = FileTime{-1, 500000000};
       },
       {{"vaskory_config_file_mtime_seconds", "-1"}}},
      {"blocker", [](AppliedConfig* c) { c->blocked = true; }, {{"vaskory_blocked", "1"}}},
      {"interval and fragments",
       [](AppliedConfig*) {},
       {{"vaskory_march_interval_seconds", "30"},
        {"vaskory_config_fragments", "2"},
        {"vaskory_config_generation", "7"},
        {"vaskory_blocked", "0"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh fixture, so counts and earlier values never carry over between
    // cases.
    Fixture f;
    AppliedConfig config = fileConfig();
    c.change(&config);
    ASSERT_FALSE(f.m->applyConfig(config));
    auto s = f.series();
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(s.count(k)) << c.what << ": " << k;
      EXPECT_EQ(s.at(k), v) << c.what << ": " << k;
    }
  }
}

// What scrapes see over a sequence of outcomes: each changes what it carries
// and keeps the rest, and one config-info series names the active config.
TEST(Metrics, ScrapesFollowASequenceOfOutcomes) {
  using Mark = LoadOutcome::Mark;
  AppliedConfig blocked = fileConfig();
  blocked.blocked = true;
  const std::string mtime = "1.712345678e+09";
  const std::string defaultsInfo =
      "vaskory_config_info{cohort=\"default\",config_sha256=\"\",generation=\"0\","
      "source=\"defaults\"}";
  struct Step {
    const char* what;
    LoadOutcome outcome;
    std::map<std::string, std::string> want;  // some series after the step
  };
  // An outcome without a config leaves the applied one in place, so the info series and mtime
  // persist. Defaults carry no file time and leave the mtime at the file's value. The third field
  // is published every step: the listener step raises pending restart to 1 and the failed reload
  // puts it back to 0.
  const Step steps[] = {
      {"a blocked file",
       {blocked, Mark::kSuccess, false, {}},
       {{"vaskory_blocked", "1"},
        {"vaskory_config_file_mtime_seconds", mtime},
        {"vaskory_config_load_success", "1"}}},
      {"the file unblocked",
       {fileConfig(), Mark::kSuccess, false, {}},
       {{"vaskory_blocked", "0"}, {"vaskory_config_load_success", "1"}}},
      {"the defaults, which carry no file time",
       {defaultsConfig(), Mark::kFailure, false, {}},
       {{defaultsInfo, "1"},
        {"vaskory_config_file_mtime_seconds", mtime},
        {"vaskory_march_interval_seconds", "60"},
        {"vaskory_config_load_success", "0"},
        {"vaskory_config_load_failures_total", "1"}}},
      {"a listener elsewhere",
       {std::nullopt, Mark::kNone, true, {}},
       {{defaultsInfo, "1"},
        {"vaskory_config_pending_restart", "1"},
        {"vaskory_config_load_failures_total", "1"}}},
      {"a failed reload",
       {std::nullopt, Mark::kFailure, false, {}},
       {{defaultsInfo, "1"},
        {"vaskory_config_pending_restart", "0"},
        {"vaskory_config_file_mtime_seconds", mtime},
        {"vaskory_config_load_failures_total", "2"}}},
  };
  Fixture f;
  for (const auto& step : steps) {
    ASSERT_FALSE(f.m->publish(step.outcome)) << step.what;
    auto got = f.series();
    for (const auto& [k, v] : step.want) {
      ASSERT_TRUE(got.count(k)) << step.what << ": " << k;
      EXPECT_EQ(got.at(k), v) << step.what << ": " << k;
    }
    size_t infos = 0;
    // Counting info series at every step checks that switching from file to defaults replaces the
    // series rather than leaving the file's behind.
    for (const auto& [k, v] : got) infos += k.starts_with("vaskory_config_info{");
    EXPECT_EQ(infos, 1u) << step.what;
  }
}

// The decoder never delivers a cohort that is not UTF-8; were one to reach
// the metric set, the refusal comes back and the rest of the outcome lands.
TEST(Metrics, RefusedSeriesAreReported) {
  Fixture f;
  MaybeError err = f.m->setBuildInfo("\xff", "abcdef0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "vaskory_build_info: label value is not valid UTF-8");

  AppliedConfig bad = fileConfig();
  bad.cohort = "canary\xff";
  // Publish reports the refusal but still applies the generation, the pending restart flag and the
  // success mark; no info series is left, and the refused build info added none.
  err = f.m->publish({bad, LoadOutcome::Mark::kSuccess, true, {}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "vaskory_config_info: label value is not valid UTF-8");
  auto s = f.series();
  EXPECT_EQ(s.at("vaskory_config_generation"), "7");
  EXPECT_EQ(s.at("vaskory_config_pending_restart"), "1");
  EXPECT_EQ(s.at("vaskory_config_load_success"), "1");
  for (const auto& [k, v] : s) EXPECT_FALSE(k.starts_with("vaskory_config_info")) << k;
  for (const auto& [k, v] : s) EXPECT_FALSE(k.starts_with("vaskory_build_info")) << k;
}

TEST(Metrics, LoadSuccessStampsWholeSeconds) {
  Fixture f;
  auto before = unixSeconds(std::chrono::system_clock::now());
  f.m->markLoadSuccess();
  auto after = unixSeconds(std::chrono::system_clock::now());
  // Both bounds come from unixSeconds on the system clock, so the stamp is compared on the same
  // whole-second scale it is meant to use.
  double ts = f.m->lastLoadTs->value();
  EXPECT_EQ(f.m->loadSuccess->value(), 1);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(Metrics, OwnCountersCarryCreationAndMarchCounterIsShared) {
  Fixture f;
  // The march counter is held by shared pointer; increments made through this copy show up in the
  // gathered value, here 2.
  std::shared_ptr<Counter> march = f.m->marchTotal;
  march->inc();
  march->inc();
  Snapshot snap;
  ASSERT_FALSE(f.reg->gather(&snap));
  int counters = 0;
  for (const auto& fam : snap.families()) {
    if (fam.type != MetricType::kCounter) continue;
    ++counters;
    // Each counter's first sample must carry a creation time well after the epoch, not an unset
    // zero.
    EXPECT_TRUE(fam.samples[0].hasCreated) << fam.name;
    EXPECT_GT(fam.samples[0].created.seconds, 1600000000) << fam.name;
    if (fam.name == "vaskory_march_total") {
      EXPECT_EQ(fam.samples[0].value, 2);
    }
  }
  EXPECT_EQ(counters, 2);
}

// Each outcome changes what it says and nothing else.
TEST(Metrics, PublishAppliesWhatTheOutcomeCarries) {
  using Mark = LoadOutcome::Mark;
  const std::string fileInfo =
      "vaskory_config_info{cohort=\"canary\",config_sha256=\"0123456789ab\",generation=\"7\","
      "source=\"file\"}";
  struct Case {
    const char* what;
    LoadOutcome outcome;
    std::map<std::string, std::string> changed;  // series whose value differs from before
  };
  // Defaults leave generation, fragments and file time at 0, the values a fresh set already shows,
  // so they are absent from the changed map; success stays 0 on a failure for the same reason.
  const Case cases[] = {
      {"a successful load",
       {fileConfig(), Mark::kSuccess, false, {}},
       {{fileInfo, "1"},
        {"vaskory_config_generation", "7"},
        {"vaskory_march_interval_seconds", "30"},
        {"vaskory_config_fragments", "2"},
        {"vaskory_config_file_mtime_seconds", "1.712345678e+09"},
        {"vaskory_config_load_success", "1"},
        {"vaskory_config_last_load_timestamp_seconds", "STAMP"}}},
      {"a failed start-up: the defaults",
       {defaultsConfig(), Mark::kFailure, false, {}},
       {{"vaskory_config_info{cohort=\"default\",config_sha256=\"\",generation=\"0\","
         "source=\"defaults\"}",
         "1"},
        {"vaskory_march_interval_seconds", "60"},
        {"vaskory_config_load_failures_total", "1"}}},
      {"a failed reload",
       {std::nullopt, Mark::kFailure, false, {}},
       {{"vaskory_config_load_failures_total", "1"}}},
      {"a listener elsewhere",
       {std::nullopt, Mark::kNone, true, {}},
       {{"vaskory_config_pending_restart", "1"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto before = f.series();
    EXPECT_FALSE(f.m->publish(c.outcome)) << c.what;
    std::map<std::string, std::string> changed;
    for (const auto& [k, v] : f.series()) {
      auto it = before.find(k);
      if (it == before.end() || it->second != v) changed[k] = v;
    }
    // The last-load stamp depends on the clock, so only whether it changed is compared, through a
    // fixed placeholder.
    if (changed.count("vaskory_config_last_load_timestamp_seconds")) {
      changed["vaskory_config_last_load_timestamp_seconds"] = "STAMP";
    }
    EXPECT_EQ(changed, c.changed) << c.what;
  }
}

// A second metric set in the same registry is refused with a null result and an error that names
// vaskory_build_info.
TEST(Metrics, SecondSetInOneRegistryIsRefused) {
  Fixture f;
  MaybeError err;
  EXPECT_EQ(newMetrics(*f.reg, &err), nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("vaskory_build_info"), std::string::npos) << err->message();
}

}  // namespace
