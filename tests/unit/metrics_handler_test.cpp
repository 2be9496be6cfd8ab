/*
 * Exercises MetricsHandler from request to response. A fixture gives it a gather callback that
 * adds three gauges out of name order, then sends GET requests and checks status, headers and
 * body. The tests cover format choice from the first Accept line, gzip from Accept-Encoding, the
 * name[] query filter, a failing gather, and plain output when libdeflate cannot allocate.
 * queryValues, the query parser behind the filter, is tested alone at the end.
 */
#include "metrics_handler.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exposition.h"
#include "gunzip.h"

namespace {

// Families named by the caller, their help texts kept in the snapshot.
void addGauge(Snapshot* out, std::string_view name, double v) {
  auto help = std::make_shared<const std::string>("Help of " + std::string(name) + ".");
  out->addFamily(name, *help, MetricType::kGauge);
  out->addSample(v);
  // Handing the owning pointer to the snapshot keeps the text that addFamily was given alive after
  // this function returns.
  out->keep(std::move(help));
}

// Builds the expected text exposition of one gauge made by addGauge: textOf("beta", "2") yields
// its HELP, TYPE and sample lines, each ending in a newline.
std::string textOf(const std::string& name, const std::string& value) {
  return "# HELP " + name + " Help of " + name + ".\n# TYPE " + name + " gauge\n" + name + " " +
         value + "\n";
}

// Matches header names exactly, returning the first value found or a marker that no tested header
// carries.
std::string header(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

class MetricsHandlerTest : public ::testing::Test {
 protected:
  // The callback adds gamma, alpha, beta in that order while all_ lists them by name, so the
  // expected bodies require families to come out sorted by name; gathers_ counts how often the
  // handler calls it.
  MetricsHandlerTest()
      : handler_([this](Snapshot* out) {
          ++gathers_;
          addGauge(out, "gamma", 3);
          addGauge(out, "alpha", 1);
          addGauge(out, "beta", 2);
          return out->finish();
        }) {}

  HttpResponse get(std::string target, HeaderLines headers = {}) {
    return handler_.serve({"GET", std::move(target), std::move(headers)});
  }

  int gathers_ = 0;
  MetricsHandler handler_;
  const std::string all_ = textOf("alpha", "1") + textOf("beta", "2") + textOf("gamma", "3");
};

TEST_F(MetricsHandlerTest, PlainTextByDefault) {
  HttpResponse res = get("/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers, (HeaderLines{{"Content-Type", kText}}));
  EXPECT_EQ(res.body, all_);
}

TEST_F(MetricsHandlerTest, EveryRequestGathersAfresh) {
  get("/metrics");
  get("/metrics");
  EXPECT_EQ(gathers_, 2);
}

// The table expects header names to match without regard to case, gzip to lose to identity at
// equal weight, every Accept-Encoding line to be read, and q=0 to refuse gzip.
TEST_F(MetricsHandlerTest, GzipWhenAskedFor) {
  const struct {
    HeaderLines headers;
    bool gzip;
  } cases[] = {
      {{{"Accept-Encoding", "gzip"}}, true},
      {{{"accept-encoding", "gzip"}}, true},
      {{{"Accept-Encoding", "gzip, identity"}}, false},
      {{{"Accept-Encoding", "identity;q=0.2"}, {"Accept-Encoding", "gzip;q=0.3"}}, true},
      {{{"Accept-Encoding", "gzip;q=0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.back().second);
    HttpResponse res = get("/metrics", c.headers);
    EXPECT_EQ(res.status, 200);
    if (c.gzip) {
      EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
      EXPECT_EQ(gunzip(res.body), all_);
    } else {
      EXPECT_EQ(header(res, "Content-Encoding"), "<absent>");
      EXPECT_EQ(res.body, all_);
    }
  }
}

// Both lines are Accept headers; were the second one read, the body would switch to protobuf and
// the Content-Type would differ.
TEST_F(MetricsHandlerTest, OnlyTheFirstAcceptLineCounts) {
  HttpResponse res =
      get("/metrics", {{"Accept", "text/plain"},
                       {"Accept",
                        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                        "encoding=delimited"}});
  EXPECT_EQ(header(res, "Content-Type"), kText);
}

TEST_F(MetricsHandlerTest, ProtobufFormatChangesTypeAndBody) {
  HttpResponse res =
      get("/metrics", {{"Accept",
                        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                        "encoding=delimited;escaping=dots"}});
  EXPECT_EQ(header(res, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=dots");
  // The first message, after its one-byte length, starts with its name field.
  EXPECT_EQ(res.body.substr(1, 7), std::string("\x0a\x05"
                                               "alpha"));
  // The expected body encodes the same three gauges in name order as length-delimited messages;
  // asserting that finish reports no error makes a broken snapshot fail here rather than in the
  // comparison.
  Snapshot want;
  addGauge(&want, "alpha", 1);
  addGauge(&want, "beta", 2);
  addGauge(&want, "gamma", 3);
  ASSERT_FALSE(want.finish());
  std::string body;
  for (const Family& f : want.families()) encodeFamily(f, Format::kDelimited, &body);
  EXPECT_EQ(res.body, body);
}

// The table expects percent-escapes decoded in keys and values, unknown names dropped and an empty
// or valueless name[] to select nothing. A semicolon in the query leaves the body unfiltered, as
// does a query without name[].
TEST_F(MetricsHandlerTest, NameFilter) {
  const struct {
    const char* target;
    std::string want;
  } cases[] = {
      {"/metrics?name[]=gamma&name[]=alpha", textOf("alpha", "1") + textOf("gamma", "3")},
      {"/metrics?name%5B%5D=beta", textOf("beta", "2")},
      {"/metrics?name[]=nope&name[]=beta", textOf("beta", "2")},
      {"/metrics?name[]=", ""},
      {"/metrics?name[]", ""},
      {"/metrics?x=1&name[]=al%70ha", textOf("alpha", "1")},
      {"/metrics?name[]=alpha;x", all_},
      {"/metrics?other=alpha", all_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
}

// Filtering to nothing still yields a gzip stream, one that decompresses to an empty string.
TEST_F(MetricsHandlerTest, EmptyFilteredGzipIsAnEmptyStream) {
  HttpResponse res = get("/metrics?name[]=", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(res.body), "");
}

// While alive, libdeflate cannot allocate: no compressor can be made. The
// library's allocator is process-wide and may change only while no
// compressor exists, so a test sets this up before its handler's first gzip
// response and ends it before the next.
class NoMemoryForCompressors {
 public:
  NoMemoryForCompressors() { libdeflate_set_memory_allocator(refuse, std::free); }
  ~NoMemoryForCompressors() { libdeflate_set_memory_allocator(std::malloc, std::free); }
  NoMemoryForCompressors(const NoMemoryForCompressors&) = delete;
  NoMemoryForCompressors& operator=(const NoMemoryForCompressors&) = delete;

 private:
  // Returns null for every size, so every allocation libdeflate attempts fails while this
  // allocator is installed.
  static void* refuse(size_t) { return nullptr; }
};

// A compressor that cannot be had costs the scrape its compression, not its
// answer: the body goes uncompressed with status 200, as after a failed
// coding negotiation; once memory is back the next scrape is gzipped.
TEST_F(MetricsHandlerTest, WithoutACompressorTheBodyGoesUncompressed) {
  const HeaderLines gzip = {{"Accept-Encoding", "gzip"}};
  const struct {
    const char* target;
    std::string want;
  } cases[] = {
      {"/metrics", all_},
      {"/metrics?name[]=beta", textOf("beta", "2")},
  };
  {
    // The scope ends the refusing allocator before the last request, which is the first gzip
    // response this handler makes with memory available.
    NoMemoryForCompressors noMemory;
    for (const auto& c : cases) {
      HttpResponse res = get(c.target, gzip);
      EXPECT_EQ(res.status, 200) << c.target << ": " << res.body;
      EXPECT_EQ(res.headers, (HeaderLines{{"Content-Type", kText}})) << c.target;
      EXPECT_EQ(res.body, c.want) << c.target;
    }
  }
  HttpResponse res = get("/metrics", gzip);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(res.body), all_);
}

// The gather adds a family, then reports an error: the expected 500 carries only the error text,
// with no partial exposition and no gzip despite the Accept-Encoding header.
TEST(MetricsHandler, FailedGatherIs500WithoutExposition) {
  MetricsHandler handler([](Snapshot* out) {
    addGauge(out, "alpha", 1);
    (void)out->finish();
    return MaybeError(Error("collector went away"));
  });
  HttpResponse res = handler.serve({"GET", "/metrics", {{"Accept-Encoding", "gzip"}}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers, (HeaderLines{{"Content-Type", "text/plain; charset=utf-8"},
                                      {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(res.body, "An error has occurred while serving metrics:\n\ncollector went away\n");
}

// The table expects + and %20 to decode to spaces, a key without = to give an empty value and
// empty pairs to be skipped. A pair with a bad escape is dropped, only the first = splits, keys
// are decoded before matching, and matching is exact and case-sensitive.
TEST(QueryValues, Table) {
  const struct {
    const char* target;
    std::vector<std::string> want;
  } cases[] = {
      {"/m", {}},
      {"/m?", {}},
      {"/m?k=a&k=b", {"a", "b"}},
      {"/m?k=a+b%20c", {"a b c"}},
      {"/m?k", {""}},
      {"/m?k=&&k=x", {"", "x"}},
      {"/m?k=%zz&k=ok", {"ok"}},
      {"/m?k=a=b", {"a=b"}},
      {"/m?%6B=v", {"v"}},
      {"/m?kk=v&K=v", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(queryValues(c.target, "k"), c.want);
  }
}

}  // namespace
