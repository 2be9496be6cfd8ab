#include "yaml_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Holds both results of one decode; cfg keeps whatever decodeStrict wrote into it even when err is
// set.
struct Outcome {
  Config cfg;
  std::string err;  // empty when none
};

// A failed decode stores the error's message, and success leaves err empty, which the tests
// compare against "".
Outcome decode(const std::string& yaml) {
  Outcome o;
  if (MaybeError err = decodeStrict(yaml, &o.cfg)) o.err = err->message();
  return o;
}

std::string field(const std::string& key, const std::string& value) {
  return "vaskory:\n  " + key + ": " + value + "\n";
}

struct IntCase {
  std::string text;
  int64_t want;
};

// Hex, octal (0o and a bare leading zero) and binary prefixes, underscores and signs are accepted;
// "08" falls back to decimal. Floats truncate toward zero, so 2.5 gives 2 and -1.5 gives -1. The
// null forms leave the field untouched, which this expects to be 0.
TEST(YamlDecodeInt, AcceptedForms) {
  const IntCase cases[] = {
      {"60", 60},
      {"0x3C", 60},
      {"0X3c", 60},
      {"0o74", 60},
      {"0O74", 60},
      {"074", 60},
      {"0b111100", 60},
      {"0B111100", 60},
      {"6_0", 60},
      {"+60", 60},
      {"-0x3C", -60},
      {"60.9", 60},
      {"2.5", 2},
      {"-1.5", -1},
      {"1e3", 1000},
      {"5.", 5},
      {".5", 0},
      {"08", 8},
      {"0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9.2e18", -9200000000000000000},
      {"!!int 60", 60},
      {"!!float 60", 60},
      {"!!int \"60\"", 60},
      {"~", 0},
      {"", 0},
      {"null", 0},
  };
  for (const IntCase& c : cases) {
    Outcome o = decode(field("generation", c.text));
    EXPECT_EQ(o.err, "") << c.text;
    EXPECT_EQ(o.cfg.Vaskory.Generation, c.want) << c.text;
  }
}

struct ErrCase {
  std::string yaml;
  std::string want;
};

// Runs every case in [begin, end) and compares the whole message, so any change in wording, line
// number or entry order fails.
void expectErrors(const ErrCase* begin, const ErrCase* end) {
  for (const ErrCase* c = begin; c != end; ++c) {
    EXPECT_EQ(decode(c->yaml).err, c->want) << c->yaml;
  }
}

std::string typeErr(int line, const std::string& entry) {
  return "yaml: unmarshal errors:\n  line " + std::to_string(line) + ": " + entry;
}

// An interval below the minimum takes the minimum, so the range check names
// it; a generation below it is refused (see Rejected).
TEST(YamlDecodeInt, IntervalBelowMinimumTakesTheMinimum) {
  // -0x8000000000000001 and the decimal value are each one below INT64_MIN; with -1e30 and -.inf
  // they all store INT64_MIN without an error.
  for (const char* text : {"-9223372036854775809", "-1e30", "-.inf", "-0x8000000000000001"}) {
    Outcome o = decode(field("march_interval", text));
    EXPECT_EQ(o.err, "") << text;
    EXPECT_EQ(o.cfg.Vaskory.MarchInterval, INT64_MIN) << text;
  }
}

// Quoted or !!str scalars are refused even when they look numeric. Integers above INT64_MAX and
// any out-of-range float, including 2^63 and infinities, fail, as do bools, timestamps,
// collections and merge keys. 2001-13-14 has no valid month, so it resolves to !!str rather than
// !!timestamp.
TEST(YamlDecodeInt, Rejected) {
  const ErrCase cases[] = {
      {field("march_interval", "\"60\""), typeErr(2, "cannot unmarshal !!str `60` into int64")},
      {field("march_interval", "'60'"), typeErr(2, "cannot unmarshal !!str `60` into int64")},
      {field("march_interval", "60s"), typeErr(2, "cannot unmarshal !!str `60s` into int64")},
      {field("march_interval", "!!str 60"), typeErr(2, "cannot unmarshal !!str `60` into int64")},
      {field("generation", "9223372036854775808"),
       typeErr(2, "cannot unmarshal !!int `9223372...` into int64")},
      {field("generation", "0x8000000000000000"),
       typeErr(2, "cannot unmarshal !!int `0x80000...` into int64")},
      {field("generation", "99999999999999999999999"),
       typeErr(2, "cannot unmarshal !!int `9999999...` into int64")},
      // Below the minimum is refused rather than clamped.
      {field("generation", "-9223372036854775809"),
       typeErr(2, "cannot unmarshal !!int `-922337...` into int64")},
      {field("generation", "-1e30"), typeErr(2, "cannot unmarshal !!float `-1e30` into int64")},
      {field("generation", "-.inf"), typeErr(2, "cannot unmarshal !!float `-.inf` into int64")},
      // 2^63 in floating-point form does not wrap to the minimum.
      {field("generation", "9.223372036854775807e18"),
       typeErr(2, "cannot unmarshal !!float `9.22337...` into int64")},
      {field("generation", "1e19"), typeErr(2, "cannot unmarshal !!float `1e19` into int64")},
      {field("generation", ".inf"), typeErr(2, "cannot unmarshal !!float `.inf` into int64")},
      {field("generation", "+.INF"), typeErr(2, "cannot unmarshal !!float `+.INF` into int64")},
      {field("generation", ".NaN"), typeErr(2, "cannot unmarshal !!float `.NaN` into int64")},
      {field("generation", "true"), typeErr(2, "cannot unmarshal !!bool `true` into int64")},
      {field("generation", "2001-12-14"),
       typeErr(2, "cannot unmarshal !!timestamp `2001-12-14` into int64")},
      {field("generation", "2001-12-14T21:59:43.10-05:00"),
       typeErr(2, "cannot unmarshal !!timestamp `2001-12...` into int64")},
      {field("generation", "2001-12-14 21:59:43.10"),
       typeErr(2, "cannot unmarshal !!timestamp `2001-12...` into int64")},
      {field("generation", "2001-13-14"),
       typeErr(2, "cannot unmarshal !!str `2001-13-14` into int64")},
      {field("generation", "[1]"), typeErr(2, "cannot unmarshal !!seq into int64")},
      {field("generation", "{a: 1}"), typeErr(2, "cannot unmarshal !!map into int64")},
      {field("generation", "0x"), typeErr(2, "cannot unmarshal !!str `0x` into int64")},
      {field("generation", "+"), typeErr(2, "cannot unmarshal !!str `+` into int64")},
      {field("generation", "<<"), typeErr(2, "cannot unmarshal !!merge `<<` into int64")},
      {field("generation", "!custom 5"), typeErr(2, "cannot unmarshal !custom `5` into int64")},
      {field("generation", "|\n    60"), typeErr(2, "cannot unmarshal !!str `60\n` into int64")},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

// A shown value of up to ten bytes is printed whole; a longer one keeps seven bytes and adds
// "...", so "abcdefghijk" is shown as "abcdefg...", again ten bytes.
TEST(YamlDecodeInt, ShownValueIsCutAfterTenBytes) {
  const ErrCase cases[] = {
      {field("generation", "abcdefghij"),
       typeErr(2, "cannot unmarshal !!str `abcdefghij` into int64")},
      {field("generation", "abcdefghijk"),
       typeErr(2, "cannot unmarshal !!str `abcdefg...` into int64")},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

TEST(YamlDecodeBool, Forms) {
  // True, yes and on are accepted in lower, capitalised and upper case, plus y and Y; quoted "yes"
  // and 'on' also decode to true, while quoted "true" is refused further down.
  const std::string trueForms[] = {"true", "True",    "TRUE", "y",       "Y",
                                   "yes",  "Yes",     "YES",  "on",      "On",
                                   "ON",   "\"yes\"", "'on'", "!!str y", "!!bool true"};
  for (const std::string& t : trueForms) {
    Outcome o = decode(field("blocker", t));
    EXPECT_EQ(o.err, "") << t;
    EXPECT_TRUE(o.cfg.Vaskory.Blocker) << t;
  }
  const std::string falseForms[] = {"false", "False", "FALSE", "n",   "N",   "no",     "No",
                                    "NO",    "off",   "Off",   "OFF", "'n'", "\"off\""};
  for (const std::string& t : falseForms) {
    Config c;
    // Preset to true so that each false form has to overwrite the field; a decode that skipped it
    // would still leave true.
    c.Vaskory.OhNo = true;
    ASSERT_FALSE(decodeStrict("vaskory:\n  oh_no: " + t + "\n", &c)) << t;
    EXPECT_FALSE(c.Vaskory.OhNo) << t;
  }
  // Numbers, quoted true and false, mixed casings such as tRUE or yEs, and the single letter t are
  // all refused, each reported with the tag it resolved to.
  const ErrCase cases[] = {
      {field("blocker", "\"true\""), typeErr(2, "cannot unmarshal !!str `true` into bool")},
      {field("blocker", "'false'"), typeErr(2, "cannot unmarshal !!str `false` into bool")},
      {field("blocker", "1"), typeErr(2, "cannot unmarshal !!int `1` into bool")},
      {field("blocker", "0"), typeErr(2, "cannot unmarshal !!int `0` into bool")},
      {field("blocker", "t"), typeErr(2, "cannot unmarshal !!str `t` into bool")},
      {field("blocker", "tRUE"), typeErr(2, "cannot unmarshal !!str `tRUE` into bool")},
      {field("blocker", "yEs"), typeErr(2, "cannot unmarshal !!str `yEs` into bool")},
      {field("blocker", "[true]"), typeErr(2, "cannot unmarshal !!seq into bool")},
      {field("blocker", "{}"), typeErr(2, "cannot unmarshal !!map into bool")},
      {field("blocker", "1.0"), typeErr(2, "cannot unmarshal !!float `1.0` into bool")},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

// A string field takes the scalar text without numeric or boolean resolution, so 007 and 1.50 keep
// their form. Quote escapes and doubled single quotes are processed, a literal block keeps its
// final newline, a folded >- block joins lines with a space and drops it, and an unknown !custom
// tag is ignored.
TEST(YamlDecodeText, StoredAsWritten) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"007", "007"},
      {"true", "true"},
      {"1.50", "1.50"},
      {"\"\"", ""},
      {"''", ""},
      {"!!str ~", "~"},
      {"\"a\\tb\"", "a\tb"},
      {"'it''s'", "it's"},
      {"2001-12-14", "2001-12-14"},
      {"|\n    two\n    lines", "two\nlines\n"},
      {">-\n    folded\n    text", "folded text"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\"nul\\0byte\"", std::string("nul\0byte", 8)},
      {"!custom x", "x"},
  };
  for (const Case& c : cases) {
    Outcome o = decode(field("cohort", c.text));
    EXPECT_EQ(o.err, "") << c.text;
    EXPECT_EQ(o.cfg.Vaskory.Cohort, c.want) << c.text;
  }
  const ErrCase errs[] = {
      {field("cohort", "[a, b]"), typeErr(2, "cannot unmarshal !!seq into string")},
      {field("cohort", "{a: b}"), typeErr(2, "cannot unmarshal !!map into string")},
  };
  expectErrors(std::begin(errs), std::end(errs));
}

// Every null spelling, including an explicit !!null tag, leaves Cohort at its default value
// "default" instead of clearing it.
TEST(YamlDecodeText, NullLeavesFieldUnchanged) {
  for (const std::string v : {"", "~", "null", "Null", "NULL", "!!null ''"}) {
    Outcome o = decode(field("cohort", v));
    EXPECT_EQ(o.err, "") << v;
    EXPECT_EQ(o.cfg.Vaskory.Cohort, "default") << v;
  }
}

// A tag the scalar cannot satisfy produces a single error without a line number and ends decoding,
// unlike the collected "unmarshal errors" list.
TEST(YamlDecodeTags, TagThatDoesNotFitEndsDecoding) {
  const ErrCase cases[] = {
      {field("generation", "!!int abc"), "yaml: cannot decode !!str `abc` as a !!int"},
      {field("generation", "!!int 1.5"), "yaml: cannot decode !!float `1.5` as a !!int"},
      {field("blocker", "!!bool yes"), "yaml: cannot decode !!str `yes` as a !!bool"},
      {field("cohort", "!!int abc"), "yaml: cannot decode !!str `abc` as a !!int"},
      {field("cohort", "!!null x"), "yaml: cannot decode !!str `x` as a !!null"},
      {field("generation", "!!timestamp 5"), "yaml: cannot decode !!int `5` as a !!timestamp"},
      // Fatal: entries collected before it are not reported.
      {"vaskory:\n  bogus: 1\n  generation: !!int abc\n",
       "yaml: cannot decode !!str `abc` as a !!int"},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

// Only the first document is decoded; empty, comment-only and null documents or sections leave the
// defaults. Entries with a null key are skipped, and a leading UTF-8 byte order mark is dropped
// before parsing.
TEST(YamlDecodeStructure, Documents) {
  struct Case {
    std::string yaml;
    std::string cohort;
  } cases[] = {
      {"", "default"},
      {"   \n\n", "default"},
      {"# only a comment\n", "default"},
      {"---\n", "default"},
      {"~\n", "default"},
      {"null", "default"},
      {"vaskory:\n", "default"},
      {"vaskory: ~\n", "default"},
      {"vaskory: {cohort: a}\n---\nvaskory: {cohort: b}\n", "a"},
      {"vaskory: {cohort: a}\n---\nnot: [valid, for, the, record]\n", "a"},
      {"vaskory: {cohort: a}\n...\n", "a"},
      // Later documents are not scanned, so their lexical errors go unseen.
      {"vaskory: {cohort: a}\n--- @\n", "a"},
      {"vaskory:\n  cohort: a\n---\n- [\n", "a"},
      {"vaskory:\n  cohort: x\n  ~: ignored\n", "x"},
      {"vaskory:\n  cohort: x\n  ? \n  : ignored\n", "x"},
      {"\xef\xbb\xbfvaskory: {cohort: bom}\n", "bom"},
  };
  for (const Case& c : cases) {
    Outcome o = decode(c.yaml);
    EXPECT_EQ(o.err, "") << c.yaml;
    EXPECT_EQ(o.cfg.Vaskory.Cohort, c.cohort) << c.yaml;
  }
}

TEST(YamlDecodeStructure, EmptyViewWithoutData) {
  Config c;
  // A default-constructed view, with no data pointer, decodes like an empty document and leaves
  // the config equal to defaultConfig().
  EXPECT_FALSE(decodeStrict(std::string_view(), &c));
  EXPECT_EQ(c, defaultConfig());
}

TEST(YamlDecodeStructure, OnlyNamedFieldsChange) {
  Config c;
  c.Vaskory.Cohort = "before";
  c.Vaskory.MarchInterval = 7;
  // The null cohort leaves "before" in place and march_interval is never named, so only Generation
  // changes.
  ASSERT_FALSE(decodeStrict("vaskory:\n  generation: 3\n  cohort:\n", &c));
  EXPECT_EQ(c.Vaskory.Cohort, "before");
  EXPECT_EQ(c.Vaskory.MarchInterval, 7);
  EXPECT_EQ(c.Vaskory.Generation, 3);
}

TEST(YamlDecodeStructure, AllFields) {
  Outcome o = decode(
      "vaskory:\n  march_interval: 30\n  generation: -4\n  cohort: blue\n  log_level: debug\n"
      "  listen_addr: '[::1]:9000'\n  blocker: true\n  oh_no: yes\n");
  ASSERT_EQ(o.err, "");
  Config want;
  // The brace order fixes the field order of the section: MarchInterval, Generation, Cohort,
  // LogLevel, ListenAddr, Blocker, OhNo.
  want.Vaskory = {30, -4, "blue", "debug", "[::1]:9000", true, true};
  EXPECT_EQ(o.cfg, want);
}

TEST(YamlDecodeStructure, KeyAndShapeErrors) {
  // Keys match case-sensitively, and a duplicate key names the line of its first use. Unknown keys
  // and type errors are collected in document order, one indented entry per line after a single
  // header. A sequence used as a key fails as a string conversion.
  const ErrCase cases[] = {
      {"hello\n", typeErr(1, "cannot unmarshal !!str `hello` into config.Config")},
      {"- a\n", typeErr(1, "cannot unmarshal !!seq into config.Config")},
      {"vaskory: 5\n", typeErr(1, "cannot unmarshal !!int `5` into config.vaskorySection")},
      {"vaskory: [1]\n", typeErr(1, "cannot unmarshal !!seq into config.vaskorySection")},
      {"Vaskory: {}\n", typeErr(1, "field Vaskory not found in type config.Config")},
      {"vaskory:\n  Cohort: x\n",
       typeErr(2, "field Cohort not found in type config.vaskorySection")},
      {"vaskory:\n  cohort: a\n  cohort: b\n",
       typeErr(3, "mapping key \"cohort\" already defined at line 2")},
      {"vaskory: {}\nvaskory: {}\n",
       typeErr(2, "mapping key \"vaskory\" already defined at line 1")},
      {"vaskory:\n  \"a\\\"b\": 1\n  \"a\\\"b\": 2\n",
       "yaml: unmarshal errors:\n  line 2: field a\"b not found in type config.vaskorySection\n"
       "  line 3: mapping key \"a\\\"b\" already defined at line 2"},
      {"vaskory:\n  [a]: 1\n", typeErr(2, "cannot unmarshal !!seq into string")},
      {"extra: 1\nvaskory:\n  march_interval: x\n  unknown: 2\n  blocker: 1\n",
       "yaml: unmarshal errors:\n"
       "  line 1: field extra not found in type config.Config\n"
       "  line 3: cannot unmarshal !!str `x` into int64\n"
       "  line 4: field unknown not found in type config.vaskorySection\n"
       "  line 5: cannot unmarshal !!int `1` into bool"},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

TEST(YamlDecodeStructure, FieldsBesideTypeErrorsAreWritten) {
  Config c;
  // A type error does not stop decoding: cohort before it and log_level after it are still
  // written, even though an error is returned.
  MaybeError err = decodeStrict("vaskory:\n  cohort: a\n  generation: x\n  log_level: warn\n", &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(c.Vaskory.Cohort, "a");
  EXPECT_EQ(c.Vaskory.LogLevel, "warn");
}

TEST(YamlDecodeSyntax, Messages) {
  // Syntax errors give a single message with the line where the scanner stopped and no entry list;
  // encoding errors carry no line at all.
  const ErrCase cases[] = {
      {"vaskory: a: b\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"vaskory:\n  cohort: a\n cohort: b\n", "yaml: line 3: did not find expected key"},
      {"vaskory: @x\n", "yaml: line 1: found character that cannot start any token"},
      {"vaskory: {cohort: a\n", "yaml: line 2: did not find expected ',' or '}'"},
      {"vaskory: 'open\n", "yaml: line 2: found unexpected end of stream"},
      {"vaskory: \x80\n", "yaml: invalid leading UTF-8 octet"},
      {"\xff\xfev\x00", "yaml: incomplete UTF-16 character"},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

TEST(YamlDecodeEncoding, Utf16WithBom) {
  std::string text = "vaskory: {cohort: \xc3\xa9t\xc3\xa9}\n";
  // Writes a byte order mark, then splits each UTF-16 unit into low and high bytes in the chosen
  // order: é (U+00E9) becomes E9 00 little-endian and 00 E9 big-endian.
  auto utf16 = [&](bool little) {
    std::string out = little ? "\xff\xfe" : "\xfe\xff";
    std::u16string wide = u"vaskory: {cohort: \u00e9t\u00e9}\n";
    for (char16_t ch : wide) {
      char lo = static_cast<char>(ch & 0xFF), hi = static_cast<char>(ch >> 8);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  for (bool little : {true, false}) {
    Outcome o = decode(utf16(little));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.cfg.Vaskory.Cohort, "\xc3\xa9t\xc3\xa9");
  }
}

TEST(YamlDecodeAliases, AnchorsAndMerges) {
  struct Case {
    std::string yaml;
    int64_t generation;
    std::string cohort;
  } cases[] = {
      {"vaskory:\n  cohort: &c blue\n  log_level: *c\n", 0, "blue"},
      {"vaskory:\n  <<: {cohort: m, generation: 1}\n", 1, "m"},
      {"vaskory:\n  cohort: own\n  <<: {cohort: m, generation: 1}\n", 1, "own"},
      {"vaskory:\n  <<: {cohort: m, generation: 1}\n  cohort: own\n", 1, "own"},
      {"vaskory:\n  <<: [{cohort: first}, {cohort: second, generation: 2}]\n", 2, "first"},
      {"<<: {vaskory: {generation: 9}}\n", 9, "default"},
      {"vaskory:\n  <<: [&a {generation: 3}, {cohort: c}]\n  <<: *a\n", 3, "c"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Outcome o = decode(cases[i].yaml);
    EXPECT_EQ(o.err, "") << cases[i].yaml;
    EXPECT_EQ(o.cfg.Vaskory.Generation, cases[i].generation) << cases[i].yaml;
    EXPECT_EQ(o.cfg.Vaskory.Cohort, cases[i].cohort) << cases[i].yaml;
  }
}

TEST(YamlDecodeAliases, AliasToSectionElsewhereInFile) {
  // The anchor placed on the section itself is never referenced; the merged generation still
  // reaches the section beside its own cohort.
  Outcome o = decode("vaskory: &v\n  cohort: v\n  <<: &m {generation: 4}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.cfg.Vaskory.Generation, 4);
}

TEST(YamlDecodeAliases, Errors) {
  // An unknown or self-containing anchor, or a merge value that is not a map or a sequence of maps
  // (null included), ends decoding. A quoted '<<' is an ordinary key, and keys brought in by a
  // merge are checked against the section like any other.
  const ErrCase cases[] = {
      {"vaskory:\n  cohort: *nope\n", "yaml: unknown anchor 'nope' referenced"},
      {"&r {vaskory: *r}\n", "yaml: anchor 'r' value contains itself"},
      {"vaskory: &s\n  <<: *s\n", "yaml: anchor 's' value contains itself"},
      {"vaskory:\n  <<: 5\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"vaskory:\n  <<: [{cohort: a}, 5]\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"vaskory:\n  <<:\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"vaskory:\n  '<<': {cohort: a}\n",
       typeErr(2, "field << not found in type config.vaskorySection")},
      {"vaskory:\n  <<: {cohort: a, bad: 1}\n",
       typeErr(2, "field bad not found in type config.vaskorySection")},
  };
  expectErrors(std::begin(cases), std::end(cases));
}

TEST(YamlDecodeAliases, ExponentialMergeStopsEarly) {
  // Each level merges the previous one nine times: 9^9 visits if unchecked.
  std::string yaml = "vaskory:\n  <<:\n    - &l0 {cohort: x}\n";
  // Level n is a map that merges level n-1 nine times, so the last level expands to 9^9 =
  // 387,420,489 visits of the base map.
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    yaml += "    - &l" + std::to_string(level) + " {<<: [" + prev;
    for (int k = 1; k < 9; ++k) yaml += ", " + prev;
    yaml += "]}\n";
  }
  EXPECT_EQ(decode(yaml).err, "yaml: document contains excessive aliasing");
}

// Each anchor merges the one before: a linear chain, cheap to visit, but
// every link is one more level of recursion.
std::string mergeChain(int links) {
  // For links = 3 this builds "~: [&a0 {cohort: a}, &a1 {<<: *a0}, &a2 {<<: *a1}]\nvaskory:\n  <<:
  // *a2\n"; the anchors sit under a null key, which the decoder skips.
  std::string yaml = "~: [&a0 {cohort: a}";
  for (int k = 1; k < links; ++k) {
    yaml += ", &a" + std::to_string(k) + " {<<: *a" + std::to_string(k - 1) + "}";
  }
  return yaml + "]\nvaskory:\n  <<: *a" + std::to_string(links - 1) + "\n";
}

TEST(YamlDecodeAliases, LongMergeChainFailsInsteadOfExhaustingTheStack) {
  // 20000 links fail with the aliasing error, while 100 links decode and carry cohort "a" through
  // every merge.
  EXPECT_EQ(decode(mergeChain(20000)).err, "yaml: document contains excessive aliasing");
  Outcome o = decode(mergeChain(100));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.cfg.Vaskory.Cohort, "a");
}

TEST(YamlDecodeAliases, ModestReuseIsAccepted) {
  // One small anchor reused 500 times in a single merge stays below the aliasing limit.
  std::string yaml = "vaskory:\n  <<: [&base {cohort: x, generation: 1, log_level: warn}";
  for (int k = 0; k < 500; ++k) yaml += ", *base";
  yaml += "]\n";
  Outcome o = decode(yaml);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.cfg.Vaskory.LogLevel, "warn");
}

TEST(YamlDecodeLimits, TooManyNodesFail) {
  auto sequence = [](int items) {
    std::string yaml = "vaskory: {cohort: [";
    for (int k = 0; k < items; ++k) yaml += "1,";
    return yaml + "]}\n";
  };
  // Root mapping, key, section, key, sequence: five nodes besides the items.
  EXPECT_EQ(decode(sequence(100000 - 5)).err, typeErr(1, "cannot unmarshal !!seq into string"));
  // With 99995 items the document has exactly 100000 nodes, parses, and only fails the string
  // conversion; one more item goes over the node limit.
  EXPECT_EQ(decode(sequence(100000 - 4)).err, "yaml: document has more than 100000 nodes");
}

// Every error is counted, but the text stops growing at about 1 MiB.
TEST(YamlDecodeLimits, ErrorTextIsBounded) {
  constexpr int kKeys = 30000;
  std::string yaml = "vaskory:\n";
  for (int k = 0; k < kKeys; ++k) yaml += "  k" + std::to_string(k) + ": 1\n";
  std::string err = decode(yaml).err;
  size_t listed = 0;
  // Each listed error starts with "\n  line ", so this counts how many entries made it into the
  // text before it was cut.
  for (size_t at = err.find("\n  line "); at != std::string::npos;
       at = err.find("\n  line ", at + 1)) {
    ++listed;
  }
  size_t tail = err.rfind("\n  ... and ");
  ASSERT_NE(tail, std::string::npos);
  // The unlisted rest is summarised as a count, and listed plus that count must equal all 30000
  // unknown keys.
  EXPECT_EQ(err.substr(tail), "\n  ... and " + std::to_string(kKeys - listed) + " more errors");
  EXPECT_LT(err.size(), (1u << 20) + 200);
  EXPECT_GT(listed, 10000u);
}

TEST(YamlDecodeLimits, DeepNestingFails) {
  // 20000 nested sequences fail at the depth limit of 1000, while 500 levels parse and fail only
  // because a sequence is not a string.
  std::string yaml = "vaskory: " + std::string(20000, '[') + std::string(20000, ']') + "\n";
  EXPECT_EQ(decode(yaml).err, "yaml: exceeded max depth of 1000");
  std::string ok = "vaskory: {cohort: " + std::string(500, '[') + std::string(500, ']') + "}\n";
  EXPECT_EQ(decode(ok).err, typeErr(1, "cannot unmarshal !!seq into string"));
}

}  // namespace
