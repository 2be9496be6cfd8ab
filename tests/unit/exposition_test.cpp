/*
 * Checks number rendering and metric family encoding. formatValue's table fixes where plain
 * decimals give way to exponent form: from 1e6 up, and below 1e-4. It also fixes shortest
 * round-trip digits and the spellings of NaN and infinity. Hand-built snapshots go through
 * addFamily, addSample or addCounterSample, then finish(), which each test requires to return
 * false. encodeFamily appends one family to a string in the text, compact text or length-delimited
 * format. The golden test runs every family of the sample registry through all four formats and
 * compares the bytes with checked-in files.
 */
#include "exposition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "sample_registry.h"

namespace {

TEST(FormatValue, Table) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {60, "60"},
      {3600, "3600"},
      {100, "100"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-3, "-3"},
      {-0.25, "-0.25"},
      {1e5, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {-2.5e-5, "-2.5e-05"},
      {9007199254740993.0, "9.007199254740992e+15"},  // 2^53+1 rounds to 2^53
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1700000000, "1.7e+09"},
      {1712345678, "1.712345678e+09"},
      {-1712345678, "-1.712345678e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatValue(c.v), c.want) << "value " << c.v;
  }
}

// A family of one snapshot built by hand; the texts must outlive it.
struct Built {
  Snapshot snap;
  // Each hand-built snapshot has a single family, so the first one is the family under test.
  const Family& family() const { return snap.families()[0]; }
};

// out is passed by value so a test can seed it and check that encodeFamily appends rather than
// overwrites.
std::string encode(const Family& f, Format format, std::string out = "") {
  encodeFamily(f, format, &out);
  return out;
}

TEST(TextFormat, HelpTypeAndEscaping) {
  Built b;
  // In HELP text, backslash and newline are escaped but quotes are not. In label values, all three
  // are escaped.
  const LabelPair labels[] = {{"a", "back\\slash"}, {"b", "new\nline"}, {"c", "say \"hi\""}};
  b.snap.addFamily("x_info", "a \\ b\nc \"q\"", MetricType::kGauge);
  b.snap.addSample(0);
  b.snap.addSample(1e6, labels);
  ASSERT_FALSE(b.snap.finish());
  EXPECT_EQ(encode(b.family(), Format::kText),
            "# HELP x_info a \\\\ b\\nc \"q\"\n"
            "# TYPE x_info gauge\n"
            "x_info 0\n"
            "x_info{a=\"back\\\\slash\",b=\"new\\nline\",c=\"say \\\"hi\\\"\"} 1e+06\n");
}

TEST(TextFormat, CounterWithoutCreationTime) {
  Built b;
  b.snap.addFamily("x_total", "Ticks.", MetricType::kCounter);
  // The text format drops the creation time {1700000000, 5}; only the value 7 is written.
  b.snap.addCounterSample(7, {1700000000, 5});
  ASSERT_FALSE(b.snap.finish());
  EXPECT_EQ(encode(b.family(), Format::kText, "prefix\n"),
            "prefix\n# HELP x_total Ticks.\n# TYPE x_total counter\nx_total 7\n");
}

// A gauge has no field for a creation time: none is written, whatever the sample says.
TEST(ProtoFormats, CreationTimeOnlyOnCounters) {
  for (MetricType type : {MetricType::kGauge, MetricType::kCounter}) {
    Built b;
    b.snap.addFamily("x", "X.", type);
    b.snap.addCounterSample(1, {1700000000, 5});
    ASSERT_FALSE(b.snap.finish());
    bool counter = type == MetricType::kCounter;
    EXPECT_EQ(encode(b.family(), Format::kCompactText),
              std::string("name: \"x\" help: \"X.\" type: ") +
                  (counter ? "COUNTER metric { counter { value: 1 created_timestamp { seconds: "
                             "1700000000 nanos: 5 } } }\n"
                           : "GAUGE metric { gauge { value: 1 } }\n"));
    std::string wire = encode(b.family(), Format::kDelimited);
    // The counter's creation timestamp adds 10 bytes to the delimited message.
    EXPECT_EQ(wire.size(), counter ? 33u : 23u);
    // The first byte is the length prefix of the message that follows. Both lengths are under 128,
    // so the prefix takes one byte.
    EXPECT_EQ(static_cast<size_t>(wire[0]) + 1, wire.size());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every format's exact bytes for the sample registry, as checked in.
TEST(Golden, EveryFormatOfTheSampleRegistry) {
  // The registry reads its figures from the checked-in proc tree under TESTDATA_DIR, so the output
  // is the same on every run.
  auto reg = sampleRegistry(TESTDATA_DIR "/proc");
  Snapshot snap;
  ASSERT_FALSE(reg->gather(&snap));
  const std::pair<Format, const char*> cases[] = {
      {Format::kText, "sample.prom"},
      {Format::kDelimited, "sample.pb"},
      {Format::kProtoText, "sample.pb.txt"},
      {Format::kCompactText, "sample.pb.compact.txt"},
  };
  for (const auto& [format, file] : cases) {
    std::string out;
    for (const Family& f : snap.families()) encodeFamily(f, format, &out);
    std::string want = readFile(std::string(TESTDATA_DIR "/golden/") + file);
    // An ifstream that cannot open the golden file reads as empty, which would otherwise make the
    // comparison fail with no clue to why.
    ASSERT_FALSE(want.empty()) << file;
    EXPECT_EQ(out, want) << file;
  }
}

}  // namespace
