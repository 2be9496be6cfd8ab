/*
 * Table tests for content negotiation. negotiateFormat maps an optional Accept header to an
 * exposition format and escaping scheme, contentType renders a choice as a response Content-Type,
 * and negotiateCoding picks gzip or identity from every Accept-Encoding line. The cases pin down
 * weight parsing, ordering, wildcards, malformed pieces and case sensitivity.
 */
#include "negotiate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Protobuf media ranges that the cases extend with q and escaping parameters; they differ only in
// encoding.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text";

struct FormatCase {
  const char* name;
  // Nullopt stands for a missing header, kept apart from an empty one; both are expected to give
  // text with underscores.
  std::optional<std::string> accept;
  Format format;
  std::string_view escaping;
};

// In the default Prometheus header, the openmetrics ranges and text/plain version 1.0.0 are walked
// and skipped, lending allow-utf-8, before text/plain version 0.0.4 at q=0.2 is chosen.
TEST(NegotiateFormat, Table) {
  const std::string delim = kDelimited;
  const std::string ptext = kProtoText;
  // Ranges are expected in descending weight, keeping header order at equal weight and putting
  // concrete types and subtypes ahead of wildcards. The walk stops at the first range naming a
  // served format, skipping openmetrics, other protos, unknown encodings and text/plain version
  // 1.0.0. Escaping comes from the last range walked that names a known scheme, up to the chosen
  // one, else underscores. A weight that is malformed, infinite, NaN or has a space after q=
  // counts as 0.
  const FormatCase cases[] = {
      {"no header", std::nullopt, Format::kText, "underscores"},
      {"empty header", "", Format::kText, "underscores"},
      {"openmetrics ahead of text and any",
       "application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kText, "underscores"},
      {"openmetrics alone", "application/openmetrics-text", Format::kText, "underscores"},
      {"delimited preferred over text", delim + ";q=0.7,text/plain;version=0.0.4;q=0.3",
       Format::kDelimited, "underscores"},
      {"text encoding", ptext, Format::kProtoText, "underscores"},
      {"compact-text encoding",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kCompactText, "underscores"},
      {"escaping from a range that does not match",
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.5,text/plain;version=0.0.4;q=0.3",
       Format::kText, "allow-utf-8"},
      {"escaping with the chosen range", delim + ";escaping=values", Format::kDelimited, "values"},
      {"unknown escaping ignored", "text/plain;escaping=bogus", Format::kText, "underscores"},
      {"space after q= weighs 0", "application/openmetrics-text;q= 0.9", Format::kText,
       "underscores"},
      {"space after q= loses the sort", delim + ";q= 0.9," + ptext + ";q=0.1", Format::kProtoText,
       "underscores"},
      {"malformed weight weighs 0", delim + ";q=high," + ptext + ";q=0.1", Format::kProtoText,
       "underscores"},
      {"infinite weight weighs 0", delim + ";q=inf," + ptext + ";q=0.1", Format::kProtoText,
       "underscores"},
      {"nan weight weighs 0", delim + ";q=nan," + ptext + ";q=0.1", Format::kProtoText,
       "underscores"},
      {"heavier range first", "text/plain;q=0.1," + delim, Format::kDelimited, "underscores"},
      {"header order kept at equal weight", ptext + "," + delim, Format::kProtoText, "underscores"},
      {"concrete type walked before wildcard type", "*/*;escaping=dots,text/*;escaping=values",
       Format::kText, "dots"},
      {"concrete subtype walked before wildcard subtype",
       "text/*;escaping=dots,application/json;escaping=values", Format::kText, "dots"},
      {"unknown encoding walks on",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=xml," +
           ptext + ";q=0.5",
       Format::kProtoText, "underscores"},
      {"other proto", "application/vnd.google.protobuf;proto=x.Y;encoding=delimited", Format::kText,
       "underscores"},
      {"comparisons are case-sensitive",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=DELIMITED",
       Format::kText, "underscores"},
      {"text version 1.0.0 does not end the walk", "text/plain;version=1.0.0," + ptext + ";q=0.5",
       Format::kProtoText, "underscores"},
      {"text with empty version ends the walk", "text/plain;version=," + ptext + ";q=0.5",
       Format::kText, "underscores"},
      {"spaces around pieces trimmed",
       "  application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
       "encoding = delimited  ",
       Format::kDelimited, "underscores"},
      {"bare * counts", "*;escaping=dots", Format::kText, "dots"},
      {"bare type without subtype dropped", "text;escaping=dots", Format::kText, "underscores"},
      {"second slash dropped", "text/plain/x;escaping=dots", Format::kText, "underscores"},
      {"parameter with two = ignored", "text/plain;escaping=dots=x", Format::kText, "underscores"},
      {"parameter without = ignored", "text/plain;escaping", Format::kText, "underscores"},
      {"last of a repeated parameter wins", delim + ";encoding=text", Format::kProtoText,
       "underscores"},
      {"weight 1e-1 is a number", delim + ";q=1e-1," + ptext + ";q=0.05", Format::kDelimited,
       "underscores"},
      {"only commas", ",,,", Format::kText, "underscores"},
      {"escaping of a range after the chosen one not taken",
       "text/plain;q=0.9,*/*;escaping=dots;q=0.1", Format::kText, "underscores"},
      {"escaping of the last range walked before the chosen one",
       "*/*;escaping=dots;q=0.8,text/*;escaping=values;q=0.8,text/plain;q=0.5", Format::kText,
       "dots"},
      {"what Prometheus sends by default",
       "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
       "application/openmetrics-text;version=0.0.1;q=0.4,"
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,"
       "*/*;q=0.1",
       Format::kText, "allow-utf-8"},
      {"what Prometheus sends with protobuf first",
       delim + ";escaping=allow-utf-8;q=0.6,"
               "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
               "text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       Format::kDelimited, "allow-utf-8"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Views the case's string so an absent header stays nullopt and an empty one stays an empty
    // view.
    std::optional<std::string_view> accept;
    if (c.accept) accept = *c.accept;
    FormatChoice got = negotiateFormat(accept);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.escaping, c.escaping);
  }
}

// Parameters are joined with "; ", and text always names version 0.0.4 and utf-8 whatever escaping
// the choice carries.
TEST(NegotiateFormat, ContentTypes) {
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  const struct {
    FormatChoice choice;
    std::string want;
  } cases[] = {
      {{Format::kText, "underscores"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {{Format::kText, "allow-utf-8"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {{Format::kDelimited, "underscores"}, proto + "delimited; escaping=underscores"},
      {{Format::kProtoText, "dots"}, proto + "text; escaping=dots"},
      {{Format::kCompactText, "values"}, proto + "compact-text; escaping=values"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(c.choice), c.want);
}

struct CodingCase {
  const char* name;
  // Each element is one Accept-Encoding header line, which may hold several comma-separated
  // codings.
  std::vector<std::string_view> lines;
  Coding want;
};

TEST(NegotiateCoding, Table) {
  // Identity is taken unless gzip is strictly heavier, so equal weights and a bare * give
  // identity, and q=0 refuses gzip. A weight above 1 or not a number, an empty entry, or an
  // unknown parameter stops the line there, keeping earlier entries; an unknown parameter also
  // drops its own entry. Every line is read, and names compare case-sensitively.
  const CodingCase cases[] = {
      {"no header", {}, Coding::kIdentity},
      {"gzip alone", {"gzip"}, Coding::kGzip},
      {"gzip among unknown codings", {"gzip, deflate, br"}, Coding::kGzip},
      {"gzip and identity unweighted: identity offered first",
       {"gzip, identity"},
       Coding::kIdentity},
      {"any coding", {"*"}, Coding::kIdentity},
      {"heavier gzip", {"gzip;q=0.5, identity;q=0.4"}, Coding::kGzip},
      {"gzip refused, nothing acceptable", {"gzip;q=0"}, Coding::kIdentity},
      {"every line read", {"identity;q=0.1", "gzip"}, Coding::kGzip},
      {"spaces around the weight", {"gzip ; q=0.5 , identity;q=0.4"}, Coding::kGzip},
      {"weight 1.0", {"gzip;q=1.0"}, Coding::kGzip},
      {"other parameter ends the line, earlier entries count",
       {"gzip;q=0.8, identity;x=1"},
       Coding::kGzip},
      {"other parameter drops its own entry", {"gzip;level=9"}, Coding::kIdentity},
      {"weight above 1 malformed", {"gzip;q=2"}, Coding::kIdentity},
      {"weight not a number ends the line", {"gzip;q=0.9, identity;q=abc"}, Coding::kGzip},
      {"a bad line leaves the others", {"gzip;q=0.9", "identity;bad"}, Coding::kGzip},
      {"empty entry ends the line", {"br,, gzip"}, Coding::kIdentity},
      {"names are case-sensitive", {"GZIP"}, Coding::kIdentity},
      {"wildcard below gzip", {"*;q=0.1, gzip;q=0.2"}, Coding::kGzip},
      {"gzip wins only when strictly heavier", {"identity;q=0.5, gzip;q=0.5"}, Coding::kIdentity},
  };
  // For "gzip;q=0.5, identity;q=0.4" gzip at 0.5 outweighs identity at 0.4 and wins; with both at
  // 0.5 identity would stay.
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(negotiateCoding(c.lines), c.want);
  }
}

}  // namespace
