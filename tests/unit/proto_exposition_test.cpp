// The hand-written protocol-buffer formats against the reference runtime:
// each family is also built as the generated message and written by the
// runtime, and the bytes must be the same.
#include "proto_exposition.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "exposition.h"
#include "metrics.pb.h"
#include "sample_registry.h"

namespace pb = io::prometheus::client;

namespace {

// The message the program wrote before it wrote these formats itself: every
// proto2 field set, the creation time only on counters that have one.
pb::MetricFamily messageOf(const Family& f) {
  // Counters map to COUNTER and every other type to GAUGE, and labels keep their order. The
  // creation timestamp is set only when the sample has one, so otherwise the field is absent from
  // the reference bytes.
  pb::MetricFamily m;
  m.set_name(std::string(f.name));
  m.set_help(std::string(f.help));
  m.set_type(f.type == MetricType::kCounter ? pb::COUNTER : pb::GAUGE);
  for (const Sample& s : f.samples) {
    pb::Metric* metric = m.add_metric();
    for (const LabelPair& l : s.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(std::string(l.name));
      pair->set_value(std::string(l.value));
    }
    if (f.type == MetricType::kCounter) {
      pb::Counter* c = metric->mutable_counter();
      c->set_value(s.value);
      if (s.hasCreated) {
        c->mutable_created_timestamp()->set_seconds(s.created.seconds);
        c->mutable_created_timestamp()->set_nanos(s.created.nanos);
      }
    } else {
      metric->mutable_gauge()->set_value(s.value);
    }
  }
  return m;
}

// The reference length-delimited form: a varint byte count followed by the serialized message.
std::string referenceDelimited(const pb::MetricFamily& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::util::SerializeDelimitedToZeroCopyStream(m, &stream);
  return out;
}

// Single-line mode leaves a trailing space, which is stripped before one newline is added. The
// multi-line form gets a newline only if it does not already end with one, so an empty message
// becomes a lone newline.
std::string referenceText(const pb::MetricFamily& m, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(m, &text);
  while (singleLine && !text.empty() && text.back() == ' ') text.pop_back();
  if (singleLine || text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// Writes the family in all three hand-written encodings and compares each, byte for byte, with the
// runtime's output for the same message.
void expectSameAsReference(const Family& f) {
  pb::MetricFamily m = messageOf(f);
  std::string delimited, text, compact;
  encodeDelimited(f, &delimited);
  encodeProtoText(f, false, &text);
  encodeProtoText(f, true, &compact);
  EXPECT_EQ(delimited, referenceDelimited(m)) << m.ShortDebugString();
  EXPECT_EQ(text, referenceText(m, false)) << m.ShortDebugString();
  EXPECT_EQ(compact, referenceText(m, true)) << m.ShortDebugString();
}

TEST(ProtoExposition, SampleRegistryAsTheRuntimeWritesIt) {
  // A registry over the staged proc tree; requiring more than ten families makes the comparison
  // cover many real families.
  auto reg = sampleRegistry(TESTDATA_DIR "/proc");
  Snapshot snap;
  ASSERT_FALSE(reg->gather(&snap));
  ASSERT_GT(snap.families().size(), 10u);
  for (const Family& f : snap.families()) expectSameAsReference(f);
}

// Random families: texts of every byte class (control bytes, quotes,
// backslashes, multi-byte UTF-8, empty), doubles of any bit pattern, creation
// times anywhere in the 64-bit range, many labels and long texts for
// multi-byte lengths.
class RandomFamilies {
 public:
  // A fixed seed makes every run produce the same families, so a failure repeats.
  explicit RandomFamilies(uint64_t seed) : rng_(seed) {}

  Family next(Snapshot* snap) {
    snap->clear();
    // Each call clears the snapshot and builds one family of zero to three series; a family with
    // no series is dropped by finish and comes back empty.
    auto type = pick(2) == 0 ? MetricType::kCounter : MetricType::kGauge;
    snap->addFamily(text(), text(), type);
    size_t series = pick(4);
    for (size_t i = 0; i < series; ++i) {
      std::vector<LabelPair>& labels = labels_.emplace_back();
      size_t n = pick(3) == 0 ? pick(40) : pick(4);
      for (size_t k = 0; k < n; ++k) labels.push_back({text(), text()});
      // Two thirds of counter series carry a creation time, and a third of those have zero
      // nanoseconds.
      if (type == MetricType::kCounter && pick(3) != 0) {
        snap->addCounterSample(
            real(), {seconds(), static_cast<int32_t>(pick(3) == 0 ? 0 : pick(1000000000))});
      } else {
        snap->addSample(real(), labels);
      }
    }
    EXPECT_FALSE(snap->finish());
    return snap->families().empty() ? Family{} : snap->families()[0];
  }

 private:
  // Uniform over 0 to n - 1, so pick(64) gives shifts of 0 to 63 and never a full 64-bit shift.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string_view text() {
    static const char* const kPieces[] = {"a",  "Z",  "_",    " ",    "\"",   "'", "\\", "\n",
                                          "\r", "\t", "\x01", "\x1f", "\x7f", "?", "0",  "7",
                                          "é",  "€",  "𝄞",    "grün", "{}",   "=", ","};
    std::string& s = texts_.emplace_back();
    // One text in five runs up to 299 pieces, often long enough that its length needs more than
    // one varint byte.
    size_t n = pick(5) == 0 ? pick(300) : pick(12);
    for (size_t i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  double real() {
    switch (pick(4)) {
      case 0: {
        // Raw bits reach NaNs, infinities, subnormals and negative zero.
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 1:
        // Whole numbers of many sizes, negative as well when no bits are shifted out.
        return static_cast<double>(static_cast<int64_t>(rng_() >> pick(64)));
      case 2:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      default:
        return static_cast<double>(pick(3)) - 1;
    }
  }

  int64_t seconds() {
    if (pick(4) == 0) return 0;
    // The signed right shift keeps the sign, spreading seconds over the 64-bit range in both
    // directions.
    return static_cast<int64_t>(rng_()) >> pick(64);
  }

  std::mt19937_64 rng_;
  std::deque<std::string> texts_;  // stable addresses for the views
  // Label vectors are kept here too, so the labels a sample refers to stay in place while later
  // series are added.
  std::deque<std::vector<LabelPair>> labels_;
};

TEST(ProtoExposition, RandomFamiliesAsTheRuntimeWritesThem) {
  RandomFamilies gen(20261217);
  Snapshot snap;
  for (int i = 0; i < 3000; ++i) {
    Family f = gen.next(&snap);
    // Families with no series are skipped, and the loop stops at the first mismatch so one bad
    // family does not flood the log.
    if (f.samples.empty()) continue;
    expectSameAsReference(f);
    if (HasFailure()) break;
  }
}

}  // namespace
