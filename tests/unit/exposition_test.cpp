#include "exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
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

pb::MetricFamily gaugeFamily(const std::string& name, const std::string& help) {
  pb::MetricFamily f;
  f.set_name(name);
  f.set_help(help);
  f.set_type(pb::GAUGE);
  return f;
}

pb::Metric* addSeries(pb::MetricFamily* f, std::vector<std::pair<std::string, std::string>> labels,
                      double v) {
  pb::Metric* m = f->add_metric();
  for (auto& [n, val] : labels) {
    auto* l = m->add_label();
    l->set_name(n);
    l->set_value(val);
  }
  if (f->type() == pb::COUNTER) {
    m->mutable_counter()->set_value(v);
  } else {
    m->mutable_gauge()->set_value(v);
  }
  return m;
}

TEST(TextFormat, HelpTypeAndEscaping) {
  auto f = gaugeFamily("x_info", "a \\ b\nc \"q\"");
  addSeries(&f, {}, 0);
  addSeries(&f, {{"a", "back\\slash"}, {"b", "new\nline"}, {"c", "say \"hi\""}}, 1e6);
  std::string out;
  encodeFamily(f, Format::kText, &out);
  EXPECT_EQ(out,
            "# HELP x_info a \\\\ b\\nc \"q\"\n"
            "# TYPE x_info gauge\n"
            "x_info 0\n"
            "x_info{a=\"back\\\\slash\",b=\"new\\nline\",c=\"say \\\"hi\\\"\"} 1e+06\n");
}

TEST(TextFormat, CounterWithoutTimestamps) {
  pb::MetricFamily f = gaugeFamily("x_total", "Ticks.");
  f.set_type(pb::COUNTER);
  pb::Metric* m = addSeries(&f, {}, 7);
  m->mutable_counter()->mutable_created_timestamp()->set_seconds(1700000000);
  m->set_timestamp_ms(1700000000123);
  std::string out = "prefix\n";
  encodeFamily(f, Format::kText, &out);
  EXPECT_EQ(out, "prefix\n# HELP x_total Ticks.\n# TYPE x_total counter\nx_total 7\n");
}

std::vector<pb::MetricFamily> sampleFamilies() {
  auto a = gaugeFamily("a_gauge", "First.");
  addSeries(&a, {}, 0);  // a zero must still travel as a present value
  auto b = gaugeFamily("b_total", "Second, with ünïcode.");
  b.set_type(pb::COUNTER);
  auto* m = addSeries(&b, {{"cohort", "grün"}}, 3);
  m->mutable_counter()->mutable_created_timestamp()->set_seconds(1700000000);
  m->mutable_counter()->mutable_created_timestamp()->set_nanos(5);
  return {a, b};
}

TEST(ProtoFormats, DelimitedRoundTrip) {
  auto families = sampleFamilies();
  std::string out;
  for (const auto& f : families) encodeFamily(f, Format::kDelimited, &out);

  google::protobuf::io::ArrayInputStream raw(out.data(), static_cast<int>(out.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  for (const auto& want : families) {
    uint32_t len = 0;
    ASSERT_TRUE(in.ReadVarint32(&len));
    auto limit = in.PushLimit(static_cast<int>(len));
    pb::MetricFamily got;
    ASSERT_TRUE(got.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  }
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(out.size()));

  auto again = families[0];
  std::string one;
  encodeFamily(again, Format::kDelimited, &one);
  pb::MetricFamily parsed;
  ASSERT_TRUE(parsed.ParseFromString(one.substr(1)));
  ASSERT_TRUE(parsed.metric(0).gauge().has_value());
  EXPECT_EQ(parsed.metric(0).gauge().value(), 0);
}

TEST(ProtoFormats, TextFormsParseBackOnePerFamily) {
  auto families = sampleFamilies();
  for (Format fmt : {Format::kProtoText, Format::kCompactText}) {
    std::string out;
    for (const auto& f : families) encodeFamily(f, fmt, &out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.find("grün"), std::string::npos) << "UTF-8 kept as is";
    EXPECT_NE(out.find("value: 0"), std::string::npos) << "zero value present";
    if (fmt == Format::kCompactText) {
      // One line per family.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
      size_t nl = out.find('\n');
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out.substr(0, nl), &got));
      EXPECT_EQ(got.SerializeAsString(), families[0].SerializeAsString());
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out.substr(nl + 1), &got));
      EXPECT_EQ(got.SerializeAsString(), families[1].SerializeAsString());
    } else {
      std::string first;
      encodeFamily(families[0], fmt, &first);
      EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 1);
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(first, &got));
      EXPECT_EQ(got.SerializeAsString(), families[0].SerializeAsString());
    }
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
  auto reg = sampleRegistry(TESTDATA_DIR "/proc");
  std::vector<pb::MetricFamily> families;
  ASSERT_FALSE(reg->gather(&families));
  const std::pair<Format, const char*> cases[] = {
      {Format::kText, "sample.prom"},
      {Format::kDelimited, "sample.pb"},
      {Format::kProtoText, "sample.pb.txt"},
      {Format::kCompactText, "sample.pb.compact.txt"},
  };
  for (const auto& [format, file] : cases) {
    std::string out;
    for (const auto& f : families) encodeFamily(f, format, &out);
    std::string want = readFile(std::string(TESTDATA_DIR "/golden/") + file);
    ASSERT_FALSE(want.empty()) << file;
    EXPECT_EQ(out, want) << file;
  }
}

}  // namespace
